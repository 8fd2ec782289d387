// One generic writer and one generic reader for the forge API records. Each record declares
// its fields once (Fields<R>::list); the lenient reading rules live here and nowhere else.
// Internal to the protocol library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/protocol.h"
#include "platform/json.h"

namespace quorvel::protocol::codec {

// How a list field treats elements it cannot read: a strict list is emptied by any element
// that is not an object; a filtering list drops such elements one by one.
enum class ListMode { none, strict, filtering };

// One record field: its JSON key and member; list fields also carry their mode, and string
// pair lists the keys of the two members of each element object.
template <typename R, typename M>
struct Field {
  std::string_view key;
  M R::*member;
  ListMode mode = ListMode::none;
  std::string_view first_key = {};
  std::string_view second_key = {};
};

// Specialised for every record R with `static constexpr auto list = std::tuple{...}`, the
// record's fields in wire order.
template <typename R>
struct Fields;

template <typename T>
concept Record = requires {
  Fields<T>::list;
};

template <typename T>
struct is_vector : std::false_type {};
template <typename T>
struct is_vector<std::vector<T>> : std::true_type {};
template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

// A string, int, bool, optional or nested record field.
template <typename R, typename M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
  static_assert(!is_vector<M>::value, "list fields say strict, filtering or pairs");
  return {key, member};
}

// A list of records emptied by any element that is not an object.
template <typename R, typename E>
constexpr Field<R, std::vector<E>> strict(std::string_view key, std::vector<E> R::*member) {
  static_assert(Record<E>, "only lists of records can be strict");
  return {key, member, ListMode::strict};
}

// A list of strings or records whose unreadable elements are dropped one by one.
template <typename R, typename E>
constexpr Field<R, std::vector<E>> filtering(std::string_view key, std::vector<E> R::*member) {
  static_assert(Record<E> || std::is_same_v<E, std::string>);
  return {key, member, ListMode::filtering};
}

// A filtering list of string pairs, each an object with members `first` and `second`.
template <typename R>
constexpr Field<R, std::vector<string_pair>> pairs(std::string_view key,
                                                   std::vector<string_pair> R::*member,
                                                   std::string_view first,
                                                   std::string_view second) {
  return {key, member, ListMode::filtering, first, second};
}

template <Record R>
json::Value write_record(const R& r);
template <Record R>
Result<R> read_record(const json::Value& v);

template <typename T>
json::Value write_value(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::int64_t> ||
                std::is_same_v<T, bool>) {
    return json::Value(v);
  } else if constexpr (is_optional<T>::value) {
    return v ? write_value(*v) : json::Value();
  } else if constexpr (is_vector<T>::value) {
    json::Array out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(write_value(e));
    return out;
  } else {
    static_assert(Record<T>, "no JSON form for this field type");
    return write_record(v);
  }
}

template <typename R, typename M>
json::Value write_field(const R& r, const Field<R, M>& f) {
  if constexpr (std::is_same_v<M, std::vector<string_pair>>) {
    json::Array out;
    out.reserve((r.*f.member).size());
    for (const string_pair& p : r.*f.member) {
      out.push_back(json::Object{{std::string(f.first_key), json::Value(p.first)},
                                 {std::string(f.second_key), json::Value(p.second)}});
    }
    return out;
  } else {
    return write_value(r.*f.member);
  }
}

template <Record R>
json::Value write_record(const R& r) {
  json::Object out;
  out.reserve(std::tuple_size_v<std::remove_const_t<decltype(Fields<R>::list)>>);
  std::apply(
      [&](const auto&... f) { (out.emplace_back(std::string(f.key), write_field(r, f)), ...); },
      Fields<R>::list);
  return out;
}

// Sets `out` from `v` when `v` is of the kind `out` takes; reports whether it did.
template <typename T>
bool read_scalar(const json::Value& v, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return false;
    out = v.as_string();
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    if (!v.is_int()) return false;
    out = v.as_int();
  } else {
    static_assert(std::is_same_v<T, bool>, "no JSON form for this field type");
    if (!v.is_bool()) return false;
    out = v.as_bool();
  }
  return true;
}

// The string member `key` of object `v`, or the empty string.
inline std::string str(const json::Value& v, std::string_view key) {
  std::string out;
  if (const json::Value* m = v.find(key)) read_scalar(*m, out);
  return out;
}

// Reads field `f` from its member value `v`; a value it cannot use leaves the default that
// `out` already holds.
template <typename R, typename M>
void read_field(const json::Value& v, M& out, const Field<R, M>& f) {
  if constexpr (is_optional<M>::value) {
    typename M::value_type value{};
    if (read_scalar(v, value)) out = std::move(value);
  } else if constexpr (Record<M>) {
    if (auto nested = read_record<M>(v)) out = std::move(*nested);
  } else if constexpr (is_vector<M>::value) {
    using E = typename M::value_type;
    if (!v.is_array()) return;
    if constexpr (Record<E>) {
      if (f.mode == ListMode::strict) {
        // Any failed element empties the whole field, the good ones before it included.
        if (auto list = list_of_json(read_record<E>, v)) out = std::move(*list);
        return;
      }
    }
    for (const json::Value& e : v.as_array()) {
      if constexpr (std::is_same_v<E, std::string>) {
        if (e.is_string()) out.emplace_back(e.as_string());
      } else if constexpr (std::is_same_v<E, string_pair>) {
        if (e.is_object()) out.emplace_back(str(e, f.first_key), str(e, f.second_key));
      } else {
        if (e.is_object()) out.push_back(*read_record<E>(e));
      }
    }
  } else {
    read_scalar(v, out);
  }
}

template <Record R>
Result<R> read_record(const json::Value& v) {
  if (!v.is_object()) return fail("expected object");
  R r{};
  std::apply(
      [&](const auto&... f) {
        // find() gives the first member with the key, whatever its kind.
        (
            (void)[&] {
              if (const json::Value* m = v.find(f.key)) read_field(*m, r.*f.member, f);
            }(),
            ...);
      },
      Fields<R>::list);
  return r;
}

}  // namespace quorvel::protocol::codec
