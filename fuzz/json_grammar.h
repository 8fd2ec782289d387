// A recogniser of JSON texts written straight from the grammar of RFC 8259, which the JSON fuzz
// target holds the reader to. It builds nothing: it says whether a text is JSON and, when it is
// not, where the first byte stands that no JSON text could have there. Inside a string it takes
// every byte from 0x20 on but '"' and '\', as the reader does (bytes that are not UTF-8 read as
// U+FFFD there); any \u escape with four hex digits is grammatical, a lone surrogate's too.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorvel::fuzz {

struct JsonVerdict {
  enum Kind { json, not_json, too_deep };
  Kind kind;
  // For not_json: the offset of the first byte that no JSON text has there, or the text's size
  // when the text ends before it is whole. For too_deep: where the container too many starts.
  std::size_t first_bad;
};

// Reads `text` against the grammar, giving up at containers nested deeper than `max_depth`.
inline JsonVerdict recognise_json(std::string_view text, std::size_t max_depth) {
  class Grammar {
   public:
    Grammar(std::string_view s, std::size_t max_depth) : s_(s), max_depth_(max_depth) {}

    JsonVerdict verdict() {
      blanks();
      const bool whole = value() && (blanks(), at_ == s_.size());
      if (too_deep_) return {JsonVerdict::too_deep, at_};
      return {whole ? JsonVerdict::json : JsonVerdict::not_json, at_};
    }

   private:
    // Each rule consumes what matches it and, when the text does not, stops at the first byte
    // that does not (JSON needs one byte of look-ahead, so that is where no JSON text goes on).
    bool value() {
      if (at_ == s_.size()) return false;
      switch (s_[at_]) {
        case '{':
          return container(true);
        case '[':
          return container(false);
        case '"':
          return string();
        case 't':
          return word("true");
        case 'f':
          return word("false");
        case 'n':
          return word("null");
        default:
          return number();
      }
    }

    bool container(bool object) {
      if (depth_ == max_depth_) {
        too_deep_ = true;
        return false;
      }
      ++depth_;
      ++at_;
      const char close = object ? '}' : ']';
      blanks();
      if (!take(close)) {
        do {
          blanks();
          if (object) {
            if (!string()) return false;
            blanks();
            if (!take(':')) return false;
            blanks();
          }
          if (!value()) return false;
          blanks();
        } while (take(','));
        if (!take(close)) return false;
      }
      --depth_;
      return true;
    }

    bool string() {
      if (!take('"')) return false;
      while (at_ < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[at_]);
        if (c == '"') {
          ++at_;
          return true;
        }
        if (c < 0x20) return false;
        ++at_;
        if (c != '\\') continue;
        if (at_ == s_.size()) return false;
        if (take('u')) {
          for (int k = 0; k < 4; ++k) {
            if (!hex_digit()) return false;
            ++at_;
          }
        } else if (std::string_view("\"\\/bfnrt").find(s_[at_]) != std::string_view::npos) {
          ++at_;
        } else {
          return false;
        }
      }
      return false;
    }

    bool number() {
      take('-');
      if (!take('0')) {
        if (at_ == s_.size() || s_[at_] < '1' || s_[at_] > '9') return false;
        digits();
      }
      if (take('.') && !digits()) return false;
      if (take('e') || take('E')) {
        if (!take('+')) take('-');
        if (!digits()) return false;
      }
      return true;
    }

    bool word(std::string_view w) {
      for (char c : w) {
        if (!take(c)) return false;
      }
      return true;
    }

    // One digit or more; false when there is none.
    bool digits() {
      const std::size_t from = at_;
      while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
      return at_ > from;
    }

    bool hex_digit() const {
      if (at_ == s_.size()) return false;
      const char c = s_[at_];
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }

    void blanks() {
      while (at_ < s_.size() &&
             std::string_view(" \t\n\r").find(s_[at_]) != std::string_view::npos) {
        ++at_;
      }
    }

    bool take(char c) {
      if (at_ == s_.size() || s_[at_] != c) return false;
      ++at_;
      return true;
    }

    std::string_view s_;
    std::size_t max_depth_;
    std::size_t at_ = 0;
    std::size_t depth_ = 0;
    bool too_deep_ = false;
  };
  return Grammar(text, max_depth).verdict();
}

}  // namespace quorvel::fuzz
