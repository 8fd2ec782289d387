// Writing config.toml. The file holds secret keys, so it is never readable by others, not
// even for a moment: new content goes to a 0600 temporary file in the same directory that
// then replaces config.toml (or the file it links to), and a failure leaves the old file as
// it was.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "cli/config.h"
#include "platform/file.h"

namespace quorvel::config {
namespace {

// How many backups of unreadable configurations are kept before auth setup gives up.
constexpr int kMaxBackups = 100;

using file::join_path;

std::string parent_of(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  size_t slash = path.find_last_of('/', end);
  if (slash == std::string::npos) return ".";
  size_t keep = path.find_last_not_of('/', slash);
  if (keep == std::string::npos) return "/";
  return path.substr(0, keep + 1);
}

void value_line(std::string& out, std::string_view key, std::string_view value) {
  out += fmt::format("{} = \"{}\"\n", key, value);
}

// The file a save replaces: `path` itself, or the file its chain of symbolic links ends at, so
// that a config.toml kept elsewhere (linked into a dotfiles directory) stays a link.
Result<std::string> link_target(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      if (hops == 0) return path;
      // Named from a resolved directory, so that a message shows where the file really is.
      char* dir = realpath(parent_of(path).c_str(), nullptr);
      if (dir == nullptr) return path;
      std::string resolved = join_path(dir, path.substr(path.find_last_of('/') + 1));
      std::free(dir);
      return resolved;
    }
    char target[PATH_MAX];
    ssize_t n = readlink(path.c_str(), target, sizeof target);
    if (n < 0) return fail(file::errno_text("cannot read the link " + path));
    std::string_view t(target, static_cast<size_t>(n));
    path = t.starts_with('/') ? std::string(t) : join_path(parent_of(path), t);
  }
  return fail(fmt::format("cannot follow {}: too many symbolic links", path));
}

// Fills the new file `fd` (named `tmp`) with `text` and moves it over `path`.
Result<void> fill_and_replace(file::Fd fd, const std::string& tmp, const std::string& path,
                              std::string_view text) {
  if (fchmod(fd.get(), 0600) != 0) return fail(file::errno_text("cannot set the mode of " + tmp));
  if (auto written = file::write_all(fd.get(), text, "cannot write " + tmp); !written) {
    return written;
  }
  if (fsync(fd.get()) != 0 || fd.close() != 0) return fail(file::errno_text("cannot write " + tmp));
  if (rename(tmp.c_str(), path.c_str()) != 0)
    return fail(file::errno_text("cannot replace " + path));
  return {};
}

Result<void> write_private(const std::string& link, const std::string& text) {
  auto target = link_target(link);
  if (!target) return fail(target.error());
  const std::string& path = *target;
  std::string tmp = path + ".XXXXXX";
  file::Fd fd(mkstemp(tmp.data()));
  if (!fd) return fail(file::errno_text("cannot create a file in " + parent_of(path)));
  Result<void> done = fill_and_replace(std::move(fd), tmp, path, text);
  if (!done) unlink(tmp.c_str());
  return done;
}

Result<std::string> prepare_dir() {
  std::string dir = config_dir();
  if (auto made = mkdir_p(dir); !made) return fail(made.error());
  return config_path();
}

}  // namespace

Result<void> mkdir_p(const std::string& dir) {
  struct stat st;
  if (dir.empty() || lstat(dir.c_str(), &st) == 0) return {};
  if (auto up = mkdir_p(parent_of(dir)); !up) return up;
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(file::errno_text("cannot create directory " + dir));
  }
  return {};
}

std::string render(const ConfigFile& file) {
  std::string out = "[default]\n";
  value_line(out, "server", file.default_server);
  if (!file.namespace_.empty()) value_line(out, "namespace", file.namespace_);
  for (const ServerEntry& s : file.servers) {
    out += fmt::format("\n[server.{}]\n", s.name);
    value_line(out, "url", s.url);
    value_line(out, "access_key_id", s.access_key_id);
    value_line(out, "secret_key", s.secret_key);
  }
  return out;
}

Result<void> save(const Config& config) {
  auto path = prepare_dir();
  if (!path) return fail(path.error());
  std::string out = "[default]\n";
  value_line(out, "url", config.url);
  value_line(out, "access_key_id", config.access_key_id);
  value_line(out, "secret_key", config.secret_key);
  if (!config.namespace_.empty()) value_line(out, "namespace", config.namespace_);
  return write_private(*path, out);
}

Result<void> save_server(bool set_default, const std::string& name, const std::string& namespace_,
                         const Config& config) {
  auto path = prepare_dir();
  if (!path) return fail(path.error());
  ConfigFile file = load_all().value_or(ConfigFile{});
  if (!namespace_.empty()) file.namespace_ = namespace_;
  ServerEntry entry{name, config.url, config.access_key_id, config.secret_key};
  bool replaced = false;
  for (ServerEntry& s : file.servers) {
    if (s.name == name) {
      s = entry;
      replaced = true;
    }
  }
  if (!replaced) file.servers.push_back(entry);
  if (set_default || file.default_server.empty()) file.default_server = name;
  return write_private(*path, render(file));
}

Result<std::optional<std::string>> backup_unreadable() {
  std::string path = config_path();
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || load_all()) {
    return std::optional<std::string>();
  }
  auto content = file::read_file(path);
  if (!content) return fail("cannot read " + content.error());
  // An earlier backup is never overwritten: the next free name among config.toml.bak,
  // config.toml.bak.1, ... takes this one, unless one of them holds the same text already.
  for (int n = 0; n < kMaxBackups; ++n) {
    std::string backup = n == 0 ? path + ".bak" : fmt::format("{}.bak.{}", path, n);
    if (lstat(backup.c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode) && file::read_file(backup) == *content) {
        return std::optional<std::string>(backup);
      }
      continue;
    }
    if (auto w = file::write_private(backup, *content); !w) return fail(w.error());
    return std::optional<std::string>(backup);
  }
  return fail(fmt::format("cannot keep the unreadable {}: {}.bak to {}.bak.{} all exist", path,
                          path, path, kMaxBackups - 1));
}

}  // namespace quorvel::config
