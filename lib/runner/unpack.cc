#include "runner/unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "platform/file.h"
#include "platform/result.h"

namespace quorvel::artifacts {
namespace {

// libarchive checks names relative to the current directory: an entry's name must stay
// relative for the absolute-path check to mean anything, so the unpacking runs inside `dest`
// and the runner's own directory is restored afterwards. The runner unpacks on a thread with
// a working directory of its own, or else on the loop thread with nothing else running, so
// nothing else sees the change.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string& dir)
      : saved_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (!saved_) {
      error_ = file::errno_text("cannot open the current directory");
    } else if (chdir(dir.c_str()) != 0) {
      error_ = file::errno_text("cannot enter " + dir);
    }
  }
  ~WorkingDirectory() {
    if (saved_ && fchdir(saved_.get()) != 0) {
      // Nothing sensible is left to do; later relative paths would be wrong, so say so loudly.
      std::fprintf(stderr, "%s\n",
                   file::errno_text("cannot return to the runner's directory").c_str());
    }
  }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;
  const std::string& error() const { return error_; }

 private:
  file::Fd saved_;
  std::string error_;
};

struct ReaderFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

// No owner, no permission bits beyond what the umask leaves (so never setuid, setgid or
// sticky); times as in the archive. The three secure flags keep every write below the
// current directory.
constexpr int kExtractFlags = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                              ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                              ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS;

std::string error_of(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown error";
}

const char kStopped[] = "unpacking stopped";

bool is_set(const std::atomic<bool>* flag) { return flag != nullptr && flag->load(); }

// The writer's error with the system's reason when it has one: the disk writer says only
// "Write failed" and leaves the reason (a full disk, a file size limit) in its errno.
std::string write_error_of(archive* out) {
  const int err = archive_errno(out);
  const std::string text = error_of(out);
  return err > 0 ? file::errno_text(text, err) : text;
}

// Copies the data of the entry `name` just begun on `out`.
Result<void> copy_data(archive* in, archive* out, const char* name,
                       const std::atomic<bool>* cancelled) {
  for (;;) {
    if (is_set(cancelled)) return fail(kStopped);
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(in, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r < ARCHIVE_WARN) return fail(error_of(in));
    // The disk writer tells a failed or short write() (ENOSPC, EFBIG) by a mere warning: the
    // file would be left cut short, or holed out to its full size with zeros. Anything less
    // than a whole block written is a failure.
    if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) {
      return fail(fmt::format("{}: {}", name, write_error_of(out)));
    }
  }
}

}  // namespace

Result<void> unpack(const std::string& archive_path, const std::string& dest,
                    const std::atomic<bool>* cancelled) {
  std::unique_ptr<archive, ReaderFree> in(archive_read_new());
  std::unique_ptr<archive, WriterFree> out(archive_write_disk_new());
  if (!in || !out) return fail("out of memory");
  // What "tar xzf" accepted: a gzip-compressed tar archive, nothing else.
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  archive_write_disk_set_options(out.get(), kExtractFlags);
  archive_write_disk_set_standard_lookup(out.get());

  // The archive is opened before entering `dest`, so a relative archive path still names it.
  if (archive_read_open_filename(in.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return fail(error_of(in.get()));
  }
  WorkingDirectory inside(dest);
  if (!inside.error().empty()) return fail(inside.error());

  std::string first_error;
  auto note = [&first_error](std::string text) {
    if (first_error.empty()) first_error = std::move(text);
  };
  for (;;) {
    if (is_set(cancelled)) {
      note(kStopped);
      break;
    }
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      note(error_of(in.get()));
      if (r == ARCHIVE_FATAL) break;
      continue;
    }
    // A device node in the checkout would be a window onto the host's own devices.
    mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFCHR || type == AE_IFBLK) {
      note(fmt::format("{}: device nodes are not unpacked", archive_entry_pathname(entry)));
      continue;
    }
    r = archive_write_header(out.get(), entry);
    if (r < ARCHIVE_WARN) {
      note(error_of(out.get()));
      if (r == ARCHIVE_FATAL) break;
      continue;
    }
    if (archive_entry_size(entry) > 0) {
      // A broken stream or a full disk: nothing after this entry can be trusted to follow.
      if (auto copied = copy_data(in.get(), out.get(), archive_entry_pathname(entry), cancelled);
          !copied) {
        note(copied.error());
        archive_write_finish_entry(out.get());
        // What was written of the file is not what the archive holds: the job must not find
        // it. Its name is the one just written, below the current directory, through no link.
        if (type == AE_IFREG) ::unlink(archive_entry_pathname(entry));
        break;
      }
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) note(error_of(out.get()));
  }
  if (archive_write_close(out.get()) < ARCHIVE_WARN) note(error_of(out.get()));
  if (!first_error.empty()) return fail(first_error);
  return {};
}

}  // namespace quorvel::artifacts
