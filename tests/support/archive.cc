/*
 * Builds gzip-compressed tar archives entirely in memory: libarchive's write callback appends each
 * compressed block to the caller's std::string, and any libarchive status worse than a warning
 * becomes a std::runtime_error carrying libarchive's message.
 */
#include "tests/support/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>
#include <string>

namespace quorvel::testing {
namespace {

// Write callback: the client data is the output string passed to archive_write_open, and reporting
// the whole length as written keeps libarchive from retrying.
la_ssize_t append(archive*, void* data, const void* buffer, size_t length) {
  static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}

// Warnings pass; only results below ARCHIVE_WARN (failed or fatal) throw.
void check(archive* a, int r) {
  if (r < ARCHIVE_WARN) throw std::runtime_error(archive_error_string(a));
}

}  // namespace

std::string empty_files_archive(const std::string& dir, int count) {
  std::string out;
  archive* a = archive_write_new();
  archive_entry* entry = archive_entry_new();
  try {
    check(a, archive_write_add_filter_gzip(a));
    check(a, archive_write_set_format_pax_restricted(a));
    check(a, archive_write_open(a, &out, nullptr, append, nullptr));
    for (int i = 0; i < count; ++i) {
      // One entry is reused, so it is cleared before each file; a size of 0 means only headers are
      // written.
      archive_entry_clear(entry);
      archive_entry_set_pathname(entry, (dir + "/" + std::to_string(i)).c_str());
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, 0644);
      archive_entry_set_size(entry, 0);
      check(a, archive_write_header(a, entry));
    }
    check(a, archive_write_close(a));
  } catch (...) {
    archive_entry_free(entry);
    archive_write_free(a);
    throw;
  }
  archive_entry_free(entry);
  archive_write_free(a);
  return out;
}

}  // namespace quorvel::testing
