#include "runner/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "platform/result.h"

namespace quorvel::runner {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

const char kStopped[] = "removal stopped";

struct Id {
  dev_t dev;
  ino_t ino;
  bool operator==(const Id&) const = default;
};

bool identify(int fd, Id* id) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  *id = Id{st.st_dev, st.st_ino};
  return true;
}

// Gives a directory of the runner's own u+rwx, so that it can be read and emptied: a job may
// have taken them away (`chmod -R a-w`, as some package caches do) or unpacked a directory of
// mode 0000. `seen` is what an fstatat of `name` in `parent` found without following a link.
// The change goes through a descriptor of that very directory (O_NOFOLLOW: never a link), and
// fchmod takes no O_PATH descriptor, so it goes by the descriptor's /proc entry. When it fails,
// the removal's own error says what stayed and why.
void make_removable(int parent, const char* name, const struct stat& seen) {
  if (!S_ISDIR(seen.st_mode) || (seen.st_mode & S_IRWXU) == S_IRWXU) return;
  if (seen.st_uid != ::geteuid()) return;
  file::Fd entry(::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!entry || ::fstat(entry.get(), &st) != 0 || st.st_ino != seen.st_ino ||
      st.st_dev != seen.st_dev) {
    return;
  }
  std::string by_descriptor = fmt::format("/proc/self/fd/{}", entry.get());
  (void)::chmod(by_descriptor.c_str(), (st.st_mode & 07777) | S_IRWXU);
}

// One directory below the root on the way down: its name in its parent and who it is.
struct Level {
  std::string name;
  Id id;
};

// Walks the tree holding one directory descriptor at a time, so neither the depth of the
// tree nor the descriptor limit can stop it: down into the first subdirectory left, and back
// up through ".." once a directory is empty, checking that ".." is still the directory we
// came from.
class Remover {
 public:
  Remover(std::string root, const std::atomic<bool>* cancelled)
      : root_(std::move(root)), cancelled_(cancelled) {}

  Result<void> run() {
    struct stat st {};
    if (::lstat(root_.c_str(), &st) != 0) {
      if (errno == ENOENT) return {};
      return failed(root_);
    }
    if (!S_ISDIR(st.st_mode)) {
      if (::unlink(root_.c_str()) != 0 && errno != ENOENT) return failed(root_);
      return {};
    }
    make_removable(AT_FDCWD, root_.c_str(), st);
    file::Fd fd(::open(root_.c_str(), kDirFlags));
    if (!fd || !identify(fd.get(), &root_id_)) return failed(root_);
    while (true) {
      if (stopped()) return fail(kStopped);
      std::string sub;
      if (auto emptied = empty_files(fd.get(), &sub); !emptied) return emptied;
      if (!sub.empty()) {
        file::Fd child(::openat(fd.get(), sub.c_str(), kDirFlags));
        Id id{};
        if (!child || !identify(child.get(), &id)) return failed(where(sub));
        stack_.push_back(Level{std::move(sub), id});
        fd = std::move(child);
        continue;
      }
      if (stack_.empty()) {
        fd.reset();
        if (::rmdir(root_.c_str()) != 0 && errno != ENOENT) return failed(root_);
        return {};
      }
      Level here = std::move(stack_.back());
      stack_.pop_back();
      file::Fd parent(::openat(fd.get(), "..", kDirFlags));
      fd.reset();
      Id id{};
      if (!parent || !identify(parent.get(), &id)) return failed(where(".."));
      if (id != (stack_.empty() ? root_id_ : stack_.back().id)) {
        return fail(fmt::format("{}: moved while being removed", where(here.name)));
      }
      if (::unlinkat(parent.get(), here.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return failed(where(here.name));
      }
      fd = std::move(parent);
    }
  }

 private:
  // Removes every entry of the directory at `fd` that is not a directory; stops at the first
  // subdirectory and names it in *sub (left empty when there is none).
  Result<void> empty_files(int fd, std::string* sub) {
    file::Fd scan(::openat(fd, ".", kDirFlags));
    DIR* dir = scan ? ::fdopendir(scan.get()) : nullptr;
    if (dir == nullptr) return failed(where("."));
    scan.release();  // the stream owns it now
    Result<void> result;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
      if (stopped()) {
        result = fail(kStopped);
        break;
      }
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      if (::unlinkat(fd, name, 0) == 0 || errno == ENOENT) continue;
      int err = errno;
      struct stat st {};
      if ((err == EISDIR || err == EPERM) && ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISDIR(st.st_mode)) {
        make_removable(fd, name, st);
        *sub = name;
        break;
      }
      result = fail(file::errno_text(where(name), err));
      break;
    }
    ::closedir(dir);
    return result;
  }

  bool stopped() const { return cancelled_ != nullptr && cancelled_->load(); }

  // The path of `name` inside the directory we are in, for error texts.
  std::string where(const std::string& name) const {
    std::string path = root_;
    for (const Level& level : stack_) path += "/" + level.name;
    return name == "." ? path : path + "/" + name;
  }

  // The failure of the last system call, on `path`.
  static Result<void> failed(const std::string& path) { return fail(file::errno_text(path)); }

  std::string root_;
  const std::atomic<bool>* cancelled_;
  Id root_id_{};
  std::vector<Level> stack_;
};

}  // namespace

Result<void> remove_tree(const std::string& path, const std::atomic<bool>* cancelled) {
  return Remover(path, cancelled).run();
}

}  // namespace quorvel::runner
