// Child processes on the event loop: spawn with pipes, read lines, write stdin, wait, signal.
//
// Pipes are non-blocking and close-on-exec on our side; the child gets its three standard
// streams and no other descriptor. Exit statuses come from ev_child on the default loop, which
// reaps every child of the process: do not waitpid() children while the loop runs.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/task.h"
#include "platform/result.h"

namespace quorvel::async {

enum class Stdio { pipe, inherit, null };
enum class Stream { out, err };

// What starts the keeper of a process group that a child leads: a process of ours in the group
// that holds its id while it lives (see Process::kill_group). group_keeper.h gives the one
// beside our executable; only programs that start groups link it.
struct GroupKeeper {
  // Starts a keeper in the existing process group `pgid`; its pid in `*keeper`. Returns 0, or
  // the errno of the failure: no keeper runs then. `max_fd`: a bound on our descriptors.
  int (*start)(pid_t pgid, int max_fd, pid_t* keeper);
  // What start() runs, for the text of its failure: "group keeper PATH".
  const std::string& (*description)();
};

struct SpawnOptions {
  std::vector<std::string> argv;                // argv[0] looked up in our PATH unless it has a '/'
  std::optional<std::vector<std::string>> env;  // "NAME=value" list; nullopt = inherit ours
  std::optional<std::string> cwd;
  Stdio in = Stdio::null, out = Stdio::pipe, err = Stdio::pipe;
  // Set: the child leads a new group, and this starts the group's keeper (see kill_group).
  const GroupKeeper* new_process_group = nullptr;
  // With in = pipe: we also keep a reading end of the child's stdin, so that stdin_consumed()
  // can tell how much of what we wrote the child took. The child then sees the end of its
  // input only through close_stdin(), and a write that the child will never read waits
  // instead of failing with EPIPE: race it with wait().
  bool observe_stdin = false;
  int fd3 = -1;  // a descriptor of ours that the child gets as its descriptor 3 (-1: none)
};

struct ExitStatus {
  enum class Kind { exited, signaled, stopped } kind;
  int code;  // exit code, or the signal number
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// A running (or finished) child. Move-only. A child is owned by its Process: when the Process
// goes away (or is assigned over) before the child has been reaped, the child is killed with
// SIGKILL, together with its process group when it leads one, and the loop reaps it (it keeps
// the loop alive until then): a cancelled task ends every child it owns. Once the child has
// ended, the rest of its group is left alone.
//
// The tasks that the members return are bound to the child when they are called, not to the
// Process object: a Process may be moved between creating such a task and running it, or while
// it waits. Whichever Process holds the child must outlive the task. Members of an empty
// Process (moved from) throw std::logic_error.
class Process {
 public:
  // Starts the child; fails with what failed ("fork: Resource temporarily unavailable") when
  // pipes or the fork cannot be made, or the keeper of a new group cannot be started ("group
  // keeper /usr/bin/quorvel-group-keeper: No such file or directory"); a child forked before
  // the failure is gone then, reaped. A program that cannot be executed shows as a child that
  // exits with 127 and writes nothing, and not_run() says why.
  static Result<Process> spawn(const SpawnOptions& options);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();

  // The child's process id, for looking it up from outside (in /proc, or with kill from a
  // test); signal it through kill() and kill_group(), which know when the id is stale.
  pid_t pid() const;

  // The longest text that read_lines() gives: a longer line comes in pieces of this size.
  static constexpr std::size_t kLinePiece = 1 << 20;
  // The complete lines that the stream holds, as one text with every LF kept, waiting for at
  // least one; a line longer than kLinePiece comes in pieces of that size, each without an LF,
  // so that memory holds no more of the stream than a piece or two, whatever its lines. At the
  // end of the stream, a final line without LF, with room for one more byte (an LF added to it
  // costs no copy); nullopt once nothing is left. Costs one copy of the bytes, whatever the
  // lines. A read error counts as the end. std::logic_error if the stream is not a pipe.
  Task<std::optional<std::string>> read_lines(Stream stream);
  // Whether the stream has reached its end: a text without LF that read_lines() gave last was
  // then the stream's final line, not a piece of a line that goes on.
  bool at_end(Stream stream) const;
  // Everything left in the stream, up to its end.
  Task<std::string> read_all(Stream stream);
  // Ends both output streams at what their pipes hold now: the reads that follow give what the
  // child wrote before, then the end, without waiting for more. For a child that has been
  // killed while a process it left may still hold the pipes open. No read may be pending.
  void end_output();
  // Writes all of `data` to the child's stdin, which stays open. Fails ("write to child stdin:
  // Broken pipe") when the child has closed its end.
  Task<Result<void>> write_all(std::string data);
  // Closes our end of the child's stdin, so the child reads end of file.
  void close_stdin();
  // How many of the bytes written to the child's stdin the child has read so far (all it ever
  // read, once it has ended). std::logic_error unless spawned with observe_stdin.
  std::size_t stdin_consumed() const;

  // The child's end: exited with a code or killed by a signal (stops are not reported).
  Task<ExitStatus> wait();
  // The status if the child has already been reaped, without waiting for it (checks that a
  // child is gone, as the tests make).
  std::optional<ExitStatus> status() const;
  // Once the child has been reaped: why its program could not be executed, as "cannot run
  // curl: not found" (or "not executable", or the system's words for another failure);
  // nullopt when it was executed, whatever its exit code.
  std::optional<std::string> not_run() const;

  // Sends `sig` to the child; does nothing once the child has been reaped (its pid may be reused).
  void kill(int sig);
  // Sends `sig` to the child's process group. Does nothing unless the child was spawned with
  // new_process_group, and nothing once the group's id may belong to another group. For that,
  // spawn adds an idle process of ours to the group that no signal but SIGKILL ends: the
  // id stays the group's while that member or the child is unreaped, so the rest of the group
  // (a background job of the child's) can still be signalled after the child has ended. The
  // member ends when the group is killed with SIGKILL, or with the Process. It is a small
  // program of its own, found beside our executable (group_keeper.h): it holds no copy of our
  // memory, and if we die first it kills the group.
  void kill_group(int sig);

  // The children that Process objects hold now: each child not yet reaped and the keeper of
  // its group. A sweep of leftover processes spares them.
  static std::vector<pid_t> held_children();

  struct State;

 private:
  explicit Process(std::unique_ptr<State> state);
  static Process spawn_child(const SpawnOptions& options);
  State& state() const;
  std::unique_ptr<State> state_;
};

}  // namespace quorvel::async
