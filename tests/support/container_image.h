// A local podman image made of a busybox-static root filesystem, with a containers.conf for
// tests (runc, fixed ulimits, no network), so container tests need no registry.
#pragma once

#include <optional>
#include <string>

#include "tests/support/subprocess.h"

namespace quorvel::testing {

class ContainerImage {
 public:
  // Writes the containers.conf, points CONTAINERS_CONF at it (for this process and every
  // podman it starts) and imports the image under a name of its own. Throws
  // std::runtime_error saying what to install when podman or busybox-static is missing.
  ContainerImage();
  // Removes the image (and any container left on it) and restores CONTAINERS_CONF.
  ~ContainerImage();
  ContainerImage(const ContainerImage&) = delete;
  ContainerImage& operator=(const ContainerImage&) = delete;

  // The image reference, for example localhost/quorvel-test-busybox:p123-4f2a.
  const std::string& name() const { return name_; }
  const std::string& conf_path() const { return conf_path_; }

 private:
  TempDir dir_;
  std::string name_;
  std::string conf_path_;
  std::optional<std::string> saved_conf_;
};

// Names of the containers podman knows (running or not) whose name starts with `prefix`.
std::string podman_containers(const std::string& prefix);

}  // namespace quorvel::testing
