// Runs one CI job (clone, commands on the host or in a podman container, secret scrubbing,
// clean-up) and the single commands it is made of.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/protocol.h"
#include "common/types.h"
#include "platform/async/process.h"
#include "platform/async/task.h"
#include "platform/result.h"

namespace quorvel::executor {

// Ordered (name, value) pairs: a job's secrets, or extra environment variables.
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Receives one text (complete output lines, each ending in "\n", or a piece of a long line; a
// header or a status text); the caller awaits it before the next text of the same stream.
using TextCallback = std::function<async::Task<void>(std::string)>;

// How a command ended. A timeout reads as exited with code 124.
struct ProcessStatus {
  enum class Kind { exited, killed, stopped };
  Kind kind;
  int code;  // exit code, or the signal number
  bool operator==(const ProcessStatus&) const = default;
};

// The variables a host command receives from the runner's own environment, in this order.
inline constexpr std::array<std::string_view, 11> passthrough_env = {
    "PATH", "HOME", "LANG", "TERM", "USER", "SHELL", "TMPDIR", "TMP", "TEMP", "LC_ALL", "LC_CTYPE"};

// Receives each piece of a job's whole output text as it arises, in order.
using OutputSink = std::function<void(std::string_view)>;

// Clones forge_url + "/" + repo_id into dest and checks out commit; the error text says
// which step failed ("cannot run git: not found" when git itself could not).
async::Task<Result<void>> clone_repo(std::string forge_url, std::string repo_id, std::string commit,
                                     std::string dest);

// Makes each line end of `text` (complete lines, or the final line of a stream) a single LF: an
// LF with one CR before it loses the CR, and a text without a final LF gets one unless
// `line_goes_on` (the text ends inside a line that the next text continues).
void normalize_line_ends(std::string& text, bool line_goes_on = false);

// Where the reading of one output stream stands between two texts: the callback that takes
// them, with what it keeps (a StreamScrubber's held-back bytes), and how the last text ended.
// Kept outside the reading task, it lets a reading that was cut short go on to the end.
struct StreamReading {
  TextCallback on_text;
  bool open = false;     // the last text handed on ended inside a line
  bool held_cr = false;  // a CR that ended the last piece, kept until the next text says if an
                         // LF follows it (a line end) or not (data)
};

// Hands the lines of `stream` (line ends as normalize_line_ends makes them) to
// reading->on_text, all the complete lines of one read as one text (no cost per line, whatever
// the lines' length), awaiting each call; finishes at end of stream or on a read error. A line
// longer than async::Process::kLinePiece arrives in pieces: every text but the line's last ends
// without an LF, so that no line is ever held whole. A line that the stream's end cuts short
// gets its LF. `process` and `reading` must outlive the task.
async::Task<void> read_lines_streaming(async::Process& process, async::Stream stream,
                                       StreamReading* reading);

// Runs `command` under sh in `dir` with the pass-through environment plus extra_env,
// feeding its output lines (with "\n") to on_line, those of each read together; a line longer
// than a piece comes in pieces (read_lines_streaming). The timeout (at once when 0 or less), or
// the runner's stop, kills the command's whole process group; what it wrote before, an
// unfinished last line included, is then handed on as if the command had ended there, and the
// timeout yields exited 124. Fails with the reason when the command cannot be started (no
// process or descriptor to spare, or "cannot run sh: not found"); a failing on_line is passed
// on as its exception, once the command is killed. Each output stream is read with a copy of
// on_line of its own, so that what the callback holds by value (the rest of a line in pieces)
// stays with its stream.
async::Task<Result<ProcessStatus>> run_command(std::string dir, std::int64_t timeout_seconds,
                                               Pairs extra_env, TextCallback on_line,
                                               std::string command);

// Whether `image` is a safe podman image reference (no option, no blank or shell byte).
bool is_valid_image_name(std::string_view image);

// Runs `command` under sh in a podman container of `image`, host_dir mounted at /work,
// variables from env_file; lines as run_command. The timeout kills the podman client and
// removes the container, then yields exited 124. Fails as run_command does.
async::Task<Result<ProcessStatus>> run_command_in_container(std::string image, std::string host_dir,
                                                            std::int64_t timeout_seconds,
                                                            std::string env_file,
                                                            TextCallback on_line,
                                                            std::string command);

// Names of the containers started for commands and not yet known to be gone (a container
// command that ends by itself takes its container with it: podman run --rm).
std::set<std::string>& live_containers();
// Removes every container of live_containers(), for a runner that stops mid-command; a podman
// rm that fails or outruns its time limit (stop::program_limit) is logged, and the container's
// record stays for the next start.
async::Task<void> remove_live_containers();

// From now on each container started for a command is recorded in `dir` (the work directory)
// until it is known gone, so that a runner started after this one was killed can remove it.
void keep_container_records(std::string dir);

// What became of one container record that a runner before this one left.
struct LeftContainer {
  std::string record;  // the record's file name
  std::string name;    // the container's name
  enum class Outcome {
    removed,       // the container existed and is gone
    never_there,   // podman knows no such container: only the record went
    kept,          // podman could not remove it (`why`): container and record stay
    not_a_record,  // not a file of this runner's (`why` says what it is): left in place
    left           // not settled in time: container and record stay for the next start
  } outcome;
  std::string why;
};

// Removes the containers recorded in the directory of keep_container_records, which only
// runners that are gone can have left there (its lock is ours), and the records with them,
// for at most `limit` seconds in all and until the runner is told to stop: the records not
// settled by then (the podman at work is killed) are `left`. Yields every record found and
// what became of it.
async::Task<std::vector<LeftContainer>> remove_dead_runners_containers(double limit);

// The value with every CR and LF removed.
std::string sanitize_env_value(std::string_view value);

// Whether `key` is a portable environment variable name ([A-Za-z_][A-Za-z0-9_]*).
bool is_valid_env_key(std::string_view key);

// Writes the container environment file of job directory `job_dir` (created new, mode
// 0600, beside the directory so a checkout can neither clobber nor redirect it) and returns
// its path; secrets with unusable names are left out, and one too long for podman or holding a
// NUL byte is an error.
Result<std::string> write_env_file(const std::string& job_dir, const Pairs& secrets);

// Whether every secret can reach a host command as an environment variable: an error naming
// the first one the kernel would refuse as too long.
Result<void> check_host_secrets(const Pairs& secrets);

// Replaces secrets in texts: every form in which a command can see a secret (the value as
// given, without CR and LF, cut at its first NUL, and each line of a multi-line value) by
// "***", longest first, so that no secret's remainder survives. Built once per job.
class Scrubber {
 public:
  Scrubber() = default;
  // The values of `secrets` (names play no part) and `extra_values`; empty values are skipped.
  explicit Scrubber(const Pairs& secrets, const std::vector<std::string>& extra_values = {});
  std::string scrub(std::string text) const;
  // As scrub() on each line of `text` (ending in "\n") on its own, but at the cost of one quick
  // search of the whole text where no secret occurs: for output read many lines at a time.
  std::string scrub_lines(std::string text) const;

 private:
  friend class StreamScrubber;
  struct Forms;
  std::shared_ptr<const Forms> forms_;
};

// Scrubs one output stream whose texts may end inside a line (a long line comes in pieces):
// all it yields, in order, is the same text as Scrubber::scrub_lines() of the whole stream.
// Of a line that goes on it keeps back only the last bytes in which a secret may begin that
// the next text completes, never the line.
class StreamScrubber {
 public:
  explicit StreamScrubber(const Scrubber& scrubber);
  // The scrubbed text that is settled once `text` has come: `text` ends inside a line, which
  // the next text continues, unless it ends with "\n".
  std::string scrub(std::string text);

 private:
  // Passes a stretch of the open line through one replacement stage per form, each keeping
  // back what a later stretch may complete; at the line's end everything comes out.
  std::string scrub_open_line(std::string text, bool line_ends);

  Scrubber lines_;
  std::vector<std::string> kept_;  // per form, the input that its stage keeps back
  bool open_ = false;              // the last text ended inside a line
};

// Values scrubbed from the output of every job this process runs, beside each job's own
// secrets and claim token: the runner's credentials. Set once at start-up.
void set_runner_secrets(std::vector<std::string> values);

// Runs the job's commands on the host in job_dir until one fails; gives every text to
// `output` and hands it to on_output.
async::Task<types::ci_status> execute_native(std::string job_dir, protocol::job_payload job,
                                             TextCallback on_output, OutputSink output);

// As execute_native, inside containers of `image` with job_dir mounted at /work.
async::Task<types::ci_status> execute_in_container(std::string image, std::string job_dir,
                                                   protocol::job_payload job,
                                                   TextCallback on_output, OutputSink output);

// Receives the job directory once the checkout is in place, before the first command.
using CheckoutCallback = std::function<async::Task<void>(std::string job_dir)>;

// Runs a whole job in work_dir/job-<id>: clone (a directory already of that name is
// removed first), commands, then every process the job left is killed and the directory
// removed. Never fails because of what the job does; on_output (may be empty) sees every
// text, and after_checkout (may be empty) may add files to a successful checkout. A runner
// told to stop gives up the clone, runs no further command and kills the running one, and
// leaves the directory to its clean-up (startup::WorkDir::remove_job_leftovers). The whole
// output goes to `keep_output` piece by piece, before on_output sees the piece: output of any
// size costs no memory here. Yields whether the job passed or failed.
async::Task<types::ci_status> execute(std::string forge_url, protocol::job_payload job,
                                      std::string work_dir, OutputSink keep_output,
                                      TextCallback on_output = {},
                                      CheckoutCallback after_checkout = {});

// The directory in which a job of `job_run_id` runs: work_dir/job-<id>.
std::string job_dir_of(const std::string& work_dir, std::int64_t job_run_id);

}  // namespace quorvel::executor
