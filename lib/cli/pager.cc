// The pager that shows help: started under sh, fed the page, waited for, and the terminal and
// the program's signals kept as they were around it.
#include "cli/pager.h"

#include <ev.h>
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <utility>
#include <vector>

#include "platform/async/loop.h"
#include "platform/async/task.h"
#include "platform/text.h"

namespace quorvel::commands {
namespace {

extern "C" void let_the_pager_have_it(int) {}

// While it lives, ^C and ^\ at the terminal are the pager's alone: ending quorvel under the
// pager would give the terminal back to the shell while the pager still reads it. A handler
// that does nothing rather than SIG_IGN, so that the pager, started after, gets the default
// actions (a program started with exec keeps ignored signals ignored).
class PagerOwnsInterrupts {
 public:
  PagerOwnsInterrupts() {
    struct sigaction nothing {};
    nothing.sa_handler = let_the_pager_have_it;
    nothing.sa_flags = SA_RESTART;
    sigemptyset(&nothing.sa_mask);
    for (size_t i = 0; i < std::size(kSignals); ++i) {
      sigaction(kSignals[i], nullptr, &old_[i]);
      if (old_[i].sa_handler != SIG_IGN) sigaction(kSignals[i], &nothing, nullptr);
    }
  }
  ~PagerOwnsInterrupts() {
    for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &old_[i], nullptr);
  }
  PagerOwnsInterrupts(const PagerOwnsInterrupts&) = delete;
  PagerOwnsInterrupts& operator=(const PagerOwnsInterrupts&) = delete;

 private:
  static constexpr int kSignals[] = {SIGINT, SIGQUIT};
  struct sigaction old_[std::size(kSignals)];
};

// Keeps the controlling terminal's settings while it lives and puts them back when it goes, so
// that a pager ended before it could restore the terminal (without echo, in raw mode) leaves it
// as it was. It touches the terminal only while our group owns it: a quorvel run in the
// background must not be stopped for that.
class TerminalKept {
 public:
  TerminalKept() : fd_(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    if (fd_ >= 0 && ::tcgetattr(fd_, &settings_) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~TerminalKept() {
    if (fd_ < 0) return;
    if (::tcgetpgrp(fd_) == ::getpgrp()) ::tcsetattr(fd_, TCSADRAIN, &settings_);
    ::close(fd_);
  }
  TerminalKept(const TerminalKept&) = delete;
  TerminalKept& operator=(const TerminalKept&) = delete;

 private:
  int fd_;
  struct termios settings_ {};
};

// Whether `pager` is one simple command of plain words: no quotes, expansions, redirections,
// assignments or separators, so that `exec` in front of it applies to all of it.
bool plain_words(std::string_view pager) {
  return pager.find_first_not_of(
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
             "0123456789-_./,:+@% \t") == std::string_view::npos;
}

// The pager runs under sh, which reads its words. The child we wait for must be the pager
// itself, not a shell that ^C or ^\ can end while the pager still holds the terminal: a plain
// command replaces the shell (exec); anything else runs under a shell that outlives those
// keys, whose trap runs only once the command in the foreground has ended and which its
// commands do not inherit.
async::SpawnOptions pager_options(const std::string& pager) {
  async::SpawnOptions options;
  options.argv = {"/bin/sh", "-c",
                  plain_words(pager) ? "exec " + pager : "trap : INT QUIT\n" + pager};
  options.in = async::Stdio::pipe;
  options.out = async::Stdio::inherit;
  options.err = async::Stdio::inherit;
  // What the pager leaves unread tells whether it took the page before it failed.
  options.observe_stdin = true;
  return options;
}

// The signals whose default action ends the program and that come from outside it: not
// those of its own faults (SIGSEGV, SIGABRT and the like), nor SIGPIPE, which the event loop
// ignores, nor ^C and ^\, which are the pager's.
std::vector<int> ending_signals() {
  std::vector<int> out = {SIGHUP,  SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM,
                          SIGPROF, SIGXCPU, SIGXFSZ, SIGIO,   SIGPWR,  SIGSTKFLT};
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) out.push_back(sig);
  return out;
}

// The first ending signal that came while the pager ran, 0 for none, and how its handler
// wakes the loop.
volatile sig_atomic_t ending = 0;
struct ev_loop* ending_loop = nullptr;
ev_async* ending_wake = nullptr;

extern "C" void note_ending(int sig) {
  int saved_errno = errno;
  if (ending == 0) ending = sig;
  ev_async_send(ending_loop, ending_wake);
  errno = saved_errno;
}

// While it lives, a signal that would end the program is only noted: ending at once would
// give the terminal back to the shell while the pager still reads it. As git does, the
// program then stops writing, waits for the pager to end and ends by the signal. A signal
// ignored by whoever started us stays ignored.
class EndingsWaitForPager {
 public:
  EndingsWaitForPager() {
    ending = 0;
    ending_loop = async::loop();
    ending_wake = &wake_;
    ev_async_init(&wake_, &EndingsWaitForPager::woken);
    wake_.data = this;
    ev_async_start(ending_loop, &wake_);
    struct sigaction note {};
    note.sa_handler = note_ending;
    note.sa_flags = SA_RESTART;
    sigfillset(&note.sa_mask);
    for (int sig : ending_signals()) {
      struct sigaction old {};
      if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
      sigaction(sig, &note, nullptr);
      old_.emplace_back(sig, old);
    }
  }
  ~EndingsWaitForPager() {
    for (const auto& [sig, old] : old_) sigaction(sig, &old, nullptr);
    ev_async_stop(ending_loop, &wake_);
  }
  EndingsWaitForPager(const EndingsWaitForPager&) = delete;
  EndingsWaitForPager& operator=(const EndingsWaitForPager&) = delete;

  // Completes once such a signal has come (at once if one has).
  async::Task<void> came() { return came_.wait(); }

 private:
  static void woken(struct ev_loop*, ev_async* w, int) {
    static_cast<EndingsWaitForPager*>(w->data)->came_.set();
  }
  async::Event came_;
  ev_async wake_;
  std::vector<std::pair<int, struct sigaction>> old_;
};

// Ends the program by `sig`, as the signal's default action does.
void end_by(int sig) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(sig, &fallback, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(sig);
}

// Feeds the page to the pager and waits for the pager's end. A pager that quits before it has
// read everything must not keep us waiting on a full pipe, nor must a signal that ends the
// program: the pager then has what it has read, and the end of its input.
async::Task<PagerEnd> page_through(async::Process& pager, std::string text,
                                   EndingsWaitForPager& endings) {
  (void)co_await async::race(async::race(pager.write_all(std::move(text)), pager.wait()),
                             endings.came());
  pager.close_stdin();
  async::ExitStatus status = co_await pager.wait();
  co_return PagerEnd{status, pager.stdin_consumed() > 0};
}

}  // namespace

std::string pager_command() {
  for (const char* name : {"MANPAGER", "PAGER"}) {
    const char* pager = std::getenv(name);
    if (pager != nullptr && !text::trim(pager).empty()) return pager;
  }
  return "less";
}

std::optional<PagerEnd> run_pager(const std::string& pager, const std::string& text) {
  std::fflush(stdout);
  std::optional<PagerEnd> end;
  {
    PagerOwnsInterrupts interrupts;
    EndingsWaitForPager endings;
    // Put back first, while the keys are still the pager's and an ending signal only noted.
    TerminalKept terminal;
    if (ending == 0) {
      Result<async::Process> child = async::Process::spawn(pager_options(pager));
      if (child) end = async::run(page_through(*child, text, endings));
    }
  }
  if (ending != 0) end_by(ending);
  return end;
}

}  // namespace quorvel::commands
