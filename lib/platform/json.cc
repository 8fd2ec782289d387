#include "platform/json.h"

#include <yajl/yajl_parse.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvel::json {

// ---- Parts of a tree read by parse(): one arena per answer, freed in one step.

class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  void* allocate(std::size_t n, std::size_t align) {
    if (n > kChunk / 4) {
      // A big block gets a chunk of its own, so that no chunk is left mostly empty.
      chunks_.emplace_back(new char[n + align]);
      return aligned(chunks_.back().get(), align);
    }
    char* block = next_ == nullptr ? nullptr : aligned(next_, align);
    if (block == nullptr || block + n > end_) {
      chunks_.emplace_back(new char[kChunk]);
      next_ = chunks_.back().get();
      end_ = next_ + kChunk;
      block = aligned(next_, align);
    }
    next_ = block + n;
    return block;
  }

  BigInteger* big(std::string digits) {
    bigs_.push_back(std::make_unique<BigInteger>(BigInteger{std::move(digits)}));
    return bigs_.back().get();
  }

  // Takes a block from std::malloc into the arena: freed with it.
  void adopt(void* block) { adopted_.emplace_back(block); }

 private:
  static constexpr std::size_t kChunk = 1 << 18;

  static char* aligned(char* p, std::size_t align) {
    auto at = reinterpret_cast<std::uintptr_t>(p);
    return p + (align - at % align) % align;
  }

  std::vector<std::unique_ptr<char[]>> chunks_;
  char* next_ = nullptr;  // the free part of the last small-block chunk
  char* end_ = nullptr;
  std::vector<std::unique_ptr<BigInteger>> bigs_;
  struct Free {
    void operator()(void* p) const { std::free(p); }
  };
  std::vector<std::unique_ptr<void, Free>> adopted_;
};

namespace {

// The arena a document's root container owns sits just before its elements.
Arena*& arena_slot(const void* data) {
  return const_cast<Arena**>(static_cast<Arena* const*>(data))[-1];
}

}  // namespace

// ---- Seq

template <class T>
Seq<T>::Seq(std::initializer_list<T> items) {
  reserve(items.size());
  for (const T& item : items) emplace_back(item);
}

template <class T>
Seq<T>::Seq(const Seq& other) {
  reserve(other.size_);
  for (const T& item : other) emplace_back(item);
}

template <class T>
Seq<T>::Seq(Seq&& other) noexcept
    : flags_(std::exchange(other.flags_, detail::kOwned)),
      capacity_log2_(std::exchange(other.capacity_log2_, 0)),
      size_(std::exchange(other.size_, 0)),
      data_(std::exchange(other.data_, nullptr)) {}

template <class T>
Seq<T>& Seq<T>::operator=(const Seq& other) {
  if (this != &other) *this = Seq(other);
  return *this;
}

template <class T>
Seq<T>& Seq<T>::operator=(Seq&& other) noexcept {
  if (this != &other) {
    release();
    flags_ = std::exchange(other.flags_, detail::kOwned);
    capacity_log2_ = std::exchange(other.capacity_log2_, 0);
    size_ = std::exchange(other.size_, 0);
    data_ = std::exchange(other.data_, nullptr);
  }
  return *this;
}

template <class T>
Seq<T>::~Seq() {
  release();
}

template <class T>
void Seq<T>::release() {
  if ((flags_ & detail::kOwned) != 0) {
    for (std::size_t i = 0; i < size_; ++i) data_[i].~T();
    ::operator delete(data_);
  } else if ((flags_ & detail::kDocument) != 0) {
    delete arena_slot(data_);
  }
  flags_ = detail::kOwned;
  capacity_log2_ = 0;
  size_ = 0;
  data_ = nullptr;
}

template <class T>
void Seq<T>::reserve(std::size_t n) {
  if (n <= capacity()) return;
  std::uint8_t log2 = 0;
  while ((std::size_t{1} << log2) < n) ++log2;
  T* data = static_cast<T*>(::operator new(sizeof(T) << log2));
  const bool owned = (flags_ & detail::kOwned) != 0;
  for (std::size_t i = 0; i < size_; ++i) {
    // Owned elements move; the elements of a view are copied, so that they own their parts.
    if (owned) {
      new (data + i) T(std::move(data_[i]));
      data_[i].~T();
    } else {
      new (data + i) T(std::as_const(data_[i]));
    }
  }
  std::uint32_t size = size_;
  if (owned) {
    ::operator delete(data_);
    size_ = 0;
    data_ = nullptr;
  } else {
    release();
  }
  flags_ = detail::kOwned;
  capacity_log2_ = log2;
  size_ = size;
  data_ = data;
}

template <class T>
void Seq<T>::own() {
  if ((flags_ & detail::kOwned) == 0) reserve(size_);
}

template <class T>
bool Seq<T>::operator==(const Seq& other) const {
  if (size_ != other.size_) return false;
  for (std::size_t i = 0; i < size_; ++i) {
    if (!(data_[i] == other.data_[i])) return false;
  }
  return true;
}

template class Seq<Value>;
template class Seq<Member>;

// ---- Value

Value::Value(bool b) : s_() {
  s_.tag = detail::Tag::boolean;
  s_.b = b;
}

Value::Value(std::int64_t i) : s_() {
  s_.tag = detail::Tag::integer;
  s_.i = i;
}

Value::Value(double d) : s_() {
  s_.tag = detail::Tag::floating;
  s_.d = d;
}

Value::Value(std::string_view str) : s_() {
  if (str.size() > UINT32_MAX) throw std::length_error("JSON string longer than 4 GiB");
  s_.tag = detail::Tag::string;
  s_.size = static_cast<std::uint32_t>(str.size());
  if (str.size() <= detail::kInlineBytes) {
    s_.flags = detail::kInline;
    if (!str.empty()) std::memcpy(&s_.i, str.data(), str.size());
  } else {
    s_.flags = detail::kOwned;
    char* chars = new char[str.size()];
    std::memcpy(chars, str.data(), str.size());
    s_.s = chars;
  }
}

Value::Value(BigInteger b) : s_() {
  s_.tag = detail::Tag::big;
  s_.flags = detail::kOwned;
  s_.big = new BigInteger(std::move(b));
}

Value::Value(Array a) : a_(std::move(a)) {}

Value::Value(Object o) : o_(std::move(o)) {}

Value::Value(const Value& other) : s_() { copy_from(other); }

Value::Value(Value&& other) noexcept : s_() { steal(other); }

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this == &other) return *this;
  // `other` may be a part of this value: take it out before letting go.
  Value taken(std::move(other));
  release();
  steal(taken);
  return *this;
}

void Value::steal(Value& other) noexcept {
  switch (other.s_.tag) {
    case detail::Tag::array:
      new (&a_) Array(std::move(other.a_));
      other.a_.~Array();
      break;
    case detail::Tag::object:
      new (&o_) Object(std::move(other.o_));
      other.o_.~Object();
      break;
    default:
      s_ = other.s_;
  }
  new (&other.s_) Scalar();
}

Value::~Value() { release(); }

void Value::release() {
  switch (s_.tag) {
    case detail::Tag::string:
      if ((s_.flags & detail::kOwned) != 0) delete[] s_.s;
      break;
    case detail::Tag::big:
      if ((s_.flags & detail::kOwned) != 0) delete s_.big;
      break;
    case detail::Tag::array:
      a_.~Array();
      break;
    case detail::Tag::object:
      o_.~Object();
      break;
    default:
      break;
  }
  new (&s_) Scalar();
}

void Value::copy_from(const Value& other) {
  switch (other.s_.tag) {
    case detail::Tag::string: {
      Value copy(other.as_string());
      s_ = copy.s_;
      new (&copy.s_) Scalar();  // the characters are ours now
      break;
    }
    case detail::Tag::big:
      s_.tag = detail::Tag::big;
      s_.flags = detail::kOwned;
      s_.big = new BigInteger(*other.s_.big);
      break;
    case detail::Tag::array:
      new (&a_) Array(other.a_);
      break;
    case detail::Tag::object:
      new (&o_) Object(other.o_);
      break;
    default:
      s_ = other.s_;
  }
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const Member& m : as_object()) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

double Value::as_float() const {
  if (const BigInteger* big = as_big_integer()) return std::strtod(big->digits.c_str(), nullptr);
  return s_.d;
}

bool Value::operator==(const Value& other) const {
  if (s_.tag != other.s_.tag) return false;
  switch (s_.tag) {
    case detail::Tag::null:
      return true;
    case detail::Tag::boolean:
      return s_.b == other.s_.b;
    case detail::Tag::integer:
      return s_.i == other.s_.i;
    case detail::Tag::floating:
      return s_.d == other.s_.d;
    case detail::Tag::string:
      return as_string() == other.as_string();
    case detail::Tag::big:
      return *s_.big == *other.s_.big;
    case detail::Tag::array:
      return a_ == other.a_;
    case detail::Tag::object:
      return o_ == other.o_;
  }
  return false;
}

// ---- Key

Key::Key(std::string_view name) {
  if (name.size() > UINT32_MAX) throw std::length_error("JSON name longer than 4 GiB");
  char* block = new char[sizeof(std::uint32_t) + name.size()];
  auto size = static_cast<std::uint32_t>(name.size());
  std::memcpy(block, &size, sizeof size);
  if (!name.empty()) std::memcpy(block + sizeof size, name.data(), name.size());
  p_ = reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(block) | 1);
}

Key& Key::operator=(const Key& other) {
  if (this != &other) *this = Key(other.view());
  return *this;
}

Key& Key::operator=(Key&& other) noexcept {
  if (this != &other) {
    if (owned()) delete[] block();
    p_ = std::exchange(other.p_, nullptr);
  }
  return *this;
}

Key::~Key() {
  if (owned()) delete[] block();
}

std::string_view Key::view() const {
  if (p_ == nullptr) return {};
  std::uint32_t size;
  std::memcpy(&size, block(), sizeof size);
  return {block() + sizeof size, size};
}

std::ostream& operator<<(std::ostream& out, const Key& k) { return out << k.view(); }

// ---- Reading: SAX handler that builds the value tree in an arena. The elements of open
// containers wait on `values_` and `members_` (views into the arena); a closed container gets
// an exactly sized block of the arena.

// Deeper documents are refused: the tree is freed and printed recursively, and no answer of
// the forge comes anywhere near this.
constexpr std::size_t kMaxDepth = 512;

// Elements of open containers, in a block that std::realloc grows (a big block moves without
// a copy). What waits here are scalars and views into the arena, which own nothing and move
// as plain bytes.
template <class T>
class Pending {
 public:
  Pending() = default;
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  ~Pending() { std::free(data_); }

  std::size_t size() const { return size_; }
  T* data() { return data_; }

  template <class... Args>
  void emplace_back(Args&&... args) {
    if (size_ == capacity_) {
      std::size_t capacity = capacity_ == 0 ? 64 : capacity_ * 2;
      void* grown = std::realloc(static_cast<void*>(data_), capacity * sizeof(T));
      if (grown == nullptr) throw std::bad_alloc();
      data_ = static_cast<T*>(grown);
      capacity_ = capacity;
    }
    new (data_ + size_) T(std::forward<Args>(args)...);
    ++size_;
  }

  // Forgets the elements from `first` on (they have moved as bytes).
  void drop_from(std::size_t first) { size_ = first; }

  // Hands over the block, cut to its elements, and starts afresh.
  T* release() {
    void* block =
        std::realloc(static_cast<void*>(data_), std::max<std::size_t>(size_, 1) * sizeof(T));
    T* data = static_cast<T*>(block != nullptr ? block : static_cast<void*>(data_));
    data_ = nullptr;
    size_ = capacity_ = 0;
    return data;
  }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

class TreeReader {
 public:
  // `patches` replaces the numbers at the given positions (counted over all numbers of the
  // text, in order) by the given values; sorted by position.
  explicit TreeReader(std::vector<std::pair<std::size_t, Value>> patches = {})
      : arena_(std::make_unique<Arena>()), patches_(std::move(patches)) {}

  bool null() { return add(Value()); }
  bool boolean(bool b) { return add(Value(b)); }
  bool number_integer(std::int64_t i) { return number(Value(i)); }
  bool number_unsigned(std::uint64_t u) {
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return number(big(std::to_string(u)));
    return number(Value(static_cast<std::int64_t>(u)));
  }
  // Integer literals beyond the 64-bit range arrive here too, with their text.
  bool number_float(double d, const std::string& text) {
    if (text.find_first_not_of("-0123456789") == std::string::npos) return number(big(text));
    return number(Value(d));
  }
  // A number as its literal, as the fast reader hands it over: read as the parser reads it
  // (integers that fit 64 bits, the digits of any other integer literal, strtod of the rest).
  bool number_text(std::string_view text) {
    if (text.find_first_of(".eE") == std::string_view::npos) {
      std::int64_t i = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
      if (ec == std::errc() && end == text.data() + text.size()) return number(Value(i));
      return number(big(std::string(text)));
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
    return number(Value(std::strtod(at, nullptr)));
  }
  bool string(std::string_view s) {
    if (s.size() > UINT32_MAX) return fail("string longer than 4 GiB");
    if (s.size() <= detail::kInlineBytes) return add(Value(std::string_view(s)));
    Value v;
    v.s_.tag = detail::Tag::string;
    v.s_.size = static_cast<std::uint32_t>(s.size());
    char* chars = static_cast<char*>(arena_->allocate(s.size(), 1));
    std::memcpy(chars, s.data(), s.size());
    v.s_.s = chars;
    return add(std::move(v));
  }
  bool binary(nlohmann::json::binary_t&) { return false; }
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
  bool start_object(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& e) {
    error_position_ = position;
    overflow_ = e.id == kNumberOverflow;
    if (error_.empty()) {
      // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
      std::string_view what = e.what();
      if (std::size_t colon = what.find(": "); colon != std::string_view::npos) {
        what.remove_prefix(colon + 2);
      }
      error_ = what;
    }
    return false;
  }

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
  const std::string& error() const { return error_; }
  std::size_t error_position() const { return error_position_; }
  // How many containers are open.
  std::size_t depth() const { return frames_.size(); }
  // True when the parse stopped at a number beyond the double range.
  bool overflow() const { return overflow_; }
  // True when the parse stopped at a container nested deeper than kMaxDepth.
  bool too_deep() const { return too_deep_; }

 private:
  static constexpr int kNumberOverflow = 406;

  struct Frame {
    bool object;
    std::size_t first;  // where its elements start on values_ or members_
    const char* key;    // the name this container is the value of, in its parent object
  };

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
    if (frames_.size() >= kMaxDepth) {
      too_deep_ = true;
      return fail("nesting deeper than 512 levels");
    }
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
  // answer), so that it never exists twice.
  template <class T>
  T* place(Pending<T>& pending, std::size_t first, bool root) {
    std::size_t n = pending.size() - first;
    if (n == 0 && !root) return nullptr;
    if (first == 0 && !root && n * sizeof(T) >= kAdopt) {
      T* data = pending.release();
      arena_->adopt(data);
      return data;
    }
    std::size_t slot = root ? sizeof(Arena*) : 0;
    char* block = static_cast<char*>(arena_->allocate(slot + n * sizeof(T), alignof(T)));
    if (n > 0) {
      std::memcpy(static_cast<void*>(block + slot),
                  static_cast<const void*>(pending.data() + first), n * sizeof(T));
    }
    pending.drop_from(first);
    return reinterpret_cast<T*>(block + slot);
  }

  bool number(Value v) {
    std::size_t index = numbers_++;
    if (next_patch_ < patches_.size() && patches_[next_patch_].first == index) {
      const Value& patch = patches_[next_patch_++].second;
      if (const BigInteger* b = patch.as_big_integer()) return add(big(b->digits));
      return add(Value(patch.as_float()));
    }
    return add(std::move(v));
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
  Value root_;
  std::string error_;
  std::size_t error_position_ = 0;
  bool overflow_ = false;
  bool too_deep_ = false;
  std::vector<std::pair<std::size_t, Value>> patches_;
  std::size_t next_patch_ = 0;
  std::size_t numbers_ = 0;
};

namespace {

// Length of the JSON number at the start of `s`, or 0 when `s` does not start with one.
std::size_t number_length(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i == s.size() || s[i] < '0' || s[i] > '9') return 0;
  if (s[i] == '0') {
    ++i;
  } else {
    digits();
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return 0;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return 0;
  }
  return i;
}

// The offset just past the string whose opening quote is at `open` (the text's end for a string
// left open), for the scans that must not take a string's bytes for tokens.
std::size_t past_string(std::string_view s, std::size_t open) {
  for (std::size_t i = open + 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// The parser refuses numbers beyond the double range. This rewrites each of them in `text` to
// a plain 0 padded with blanks (same length, same token structure) and returns, for each, its
// position among all numbers of the text and the value it stands for: an infinite float, or
// the exact digits of an integer literal.
std::vector<std::pair<std::size_t, Value>> patch_overflowing_numbers(std::string& text) {
  std::vector<std::pair<std::size_t, Value>> patches;
  std::size_t index = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      i = past_string(text, i) - 1;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) continue;
    std::size_t end = i;
    while (end < text.size() && std::strchr("0123456789+-.eE", text[end]) != nullptr) ++end;
    std::string token = text.substr(i, end - i);
    if (number_length(token) == token.size()) {
      double d = std::strtod(token.c_str(), nullptr);
      if (!std::isfinite(d)) {
        bool integer = token.find_first_of(".eE") == std::string::npos;
        patches.emplace_back(index, integer ? Value(BigInteger{token}) : Value(d));
        text.replace(i, token.size(), "0" + std::string(token.size() - 1, ' '));
      }
      ++index;
    }
    i = end - 1;
  }
  return patches;
}

// Length of the well-formed UTF-8 sequence at s[i], or 0 when the bytes there are not one
// (overlong forms, surrogates and code points above U+10FFFF included).
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(i);
  if (b < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size() || byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  return n;
}

// `s` with every byte that is not part of well-formed UTF-8 replaced by U+FFFD, so that what
// the writers print is always valid JSON, whatever bytes a caller put into a string.
std::string_view valid_utf8(std::string_view s, std::string& repaired) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = utf8_sequence(s, i);
    if (n == 0) break;
    i += n;
  }
  if (i == s.size()) return s;
  repaired.assign(s.substr(0, i));
  while (i < s.size()) {
    std::size_t n = utf8_sequence(s, i);
    if (n == 0) {
      repaired += "\xEF\xBF\xBD";
      ++i;
    } else {
      repaired.append(s.substr(i, n));
      i += n;
    }
  }
  return repaired;
}

// Bytes that a JSON string cannot hold as they are (quotes, backslashes, control characters),
// and the bytes of multibyte UTF-8, which need a check.
constexpr std::array<bool, 256> kNeedsLook = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  return t;
}();

// Appends `text` as a JSON string: quotes, backslashes and control characters escaped (short
// forms where JSON has them), a byte that is not part of well-formed UTF-8 as U+FFFD, every
// other byte as it is. One pass; runs of plain bytes go in at once.
void write_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto u = static_cast<unsigned char>(text[i]);
    if (!kNeedsLook[u]) continue;
    if (u >= 0x80) {
      if (std::size_t n = utf8_sequence(text, i); n != 0) {
        i += n - 1;
        continue;
      }
      out.append(text, run, i - run);
      run = i + 1;
      out += "\xEF\xBF\xBD";
      continue;
    }
    out.append(text, run, i - run);
    run = i + 1;
    switch (u) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[u >> 4];
        out += kHex[u & 0xF];
    }
  }
  out.append(text, run, text.size() - run);
  out += '"';
}

// Appends a finite double in its shortest form that reads back to the same value, always
// marked as floating-point: "3.0", "0.001", "1e21", "1.5e-7", "-0.0".
void write_double(std::string& out, double d) {
  char buf[32];
  char* end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr;
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));  // "-1.2345e+06"
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits(sci.substr(0, e));
  if (digits.size() > 1) digits.erase(1, 1);  // the decimal point
  int exponent = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exponent);
  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  if (point >= length && point <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 21) {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  } else if (point > -6 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(exponent);
  }
}

// Hands what has been written so far to `sink` whenever it has grown past a piece, so that a
// big value is never written whole into memory. Without a sink it keeps everything.
struct Spill {
  static constexpr std::size_t kPiece = 1 << 16;
  const std::function<bool(std::string_view)>* sink = nullptr;
  bool ok = true;

  void operator()(std::string& out) {
    if (sink == nullptr || out.size() < kPiece) return;
    if (ok) ok = (*sink)(out);
    out.clear();
  }
};

// Appends `v`; `indent` < 0 writes compactly, else with that many spaces per level.
void write_value(std::string& out, const Value& v, int indent, int depth, Spill& spill) {
  auto newline = [&](int level) {
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(indent * level), ' ');
  };
  switch (v.kind()) {
    case Kind::null:
      out += "null";
      break;
    case Kind::boolean:
      out += v.as_bool() ? "true" : "false";
      break;
    case Kind::integer: {
      char buf[24];
      out.append(buf, std::to_chars(buf, buf + sizeof buf, v.as_int()).ptr);
      break;
    }
    case Kind::floating:
      if (const BigInteger* big = v.as_big_integer()) {
        out += big->digits;
      } else if (std::isfinite(v.as_float())) {
        write_double(out, v.as_float());
      } else {
        out += "null";  // JSON has no NaN or infinity; null keeps the output valid.
      }
      break;
    case Kind::string:
      write_string(out, v.as_string());
      break;
    case Kind::array: {
      out += '[';
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        write_value(out, e, indent, depth + 1, spill);
        spill(out);
      }
      if (!first) newline(depth);
      out += ']';
      break;
    }
    case Kind::object: {
      out += '{';
      bool first = true;
      for (const Member& m : v.as_object()) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        write_string(out, m.first);
        out += indent < 0 ? ":" : ": ";
        write_value(out, m.second, indent, depth + 1, spill);
        spill(out);
      }
      if (!first) newline(depth);
      out += '}';
      break;
    }
  }
}

// The caller's text as the parser gets it. One stray byte (a Latin-1 letter in a commit
// message) must not cost the whole answer, so bytes that are not UTF-8 read as U+FFFD, as the
// writers print them; outside strings the replacement is as invalid as the byte was. A lone or
// reversed surrogate escape (what some writers emit for an undecodable byte) reads as U+FFFD
// too: it becomes the escape \uFFFD, of the same length.
// The value of the hex digits `s` (at most seven), or -1 when one is not a hex digit.
int hex_digits(std::string_view s) {
  int v = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

class Prepared {
 public:
  explicit Prepared(std::string_view s) : original_(s) {
    // ASCII other than quotes, backslashes and the two blanks JSON does not have needs no
    // look, and is most of any answer.
    static constexpr std::array<bool, 256> kPlain = [] {
      std::array<bool, 256> t{};
      for (int c = 0; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '\v' && c != '\f';
      return t;
    }();
    bool in_string = false;
    std::size_t i = 0;
    const std::size_t size = s.size();
    while (i < size) {
      // A local pointer: the loop over plain bytes is most of the time spent here.
      const char* at = s.data() + i;
      const char* const end = s.data() + size;
      while (end - at >= 8 && !needs_look(at)) at += 8;
      while (at != end && kPlain[static_cast<unsigned char>(*at)]) ++at;
      i = static_cast<std::size_t>(at - s.data());
      if (i == size) break;
      auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x80) {
        std::size_t n = utf8_sequence(s, i);
        if (n == 0) {
          replace(i, 1, "\xEF\xBF\xBD");
          grown_.push_back(i);
          n = 1;
        }
        i += n;
      } else if (c == '"') {
        in_string = !in_string;
        ++i;
      } else if (c == '\\' && in_string) {
        i += escape(s, i);
      } else if (c == '\v' || c == '\f') {
        odd_blank_ = true;
        ++i;
      } else {
        ++i;
      }
    }
    if (copied_ > 0) repaired_.append(s.substr(copied_));
  }

  std::string_view text() const { return copied_ > 0 ? std::string_view(repaired_) : original_; }

  // True when the text holds a vertical tab or form feed byte: a blank to the fast reader, but
  // not to JSON.
  bool odd_blank() const { return odd_blank_; }

  // True when one of the eight bytes at `p` is not plain ASCII (see kPlain): a word test for
  // a zero byte, on the word and on its differences from each byte that needs a look.
  static bool needs_look(const char* p) {
    constexpr std::uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    auto zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    return ((w & kHighs) | zero_byte(w ^ (kOnes * '"')) | zero_byte(w ^ (kOnes * '\\')) |
            zero_byte(w ^ (kOnes * '\v')) | zero_byte(w ^ (kOnes * '\f'))) != 0;
  }

  // The offset in the caller's text of `offset` in text(): a replaced byte counts one.
  std::size_t original_offset(std::size_t offset) const {
    std::size_t shift = 0;
    for (std::size_t j = 0; j < grown_.size(); ++j) {
      std::size_t at = grown_[j] + 2 * j;  // where the replacement starts in text()
      if (offset >= at + 3) {
        shift += 2;
      } else if (offset > at) {
        return grown_[j] + 1;  // inside the replacement: the byte was read
      } else {
        break;
      }
    }
    return offset - shift;
  }

 private:
  // Handles the escape at s[i] (a backslash inside a string) and returns its length.
  std::size_t escape(std::string_view s, std::size_t i) {
    if (i + 1 >= s.size() || s[i + 1] != 'u') return 2;
    int unit = hex4(s, i + 2);
    if (unit < 0xD800 || unit > 0xDFFF) return 2;  // not a surrogate, or left to the parser
    if (unit <= 0xDBFF && i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u') {
      int low = hex4(s, i + 8);
      if (low >= 0xDC00 && low <= 0xDFFF) return 12;  // a well-formed pair
    }
    replace(i, 6, "\\uFFFD");
    return 6;
  }

  // The code unit of the four hex digits at s[i], or -1.
  static int hex4(std::string_view s, std::size_t i) {
    return i + 4 > s.size() ? -1 : hex_digits(s.substr(i, 4));
  }

  void replace(std::size_t at, std::size_t n, std::string_view with) {
    if (copied_ == 0 && repaired_.empty()) repaired_.reserve(original_.size() + 16);
    repaired_.append(original_.substr(copied_, at - copied_));
    repaired_.append(with);
    copied_ = at + n;
  }

  std::string_view original_;
  std::string repaired_;
  std::size_t copied_ = 0;          // original_ bytes accounted for in repaired_
  std::vector<std::size_t> grown_;  // caller's offsets of the bytes replaced by U+FFFD
  bool odd_blank_ = false;
};

// The fast reader: yajl's parser, a C library several times quicker than nlohmann's lexer on
// a big answer, that hands each number over as its text and each string without escapes as
// a view of the text. It reads only what nlohmann's parser reads the same way: the text it
// gets is prepared (valid UTF-8, no lone surrogate escape, no vertical tab or form feed, under
// 4 GiB), its root is an array or object (yajl lets an unfinished string or number through
// after a complete root, so the rest of the text is checked here), and whatever it refuses,
// or the tree refuses, is read again by nlohmann's parser, whose errors are the ones reported.
// True when it read the whole text into `builder`.
bool read_fast(std::string_view text, TreeReader& builder) {
  struct Reading {
    TreeReader& builder;
    yajl_handle handle = nullptr;
    std::size_t end = std::string_view::npos;  // just past the root's closing bracket

    static TreeReader& of(void* r) { return static_cast<Reading*>(r)->builder; }
    static int closed(void* r, bool ok) {
      auto* reading = static_cast<Reading*>(r);
      if (ok && reading->builder.depth() == 0) {
        // yajl counts the bytes it has read so far while it calls back.
        reading->end = yajl_get_bytes_consumed(reading->handle);
      }
      return static_cast<int>(ok);
    }
  };
  static constexpr yajl_callbacks kCallbacks = {
      [](void* r) { return static_cast<int>(Reading::of(r).null()); },
      [](void* r, int v) { return static_cast<int>(Reading::of(r).boolean(v != 0)); },
      nullptr,
      nullptr,
      [](void* r, const char* s, std::size_t n) {
        return static_cast<int>(Reading::of(r).number_text({s, n}));
      },
      [](void* r, const unsigned char* s, std::size_t n) {
        return static_cast<int>(Reading::of(r).string({reinterpret_cast<const char*>(s), n}));
      },
      [](void* r) { return static_cast<int>(Reading::of(r).start_object(0)); },
      [](void* r, const unsigned char* s, std::size_t n) {
        return static_cast<int>(Reading::of(r).key({reinterpret_cast<const char*>(s), n}));
      },
      [](void* r) { return Reading::closed(r, Reading::of(r).end_object()); },
      [](void* r) { return static_cast<int>(Reading::of(r).start_array(0)); },
      [](void* r) { return Reading::closed(r, Reading::of(r).end_array()); },
  };
  Reading reading{builder};
  struct Free {
    void operator()(yajl_handle h) const { yajl_free(h); }
  };
  std::unique_ptr<yajl_handle_t, Free> handle(yajl_alloc(&kCallbacks, nullptr, &reading));
  if (!handle) return false;
  reading.handle = handle.get();
  // The text is valid UTF-8 already. No comments, trailing text or second value.
  yajl_config(handle.get(), yajl_dont_validate_strings, 1);
  auto bytes = reinterpret_cast<const unsigned char*>(text.data());
  if (yajl_parse(handle.get(), bytes, text.size()) != yajl_status_ok ||
      yajl_complete_parse(handle.get()) != yajl_status_ok || reading.end > text.size()) {
    return false;
  }
  return text.find_first_not_of(" \t\n\r", reading.end) == std::string_view::npos;
}

// Offset of a nesting deeper than kMaxDepth: just past the bracket that opened one level too
// many, as the parser counts the bytes it has read.
std::size_t too_deep_offset(std::string_view s) {
  std::size_t depth = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      i = past_string(s, i) - 1;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return i + 1;
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
    }
  }
  return s.size();
}

// The parser's message with the text it quotes ("last read: '...'", the bytes it read last,
// ending about `end` in `parsed`) taken from the caller's text instead: `parsed` may hold
// stand-ins for numbers, and stray bytes read as U+FFFD.
std::string requoted(const std::string& message, std::string_view original, std::string_view parsed,
                     const Prepared& input, std::size_t end) {
  static constexpr std::string_view kQuote = "; last read: '";
  std::size_t q = message.find(kQuote);
  if (q == std::string::npos) return message;
  std::size_t from = q + kQuote.size();
  std::size_t to = message.rfind("'; expected ");
  if (to == std::string::npos || to < from) to = message.size() - 1;
  if (to < from || message[to] != '\'') return message;
  // The parser shows a control character as "<U+001F>".
  std::string_view shown(message.data() + from, to - from);
  std::string bytes;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    int code = shown.substr(i, 5) == "<U+00" && i + 8 <= shown.size() && shown[i + 7] == '>'
                   ? hex_digits(shown.substr(i + 5, 2))
                   : -1;
    if (code >= 0) {
      bytes += static_cast<char>(code);
      i += 7;
    } else {
      bytes += shown[i];
    }
  }
  // Where the quoted bytes sit: they end at `end` or just before it.
  std::size_t at = std::string_view::npos;
  for (std::size_t e = std::min(end + 1, parsed.size()) + 1; e-- > 0 && e + 3 >= end;) {
    if (e >= bytes.size() && parsed.substr(e - bytes.size(), bytes.size()) == bytes) {
      at = e - bytes.size();
      break;
    }
  }
  if (at == std::string_view::npos) return message;
  std::size_t first = input.original_offset(at);
  std::size_t last = std::min(input.original_offset(at + bytes.size()), original.size());
  std::string caller;
  for (char c : original.substr(first, last - first)) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20) {
      caller += "<U+00";
      caller += kHex[u >> 4];
      caller += kHex[u & 0xF];
      caller += '>';
    } else {
      caller += c;
    }
  }
  std::string repaired;
  return message.substr(0, from) + std::string(valid_utf8(caller, repaired)) + message.substr(to);
}

}  // namespace

Result<Value> parse(std::string_view text) {
  auto invalid = [](std::size_t offset, std::string_view what) {
    return fail("invalid JSON at offset " + std::to_string(offset) + ": " + std::string(what));
  };
  // A NUL byte is never valid JSON, and the parser would skip a byte order mark, which JSON
  // texts exchanged between systems must not carry.
  if (std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return invalid(nul, "NUL byte");
  }
  if (text.starts_with("\xEF\xBB\xBF")) return invalid(0, "byte order mark");
  Prepared input(text);
  // What the parser says, in the caller's terms: its offsets and the text it quotes are those
  // of the prepared text, in which a stray byte took three and a stood-in number other bytes.
  auto parser_error = [&](const TreeReader& builder, std::string_view parsed) {
    if (builder.too_deep()) return invalid(too_deep_offset(text), builder.error());
    std::size_t end = builder.error_position();
    return invalid(input.original_offset(end), requoted(builder.error(), text, parsed, input, end));
  };
  if (!input.odd_blank() && input.text().size() <= UINT32_MAX) {
    TreeReader fast;
    if (read_fast(input.text(), fast)) return fast.take_root();
  }
  TreeReader builder;
  if (nlohmann::json::sax_parse(input.text().begin(), input.text().end(), &builder)) {
    return builder.take_root();
  }
  if (!builder.overflow()) return parser_error(builder, input.text());
  // Rare: a number beyond the double range. Parse once more with those numbers stood in for.
  std::string patched(input.text());
  TreeReader patched_builder(patch_overflowing_numbers(patched));
  if (nlohmann::json::sax_parse(patched.begin(), patched.end(), &patched_builder)) {
    return patched_builder.take_root();
  }
  return parser_error(patched_builder, patched);
}

std::string write_compact(const Value& v) {
  std::string out;
  Spill keep;
  write_value(out, v, -1, 0, keep);
  return out;
}

std::string write_pretty(const Value& v) {
  std::string out;
  Spill keep;
  write_value(out, v, 2, 0, keep);
  return out;
}

bool write_pretty(const Value& v, const std::function<bool(std::string_view)>& sink) {
  std::string out;
  out.reserve(Spill::kPiece * 2);
  Spill spill{&sink};
  write_value(out, v, 2, 0, spill);
  return spill.ok && sink(out);
}

}  // namespace quorvel::json
