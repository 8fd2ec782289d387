// Runs one command of a job, on the host under sh or in a podman container, against its
// timeout and the runner's stop, handing its output on as it comes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/async/task.h"
#include "platform/result.h"
#include "runner/job_env.h"

namespace quorvel::executor {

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

// Runs `command` under sh in `dir` with the pass-through environment (host_environment) plus
// extra_env, feeding its output lines (with "\n") to on_line, those of each read together; a
// line longer than async::Process::kLinePiece comes in pieces, every one but the line's last
// without an LF. The timeout (at once when 0 or less), or the runner's stop, kills the
// command's whole process group; what it wrote before, an unfinished last line included, is
// then handed on as if the command had ended there, and the timeout yields exited 124. Fails
// with the reason when the command cannot be started (no process or descriptor to spare, or
// "cannot run sh: not found"); a failing on_line is passed on as its exception, once the
// command is killed. Each output stream is read with a copy of on_line of its own, so that
// what the callback holds by value (the rest of a line in pieces) stays with its stream.
async::Task<Result<ProcessStatus>> run_command(std::string dir, std::int64_t timeout_seconds,
                                               Pairs extra_env, TextCallback on_line,
                                               std::string command);

// Runs `command` under sh in a podman container of `image`, host_dir mounted at /work,
// variables from env_file; lines as run_command. The timeout kills the podman client and
// removes the container, then yields exited 124. Fails as run_command does.
async::Task<Result<ProcessStatus>> run_command_in_container(std::string image, std::string host_dir,
                                                            std::int64_t timeout_seconds,
                                                            std::string env_file,
                                                            TextCallback on_line,
                                                            std::string command);

}  // namespace quorvel::executor
