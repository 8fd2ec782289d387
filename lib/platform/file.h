// Files and descriptors: an owning descriptor, standard descriptors that are never left
// closed, whole reads and writes, files only we can read, error texts of system calls, and path
// joining.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include "platform/result.h"

namespace quorvel::file {

// Owns one open descriptor (or none, -1) and closes it when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor, if any, ignoring what close says.
  void reset();
  // Closes the descriptor and reports close's own result: 0, or -1 with errno set. A write
  // error can first show here (full disk on a network file system), so writers check it.
  int close();

 private:
  int fd_ = -1;
};

// How /dev/null stands in for a closed standard descriptor.
enum class StandIn {
  usable,   // open for reading and writing: the stream works and leads nowhere
  failing,  // open the other way (write-only for 0, read-only for 1 and 2): using the stream
            // fails with EBADF, as it did while it was closed
};

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, as `stand_in` says, so that
// no descriptor opened later (a lock file, a pipe, a socket) takes one of their numbers and gets
// what was meant for that stream. The programs started from here inherit them.
void fill_standard_descriptors(StandIn stand_in);

// "<what>: <the system's text for err>".
std::string errno_text(std::string_view what, int err = errno);

// Writes all of `data`, going on after short writes and interrupted calls, and waiting until
// the descriptor takes more when it is in non-blocking mode (as a parent may have left a
// standard stream). Returns 0, or the errno of the write that failed.
int write_whole(int fd, std::string_view data);

// write_whole() with the error as errno_text(what).
Result<void> write_all(int fd, std::string_view data, std::string_view what);

// The whole content of the file at `path`, going on after interrupted calls; the error is
// errno_text(path).
Result<std::string> read_file(const std::string& path);

// Creates `path` as a new file of mode 0600 open for writing: never an existing file, never
// through a symbolic link, and not inherited by child programs. The error is
// errno_text(path).
Result<Fd> create_private(const std::string& path);

// Creates `path` with create_private and writes `content` to it; on failure the file is
// removed again. The error is errno_text(path).
Result<void> write_private(const std::string& path, std::string_view content);

// `dir` and `name` with exactly one "/" between them when `dir` does not end in one; `name`
// alone when `dir` is empty.
std::string join_path(std::string_view dir, std::string_view name);

}  // namespace quorvel::file
