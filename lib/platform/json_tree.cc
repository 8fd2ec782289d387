// The value tree of json.h: its containers (Seq), values and member names, built in code or
// read by parse(). Copying, moving, comparing and freeing either kind of tree happen here; a
// read tree's parts are views into the arena its root owns (json_arena.h).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "platform/json.h"
#include "platform/json_arena.h"

namespace quorvel::json {

// ---- Seq

template <class T>
Seq<T>::Seq(std::initializer_list<T> items) {
  // reserve() allocates the smallest power of two that holds every item (5 items give 8 slots), so
  // the appends below never move elements.
  reserve(items.size());
  for (const T& item : items) emplace_back(item);
}

template <class T>
Seq<T>::Seq(const Seq& other) {
  // reserve() sets the flags to kOwned, so the copy holds storage of its own even when `other` is
  // a view into a parse arena.
  reserve(other.size_);
  for (const T& item : other) emplace_back(item);
}

// The moved-from Seq is left empty and owned, with a null block, so its release() has nothing to
// destroy or free.
template <class T>
Seq<T>::Seq(Seq&& other) noexcept
    : flags_(std::exchange(other.flags_, detail::kOwned)),
      capacity_log2_(std::exchange(other.capacity_log2_, 0)),
      size_(std::exchange(other.size_, 0)),
      data_(std::exchange(other.data_, nullptr)) {}

template <class T>
Seq<T>& Seq<T>::operator=(const Seq& other) {
  // The copy is built before anything here is released, so a copy that throws leaves this Seq as
  // it was.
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
  // Owned storage has its elements destroyed and its block freed, and a kDocument Seq deletes its
  // arena slot. With neither flag the storage is not this Seq's and is left alone.
  if ((flags_ & detail::kOwned) != 0) {
    for (std::size_t i = 0; i < size_; ++i) data_[i].~T();
    ::operator delete(data_);
  } else if ((flags_ & detail::kDocument) != 0) {
    delete arena_slot(data_);
  }
  // The reset to an empty owned Seq makes a second release(), or the destructor after it, free
  // nothing.
  flags_ = detail::kOwned;
  capacity_log2_ = 0;
  size_ = 0;
  data_ = nullptr;
}

template <class T>
void Seq<T>::reserve(std::size_t n) {
  // The block never shrinks: a request at or below the capacity changes nothing.
  if (n <= capacity()) return;
  std::uint8_t log2 = 0;
  while ((std::size_t{1} << log2) < n) ++log2;
  // This is raw storage: only the first size_ slots get constructed elements.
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
  // The size is saved because release() zeroes size_.
  std::uint32_t size = size_;
  // The owned elements were destroyed in the loop, so only the block is freed; release() would run
  // their destructors a second time.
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
  // The comparison is element by element and in order, so the same members in another order are
  // unequal.
  if (size_ != other.size_) return false;
  for (std::size_t i = 0; i < size_; ++i) {
    if (!(data_[i] == other.data_[i])) return false;
  }
  return true;
}

// These explicit instantiations let json.h declare the members of the only two element types
// without defining them.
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
  // A string of up to kInlineBytes is kept in the scalar's own bytes from s_.i on, with no
  // allocation. A longer one gets a new[] block that release() frees with delete[].
  if (str.size() <= detail::kInlineBytes) {
    s_.flags = detail::kInline;
    // An empty view may have a null data(), so it is never handed to memcpy.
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

// The target must hold nothing live. `other` is reset to a plain Scalar, so its destructor frees
// nothing that now belongs here.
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
      // Scalars are copied bitwise, owned pointers included; ownership moves because `other` is
      // reset below.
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
      // Building the copy through the string_view constructor gives an inline string again or new
      // characters of its own, never a share of `other`'s.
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

// The search is linear and returns the first match, so with duplicate names the earliest wins.
const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const Member& m : as_object()) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

double Value::as_float() const {
  // The digits go through strtod, which gives HUGE_VAL for a number beyond the range of double.
  if (const BigInteger* big = as_big_integer()) return std::strtod(big->digits.c_str(), nullptr);
  return s_.d;
}

bool Value::operator==(const Value& other) const {
  // Values of different tags never compare equal: integer 1 and floating 1.0 differ.
  if (s_.tag != other.s_.tag) return false;
  switch (s_.tag) {
    case detail::Tag::null:
      return true;
    case detail::Tag::boolean:
      return s_.b == other.s_.b;
    case detail::Tag::integer:
      return s_.i == other.s_.i;
    case detail::Tag::floating:
      // The plain double comparison makes NaN unequal to itself and 0.0 equal to -0.0.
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
  // The block holds a four-byte length followed by the characters, with no terminator.
  char* block = new char[sizeof(std::uint32_t) + name.size()];
  auto size = static_cast<std::uint32_t>(name.size());
  std::memcpy(block, &size, sizeof size);
  if (!name.empty()) std::memcpy(block + sizeof size, name.data(), name.size());
  // Bit 0 of the pointer marks a block allocated here; the block from new[] is aligned, so that
  // bit is otherwise zero.
  p_ = reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(block) | 1);
}

Key& Key::operator=(const Key& other) {
  if (this != &other) *this = Key(other.view());
  return *this;
}

Key& Key::operator=(Key&& other) noexcept {
  if (this != &other) {
    if (owned()) delete[] block();
    // `other` is left null, which view() reads as the empty name.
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
  // memcpy reads the length without depending on the block's alignment.
  std::memcpy(&size, block(), sizeof size);
  return {block() + sizeof size, size};
}

std::ostream& operator<<(std::ostream& out, const Key& k) { return out << k.view(); }

}  // namespace quorvel::json
