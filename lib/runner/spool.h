// A text that only grows at its end and may be far larger than the runner should hold in
// memory: a job's whole output, from which the streamed chunks are read back. The first
// kMemoryBytes stay in memory; from there on the text goes to a private file (mode 0600, made
// next to `path_prefix` and unlinked at once, so it never outlives the runner), and memory
// holds at most one buffer of it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/file.h"

namespace quorvel::runner {

class Spool {
 public:
  static constexpr std::size_t kMemoryBytes = 1 << 20;

  // The file, when one is needed, is named after `path_prefix` (plus a unique ending).
  explicit Spool(std::string path_prefix);
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Adds `text` at the end. Throws std::system_error when the file cannot be made or written.
  void append(std::string_view text);
  std::uint64_t size() const { return file_size_ + buffer_.size(); }

  // Copies up to `max` bytes of the text from `offset` on to `out` and says how many; 0 at the
  // end. What is in the spool never changes, so text may be added between reads. Throws
  // std::system_error when the file cannot be read.
  std::size_t read(std::uint64_t offset, char* out, std::size_t max) const;

 private:
  // Moves the memory buffer to the end of the file.
  void spill();
  void write_file(std::string_view text);

  std::string path_prefix_;
  file::Fd fd_;
  std::uint64_t file_size_ = 0;
  std::string buffer_;  // the text after the file's part
};

}  // namespace quorvel::runner
