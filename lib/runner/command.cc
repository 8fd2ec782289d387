// Single commands of a job: on the host under sh, or in a podman container, each racing its
// timeout, with output handed on line by line.
#include <ev.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/async/group_keeper.h"
#include "platform/async/loop.h"
#include "platform/file.h"
#include "platform/text.h"
#include "runner/executor.h"
#include "runner/invocation.h"
#include "runner/log.h"
#include "runner/stop.h"

namespace quorvel::executor {
namespace {

// The name of a record of a container is the container's name with this after it.
constexpr char kRecordSuffix[] = ".container";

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

// Where the runner records the containers it starts (its work directory), or empty: no records.
std::string& record_dir() {
  static std::string dir;
  return dir;
}

std::string record_of(const std::string& name) {
  return file::join_path(record_dir(), name + kRecordSuffix);
}

// Records a container about to be started: a runner killed while it runs cannot remove it, and
// the next runner of the work directory finds the record (remove_dead_runners_containers).
void record_container(const std::string& name) {
  if (record_dir().empty()) return;
  if (auto written = file::write_private(record_of(name), ""); !written) {
    logger.warning("Could not record container {}: {}", name, written.error());
  }
}

// The container is gone (it ended with its command, or podman rm has run).
void forget_container(const std::string& name) {
  live_containers().erase(name);
  if (!record_dir().empty()) ::unlink(record_of(name).c_str());
}

// Whether `name` has the form of the names this runner gives its containers
// (unique_container_name): nothing else is ever removed on a record's word.
bool is_container_name(std::string_view name) {
  if (!name.starts_with(kContainerPrefix)) return false;
  name.remove_prefix(std::string_view(kContainerPrefix).size());
  const size_t dash = name.find('-');
  if (dash == std::string_view::npos || name.front() == '+') return false;
  if (!text::to_int(name.substr(0, dash), 1, std::numeric_limits<pid_t>::max())) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  }
  return true;
}

// What a directory entry that is not a plain file is, for a log line.
const char* kind_of(std::filesystem::file_type type) {
  using std::filesystem::file_type;
  switch (type) {
    case file_type::directory:
      return "a directory";
    case file_type::symlink:
      return "a symbolic link";
    case file_type::fifo:
      return "a named pipe";
    case file_type::socket:
      return "a socket";
    case file_type::block:
    case file_type::character:
      return "a device";
    default:
      return "not a plain file";
  }
}

// Runs a program (no input, output dropped) in a process group of its own, within
// stop::program_limit(): past it the program is killed with its group. Yields its exit
// status, or why there is none ("podman rm did not end within 10 s: killed").
async::Task<Result<async::ExitStatus>> run_limited(std::vector<std::string> argv,
                                                   std::string what) {
  async::SpawnOptions options;
  options.argv = std::move(argv);
  options.out = async::Stdio::null;
  options.err = async::Stdio::null;
  options.new_process_group = async::group_keeper::launcher();
  Result<async::Process> started = async::Process::spawn(options);
  if (!started) co_return fail(fmt::format("{}: {}", what, started.error()));
  const double began = ev_now(async::loop());
  auto ended = co_await async::race(started->wait(), stop::program_limit());
  if (ended.index() == 0) {
    if (std::optional<std::string> why = started->not_run()) co_return fail(std::move(*why));
    co_return std::get<0>(ended);
  }
  kill_command(*started);
  // Its own limit, or the end of a stop that came sooner: the time it had says which.
  co_return fail(
      fmt::format("{} did not end within {:.0f} s: killed", what, ev_now(async::loop()) - began));
}

// The status of a podman that ran to its end as a failure text, for exit codes not meant.
std::string podman_failure(const std::string& what, const async::ExitStatus& ended) {
  if (ended.kind == async::ExitStatus::Kind::exited) {
    return fmt::format("{} exited with {}", what, ended.code);
  }
  return fmt::format("{} killed by signal {}", what, ended.code);
}

// The two podman commands of the clean-up (GCC 12 cannot build a braced list of string
// literals inside a coroutine).
std::vector<std::string> podman_rm_argv(const std::string& name) {
  return {"podman", "rm", "--force", "--time", "0", "--ignore", name};
}
std::vector<std::string> podman_exists_argv(const std::string& name) {
  return {"podman", "container", "exists", name};
}

// Removes a container whose podman client we killed: the container itself lives on under
// conmon and would otherwise keep running after the job has moved on. Fails with the reason
// when podman rm cannot start, fails or runs past its time limit (a podman waiting for its
// storage lock): the container and its record then stay.
async::Task<Result<void>> remove_container(std::string name) {
  Result<async::ExitStatus> ended = co_await run_limited(podman_rm_argv(name), "podman rm");
  if (!ended) co_return fail(ended.error());
  if (ended->kind != async::ExitStatus::Kind::exited || ended->code != 0) {
    co_return fail(podman_failure("podman rm", *ended));
  }
  co_return Result<void>{};
}

// Removes a container of this runner's and its record, or says why it stays: its record is
// then left for the next start.
async::Task<void> remove_or_warn(std::string name) {
  if (auto removed = co_await remove_container(name); removed) {
    forget_container(name);
  } else {
    logger.warning("Could not remove container {}: {}", name, removed.error());
  }
}

// Whether podman knows a container of that name (podman rm --ignore succeeds for one that
// never was), or why it cannot say.
async::Task<Result<bool>> container_exists(std::string name) {
  Result<async::ExitStatus> ended =
      co_await run_limited(podman_exists_argv(name), "podman container exists");
  if (!ended) co_return fail(ended.error());
  if (ended->kind == async::ExitStatus::Kind::exited && ended->code <= 1) {
    co_return ended->code == 0;
  }
  co_return fail(podman_failure("podman container exists", *ended));
}

// Settles each record of `found` still `left`, one after another, as podman says.
async::Task<void> remove_recorded(std::vector<LeftContainer>* found) {
  for (LeftContainer& left : *found) {
    if (left.outcome != LeftContainer::Outcome::left) continue;
    Result<bool> exists = co_await container_exists(left.name);
    if (exists && !*exists) {
      left.outcome = LeftContainer::Outcome::never_there;
      forget_container(left.name);
      continue;
    }
    if (!exists) {
      left.outcome = LeftContainer::Outcome::kept;
      left.why = exists.error();
      continue;
    }
    Result<void> removed = co_await remove_container(left.name);
    if (removed) {
      left.outcome = LeftContainer::Outcome::removed;
      forget_container(left.name);
    } else {
      left.outcome = LeftContainer::Outcome::kept;
      left.why = removed.error();
    }
  }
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
    co_await remove_or_warn(*container);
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
  // One that cannot be removed stays among the live ones: the sweep of leftovers spares its
  // conmon, and its record stays for the next start.
  const std::set<std::string> names = live_containers();
  for (const std::string& name : names) {
    co_await remove_or_warn(name);
  }
}

void keep_container_records(std::string dir) { record_dir() = std::move(dir); }

async::Task<std::vector<LeftContainer>> remove_dead_runners_containers(double limit) {
  namespace fs = std::filesystem;
  std::vector<LeftContainer> found;
  if (record_dir().empty()) co_return found;
  std::error_code ec;
  for (fs::directory_iterator it(record_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string entry = it->path().filename().string();
    if (!entry.ends_with(kRecordSuffix)) continue;
    std::string name = entry.substr(0, entry.size() - std::string_view(kRecordSuffix).size());
    // The work directory's lock is ours: every runner that recorded a container here is gone,
    // whatever process has its pid now.
    std::error_code type_ec;
    const fs::file_type type = it->symlink_status(type_ec).type();
    if (type != fs::file_type::regular) {
      found.push_back({entry, name, LeftContainer::Outcome::not_a_record,
                       fmt::format("{}, not a container record", kind_of(type))});
    } else if (!is_container_name(name)) {
      found.push_back({entry, name, LeftContainer::Outcome::not_a_record,
                       "not a name this runner gives its containers"});
    } else {
      found.push_back({entry, name, LeftContainer::Outcome::left, {}});
    }
  }
  // A podman that hangs (waiting for its storage lock) would cost each record its program's
  // whole time limit, and a job can plant any number of records: one bound holds for all.
  // Given up, the task kills the podman it runs; none starts once the runner is stopping.
  co_await async::race(async::race(stop::until_requested(), async::sleep(limit)),
                       remove_recorded(&found));
  co_return found;
}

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
  live_containers().insert(name);
  record_container(name);
  async::SpawnOptions options;
  options.argv = podman_argv(image, host_dir, env_file, name, command);
  options.in = async::Stdio::pipe;
  return run_supervised(std::move(options), timeout_seconds, std::move(on_line), std::move(name));
}

}  // namespace quorvel::executor
