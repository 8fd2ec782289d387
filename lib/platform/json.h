// JSON value tree: objects keep their members in order (duplicates included), integers and
// floating-point numbers are distinct kinds. An integer literal beyond the 64-bit range is a
// floating-point number that keeps its exact digits, so writing it back changes nothing.
//
// The tree is compact, because answers can be big: a value takes 16 bytes and an object member
// 24. A tree that parse() reads keeps its strings, keys and containers in one arena that the
// root owns and frees in one step (with parse_taking(), the text it read too); its containers
// hold exactly their elements, and each distinct key is stored once. A tree built in code owns its
// parts one by one. Copying a value copies all of it; either kind of tree can be read, copied and
// compared the same way.
//
// The tree is defined in json_tree.cc, parse() in json_read.cc, the writers in json_write.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/result.h"

namespace quorvel::json {

class Value;
struct Member;
class Arena;
class TreeReader;

namespace detail {
// The first bytes of every representation of a value, so that the kind is read the same way
// whichever one is in use.
enum class Tag : std::uint8_t { null, boolean, integer, floating, string, array, object, big };
// kInline: a string of up to 8 bytes kept in the value itself.
enum Flags : std::uint8_t { kOwned = 1, kDocument = 2, kInline = 4 };
inline constexpr std::size_t kInlineBytes = 8;
}  // namespace detail

// A view of a string value in a tree: a std::string_view (valid as long as the value it came
// from, and not moved) that also turns into a std::string wherever one is wanted.
class StringView : public std::string_view {
 public:
  using std::string_view::basic_string_view;
  StringView(std::string_view s) : std::string_view(s) {}
  operator std::string() const { return std::string(data(), size()); }

  friend std::string operator+(const StringView& a, const StringView& b) { return join(a, b); }
  friend std::string operator+(const StringView& a, const char* b) { return join(a, b); }
  friend std::string operator+(const char* a, const StringView& b) { return join(a, b); }
  friend std::string operator+(const StringView& a, const std::string& b) { return join(a, b); }
  friend std::string operator+(const std::string& a, const StringView& b) { return join(a, b); }

 private:
  static std::string join(std::string_view a, std::string_view b) {
    std::string out;
    out.reserve(a.size() + b.size());
    out.append(a).append(b);
    return out;
  }
};

// A run of values or members: built in code it owns its elements (and grows like a vector);
// read by parse() it is a view of the arena. Changing a view makes it an owned copy first.
template <class T>
class Seq {
 public:
  Seq() = default;
  Seq(std::initializer_list<T> items);
  Seq(const Seq& other);
  Seq(Seq&& other) noexcept;
  Seq& operator=(const Seq& other);
  Seq& operator=(Seq&& other) noexcept;
  ~Seq();

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& front() const { return data_[0]; }
  const T& back() const { return data_[size_ - 1]; }
  T& back() { return data_[size_ - 1]; }

  void reserve(std::size_t n);
  void push_back(const T& item) { emplace_back(item); }
  void push_back(T&& item) { emplace_back(std::move(item)); }
  template <class... Args>
  T& emplace_back(Args&&... args);

  bool operator==(const Seq& other) const;

 private:
  friend class Value;
  friend class TreeReader;

  std::size_t capacity() const {
    return (flags_ & detail::kOwned) != 0 && data_ != nullptr ? std::size_t{1} << capacity_log2_
                                                              : 0;
  }
  // Makes a view an owned copy, so that it can grow.
  void own();
  void release();

  // The kind byte of the value this sequence may be part of: never touched here.
  detail::Tag tag_ = std::is_same_v<T, Value> ? detail::Tag::array : detail::Tag::object;
  std::uint8_t flags_ = detail::kOwned;
  std::uint8_t unused_ = 0;
  std::uint8_t capacity_log2_ = 0;  // owned storage holds 2^capacity_log2_ elements
  std::uint32_t size_ = 0;
  T* data_ = nullptr;
};

using Array = Seq<Value>;
using Object = Seq<Member>;

struct Null {
  bool operator==(const Null&) const = default;
};

// The exact digits (and sign) of an integer literal that does not fit int64.
struct BigInteger {
  std::string digits;
  bool operator==(const BigInteger&) const = default;
};

enum class Kind { null, boolean, integer, floating, string, array, object };

class Value {
 public:
  Value() : s_() {}
  Value(Null) : s_() {}
  Value(std::nullptr_t) : s_() {}
  Value(bool b);
  Value(int i) : Value(static_cast<std::int64_t>(i)) {}
  Value(std::int64_t i);
  Value(double d);
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(const std::string& s) : Value(std::string_view(s)) {}
  Value(std::string_view s);
  Value(BigInteger b);
  Value(Array a);
  Value(Object o);
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  Kind kind() const {
    return s_.tag == detail::Tag::big ? Kind::floating : static_cast<Kind>(s_.tag);
  }
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_int() const { return kind() == Kind::integer; }
  bool is_float() const { return kind() == Kind::floating; }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }

  // Accessors; each requires the matching kind.
  bool as_bool() const { return s_.b; }
  std::int64_t as_int() const { return s_.i; }
  // For a big integer, the nearest double (infinite beyond the double range).
  double as_float() const;
  // Valid as long as this value is, and not moved.
  StringView as_string() const {
    return {(s_.flags & detail::kInline) != 0 ? reinterpret_cast<const char*>(&s_.i) : s_.s,
            s_.size};
  }
  const Array& as_array() const { return a_; }
  const Object& as_object() const { return o_; }
  // A read tree becomes a tree of its own parts first, so that anything in it may change.
  Array& as_array() { return a_.own(), a_; }
  Object& as_object() { return o_.own(), o_; }
  // The exact digits of a floating-point value read from an integer literal; null otherwise.
  const BigInteger* as_big_integer() const { return s_.tag == detail::Tag::big ? s_.big : nullptr; }

  // The value of the first member named `key`, whatever its kind; null when this is not an
  // object or has no such member.
  const Value* find(std::string_view key) const;

  bool operator==(const Value& other) const;

 private:
  friend class TreeReader;
  template <class T>
  friend class Seq;

  struct Scalar {
    detail::Tag tag = detail::Tag::null;
    std::uint8_t flags = 0;
    std::uint16_t unused = 0;
    std::uint32_t size = 0;  // of a string
    union {
      bool b;
      std::int64_t i = 0;
      double d;
      const char* s;
      BigInteger* big;
    };
  };

  void release();
  // Takes over what `other` holds, leaving it null; this holds nothing before.
  void steal(Value& other) noexcept;
  void copy_from(const Value& other);

  union {
    Scalar s_;
    Array a_;
    Object o_;
  };
};

// An object member's name: converts to std::string_view.
class Key {
 public:
  Key(std::string_view name);
  Key(const char* name) : Key(std::string_view(name)) {}
  Key(const std::string& name) : Key(std::string_view(name)) {}
  Key(const Key& other) : Key(other.view()) {}
  Key(Key&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Key& operator=(const Key& other);
  Key& operator=(Key&& other) noexcept;
  ~Key();

  std::string_view view() const;
  operator std::string_view() const { return view(); }
  std::size_t size() const { return view().size(); }
  bool empty() const { return view().empty(); }
  friend bool operator==(const Key& a, std::string_view b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& out, const Key& k);

 private:
  friend class TreeReader;
  struct InArena {};
  // A name stored in an arena, owned by nobody.
  Key(InArena, const char* block) : p_(block) {}
  bool owned() const { return (reinterpret_cast<std::uintptr_t>(p_) & 1) != 0; }
  const char* block() const {
    return reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(p_) & ~std::uintptr_t{1});
  }

  // A block of a 32-bit length and the bytes; the low bit marks a block of our own.
  const char* p_ = nullptr;
};

struct Member {
  Member(Key k, Value v) : first(std::move(k)), second(std::move(v)) {}
  Member(std::string_view k, Value v) : first(k), second(std::move(v)) {}
  Member(const char* k, Value v) : first(k), second(std::move(v)) {}
  Member(const std::string& k, Value v) : first(k), second(std::move(v)) {}

  Key first;
  Value second;

  bool operator==(const Member& other) const {
    return first.view() == other.first.view() && second == other.second;
  }
};

static_assert(sizeof(Value) == 16 && sizeof(Member) == 24);

template <class T>
template <class... Args>
T& Seq<T>::emplace_back(Args&&... args) {
  if (size_ == capacity()) {
    // Made first: the arguments may be parts of this sequence.
    T item(std::forward<Args>(args)...);
    reserve(std::size_t{size_} + 1);
    T* at = new (data_ + size_) T(std::move(item));
    ++size_;
    return *at;
  }
  T* at = new (data_ + size_) T(std::forward<Args>(args)...);
  ++size_;
  return *at;
}

// Parses one JSON text, whatever its root: an object, an array or a scalar; only the texts of
// RFC 8259's grammar are read, with the repairs below. The error is "invalid JSON at offset N: "
// and what was wrong, N counting the caller's bytes up to where reading stopped (where the text
// after a complete value starts). Bytes that are not UTF-8 inside strings read as U+FFFD, and so
// does a surrogate escape that pairs with nothing; a number beyond the double range reads as an
// infinite floating-point value. Nesting deeper than 512 levels is refused.
Result<Value> parse(std::string_view text);

// parse() of a text that the tree may take over: strings without escapes stay where they are in
// the text rather than being copied, so that a big answer is not held twice. On success the
// tree holds the text and `text` is left empty; on failure `text` is as it was.
Result<Value> parse_taking(std::string& text);

// Writes with no blank between tokens, RFC 8259 escapes.
std::string write_compact(const Value& v);

// Writes with a two-space indent.
std::string write_pretty(const Value& v);

// write_pretty() handed to `sink` in pieces as it goes (a big answer is never held twice), in
// order and together the same text. Stops writing once `sink` returns false (the rest of the
// value is not formatted), and then returns false.
bool write_pretty(const Value& v, const std::function<bool(std::string_view)>& sink);

}  // namespace quorvel::json
