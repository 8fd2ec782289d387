/*
 * Polls a condition on a fixed 20 ms sleep until it holds or a deadline passes.
 */
#include "tests/support/eventually.h"

#include <chrono>
#include <thread>

namespace quorvel::testing {

bool eventually(const std::function<bool()>& done, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    // done is checked before the deadline, so zero seconds still gives one check.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace quorvel::testing
