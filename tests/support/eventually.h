// Waiting in tests for something that another process or thread brings about, with a bound.
#pragma once

#include <functional>

namespace quorvel::testing {

// Polls `done` every 20 ms until it holds or `seconds` pass; returns whether it held.
bool eventually(const std::function<bool()>& done, double seconds);

}  // namespace quorvel::testing
