// Single commands of a job: on the host under sh, or in a podman container, each racing its
// timeout, with output handed on line by line.
#include "runner/command.h"

#include <signal.h>

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "platform/async/group_keeper.h"
#include "platform/async/process.h"
#include "runner/containers.h"
#include "runner/invocation.h"
#include "runner/stop.h"

namespace quorvel::executor {
namespace {

// Makes each line end of `text` (complete lines, or the final line of a stream) a single LF: an
// LF with one CR before it loses the CR, and a text without a final LF gets one unless
// `line_goes_on` (the text ends inside a line that the next text continues).
void normalize_line_ends(std::string& text, bool line_goes_on) {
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
  if (!line_goes_on && (text.empty() || text.back() != '\n')) text += '\n';
}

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
                                       StreamReading* reading) {
  // A line longer than a piece is handed on piece by piece. Where the last text ended is
  // settled before it is handed on: a reading cut short inside the callback goes on after it.
  while (true) {
    std::optional<std::string> lines = co_await process.read_lines(stream);
    if (!lines) {
      // The stream ended inside a line: that line ends here, as a final line does.
      const char* line_end = reading->held_cr ? "\r\n" : reading->open ? "\n" : nullptr;
      reading->held_cr = reading->open = false;
      if (line_end != nullptr) co_await reading->on_text(line_end);
      co_return;
    }
    if (reading->held_cr) lines->insert(lines->begin(), '\r');
    const bool line_goes_on = !process.at_end(stream) && (lines->empty() || lines->back() != '\n');
    reading->held_cr = line_goes_on && !lines->empty() && lines->back() == '\r';
    if (reading->held_cr) lines->pop_back();
    normalize_line_ends(*lines, line_goes_on);
    reading->open = line_goes_on;
    if (lines->empty()) continue;
    co_await reading->on_text(std::move(*lines));
  }
}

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

// Both output streams to their end.
async::Task<void> drain(async::Process* process, StreamReading* out, StreamReading* err) {
  co_await async::when_all(read_lines_streaming(*process, async::Stream::err, err),
                           read_lines_streaming(*process, async::Stream::out, out));
}

// Both output streams to their end, then the child's status.
async::Task<ProcessStatus> drain_and_wait(async::Process* process, StreamReading* out,
                                          StreamReading* err) {
  co_await drain(process, out, err);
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

// Ends everything a timed-out or stopped command started: the child itself (unless already reaped,
// as its pid may be reused) and the rest of its process group, such as a background job still
// holding the output pipe.
void kill_command(async::Process& process) {
  process.kill(SIGKILL);
  process.kill_group(SIGKILL);
}

async::Task<RaceEnd> supervise(async::Process* process, std::int64_t timeout_seconds,
                               const TextCallback* on_line) {
  RaceEnd end;
  StreamReading out{*on_line}, err{*on_line};
  try {
    if (!stop::requested() && timeout_seconds > 0) {
      auto outcome =
          co_await async::race(drain_and_wait(process, &out, &err), time_limit(timeout_seconds));
      if (outcome.index() == 0) {
        end.status = std::get<0>(outcome);
        co_return end;
      }
    }
    end.stopped = stop::requested();
    // What the command wrote before it was killed often says why it hung (a prompt without a
    // line feed). Its streams end at what their pipes hold now, as a process that left its
    // group may keep them open; its last line and what the scrubber kept back then come out
    // as at the command's own end.
    kill_command(*process);
    process->end_output();
    co_await drain(process, &out, &err);
  } catch (...) {
    end.error = std::current_exception();  // the command must not outlive it
  }
  co_return end;
}

// Starts a command in its own process group and reads it against its timeout. A command that
// has to be stopped (timeout, or a line callback that failed) is killed with its group and,
// for a container command, its container is removed as well. Fails when the command cannot be
// started.
async::Task<Result<ProcessStatus>> run_supervised(async::SpawnOptions options,
                                                  std::int64_t timeout_seconds,
                                                  TextCallback on_line,
                                                  std::optional<std::string> container) {
  options.new_process_group = async::group_keeper::launcher();
  Result<async::Process> started = async::Process::spawn(options);
  if (!started) {
    if (container) forget_container(*container);
    co_return fail(started.error());
  }
  async::Process& process = *started;
  RaceEnd end = co_await supervise(&process, timeout_seconds, &on_line);
  if (end.status) {
    if (container) forget_container(*container);
    // Not the command's exit code 127: sh or podman itself did not run.
    if (std::optional<std::string> why = process.not_run()) co_return fail(std::move(*why));
    co_return *end.status;
  }
  kill_command(process);
  if (container) {
    // One that cannot be removed now stays among the live ones: the clean-up at the runner's
    // end tries again, and its record is left for the next start.
    co_await remove_container(*container);
  }
  if (end.error) std::rethrow_exception(end.error);
  // A command ended because the runner is stopping reads as killed.
  if (end.stopped) co_return ProcessStatus{ProcessStatus::Kind::killed, SIGKILL};
  co_return kTimedOut;
}

}  // namespace

async::Task<Result<ProcessStatus>> run_command(std::string dir, std::int64_t timeout_seconds,
                                               Pairs extra_env, TextCallback on_line,
                                               std::string command) {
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
  return run_supervised(std::move(options), timeout_seconds, std::move(on_line), std::nullopt);
}

async::Task<Result<ProcessStatus>> run_command_in_container(std::string image, std::string host_dir,
                                                            std::int64_t timeout_seconds,
                                                            std::string env_file,
                                                            TextCallback on_line,
                                                            std::string command) {
  std::string name = unique_container_name();
  record_container(name);
  async::SpawnOptions options;
  options.argv = podman_argv(image, host_dir, env_file, name, command);
  options.in = async::Stdio::pipe;
  return run_supervised(std::move(options), timeout_seconds, std::move(on_line), std::move(name));
}

}  // namespace quorvel::executor
