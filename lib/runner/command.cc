// Single commands of a job: on the host under sh, or in a podman container, each racing its
// timeout, with output handed on line by line.
#include <signal.h>

#include <exception>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "runner/command_line.h"
#include "runner/executor.h"
#include "runner/log.h"
#include "runner/stop.h"

namespace quorvel::executor {
namespace {

ProcessStatus status_of(const async::ExitStatus& s) {
  switch (s.kind) {
    case async::ExitStatus::Kind::exited:
      return {ProcessStatus::Kind::exited, s.code};
    case async::ExitStatus::Kind::signaled:
      return {ProcessStatus::Kind::killed, s.code};
    case async::ExitStatus::Kind::stopped:
      break;
  }
  return {ProcessStatus::Kind::stopped, s.code};
}

constexpr ProcessStatus kTimedOut{ProcessStatus::Kind::exited, 124};

// Both output streams to their end, then the child's status.
async::Task<ProcessStatus> drain_and_wait(async::Process* process, const TextCallback* on_line,
                                          Pieces pieces) {
  co_await async::when_all(read_lines_streaming(*process, async::Stream::err, *on_line, pieces),
                           read_lines_streaming(*process, async::Stream::out, *on_line, pieces));
  co_return status_of(co_await process->wait());
}

// How the race of a command against its timeout ended: the command's status, or none when
// the timeout won, the runner is stopping (`stopped`) or the line callback failed (`error`
// then holds that failure). A timeout of zero or less has always won already, even against a
// child quick enough to be done before the loop turns.
struct RaceEnd {
  std::optional<ProcessStatus> status;
  bool stopped = false;
  std::exception_ptr error;
};

// The command's time limit, or the runner's stop, whichever comes first.
async::Task<void> time_limit(std::int64_t timeout_seconds) {
  co_await async::race(async::sleep(static_cast<double>(timeout_seconds)), stop::until_requested());
}

async::Task<RaceEnd> supervise(async::Process* process, std::int64_t timeout_seconds,
                               const TextCallback* on_line, Pieces pieces) {
  RaceEnd end;
  if (stop::requested()) {
    end.stopped = true;
    co_return end;
  }
  if (timeout_seconds <= 0) co_return end;
  try {
    auto outcome =
        co_await async::race(drain_and_wait(process, on_line, pieces), time_limit(timeout_seconds));
    if (outcome.index() == 0) {
      end.status = std::get<0>(outcome);
    } else {
      end.stopped = stop::requested();
    }
  } catch (...) {
    end.error = std::current_exception();  // the command must not outlive it
  }
  co_return end;
}

// Ends everything a timed-out command started: the child itself (unless already reaped, as
// its pid may be reused) and the rest of its process group, such as a background job still
// holding the output pipe.
void kill_command(async::Process& process) {
  process.kill(SIGKILL);
  process.kill_group(SIGKILL);
}

// Removes a container whose podman client we killed: the container itself lives on under
// conmon and would otherwise keep running after the job has moved on. A podman rm that cannot
// start is only logged, so that the caller still sees the timeout (or the callback's failure).
async::Task<void> remove_container(std::string name) {
  async::SpawnOptions options;
  options.argv = {"podman", "rm", "--force", "--time", "0", "--ignore", name};
  options.out = async::Stdio::null;
  options.err = async::Stdio::null;
  try {
    async::Process rm = async::Process::spawn(options);
    co_await rm.wait();
  } catch (const std::system_error& e) {
    logger.warning("Could not remove container {}: {}", name, e.what());
  }
}

// Starts a command in its own process group and reads it against its timeout. A command that
// has to be stopped (timeout, or a line callback that failed) is killed with its group and,
// for a container command, its container is removed as well.
async::Task<ProcessStatus> run_supervised(async::SpawnOptions options, std::int64_t timeout_seconds,
                                          TextCallback on_line,
                                          std::optional<std::string> container, Pieces pieces) {
  options.new_process_group = true;
  async::Process process = async::Process::spawn(options);
  RaceEnd end = co_await supervise(&process, timeout_seconds, &on_line, pieces);
  if (end.status) {
    if (container) live_containers().erase(*container);
    co_return *end.status;
  }
  kill_command(process);
  if (container) {
    co_await remove_container(*container);
    live_containers().erase(*container);
  }
  if (end.error) std::rethrow_exception(end.error);
  // A command ended because the runner is stopping reads as killed.
  if (end.stopped) co_return ProcessStatus{ProcessStatus::Kind::killed, SIGKILL};
  co_return kTimedOut;
}

}  // namespace

std::set<std::string>& live_containers() {
  static std::set<std::string> names;
  return names;
}

async::Task<void> remove_live_containers() {
  std::set<std::string> names = std::exchange(live_containers(), {});
  for (const std::string& name : names) co_await remove_container(name);
}

void normalize_line_ends(std::string& text) {
  // The terminator is the LF with at most one CR before it (CRLF output); every other CR, a CR
  // at the very end of the stream included, is data.
  std::size_t to = text.find("\r\n");
  if (to != std::string::npos) {
    char* p = text.data();
    const std::size_t n = text.size();
    for (std::size_t i = to; i < n; ++i) {
      if (p[i] == '\r' && i + 1 < n && p[i + 1] == '\n') continue;
      p[to++] = p[i];
    }
    text.resize(to);
  }
  if (text.empty() || text.back() != '\n') text += '\n';
}

async::Task<void> read_lines_streaming(async::Process& process, async::Stream stream,
                                       TextCallback on_text, Pieces pieces) {
  while (true) {
    std::optional<std::string> lines = co_await process.read_lines(stream);
    if (!lines) co_return;
    normalize_line_ends(*lines);
    if (pieces == Pieces::reads) {
      co_await on_text(std::move(*lines));
      continue;
    }
    for (std::size_t from = 0; from < lines->size();) {
      std::size_t end = lines->find('\n', from) + 1;
      co_await on_text(lines->substr(from, end - from));
      from = end;
    }
  }
}

async::Task<ProcessStatus> run_command(std::string dir, std::int64_t timeout_seconds,
                                       Pairs extra_env, TextCallback on_line, std::string command,
                                       Pieces pieces) {
  async::SpawnOptions options;
  options.argv = {"sh", "-c", host_script(dir, command)};
  options.env = host_environment(extra_env);
  // The child also starts in the job directory, not only the script's "cd": otherwise the
  // parts of a command after a "&" (run by the outer shell), or everything after a failed
  // "cd", would run in the runner's own directory.
  options.cwd = dir;
  // Our end of stdin stays open and unwritten for the whole run: a command that reads it
  // waits for its timeout rather than seeing end of file.
  options.in = async::Stdio::pipe;
  return run_supervised(std::move(options), timeout_seconds, std::move(on_line), std::nullopt,
                        pieces);
}

async::Task<ProcessStatus> run_command_in_container(std::string image, std::string host_dir,
                                                    std::int64_t timeout_seconds,
                                                    std::string env_file, TextCallback on_line,
                                                    std::string command, Pieces pieces) {
  std::string name = unique_container_name();
  live_containers().insert(name);
  async::SpawnOptions options;
  options.argv = podman_argv(image, host_dir, env_file, name, command);
  options.in = async::Stdio::pipe;
  return run_supervised(std::move(options), timeout_seconds, std::move(on_line), std::move(name),
                        pieces);
}

}  // namespace quorvel::executor
