// The JSON reader's input repair, inside the reader only: the caller's text as yajl gets it.
// One stray byte (a Latin-1 letter in a commit message) must not cost the whole answer, so
// bytes that are not UTF-8 read as U+FFFD, as the writers print them; outside strings the
// replacement is as invalid as the byte was. A lone or reversed surrogate escape (what some
// writers emit for an undecodable byte) reads as U+FFFD too: it becomes the escape \uFFFD, of
// the same length. The repair also finds the first vertical tab or form feed outside a string,
// which yajl would take for a blank and JSON does not.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::json {

class RepairedInput {
 public:
  // Looks the text over once; it is copied only when something in it needs a repair.
  explicit RepairedInput(std::string_view s);

  // The text to read: the caller's own when nothing needed a repair.
  std::string_view text() const { return copied_ > 0 ? std::string_view(repaired_) : original_; }

  // The offset in text() of the first vertical tab or form feed outside a string, or npos.
  std::size_t odd_blank() const { return odd_blank_; }

  // The offset in the caller's text of `offset` in text(): a replaced byte counts one.
  std::size_t original_offset(std::size_t offset) const;

 private:
  // Handles the escape at s[i] (a backslash inside a string) and returns its length.
  std::size_t escape(std::string_view s, std::size_t i);
  void replace(std::size_t at, std::size_t n, std::string_view with);

  std::string_view original_;
  std::string repaired_;
  std::size_t copied_ = 0;          // original_ bytes accounted for in repaired_
  std::vector<std::size_t> grown_;  // caller's offsets of the bytes replaced by U+FFFD
  std::size_t odd_blank_ = std::string_view::npos;
};

}  // namespace quorvel::json
