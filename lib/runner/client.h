// The runner's calls to the forge, each one a curl child process.
//
// Tokens never appear in curl's argument vector (readable by every local user through
// /proc): every header line goes to curl as a config file on its standard input ("-K -").
// A log text goes through a pipe of its own, curl's descriptor 3 (the config names it as the
// file to upload), so it reaches the forge byte for byte whatever its size or its first byte,
// and curl sends it as it reads it instead of holding it whole.
//
// Time limits: the long poll 35 s, the immediate poll 5 s; the fetch, heartbeat and done
// report 60 s; transfers of unbounded size give up after 30 s without a connection, 60 s
// below 1 KiB/s, or in all after 10 minutes (log upload) or an hour (artifacts), so that a
// forge that trickles cannot hold a job for ever.
//
// Size limits: the runner holds at most 64 MiB of an answer (a job from the poll or the fetch)
// and 64 KiB of curl's own messages; past either, curl is killed and the call fails. Every other
// answer is dropped by curl unread ("-o /dev/null"; an artifact goes to its file).
//
// Every call of the forge's runner interface is here, also those the runner does not make: the
// immediate poll, the artifact upload, the whole-text log upload and the report that ignores the
// status. Each is tested against the forge, so a feature that needs one starts from a call known
// to work.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/protocol.h"
#include "common/types.h"
#include "platform/async/task.h"
#include "platform/result.h"

namespace quorvel::runner::client {

// Runs curl with `args` (everything after the program name), writing `input` to its
// standard input; Ok with its whole standard output when it exits 0, else
// "curl exited %d: %s" / "curl killed: %s" with its standard error, "cannot start curl: %s"
// when no process could be made for it, "cannot run curl: not found" (or "not executable")
// when the program could not be executed, or "the forge's answer is larger than 64 MiB" past
// the size limit.
async::Task<Result<std::string>> run_curl(std::vector<std::string> args, std::string input = {});

// Gives a request body piece by piece: each call copies the next bytes (at most `max`) to `out`
// and says how many; 0 at the end.
using BodyReader = std::function<std::size_t(char* out, std::size_t max)>;

// Long-polls (up to 35 s) for the next job: Ok(nullopt) when none is waiting.
async::Task<Result<std::optional<protocol::job_payload>>> poll_for_job(std::string forge_url,
                                                                       std::string runner_token);

// Fetches one job by id with its claim token.
async::Task<Result<protocol::job_payload>> get_job(std::string forge_url, std::int64_t job_id,
                                                   std::string claim_token);

// Asks for the next job without waiting on the forge (5 s limit).
async::Task<Result<std::optional<protocol::job_payload>>> poll_for_job_immediate(
    std::string forge_url, std::string runner_token);

// Tells the forge this runner is alive; the HTTP status is not looked at.
async::Task<Result<void>> send_heartbeat(std::string forge_url, std::string runner_token);

// Appends `text` to the job's log on the forge, byte for byte; the HTTP status is not looked at.
async::Task<Result<void>> upload_log(std::string forge_url, std::int64_t job_id,
                                     std::string claim_token, std::string text);

// As upload_log, with the text of `size` bytes read piece by piece from `body`, so that a text
// of any size costs little memory; Ok with the forge's HTTP status. Throws what `body` throws,
// and std::system_error when `body` ends short (curl is killed first, so that it never sends a
// body cut short as if it were whole).
async::Task<Result<int>> send_log(std::string forge_url, std::int64_t job_id,
                                  std::string claim_token, std::uint64_t size, BodyReader body);

// Saves whatever `url` answers (error pages included) at `dest`.
async::Task<Result<void>> download_artifact(std::string url, std::string dest);

// Sends the file at `path` as the job's artifact `name`.
async::Task<Result<void>> upload_artifact(std::string forge_url, std::int64_t job_id,
                                          std::string claim_token, std::string name,
                                          std::string path);

// Reports the job's final status as {"status": "<status>"}.
async::Task<Result<void>> report_done(std::string forge_url, std::int64_t job_id,
                                      std::string claim_token, types::ci_status status);

// As report_done; Ok with the forge's HTTP status.
async::Task<Result<int>> send_report(std::string forge_url, std::int64_t job_id,
                                     std::string claim_token, types::ci_status status);

// Splits curl's output (body, LF, status from "-w") into (status, body): empty pieces are
// dropped, the last piece is the status (0 when not a number). Error "empty curl output".
Result<std::pair<int, std::string>> split_status(const std::string& output);

// One curl config line `name = "value"` with the value quoted for curl's config parser.
std::string config_line(const std::string& name, const std::string& value);

}  // namespace quorvel::runner::client
