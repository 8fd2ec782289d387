// The reader of json.h: parse() turns a JSON text into a tree, with yajl's parser doing the
// reading. Before yajl sees the text, bytes that are not UTF-8 and lone surrogate escapes are
// repaired (json_repair.h); yajl's callbacks build the tree in an arena (TreeReader), and an
// error names the offset in the caller's text and what was wrong there.
#include <yajl/yajl_parse.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "platform/json_arena.h"
#include "platform/json_repair.h"
#include "platform/text.h"

namespace quorvel::json {

// Deeper documents are refused: the tree is freed and printed recursively, and no answer of
// the forge comes anywhere near this.
constexpr std::size_t kMaxDepth = 512;

// Elements of open containers, in a block that std::realloc grows (a big block moves without
// a copy). What waits here are scalars and views into the arena, which own nothing and move
// as plain bytes. The block keeps room for the arena's pointer before the elements, so that
// the root, when it is all of the block, takes the block as it stands.
template <class T>
class Pending {
 public:
  static constexpr std::size_t kFront = std::max(sizeof(Arena*), alignof(T));

  Pending() = default;
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  ~Pending() { std::free(block_); }

  std::size_t size() const { return size_; }
  T* data() { return block_ != nullptr ? elements(block_) : nullptr; }

  template <class... Args>
  void emplace_back(Args&&... args) {
    if (size_ == capacity_) {
      std::size_t capacity = capacity_ == 0 ? 64 : capacity_ * 2;
      void* grown = std::realloc(block_, kFront + capacity * sizeof(T));
      if (grown == nullptr) throw std::bad_alloc();
      block_ = static_cast<char*>(grown);
      capacity_ = capacity;
    }
    new (data() + size_) T(std::forward<Args>(args)...);
    ++size_;
  }

  // Forgets the elements from `first` on (they have moved as bytes).
  void drop_from(std::size_t first) { size_ = first; }

  // Hands over the block (for std::free), cut to its elements, and starts afresh; its
  // elements start kFront bytes in.
  char* release() {
    void* cut = std::realloc(block_, kFront + size_ * sizeof(T));
    char* block = cut != nullptr ? static_cast<char*>(cut) : block_;
    block_ = nullptr;
    size_ = capacity_ = 0;
    return block;
  }

  static T* elements(char* block) { return reinterpret_cast<T*>(block + kFront); }

 private:
  char* block_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Builds the tree in an arena from the values handed over in text order. The elements of open
// containers wait on `values_` and `members_` (views into the arena); a closed container gets
// an exactly sized block of the arena.
class TreeReader {
 public:
  TreeReader() : arena_(std::make_unique<Arena>()) {}

  bool null() { return add(Value()); }
  bool boolean(bool b) { return add(Value(b)); }
  // A number as its literal: an integer when it is an integer literal that fits 64 bits, the
  // exact digits of any other integer literal, else strtod of the text (infinite beyond the
  // double range).
  bool number(std::string_view text) {
    if (text.find_first_of(".eE") == std::string_view::npos) {
      std::int64_t i = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
      if (ec == std::errc() && end == text.data() + text.size()) return add(Value(i));
      return add(big(std::string(text)));
    }
    char buffer[64];
    std::string longer;
    const char* at = buffer;
    if (text.size() < sizeof buffer) {
      std::memcpy(buffer, text.data(), text.size());
      buffer[text.size()] = '\0';
    } else {
      longer.assign(text);
      at = longer.c_str();
    }
    return add(Value(std::strtod(at, nullptr)));
  }
  bool string(std::string_view s) {
    if (s.size() > UINT32_MAX) return fail("string longer than 4 GiB");
    if (s.size() <= detail::kInlineBytes) return add(Value(std::string_view(s)));
    Value v;
    v.s_.tag = detail::Tag::string;
    v.s_.size = static_cast<std::uint32_t>(s.size());
    if (in_kept_text(s)) {
      v.s_.s = s.data();
    } else {
      char* chars = static_cast<char*>(arena_->allocate(s.size(), 1));
      std::memcpy(chars, s.data(), s.size());
      v.s_.s = chars;
    }
    return add(std::move(v));
  }
  bool key(std::string_view s) {
    if (s.size() > UINT32_MAX) return fail("name longer than 4 GiB");
    // The elements of a list mostly name their members alike and in the same order: the
    // name stored for the same place in an earlier object is tried first.
    const std::size_t place = members_.size() - frames_.back().first;
    if (place < recent_.size() && recent_[place] != nullptr) {
      const char* block = recent_[place];
      std::uint32_t size = 0;
      std::memcpy(&size, block, sizeof size);
      if (std::string_view(block + sizeof size, size) == s) {
        key_ = block;
        return true;
      }
    }
    auto it = keys_.find(s);
    if (it == keys_.end()) {
      // Each distinct name once: an answer repeats the same few names many times.
      auto size = static_cast<std::uint32_t>(s.size());
      char* block = static_cast<char*>(arena_->allocate(sizeof size + s.size(), 4));
      std::memcpy(block, &size, sizeof size);
      if (!s.empty()) std::memcpy(block + sizeof size, s.data(), s.size());
      it = keys_.emplace(std::string_view(block + sizeof size, s.size()), block).first;
    }
    key_ = it->second;
    if (place < recent_.size()) recent_[place] = key_;
    return true;
  }
  bool start_object() { return open(true); }
  bool end_object() { return close(); }
  bool start_array() { return open(false); }
  bool end_array() { return close(); }

  // Strings found in `text` are to stay views into it rather than copies, the arena taking the
  // text with keep() once the tree is read.
  void view_into(std::string_view text) { kept_ = text; }
  void keep(std::unique_ptr<std::string> text) { arena_->keep(std::move(text)); }

  // The root: a container owns the arena from now on; anything else owns its own parts.
  Value take_root() {
    if (root_.is_array()) {
      arena_slot(root_.a_.data_) = arena_.release();
      root_.a_.flags_ = detail::kDocument;
      return std::move(root_);
    }
    if (root_.is_object()) {
      arena_slot(root_.o_.data_) = arena_.release();
      root_.o_.flags_ = detail::kDocument;
      return std::move(root_);
    }
    return Value(root_);
  }
  // Why the last call returned false; empty while none has.
  const std::string& error() const { return error_; }
  // How many containers are open.
  std::size_t depth() const { return frames_.size(); }

 private:
  struct Frame {
    bool object;
    std::size_t first;  // where its elements start on values_ or members_
    const char* key;    // the name this container is the value of, in its parent object
  };

  // A string that yajl hands over as it stands in the text (one without escapes).
  bool in_kept_text(std::string_view s) const {
    auto at = reinterpret_cast<std::uintptr_t>(s.data());
    auto begin = reinterpret_cast<std::uintptr_t>(kept_.data());
    return at >= begin && at - begin <= kept_.size() && s.size() <= kept_.size() - (at - begin);
  }

  Value big(std::string digits) {
    Value v;
    v.s_.tag = detail::Tag::big;
    v.s_.big = arena_->big(std::move(digits));
    return v;
  }

  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  bool open(bool object) {
    if (frames_.size() >= kMaxDepth) return fail("nesting deeper than 512 levels");
    frames_.push_back(Frame{object, object ? members_.size() : values_.size(), key_});
    return true;
  }

  bool close() {
    Frame frame = frames_.back();
    frames_.pop_back();
    // The root keeps a slot for the arena before its elements.
    const bool root = frames_.empty();
    Value done;
    if (frame.object) {
      new (&done.o_) Object();
      done.o_.flags_ = 0;
      done.o_.size_ = static_cast<std::uint32_t>(members_.size() - frame.first);
      done.o_.data_ = place(members_, frame.first, root);
    } else {
      new (&done.a_) Array();
      done.a_.flags_ = 0;
      done.a_.size_ = static_cast<std::uint32_t>(values_.size() - frame.first);
      done.a_.data_ = place(values_, frame.first, root);
    }
    key_ = frame.key;
    return add(std::move(done));
  }

  // Moves the elements from `first` on into an exactly sized block of the arena. A big
  // container that is all of the pending block takes the block itself (the long list of an
  // answer, at its root or not), so that it never exists twice.
  template <class T>
  T* place(Pending<T>& pending, std::size_t first, bool root) {
    std::size_t n = pending.size() - first;
    if (n == 0 && !root) return nullptr;
    if (first == 0 && n * sizeof(T) >= kAdopt) {
      char* block = pending.release();
      arena_->adopt(block);
      return Pending<T>::elements(block);
    }
    std::size_t slot = root ? Pending<T>::kFront : 0;
    char* block = static_cast<char*>(arena_->allocate(slot + n * sizeof(T), alignof(T)));
    if (n > 0) {
      std::memcpy(static_cast<void*>(block + slot),
                  static_cast<const void*>(pending.data() + first), n * sizeof(T));
    }
    pending.drop_from(first);
    return reinterpret_cast<T*>(block + slot);
  }

  bool add(Value v) {
    if (frames_.empty()) {
      root_ = std::move(v);
    } else if (!frames_.back().object) {
      values_.emplace_back(std::move(v));
    } else {
      members_.emplace_back(Key(Key::InArena{}, key_), std::move(v));
    }
    return true;
  }

  std::unique_ptr<Arena> arena_;
  std::vector<Frame> frames_;
  static constexpr std::size_t kAdopt = 1 << 16;

  Pending<Value> values_;
  Pending<Member> members_;
  std::unordered_map<std::string_view, const char*> keys_;
  std::array<const char*, 16> recent_{};  // the name last read at each place of an object
  const char* key_ = nullptr;             // the name of the member being read
  std::string_view kept_;                 // the text that strings may view (see view_into)
  Value root_;
  std::string error_;
};

namespace {

// What yajl found wrong, in this reader's words: its message is matched against the faults
// its lexer and parser name.
std::string yajl_fault(yajl_handle handle) {
  unsigned char* said = yajl_get_error(handle, 0, nullptr, 0);
  std::string message = said != nullptr ? reinterpret_cast<const char*>(said) : "";
  yajl_free_error(handle, said);
  struct Fault {
    std::string_view yajl;
    std::string_view ours;
  };
  static constexpr Fault kFaults[] = {
      {"invalid character inside string", "control character in a string"},
      {"'\\' occurs before", "invalid escape in a string"},
      {"non-hex", "\\u not followed by four hex digits"},
      {"after the decimal point", "no digit after the decimal point"},
      {"after the exponent", "no digit in the exponent"},
      {"after the minus sign", "no digit after the minus sign"},
      {"comment", "comment"},
      {"invalid string in json text", "invalid literal"},
      {"invalid char in json text", "unexpected character"},
      {"invalid object key", "member name is not a string"},
      {"separated by a colon", "no ':' after a member name"},
      {"expect ',' or '}'", "no ',' or '}' after an object member"},
      {"expect ',' or ']'", "no ',' or ']' after an array element"},
      {"unallowed token", "unexpected token"},
      {"premature EOF", "unexpected end of text"},
  };
  for (const Fault& fault : kFaults) {
    if (message.find(fault.yajl) != std::string::npos) return std::string(fault.ours);
  }
  return "syntax error";
}

// yajl's parser (it hands each number over as its text and each string without escapes as a
// view of the text) filling a TreeReader. The text is read as the one element of an array
// that is opened and closed here, around it: a scalar root reads like any other value, and
// whatever follows the root (a second value, an unfinished token) is yajl's to refuse inside
// that array rather than after a complete text. Only the reader's own ']' closes that array:
// a ']' of the text that would close it is refused there, since yajl would take what follows
// for trailing text and let an unfinished string swallow the reader's ']'.
class Reading {
 public:
  explicit Reading(std::string_view text) : text_(text) {}

  // Reads the text, up to `end`, into the tree; false with error() and offset() set when it
  // is not JSON. With `end` short of the text's end, reports the byte there as not JSON
  // unless the text is refused before it.
  bool read(std::size_t end) {
    static constexpr yajl_callbacks kCallbacks = {
        [](void* r) {
          Reading& in = of(r);
          return result(in.value_starts() && in.value_read(in.tree_.null()));
        },
        [](void* r, int b) {
          Reading& in = of(r);
          return result(in.value_starts() && in.value_read(in.tree_.boolean(b != 0)));
        },
        nullptr,
        nullptr,
        [](void* r, const char* s, std::size_t n) {
          Reading& in = of(r);
          return result(in.value_starts() && in.value_read(in.tree_.number({s, n})));
        },
        [](void* r, const unsigned char* s, std::size_t n) {
          Reading& in = of(r);
          return result(in.value_starts() &&
                        in.value_read(in.tree_.string({reinterpret_cast<const char*>(s), n})));
        },
        [](void* r) {
          Reading& in = of(r);
          return result(in.value_starts() && in.checked(in.tree_.start_object()));
        },
        [](void* r, const unsigned char* s, std::size_t n) {
          Reading& in = of(r);
          return result(in.checked(in.tree_.key({reinterpret_cast<const char*>(s), n})));
        },
        [](void* r) { return result(of(r).value_read(of(r).tree_.end_object())); },
        [](void* r) {
          Reading& in = of(r);
          if (!in.wrapper_open_) return result(in.wrapper_open_ = true);
          return result(in.value_starts() && in.checked(in.tree_.start_array()));
        },
        [](void* r) {
          Reading& in = of(r);
          if (in.tree_.depth() == 0) return result(in.wrapper_closed());
          // The reader's own ']' closing an array of the text: the text ended inside it.
          if (in.part_ == Part::close) {
            return result(in.fail(in.text_.size(), "unexpected end of text"));
          }
          return result(in.value_read(in.tree_.end_array()));
        },
    };

    struct Free {
      void operator()(yajl_handle h) const { yajl_free(h); }
    };
    std::unique_ptr<yajl_handle_t, Free> handle(yajl_alloc(&kCallbacks, nullptr, this));
    if (!handle) throw std::bad_alloc();
    handle_ = handle.get();
    // The text is valid UTF-8 already. No comments, trailing text or second value.
    yajl_config(handle_, yajl_dont_validate_strings, 1);
    auto bytes = [](std::string_view s) {
      return reinterpret_cast<const unsigned char*>(s.data());
    };
    part_ = Part::open;
    if (yajl_parse(handle_, bytes("["), 1) != yajl_status_ok) return refused();
    part_ = Part::text;
    std::string_view read = text_.substr(0, end);
    if (yajl_parse(handle_, bytes(read), read.size()) != yajl_status_ok) return refused();
    if (end < text_.size()) return fail(end, "vertical tab or form feed, not a JSON blank");
    part_ = Part::close;
    if (yajl_parse(handle_, bytes("]"), 1) != yajl_status_ok ||
        yajl_complete_parse(handle_) != yajl_status_ok) {
      return refused();
    }
    if (!root_read_) return fail(text_.size(), "unexpected end of text");
    return true;
  }

  // The tree's strings that stand as they are in the text are to be views into it: the tree
  // takes `text` (which holds the text read) once read.
  void view_into(std::unique_ptr<std::string>& text) {
    kept_ = &text;
    tree_.view_into(*text);
  }
  Value take_root() {
    if (kept_ != nullptr) tree_.keep(std::move(*kept_));
    return tree_.take_root();
  }
  const std::string& error() const { return error_; }
  // The offset in the text of what was wrong.
  std::size_t offset() const { return offset_; }

 private:
  enum class Part { open, text, close };

  // How far yajl has read into the text: in a callback, just past the token it hands over.
  std::size_t position() const {
    switch (part_) {
      case Part::open:
        return 0;
      case Part::text:
        return yajl_get_bytes_consumed(handle_);
      case Part::close:
        break;
    }
    return text_.size();
  }

  bool fail(std::size_t offset, std::string_view what) {
    if (error_.empty()) {
      offset_ = offset;
      error_ = what;
    }
    return false;
  }

  // Where the text after the root starts.
  std::size_t after_root() const {
    return std::min(text_.find_first_not_of(" \t\n\r", root_end_), text_.size());
  }

  // The error of a parse that yajl stopped: one of ours, or what yajl found.
  bool refused() {
    if (!error_.empty()) return false;
    if (root_read_ && tree_.depth() == 0) return fail(after_root(), "text after the value");
    // Refused at the array's closing bracket: the text ended inside a value.
    if (part_ == Part::close) return fail(text_.size(), "unexpected end of text");
    return fail(position(), yajl_fault(handle_));
  }

  // The array around the text closed: by the reader's own ']', or else by one in the text,
  // which is refused as text after the value, or where no value was read, as a '}' there is.
  bool wrapper_closed() {
    if (part_ == Part::close) return true;
    if (root_read_) return fail(after_root(), "text after the value");
    return fail(position(), "unexpected token");
  }

  // Each value that the text holds, before it is read.
  bool value_starts() {
    if (tree_.depth() == 0 && root_read_) return fail(after_root(), "text after the value");
    return true;
  }

  // Each value once read, with what the tree said of it.
  bool value_read(bool ok) {
    if (!ok) return fail(position(), tree_.error());
    if (tree_.depth() == 0) {
      root_read_ = true;
      root_end_ = position();
    }
    return true;
  }

  // What the tree said of an opened container or a member name.
  bool checked(bool ok) { return ok || fail(position(), tree_.error()); }

  static Reading& of(void* r) { return *static_cast<Reading*>(r); }
  static int result(bool ok) { return ok ? 1 : 0; }

  std::string_view text_;
  std::unique_ptr<std::string>* kept_ = nullptr;
  TreeReader tree_;
  yajl_handle handle_ = nullptr;
  Part part_ = Part::open;
  bool wrapper_open_ = false;
  bool root_read_ = false;
  std::size_t root_end_ = 0;  // in the text, just past the root
  std::string error_;
  std::size_t offset_ = 0;
};

// parse(), with the strings that stand as they are in the text left as views into it when
// `kept` holds the text: the tree then takes it.
Result<Value> read(std::string_view text, std::unique_ptr<std::string>* kept) {
  auto invalid = [](std::size_t offset, std::string_view what) {
    return fail("invalid JSON at offset " + std::to_string(offset) + ": " + std::string(what));
  };
  // A NUL byte is never valid JSON, and a byte order mark is what JSON texts exchanged
  // between systems must not carry.
  if (std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return invalid(nul, "NUL byte");
  }
  if (text.starts_with("\xEF\xBB\xBF")) return invalid(0, "byte order mark");
  RepairedInput input(text);
  Reading reading(input.text());
  // A repaired text is a copy of its own, which the tree does not keep.
  if (kept != nullptr && input.text().data() == text.data()) reading.view_into(*kept);
  if (!reading.read(std::min(input.odd_blank(), input.text().size()))) {
    // Offsets in the caller's terms: in the repaired text a stray byte took three.
    return invalid(input.original_offset(reading.offset()), reading.error());
  }
  return reading.take_root();
}

}  // namespace

Result<Value> parse(std::string_view text) { return read(text, nullptr); }

Result<Value> parse_taking(std::string& text) {
  // On the heap, so that the characters stay where they are whatever the string's length.
  auto kept = std::make_unique<std::string>(std::move(text));
  Result<Value> tree = read(*kept, &kept);
  if (!tree) {
    text = std::move(*kept);
  } else {
    text.clear();
  }
  return tree;
}

}  // namespace quorvel::json
