// Output callbacks' bodies for tests that look at what a job or command handed on.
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

// Appends each line of `text` to `lines` on its own, with its LF: a command hands on the
// complete lines of one read as one text.
inline async::Task<void> collect_lines(std::vector<std::string>* lines, std::string text) {
  for (std::size_t from = 0; from < text.size();) {
    std::size_t end = text.find('\n', from);
    end = end == std::string::npos ? text.size() : end + 1;
    lines->push_back(text.substr(from, end - from));
    from = end;
  }
  co_return;
}

}  // namespace quorvel::testing
