#include "runner/spool.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace quorvel::runner {
namespace {

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

Spool::Spool(std::string path_prefix) : path_prefix_(std::move(path_prefix)) {}

void Spool::append(std::string_view text) {
  if (buffer_.size() + text.size() <= kMemoryBytes) {
    buffer_.append(text);
    return;
  }
  spill();
  // A long text goes straight to the file: no second copy of it is made in memory.
  if (text.size() >= kMemoryBytes) {
    write_file(text);
  } else {
    buffer_.append(text);
  }
}

void Spool::spill() {
  if (buffer_.empty()) return;
  write_file(buffer_);
  buffer_.clear();
}

void Spool::write_file(std::string_view text) {
  if (!fd_) {
    // A unique name, created new and private; it is unlinked at once, so neither a crash nor
    // a job that plays with the work directory can leave it behind or reach it by name.
    std::string path = path_prefix_ + ".XXXXXX";
    int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) throw_errno("create " + path);
    ::unlink(path.c_str());
    fd_ = file::Fd(fd);
    file_size_ = 0;
  }
  // A text is added whole or not at all: after a write that failed part way (a full disk), the
  // spool holds what it held before, and the file no more than that, so that neither a later
  // move of the memory buffer nor a reader of the text meets a byte twice.
  const std::uint64_t before = file_size_;
  while (!text.empty()) {
    // In pieces: one write of hundreds of megabytes into a file not yet in the page cache runs
    // several times slower than the same bytes written a megabyte at a time.
    const std::size_t piece = std::min(text.size(), kMemoryBytes);
    ssize_t n = ::pwrite(fd_.get(), text.data(), piece, static_cast<off_t>(file_size_));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      file_size_ = before;
      (void)::ftruncate(fd_.get(), static_cast<off_t>(before));
      errno = err;
      throw_errno("write " + path_prefix_ + " spool");
    }
    file_size_ += static_cast<std::uint64_t>(n);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::size_t Spool::read(std::uint64_t offset, char* out, std::size_t max) const {
  if (offset >= file_size_) {
    const std::uint64_t at = offset - file_size_;
    if (at >= buffer_.size()) return 0;
    const std::size_t n = std::min<std::size_t>(max, buffer_.size() - static_cast<std::size_t>(at));
    std::copy_n(buffer_.data() + at, n, out);
    return n;
  }
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(max, file_size_ - offset));
  while (true) {
    ssize_t n = ::pread(fd_.get(), out, want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_errno("read " + path_prefix_ + " spool");
    if (n == 0 && want > 0)
      throw std::system_error(EIO, std::generic_category(), "spool file shrank");
    return static_cast<std::size_t>(n);
  }
}

}  // namespace quorvel::runner
