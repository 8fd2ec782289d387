// The containers that commands run in: which of them live, their records in the work
// directory, and their removal by podman, each podman run within its time limit.
#include "runner/containers.h"

#include <ev.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/async/group_keeper.h"
#include "platform/async/loop.h"
#include "platform/async/process.h"
#include "platform/file.h"
#include "platform/text.h"
#include "runner/invocation.h"
#include "runner/log.h"
#include "runner/stop.h"

namespace quorvel::executor {
namespace {

// The name of a record of a container is the container's name with this after it.
constexpr char kRecordSuffix[] = ".container";

// The containers started for commands and not yet known to be gone.
std::set<std::string>& live() {
  static std::set<std::string> names;
  return names;
}

// Where the runner records the containers it starts (its work directory), or empty: no records.
std::string& record_dir() {
  static std::string dir;
  return dir;
}

std::string record_of(const std::string& name) {
  return file::join_path(record_dir(), name + kRecordSuffix);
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
  // A podman past its limit may have started helpers of its own: they end with it.
  started->kill(SIGKILL);
  started->kill_group(SIGKILL);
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

// Removes a container. Fails with the reason when podman rm cannot start, fails or runs past
// its time limit (a podman waiting for its storage lock).
async::Task<Result<void>> podman_rm(std::string name) {
  Result<async::ExitStatus> ended = co_await run_limited(podman_rm_argv(name), "podman rm");
  if (!ended) co_return fail(ended.error());
  if (ended->kind != async::ExitStatus::Kind::exited || ended->code != 0) {
    co_return fail(podman_failure("podman rm", *ended));
  }
  co_return Result<void>{};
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
    Result<void> removed = co_await podman_rm(left.name);
    if (removed) {
      left.outcome = LeftContainer::Outcome::removed;
      forget_container(left.name);
    } else {
      left.outcome = LeftContainer::Outcome::kept;
      left.why = removed.error();
    }
  }
}

}  // namespace

// A runner killed while the container runs cannot remove it: the next runner of the work
// directory finds the record (remove_dead_runners_containers).
void record_container(const std::string& name) {
  live().insert(name);
  if (record_dir().empty()) return;
  if (auto written = file::write_private(record_of(name), ""); !written) {
    logger.warning("Could not record container {}: {}", name, written.error());
  }
}

void forget_container(const std::string& name) {
  live().erase(name);
  if (!record_dir().empty()) ::unlink(record_of(name).c_str());
}

async::Task<void> remove_container(std::string name) {
  if (auto removed = co_await podman_rm(name); removed) {
    forget_container(name);
  } else {
    logger.warning("Could not remove container {}: {}", name, removed.error());
  }
}

const std::set<std::string>& live_containers() { return live(); }

async::Task<void> remove_live_containers() {
  // One that cannot be removed stays among the live ones: the sweep of leftovers spares its
  // conmon, and its record stays for the next start.
  const std::set<std::string> names = live();
  for (const std::string& name : names) {
    co_await remove_container(name);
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

}  // namespace quorvel::executor
