#include "platform/file.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>

namespace quorvel::file {

void Fd::reset() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

int Fd::close() { return fd_ >= 0 ? ::close(std::exchange(fd_, -1)) : 0; }

void fill_standard_descriptors(StandIn stand_in) {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int mode = O_RDWR;
    if (stand_in == StandIn::failing) mode = fd == 0 ? O_WRONLY : O_RDONLY;
    // The lowest free number: this one, as those below it are open by now.
    int opened = ::open("/dev/null", mode | O_NOCTTY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

std::string errno_text(std::string_view what, int err) {
  std::string out(what);
  out += ": ";
  out += std::strerror(err);
  return out;
}

int write_whole(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The reader is behind: wait for room rather than drop the rest. A descriptor that can
      // take nothing more (its reader gone, an error) shows as ready, and the next write says
      // why.
      pollfd ready{fd, POLLOUT, 0};
      if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return errno;
      continue;
    }
    // A write that takes nothing from a non-empty buffer would repeat forever.
    if (n <= 0) return n < 0 ? errno : EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

Result<void> write_all(int fd, std::string_view data, std::string_view what) {
  if (int err = write_whole(fd, data); err != 0) return fail(errno_text(what, err));
  return {};
}

Result<std::string> read_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(errno_text(path));
  std::string content;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) return content;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text(path));
    content.append(buf, static_cast<std::size_t>(n));
  }
}

Result<Fd> create_private(const std::string& path) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(errno_text(path));
  return fd;
}

Result<void> write_private(const std::string& path, std::string_view content) {
  auto fd = create_private(path);
  if (!fd) return fail(std::move(fd.error()));
  auto written = write_all(fd->get(), content, path);
  if (written && fd->close() != 0) written = fail(errno_text(path));
  if (!written) ::unlink(path.c_str());
  return written;
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace quorvel::file
