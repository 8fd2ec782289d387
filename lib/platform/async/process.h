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

namespace quorvel::async {

enum class Stdio { pipe, inherit, null };
enum class Stream { out, err };

struct SpawnOptions {
  std::vector<std::string> argv;                // argv[0] looked up in our PATH unless it has a '/'
  std::optional<std::vector<std::string>> env;  // "NAME=value" list; nullopt = inherit ours
  std::optional<std::string> cwd;
  Stdio in = Stdio::null, out = Stdio::pipe, err = Stdio::pipe;
  bool new_process_group = false;
};

struct ExitStatus {
  enum class Kind { exited, signaled, stopped } kind;
  int code;  // exit code, or the signal number
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// A running (or finished) child. Move-only; it must outlive any of its pending operations. The
// destructor closes our ends of the pipes; it neither kills nor waits for the child (the loop
// still reaps it).
class Process {
 public:
  // Starts the child. Throws std::system_error when pipes or the fork fail. A program that
  // cannot be executed shows as a child that exits with 127 and writes nothing.
  static Process spawn(const SpawnOptions& options);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();

  pid_t pid() const;

  // Next line of the stream, without its LF (other bytes untouched, no length limit); a final
  // line without LF is returned too; nullopt at end of stream. A read error counts as the end.
  // std::logic_error if the stream is not a pipe.
  Task<std::optional<std::string>> read_line(Stream stream);
  // As read_line, but a line that ended with LF keeps it, so a final line cut off by the end
  // of the stream can be told from a terminated one.
  Task<std::optional<std::string>> read_line_keep_lf(Stream stream);
  // Everything left in the stream, up to its end.
  Task<std::string> read_all(Stream stream);
  // Writes all of `data` to the child's stdin, which stays open. Throws std::system_error
  // (EPIPE) when the child has closed its end.
  Task<void> write_all(std::string data);
  // Closes our end of the child's stdin, so the child reads end of file.
  void close_stdin();

  // The child's end: exited with a code or killed by a signal (stops are not reported).
  Task<ExitStatus> wait();
  // The status if the child has already been reaped.
  std::optional<ExitStatus> status() const;

  // Sends `sig` to the child; does nothing once the child has been reaped (its pid may be reused).
  void kill(int sig);
  // Sends `sig` to the child's process group (spawned with new_process_group).
  void kill_group(int sig);

  struct State;

 private:
  explicit Process(std::unique_ptr<State> state);
  static Process spawn_child(const SpawnOptions& options);
  Task<std::optional<std::string>> next_line(Stream stream, bool keep_lf);
  Task<std::optional<std::string>> next_line_slowly(Stream stream, bool keep_lf);
  std::unique_ptr<State> state_;
};

}  // namespace quorvel::async
