#include "runner/artifacts.h"

#include <sys/stat.h>

#include <atomic>
#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include "platform/async/off_loop.h"
#include "platform/file.h"
#include "platform/result.h"
#include "runner/client.h"
#include "runner/log.h"
#include "runner/remove_tree.h"
#include "runner/stop.h"
#include "runner/unpack.h"

namespace quorvel::artifacts {
namespace {

using async::Task;
using runner::logger;

// An artifact name becomes a file name: one that could leave its directory, that a system
// call would cut short, or that holds control characters (which would reach the log and the
// file system as they are), is refused.
std::optional<std::string> name_problem(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return "invalid artifact name";
  }
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "invalid artifact name";
  }
  return std::nullopt;
}

// Unpacks `archive` into `dest` on a worker thread: an archive of a few hundred thousand files
// takes seconds, during which heartbeats, uploads and stop signals are served. Cancelling the
// task ends the unpacking within an entry.
Task<Result<void>> unpack_beside_loop(std::string archive, std::string dest) {
  return async::off_loop<Result<void>>(
      [archive = std::move(archive), dest = std::move(dest)](const std::atomic<bool>& cancelled) {
        return unpack(archive, dest, &cancelled);
      });
}

// Removes the store on a worker thread, as every tree of the runner is removed; cancelled, it
// ends within an entry and leaves the rest to the runner's clean-up or its next start.
Task<Result<void>> remove_store(std::string dir) {
  return async::off_loop<Result<void>>([dir = std::move(dir)](const std::atomic<bool>& cancelled) {
    return runner::remove_tree(dir, &cancelled);
  });
}

// Downloads and unpacks each artifact in turn through the store `store_dir`, which could not be
// made when `no_store` holds why.
Task<void> fetch_each(std::string forge_url, std::vector<protocol::string_pair> artifacts,
                      std::string job_dir, std::string store_dir,
                      std::optional<std::string> no_store) {
  for (const auto& [name, url] : artifacts) {
    if (stop::requested()) break;
    logger.info("Downloading artifact {}", log::cut_long(name));
    std::optional<std::string> problem = no_store ? no_store : name_problem(name);
    if (problem) {
      logger.warning("Failed to download artifact {}: {}", log::cut_long(name), *problem);
      continue;
    }
    std::string archive = file::join_path(store_dir, name + ".tar.gz");
    auto fetched = co_await async::race(runner::client::download_artifact(forge_url + url, archive),
                                        stop::until_requested());
    if (fetched.index() == 1) break;
    auto& downloaded = std::get<0>(fetched);
    if (!downloaded) {
      logger.warning("Failed to download artifact {}: {}", log::cut_long(name),
                     log::cut_long(downloaded.error()));
      continue;
    }
    auto unpacking =
        co_await async::race(unpack_beside_loop(archive, job_dir), stop::until_requested());
    if (unpacking.index() == 1) break;
    if (auto& unpacked = std::get<0>(unpacking); !unpacked) {
      logger.warning("Failed to unpack artifact {}: {}", log::cut_long(name),
                     log::cut_long(unpacked.error()));
    }
  }
}

}  // namespace

Task<void> fetch_into_checkout(std::string forge_url, std::vector<protocol::string_pair> artifacts,
                               std::string job_dir) {
  if (artifacts.empty()) co_return;
  // Made afresh: whatever holds the name already is not used (nor removed: it is not ours).
  std::string store_dir = job_dir + ".artifacts";
  std::optional<std::string> no_store;
  if (::mkdir(store_dir.c_str(), 0700) != 0) {
    no_store = file::errno_text("cannot create " + store_dir);
  }
  const bool made = !no_store;
  std::exception_ptr error;
  try {
    co_await fetch_each(std::move(forge_url), std::move(artifacts), std::move(job_dir), store_dir,
                        std::move(no_store));
  } catch (...) {
    error = std::current_exception();
  }
  // However the stage ended, the archives go. A task cancelled before this point leaves the
  // store to the runner's clean-up, which removes every job's leftovers by name.
  if (made) (void)co_await remove_store(store_dir);
  if (error) std::rethrow_exception(error);
}

}  // namespace quorvel::artifacts
