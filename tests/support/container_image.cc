/*
 * Prepares a self-contained podman image for container tests: it checks that podman, runc and
 * /bin/busybox exist, points CONTAINERS_CONF at a written config, builds a root directory holding
 * busybox plus one symlink per applet, tars it and imports it under a per-process random name. The
 * destructor removes the image and puts CONTAINERS_CONF back as it found it, unset when it was
 * unset before.
 */
#include "tests/support/container_image.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>

namespace quorvel::testing {
namespace {

constexpr const char* kBusybox = "/bin/busybox";

constexpr const char* kContainersConf = R"([containers]
default_ulimits = ["nofile=1024:1024", "nproc=4096:4096"]
netns = "none"

[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
)";

// Runs an argv with otherwise default RunOptions.
RunResult run_argv(std::vector<std::string> argv) {
  RunOptions options;
  options.argv = std::move(argv);
  return run(options);
}

// Any nonzero status throws, with the step's name, the status and both output streams.
void require(const RunResult& r, const std::string& what) {
  if (r.status != 0) {
    throw std::runtime_error(fmt::format("{} failed ({}): {}{}", what, r.status, r.out, r.err));
  }
}

}  // namespace

ContainerImage::ContainerImage() {
  if (sh("command -v podman >/dev/null && command -v runc >/dev/null").status != 0) {
    throw std::runtime_error("podman and runc are needed: apt-get install podman runc");
  }
  if (access(kBusybox, X_OK) != 0) {
    throw std::runtime_error("/bin/busybox is needed: apt-get install busybox-static");
  }

  conf_path_ = dir_.path() + "/containers.conf";
  write_file(conf_path_, kContainersConf);
  // Saved before setenv so the destructor can restore the earlier value rather than just unsetting
  // it.
  if (const char* old = std::getenv("CONTAINERS_CONF")) saved_conf_ = old;
  setenv("CONTAINERS_CONF", conf_path_.c_str(), 1);

  // A root filesystem with busybox and one link per applet, so "sh", "env", "cat"... exist.
  std::string root = dir_.path() + "/root";
  std::filesystem::create_directories(root + "/bin");
  std::filesystem::create_directories(root + "/tmp");
  std::filesystem::copy_file(kBusybox, root + "/bin/busybox");
  RunResult list = run_argv({kBusybox, "--list"});
  require(list, "busybox --list");
  size_t from = 0;
  // Splits busybox --list on LF; a last line without LF is still taken, and blank lines and
  // busybox itself get no link.
  while (from < list.out.size()) {
    size_t end = list.out.find('\n', from);
    if (end == std::string::npos) end = list.out.size();
    std::string applet = list.out.substr(from, end - from);
    if (!applet.empty() && applet != "busybox") {
      // The relative target "busybox" resolves inside root/bin, so the links keep working once the
      // tree is imported as the image's root.
      std::filesystem::create_symlink("busybox", root + "/bin/" + applet);
    }
    from = end + 1;
  }

  // A name of our own, so parallel test programs never share or remove each other's image.
  name_ = fmt::format("localhost/quorvel-test-busybox:p{}-{:08x}", getpid(),
                      static_cast<unsigned>(std::random_device{}()));
  std::string archive = dir_.path() + "/rootfs.tar";
  require(run_argv({"tar", "-C", root, "-cf", archive, "."}), "tar of the busybox root");
  require(run_argv({"podman", "import", "--quiet", archive, name_}), "podman import");
}

ContainerImage::~ContainerImage() {
  // The result is ignored, so a failed removal does not stop CONTAINERS_CONF from being restored.
  run_argv({"podman", "rmi", "--force", name_});
  if (saved_conf_) {
    setenv("CONTAINERS_CONF", saved_conf_->c_str(), 1);
  } else {
    unsetenv("CONTAINERS_CONF");
  }
}

std::string podman_containers(const std::string& prefix) {
  RunResult r = run_argv({"podman", "ps", "--all", "--format", "{{.Names}}"});
  std::string names;
  size_t from = 0;
  // Each line of podman ps output is one name; a name is kept when it starts with prefix (rfind at
  // 0), so an empty prefix keeps every name, each returned with its own LF.
  while (from < r.out.size()) {
    size_t end = r.out.find('\n', from);
    if (end == std::string::npos) end = r.out.size();
    std::string name = r.out.substr(from, end - from);
    if (name.rfind(prefix, 0) == 0) names += name + "\n";
    from = end + 1;
  }
  return names;
}

}  // namespace quorvel::testing
