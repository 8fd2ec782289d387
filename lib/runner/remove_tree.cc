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

namespace quorvel::executor {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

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
  explicit Remover(std::string root) : root_(std::move(root)) {}

  tl::expected<void, std::string> run() {
    struct stat st {};
    if (::lstat(root_.c_str(), &st) != 0) {
      if (errno == ENOENT) return {};
      return fail(root_);
    }
    if (!S_ISDIR(st.st_mode)) {
      if (::unlink(root_.c_str()) != 0 && errno != ENOENT) return fail(root_);
      return {};
    }
    int fd = ::open(root_.c_str(), kDirFlags);
    if (fd < 0 || !identify(fd, &root_id_)) return close_and_fail(fd, root_);
    while (true) {
      std::string sub;
      if (auto emptied = empty_files(fd, &sub); !emptied) {
        ::close(fd);
        return emptied;
      }
      if (!sub.empty()) {
        int child = ::openat(fd, sub.c_str(), kDirFlags);
        Id id{};
        if (child < 0 || !identify(child, &id)) {
          ::close(fd);
          return close_and_fail(child, where(sub));
        }
        stack_.push_back(Level{std::move(sub), id});
        ::close(fd);
        fd = child;
        continue;
      }
      if (stack_.empty()) {
        ::close(fd);
        if (::rmdir(root_.c_str()) != 0 && errno != ENOENT) return fail(root_);
        return {};
      }
      Level here = std::move(stack_.back());
      stack_.pop_back();
      int parent = ::openat(fd, "..", kDirFlags);
      ::close(fd);
      Id id{};
      if (parent < 0 || !identify(parent, &id)) return close_and_fail(parent, where(".."));
      if (id != (stack_.empty() ? root_id_ : stack_.back().id)) {
        ::close(parent);
        return tl::unexpected(fmt::format("{}: moved while being removed", where(here.name)));
      }
      if (::unlinkat(parent, here.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return close_and_fail(parent, where(here.name));
      }
      fd = parent;
    }
  }

 private:
  // Removes every entry of the directory at `fd` that is not a directory; stops at the first
  // subdirectory and names it in *sub (left empty when there is none).
  tl::expected<void, std::string> empty_files(int fd, std::string* sub) {
    int scan = ::openat(fd, ".", kDirFlags);
    DIR* dir = scan < 0 ? nullptr : ::fdopendir(scan);
    if (dir == nullptr) return close_and_fail(scan, where("."));
    tl::expected<void, std::string> result;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      if (::unlinkat(fd, name, 0) == 0 || errno == ENOENT) continue;
      int err = errno;
      struct stat st {};
      if ((err == EISDIR || err == EPERM) && ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISDIR(st.st_mode)) {
        *sub = name;
        break;
      }
      errno = err;
      result = fail(where(name));
      break;
    }
    ::closedir(dir);
    return result;
  }

  // The path of `name` inside the directory we are in, for error texts.
  std::string where(const std::string& name) const {
    std::string path = root_;
    for (const Level& level : stack_) path += "/" + level.name;
    return name == "." ? path : path + "/" + name;
  }

  static tl::expected<void, std::string> fail(const std::string& path) {
    return tl::unexpected(fmt::format("{}: {}", path, std::strerror(errno)));
  }
  static tl::expected<void, std::string> close_and_fail(int fd, const std::string& path) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    errno = err;
    return fail(path);
  }

  std::string root_;
  Id root_id_{};
  std::vector<Level> stack_;
};

}  // namespace

tl::expected<void, std::string> remove_tree(const std::string& path) { return Remover(path).run(); }

}  // namespace quorvel::executor
