#include "platform/async/process.h"

#include <ev.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <utility>

#include "platform/async/loop.h"
#include "platform/async/watch.h"
#include "platform/file.h"

extern char** environ;

namespace quorvel::async {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kLinePiece = Process::kLinePiece;
constexpr int kPipeBytes = 1 << 20;

// A failed system call while setting up a child. spawn() turns it into its failure only after
// every descriptor of the attempt has been closed: building the message may itself need
// descriptors (sanitizer runtimes open pipes), and running out of them is a likely cause.
struct SetupError {
  int err;
  const char* what;
};
[[noreturn]] void setup_failed(const char* what) { throw SetupError{errno, what}; }

using file::Fd;

// Moves a descriptor that the child will dup2 onto 0, 1 or 2 out of that range, so that one
// dup2 cannot clobber another's source when our own standard streams were closed.
Fd above_stdio(Fd fd) {
  if (fd.get() > 2) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) setup_failed("fcntl(F_DUPFD_CLOEXEC)");
  return Fd(moved);
}

// The paths the child tries to execute, in order, as execvp would: argv[0] itself when it has
// a '/', else argv[0] in each directory of our PATH (an empty entry is the current directory).
std::vector<std::string> exec_candidates(const std::string& name) {
  if (name.find('/') != std::string::npos) return {name};
  std::vector<std::string> out;
  if (name.empty()) return out;
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/bin:/usr/bin";
  std::size_t begin = 0;
  while (true) {
    std::size_t end = dirs.find(':', begin);
    std::string dir =
        dirs.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    out.push_back((dir.empty() ? std::string(".") : dir) + "/" + name);
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return out;
}

// Everything the child needs, prepared before fork: after it, only async-signal-safe calls.
struct ChildPlan {
  int in = -1, out = -1, err = -1;  // descriptors to install as 0/1/2, -1 = leave as is
  int fd3 = -1;                     // descriptor to install as 3, -1 = none
  const char* cwd = nullptr;
  bool new_group = false;
  std::vector<char*> argv;
  char** envp = nullptr;
  std::vector<const char*> candidates;
  int max_fd = 0;
  int exec_report = -1;  // where the child writes the errno of an exec that failed
};

[[noreturn]] void exec_child(const ChildPlan& plan) {
  // Our handlers must not reach the program, nor the signals we ignore so that a write fails
  // with an error instead of ending us (SIGPIPE, and the runner's SIGXFSZ); then take back the
  // signals that the parent blocked around fork.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    if (sig == SIGPIPE || sig == SIGXFSZ ||
        (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN)) {
      ::sigaction(sig, &dfl, nullptr);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);

  if (plan.new_group) ::setpgid(0, 0);
  if (plan.in >= 0 && ::dup2(plan.in, 0) < 0) ::_exit(127);
  if (plan.out >= 0 && ::dup2(plan.out, 1) < 0) ::_exit(127);
  if (plan.err >= 0 && ::dup2(plan.err, 2) < 0) ::_exit(127);
  // The source is a copy above 3 (made in spawn_child), so dup2 always makes a fresh,
  // inheritable 3.
  if (plan.fd3 >= 0 && ::dup2(plan.fd3, 3) < 0) ::_exit(127);
  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) ::_exit(127);
  // No other descriptor of ours reaches the program, CLOEXEC or not (a library may have
  // forgotten). The report pipe stays until the exec, which closes it (it lies above 3).
  const int first_closed = plan.fd3 >= 0 ? 4 : 3;
  const auto first = static_cast<unsigned>(first_closed);
  const auto report = static_cast<unsigned>(plan.exec_report);
  const bool closed = (report == first || ::close_range(first, report - 1, 0) == 0) &&
                      ::close_range(report + 1, ~0U, 0) == 0;
  if (!closed) {
    for (int fd = first_closed; fd < plan.max_fd; ++fd) {
      if (fd != plan.exec_report) ::close(fd);
    }
  }
  // As execvp chooses what to say: a candidate that is there but cannot be executed counts over
  // those that are missing, and any other failure ends the search.
  int err = ENOENT;
  bool denied = false;
  for (const char* path : plan.candidates) {
    ::execve(path, plan.argv.data(), plan.envp);
    if (errno == EACCES) {
      denied = true;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      err = errno;
      break;
    }
  }
  if (denied && err == ENOENT) err = EACCES;
  (void)!::write(plan.exec_report, &err, sizeof err);
  ::_exit(127);
}

ExitStatus decode(int status) {
  if (WIFEXITED(status)) return {ExitStatus::Kind::exited, WEXITSTATUS(status)};
  if (WIFSIGNALED(status)) return {ExitStatus::Kind::signaled, WTERMSIG(status)};
  return {ExitStatus::Kind::stopped, WSTOPSIG(status)};
}

// True while `pid` names a child of ours that has not been reaped yet: libev may have reaped it
// in this loop iteration without any watcher of ours having run, and once reaped the pid is
// free for reuse and must not be signalled.
bool unreaped_child(pid_t pid) {
  if (pid <= 0) return false;
  siginfo_t info{};
  return ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// Kills a child that was forked for a spawn that then failed, with the group it leads, and
// reaps it here and now: no zombie is left, even when the loop does not turn again soon. A
// process killed with SIGKILL ends at once, so the wait is short.
void kill_and_reap(pid_t pid, bool group) {
  if (group) ::killpg(pid, SIGKILL);
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

// Our end of one output pipe and the bytes read from it but not yet handed out. The buffer is
// raw storage, so that a read fills it without clearing it first, and it grows by realloc,
// which moves a large buffer's pages instead of copying them.
struct Reader {
  Fd fd;
  bool piped = false;
  bool eof = false;
  std::unique_ptr<char, FreeDeleter> buf;
  std::size_t cap = 0;      // bytes `buf` holds room for
  std::size_t start = 0;    // first byte not yet handed out
  std::size_t end = 0;      // end of the bytes read
  std::size_t scanned = 0;  // bytes after `start` already known to hold no LF
  // Once the stream is cut (end_output): how many of the bytes that the pipe held then are
  // still to be read. Nothing written after the cut is read.
  std::optional<std::size_t> cut_left;

  const char* data() const { return buf.get() + start; }
  std::size_t size() const { return end - start; }

  // Drops the first `len` bytes not yet handed out.
  void consume(std::size_t len) {
    start += len;
    scanned = 0;
    if (start == end) start = end = 0;
    // Room grown past what read_lines() needs for its pieces (a piece and a read beside it)
    // goes once the bytes that filled it are handed out, before their text is passed on.
    if (cap > 2 * kLinePiece && size() <= kReadChunk) {
      std::unique_ptr<char, FreeDeleter> small;
      if (size() > 0) {
        small.reset(static_cast<char*>(std::malloc(2 * kReadChunk)));
        if (!small) throw std::bad_alloc();
        std::memcpy(small.get(), data(), size());
      }
      end = size();
      start = 0;
      cap = small ? 2 * kReadChunk : 0;
      buf = std::move(small);
    }
  }

  // The length of the text that read_lines() hands out next, 0 when more must be read first:
  // the complete lines buffered, up to and with the last LF; a first line longer than a read
  // alone, so that it is never held twice beside others; and of a line longer than kLinePiece,
  // its next kLinePiece bytes, so that memory never holds a whole long line.
  std::size_t next_lines() {
    std::size_t avail = end - start;
    if (scanned == avail) return avail >= kLinePiece ? kLinePiece : 0;
    const char* base = buf.get() + start;
    const char* first =
        static_cast<const char*>(std::memchr(base + scanned, '\n', avail - scanned));
    if (first == nullptr) {
      scanned = avail;
      return avail >= kLinePiece ? kLinePiece : 0;
    }
    const auto first_len = static_cast<std::size_t>(first - base);
    if (first_len >= kLinePiece) return kLinePiece;
    if (first_len >= kReadChunk) return first_len + 1;
    const void* last = ::memrchr(first, '\n', static_cast<std::size_t>(base + avail - first));
    return static_cast<std::size_t>(static_cast<const char*>(last) - base) + 1;
  }

  // Everything still buffered (the final line without LF), or nullopt if nothing is. The text
  // has room for one byte more, so that a caller can end it with an LF without a copy.
  std::optional<std::string> take_rest() {
    if (start == end) return std::nullopt;
    std::optional<std::string> rest(std::in_place);
    rest->reserve(size() + 1);
    rest->append(data(), size());
    consume(size());
    return rest;
  }

  enum class Fill { data, again, end };
  // Reads what the pipe holds now into the buffer.
  Fill fill() {
    if (cut_left == 0) return finish();
    if (cap - end < kReadChunk) make_room();
    while (true) {
      ssize_t n = ::read(fd.get(), buf.get() + end, std::min(cap - end, cut_left.value_or(cap)));
      if (n > 0) {
        end += static_cast<std::size_t>(n);
        if (cut_left) *cut_left -= static_cast<std::size_t>(n);
        return Fill::data;
      }
      if (n < 0 && errno == EINTR) continue;
      // What a cut pipe held cannot go missing; should it all the same, nothing more comes.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !cut_left) return Fill::again;
      // End of stream; a read error ends the stream the same way.
      return finish();
    }
  }

  // Ends the stream at what the pipe holds now (Process::end_output).
  void cut() {
    if (!piped || eof) return;
    int held = 0;
    if (::ioctl(fd.get(), FIONREAD, &held) != 0 || held < 0) held = 0;
    cut_left = static_cast<std::size_t>(held);
  }

 private:
  Fill finish() {
    eof = true;
    fd.reset();
    return Fill::end;
  }

  // At least kReadChunk bytes of room after `end`: the bytes not yet handed out move to the
  // front, and the buffer doubles when they fill more than half of it.
  void make_room() {
    std::size_t used = end - start;
    std::size_t want = std::max(cap, kReadChunk);
    while (want - used < kReadChunk || used > want / 2) want *= 2;
    if (start > 0 && used > 0) std::memmove(buf.get(), buf.get() + start, used);
    if (want != cap) {
      char* bigger = static_cast<char*>(std::realloc(buf.get(), want));
      if (bigger == nullptr) throw std::bad_alloc();
      (void)buf.release();
      buf.reset(bigger);
      cap = want;
    }
    start = 0;
    end = used;
  }
};

// Every child state that a Process holds (see Process::held_children).
static std::set<Process::State*>& held_states() {
  static std::set<Process::State*> states;
  return states;
}

struct Process::State {
  State() { held_states().insert(this); }
  ~State() { held_states().erase(this); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  pid_t pid = -1;
  std::string program;     // argv[0], for the text of an exec that failed
  bool own_group = false;  // the child leads a process group of its own
  pid_t keeper = -1;       // our member of that group (GroupKeeper::start), -1 if none
  Fd in;
  bool in_piped = false;
  Fd in_observer;              // a reading end of the child's stdin (observe_stdin)
  std::size_t in_written = 0;  // bytes written to the child's stdin
  Reader out, err;
  ev_child child;
  ev_child keeper_child;  // reaps the keeper once no Process holds this state
  Fd exec_report;         // non-blocking; the errno of an exec that failed, else nothing
  std::optional<int> exec_error;
  std::optional<ExitStatus> status;
  std::coroutine_handle<> waiter;
  // Set once no Process holds this state any more: the child has been killed and the state
  // frees itself when the loop reaps it.
  bool orphaned = false;

  Reader& reader(Stream s) {
    Reader& r = s == Stream::out ? out : err;
    if (!r.piped) throw std::logic_error("async::Process: that stream is not a pipe");
    return r;
  }

  bool unreaped() const { return !status && unreaped_child(pid); }

  // Sends `sig` to the child while it is unreaped, or to its group while the group's id is
  // still ours: its leader or our keeper in it is unreaped.
  void signal(int sig, bool group) {
    if (!group) {
      if (unreaped()) ::kill(pid, sig);
    } else if (own_group && (unreaped() || unreaped_child(keeper))) {
      ::killpg(pid, sig);
    }
  }

  // Ends our member of the group; the group's other members are left alone. The loop is kept
  // alive until it has reaped the keeper, and keeper_child reports that.
  void end_keeper() {
    if (unreaped_child(keeper)) {
      ::kill(keeper, SIGKILL);
      ev_child_set(&keeper_child, keeper, 0);
      ev_child_start(loop(), &keeper_child);
    }
    keeper = -1;
  }

  // Once the child has ended: an exit with 127 may be an exec that failed, which the child
  // then wrote down before it exited.
  void read_exec_report() {
    if (*status == ExitStatus{ExitStatus::Kind::exited, 127} && exec_report) {
      int err = 0;
      if (::read(exec_report.get(), &err, sizeof err) == sizeof err) exec_error = err;
    }
    exec_report.reset();
  }

  static void reaped(struct ev_loop* l, ev_child* w, int) {
    auto* self = static_cast<State*>(w->data);
    ev_child_stop(l, w);
    if (self->orphaned) {
      if (!ev_is_active(&self->child) && !ev_is_active(&self->keeper_child)) delete self;
      return;
    }
    self->status = decode(w->rstatus);
    self->read_exec_report();
    if (self->waiter) std::exchange(self->waiter, {}).resume();
  }

  // Ends the ownership of `state`: a child not yet reaped is killed (with its group, when it
  // leads one), our keeper in its group is killed, and both are left to the loop, which frees
  // the state once it has reaped them.
  static void abandon(std::unique_ptr<State> state) {
    if (!state) return;
    state->waiter = {};
    if (ev_is_active(&state->child)) {  // else reaped
      state->signal(SIGKILL, true);
      state->signal(SIGKILL, false);  // also when it has left its group
    }
    state->end_keeper();
    if (!ev_is_active(&state->child) && !ev_is_active(&state->keeper_child)) return;
    state->in.reset();
    state->in_observer.reset();
    state->exec_report.reset();
    state->out = Reader();
    state->err = Reader();
    state->orphaned = true;
    state.release();  // owned by its watcher from now on
  }
};

namespace {

// Suspends until the child has been reaped.
struct ChildAwaiter {
  Process::State* state;
  std::coroutine_handle<> awaiting;

  explicit ChildAwaiter(Process::State* s) : state(s) {}
  ChildAwaiter(const ChildAwaiter&) = delete;
  ChildAwaiter& operator=(const ChildAwaiter&) = delete;
  ~ChildAwaiter() {
    if (awaiting && state->waiter == awaiting) state->waiter = {};
  }
  bool await_ready() const noexcept { return state->status.has_value(); }
  void await_suspend(std::coroutine_handle<> h) {
    if (state->waiter) throw std::logic_error("async::Process: wait() is already pending");
    awaiting = h;
    state->waiter = h;
  }
  ExitStatus await_resume() const { return *state->status; }
};

}  // namespace

Process::Process(std::unique_ptr<State> state) : state_(std::move(state)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) State::abandon(std::exchange(state_, std::move(other.state_)));
  return *this;
}
Process::~Process() { State::abandon(std::move(state_)); }

Process::State& Process::state() const {
  if (!state_) throw std::logic_error("async::Process: no child (moved from)");
  return *state_;
}

Result<Process> Process::spawn(const SpawnOptions& options) {
  if (options.argv.empty()) throw std::invalid_argument("async::Process::spawn: empty argv");
  try {
    return spawn_child(options);
  } catch (const SetupError& e) {
    return fail(file::errno_text(e.what, e.err));
  }
}

Process Process::spawn_child(const SpawnOptions& options) {
  struct ev_loop* l = loop();  // installs the SIGCHLD handler before any child can exit
  auto state = std::make_unique<State>();

  Fd null_fd;
  auto null_end = [&]() -> int {
    if (null_fd.get() < 0) {
      null_fd = Fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
      if (null_fd.get() < 0) setup_failed("open /dev/null");
      null_fd = above_stdio(std::move(null_fd));
    }
    return null_fd.get();
  };
  // Creates one pipe: our end non-blocking, the child's end blocking (it is its stdio).
  auto make_pipe = [](bool child_reads, Fd& ours, Fd& theirs) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) setup_failed("pipe2");
    Fd r(fds[0]), w(fds[1]);
    ours = child_reads ? std::move(w) : std::move(r);
    theirs = above_stdio(child_reads ? std::move(r) : std::move(w));
    if (::fcntl(ours.get(), F_SETFL, O_NONBLOCK) != 0) setup_failed("fcntl(O_NONBLOCK)");
    // A larger pipe lets a chatty child write on while we handle what it wrote before, and
    // hands us more per read; a pipe that keeps its default size works as well.
    if (!child_reads) (void)::fcntl(ours.get(), F_SETPIPE_SZ, kPipeBytes);
  };

  ChildPlan plan;
  Fd child_in, child_out, child_err;
  switch (options.in) {
    case Stdio::pipe:
      make_pipe(true, state->in, child_in);
      state->in_piped = true;
      plan.in = child_in.get();
      if (options.observe_stdin) {
        state->in_observer = Fd(::fcntl(child_in.get(), F_DUPFD_CLOEXEC, 3));
        if (!state->in_observer) setup_failed("fcntl(F_DUPFD_CLOEXEC)");
      }
      break;
    case Stdio::null:
      plan.in = null_end();
      break;
    case Stdio::inherit:
      break;
  }
  auto output = [&](Stdio how, Reader& reader, Fd& child_end, int& slot) {
    switch (how) {
      case Stdio::pipe:
        make_pipe(false, reader.fd, child_end);
        reader.piped = true;
        slot = child_end.get();
        break;
      case Stdio::null:
        slot = null_end();
        break;
      case Stdio::inherit:
        break;
    }
  };
  output(options.out, state->out, child_out, plan.out);
  output(options.err, state->err, child_err, plan.err);
  // A copy above 3, so that neither the dup2 onto 0-2 nor the one onto 3 finds it taken.
  Fd child_fd3;
  if (options.fd3 >= 0) {
    int copy = ::fcntl(options.fd3, F_DUPFD_CLOEXEC, 4);
    if (copy < 0) setup_failed("fcntl(F_DUPFD_CLOEXEC)");
    child_fd3 = Fd(copy);
    plan.fd3 = copy;
  }

  // The child's word on an exec that failed: without it, a program that is not there would
  // look like one that ran and exited with 127.
  Fd report_end;
  {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) setup_failed("pipe2");
    state->exec_report = Fd(fds[0]);
    report_end = Fd(fds[1]);
    if (report_end.get() < 4) {
      report_end = Fd(::fcntl(report_end.get(), F_DUPFD_CLOEXEC, 4));
      if (!report_end) setup_failed("fcntl(F_DUPFD_CLOEXEC)");
    }
    plan.exec_report = report_end.get();
  }

  for (const std::string& arg : options.argv) plan.argv.push_back(const_cast<char*>(arg.c_str()));
  plan.argv.push_back(nullptr);
  std::vector<char*> env_ptrs;
  if (options.env) {
    for (const std::string& entry : *options.env) {
      env_ptrs.push_back(const_cast<char*>(entry.c_str()));
    }
    env_ptrs.push_back(nullptr);
    plan.envp = env_ptrs.data();
  } else {
    plan.envp = environ;
  }
  std::vector<std::string> candidates = exec_candidates(options.argv[0]);
  for (const std::string& c : candidates) plan.candidates.push_back(c.c_str());
  if (options.cwd) plan.cwd = options.cwd->c_str();
  plan.new_group = options.new_process_group != nullptr;
  state->program = options.argv[0];
  struct rlimit nofile {};
  plan.max_fd = ::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < 65536
                    ? static_cast<int>(nofile.rlim_cur)
                    : 65536;

  // Block every signal across fork so that no handler of ours runs in the child before it
  // has reset them.
  sigset_t all, saved;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  pid_t pid = ::fork();
  if (pid == 0) exec_child(plan);
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0) {
    errno = fork_errno;
    setup_failed("fork");
  }
  report_end.reset();
  // Both sides set the group, so that kill_group works whichever runs first.
  if (options.new_process_group) ::setpgid(pid, pid);

  state->pid = pid;
  state->own_group = options.new_process_group != nullptr;
  // Started before the loop runs again, so libev cannot reap the child before we listen.
  ev_child_init(&state->child, &State::reaped, pid, 0);
  state->child.data = state.get();
  ev_child_init(&state->keeper_child, &State::reaped, 0, 0);
  state->keeper_child.data = state.get();
  ev_set_priority(&state->keeper_child, EV_MAXPRI);
  ev_set_priority(&state->child, EV_MAXPRI);
  if (state->own_group) {
    // Without its keeper the group would not end with us: the child goes and the spawn fails.
    const GroupKeeper& keeper = *options.new_process_group;
    if (int err = keeper.start(pid, plan.max_fd, &state->keeper); err != 0) {
      kill_and_reap(pid, true);
      throw SetupError{err, keeper.description().c_str()};
    }
  }
  ev_child_start(l, &state->child);
  return Process(std::move(state));
}

pid_t Process::pid() const { return state().pid; }

std::optional<std::string> Process::not_run() const {
  const State& s = state();
  if (!s.exec_error) return std::nullopt;
  switch (*s.exec_error) {
    case ENOENT:
      return "cannot run " + s.program + ": not found";
    case EACCES:
      return "cannot run " + s.program + ": not executable";
    default:
      return file::errno_text("cannot run " + s.program, *s.exec_error);
  }
}

std::vector<pid_t> Process::held_children() {
  std::vector<pid_t> pids;
  for (const State* s : held_states()) {
    if (s->orphaned) continue;  // killed already, waiting to be reaped
    if (s->pid > 0 && !s->status) pids.push_back(s->pid);
    if (s->keeper > 0) pids.push_back(s->keeper);
  }
  return pids;
}

namespace {

// The coroutines below take the child's state rather than the Process: they are bound when
// called, so that moving the Process before they first run leaves them valid.

Task<std::optional<std::string>> next_lines(Process::State* s, Stream stream) {
  Reader& r = s->reader(stream);
  while (true) {
    if (r.eof) co_return r.take_rest();
    if (std::size_t len = r.next_lines(); len > 0) {
      std::optional<std::string> text(std::in_place, r.data(), len);
      r.consume(len);
      co_return text;
    }
    if (r.fill() == Reader::Fill::again) co_await detail::IoAwaiter(r.fd.get(), EV_READ);
  }
}

Task<std::string> read_rest(Process::State* s, Stream stream) {
  Reader& r = s->reader(stream);
  while (!r.eof) {
    if (r.fill() == Reader::Fill::again) co_await detail::IoAwaiter(r.fd.get(), EV_READ);
  }
  co_return r.take_rest().value_or(std::string());
}

Task<Result<void>> write_stdin(Process::State* s, std::string data) {
  if (!s->in_piped) throw std::logic_error("async::Process: stdin is not a pipe");
  std::size_t done = 0;
  while (done < data.size()) {
    if (s->in.get() < 0) throw std::logic_error("async::Process: stdin is closed");
    ssize_t n = ::write(s->in.get(), data.data() + done, data.size() - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      s->in_written += static_cast<std::size_t>(n);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      co_await detail::IoAwaiter(s->in.get(), EV_WRITE);
    } else if (errno != EINTR) {
      co_return fail(file::errno_text("write to child stdin"));
    }
  }
  co_return Result<void>();
}

Task<ExitStatus> wait_for(Process::State* s) { co_return co_await ChildAwaiter(s); }

}  // namespace

Task<std::optional<std::string>> Process::read_lines(Stream stream) {
  return next_lines(&state(), stream);
}

bool Process::at_end(Stream stream) const { return state().reader(stream).eof; }

Task<std::string> Process::read_all(Stream stream) { return read_rest(&state(), stream); }

void Process::end_output() {
  state().out.cut();
  state().err.cut();
}

Task<Result<void>> Process::write_all(std::string data) {
  return write_stdin(&state(), std::move(data));
}

void Process::close_stdin() { state().in.reset(); }

std::size_t Process::stdin_consumed() const {
  const State& s = state();
  if (!s.in_observer) throw std::logic_error("async::Process: stdin is not observed");
  int unread = 0;
  if (::ioctl(s.in_observer.get(), FIONREAD, &unread) != 0) {
    throw std::system_error(errno, std::generic_category(), "ioctl(FIONREAD)");
  }
  return s.in_written - static_cast<std::size_t>(unread);
}

Task<ExitStatus> Process::wait() { return wait_for(&state()); }

std::optional<ExitStatus> Process::status() const { return state().status; }

void Process::kill(int sig) { state().signal(sig, false); }

void Process::kill_group(int sig) { state().signal(sig, true); }

}  // namespace quorvel::async
