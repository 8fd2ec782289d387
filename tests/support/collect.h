// An output callback's body for tests that look at what a job or command handed on.
#pragma once

#include <string>
#include <vector>

#include "platform/async/task.h"

namespace quorvel::testing {

// Appends `text` to `texts` and completes at once: bind it as a text callback to keep every
// text in the order it came.
inline async::Task<void> collect(std::vector<std::string>* texts, std::string text) {
  texts->push_back(std::move(text));
  co_return;
}

}  // namespace quorvel::testing
