/*
 * Finds processes by scanning /proc. Each all-digit entry is a pid: its stat file marks zombies,
 * and its cmdline is searched for the needle. processes_left_with repeats that scan until nothing
 * matches or 5 seconds pass.
 */
#include "tests/support/processes.h"

#include <filesystem>
#include <string>

#include "tests/support/eventually.h"
#include "tests/support/subprocess.h"

namespace quorvel::testing {

std::vector<pid_t> processes_with(const std::string& needle) {
  std::vector<pid_t> found;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_file(e.path().string() + "/stat");
    // The state letter follows the last ')', because the command name inside the parentheses may
    // itself hold ')' or spaces. ") Z" marks a zombie.
    size_t close = stat.rfind(')');
    if (close == std::string::npos || stat.compare(close, 3, ") Z") == 0) continue;
    std::string cmdline = read_file(e.path().string() + "/cmdline");
    if (cmdline.find(needle) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

std::vector<pid_t> processes_left_with(const std::string& needle) {
  std::vector<pid_t> left;
  eventually(
      [&] {
        left = processes_with(needle);
        return left.empty();
      },
      5);
  return left;
}

}  // namespace quorvel::testing
