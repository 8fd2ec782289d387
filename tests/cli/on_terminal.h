// A run of the `quorvel` binary on a pseudo-terminal, for what only a terminal shows: echo,
// the keys that send signals, job control.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/cli/client_env.h"

namespace quorvel::clitest {

// `quorvel args...` with a pseudo-terminal as its standard streams. With job control,
// a small shell leads the terminal's session and runs the program as a job of its own process
// group in the foreground, so that stop signals stop it (an orphaned group ignores them); the
// test signals the job, moves the terminal between shell and job and hears of the job's stops
// and continues as a shell would.
class OnTerminal {
 public:
  // direct: the terminal is the program's controlling terminal; not_controlling: its
  // standard streams only, in a session without a controlling terminal.
  enum class Mode { direct, not_controlling, job_control };

  // Runs `quorvel args...` in `env` (plus the variables `extra`).
  OnTerminal(const ClientEnv& env, const std::vector<std::string>& args, Mode mode = Mode::direct,
             const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    QuorvelExec quorvel(env, args, extra);
    if (openpty(&fd_, &terminal_, nullptr, nullptr, nullptr) != 0) {
      throw std::runtime_error("openpty failed");
    }
    int orders[2], reports[2];
    if (pipe2(orders, O_CLOEXEC) != 0 || pipe2(reports, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe2 failed");
    }
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      close(fd_);
      close(orders[1]);
      close(reports[0]);
      rlimit no_core{0, 0};
      setrlimit(RLIMIT_CORE, &no_core);  // SIGQUIT's default action dumps core
      if (mode == Mode::not_controlling) {
        setsid();
        for (int fd = 0; fd < 3; ++fd) dup2(terminal_, fd);
      } else if (login_tty(terminal_) != 0) {
        _exit(126);
      }
      if (mode == Mode::job_control) shell(orders[0], reports[1], quorvel.argv(), quorvel.envp());
      quorvel.exec();
    }
    close(orders[0]);
    close(reports[1]);
    orders_ = orders[1];
    reports_ = reports[0];
    if (mode == Mode::job_control && !report(&job_)) throw std::runtime_error("no job started");
  }
  ~OnTerminal() {
    if (job_ > 0) kill(job_, SIGKILL);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(fd_);
    close(terminal_);
    close(orders_);
    close(reports_);
  }
  // The program's process id (a job's is its group's id too).
  pid_t program() const { return job_ > 0 ? job_ : pid_; }
  // Job control: the terminal goes to the shell ('b', as when a job is stopped or put in the
  // background) or to the job ('f', as `fg` does before it continues the job).
  void order(char what) {
    ASSERT_EQ(write(orders_, &what, 1), 1);
    int done = 0;
    ASSERT_TRUE(report(&done)) << what;
  }
  // Job control: the job's next stop, continue or end as waitpid tells it, or -1 after 10 s.
  int next_event() {
    char what = 'e';
    int status = -1;
    return write(orders_, &what, 1) == 1 && report(&status) ? status : -1;
  }
  // Whether the program is stopped or running again, from the terminal's own view: waits up
  // to 10 s for echo to become `on`.
  bool echo_becomes(bool on) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (echo_on() != on) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      usleep(1000);
    }
    return true;
  }
  // Sets echo on or off as the shell would, from our copy of the terminal.
  void set_echo(bool on) {
    termios t;
    ASSERT_EQ(tcgetattr(terminal_, &t), 0);
    t.c_lflag = on ? t.c_lflag | ECHO : t.c_lflag & ~static_cast<tcflag_t>(ECHO);
    ASSERT_EQ(tcsetattr(terminal_, TCSANOW, &t), 0);
  }
  // Whether the terminal echoes what is typed; our copy of it outlives the program.
  bool echo_on() const {
    termios t;
    return tcgetattr(terminal_, &t) == 0 && (t.c_lflag & ECHO) != 0;
  }
  void type(const std::string& text) {
    ASSERT_EQ(write(fd_, text.data(), text.size()), ssize_t(text.size()));
  }
  // Collects output until `text` has appeared (true), or until the end of output or 10 s.
  bool wait_for(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (out.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[1024];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return false;  // EIO once the program has gone
      out.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Whether the program is still running (it is not collected here).
  bool running() const {
    siginfo_t info{};
    return waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  }
  // The exit status once the program has ended, its output collected; -1 when it is still
  // running after 10 s or ended by a signal.
  int finish() {
    close(orders_);  // a shell now waits for its job
    orders_ = -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool ended = false;
    while (true) {
      ended = ended || waitpid(pid_, &wait_status, WNOHANG) == pid_;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, ended ? 0 : 10) > 0) {
        char buf[1024];
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n > 0) {
          out.append(buf, static_cast<size_t>(n));
          continue;
        }
      }
      if (ended) break;
      if (std::chrono::steady_clock::now() > deadline) return -1;
    }
    pid_ = -1;
    job_ = -1;
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  }
  std::string out;
  int wait_status = 0;  // as waitpid gave it, once finish() has collected the program

 private:
  // The shell's side, in the forked child, so only async-signal-safe calls: it starts the job
  // in its own group in the foreground, reports the job's pid, then follows orders: 'b' and
  // 'f' hand the terminal over, 'e' reports the job's next event. At the end of the orders
  // it waits for the job and ends with its exit status.
  [[noreturn]] static void shell(int orders, int reports, const char* const* argv,
                                 char* const* envp) {
    signal(SIGTTOU, SIG_IGN);  // as shells do, so that handing the terminal over never stops it
    pid_t job = fork();
    if (job == 0) {
      setpgid(0, 0);
      tcsetpgrp(STDIN_FILENO, getpid());  // both sides, so that it never starts in the background
      signal(SIGTTOU, SIG_DFL);
      execve(argv[0], const_cast<char* const*>(argv), envp);
      _exit(127);
    }
    setpgid(job, job);
    tcsetpgrp(STDIN_FILENO, job);
    int value = job;
    if (write(reports, &value, sizeof value) != sizeof value) _exit(125);
    char what;
    while (read(orders, &what, 1) == 1) {
      if (what == 'e') {
        if (waitpid(job, &value, WUNTRACED | WCONTINUED) != job) value = -1;
      } else {
        value = tcsetpgrp(STDIN_FILENO, what == 'f' ? job : getpgrp());
      }
      if (write(reports, &value, sizeof value) != sizeof value) _exit(125);
    }
    int status = 0;
    waitpid(job, &status, 0);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  // One int from the shell, within 10 s.
  bool report(int* value) {
    pollfd p{reports_, POLLIN, 0};
    return poll(&p, 1, 10000) == 1 && read(reports_, value, sizeof *value) == sizeof *value;
  }

  int fd_ = -1;
  int terminal_ = -1;
  pid_t pid_ = -1;  // the program, or the shell that runs it as a job
  pid_t job_ = -1;
  int orders_ = -1, reports_ = -1;
};

}  // namespace quorvel::clitest
