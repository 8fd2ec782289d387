// JSON reader: any bytes either fail with an error or give a tree that both writers print as
// JSON reading back to the same tree (numbers beyond the double range come back as null).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check.h"
#include "platform/json.h"

namespace {

using quorvel::json::Kind;
using quorvel::json::Value;

// The tree as the writers' output reads back: JSON has no infinity, so those print as null.
Value as_written(const Value& v) {
  switch (v.kind()) {
    case Kind::floating:
      if (!v.as_big_integer() && !std::isfinite(v.as_float())) return Value();
      return v;
    case Kind::array: {
      quorvel::json::Array out;
      for (const Value& e : v.as_array()) out.push_back(as_written(e));
      return out;
    }
    case Kind::object: {
      quorvel::json::Object out;
      for (const auto& [k, e] : v.as_object()) out.emplace_back(k, as_written(e));
      return out;
    }
    default:
      return v;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = quorvel::json::parse(text);
  if (!tree) {
    FUZZ_CHECK(!tree.error().empty());
    return 0;
  }
  Value expected = as_written(*tree);
  auto compact = quorvel::json::parse(quorvel::json::write_compact(*tree));
  FUZZ_CHECK(compact.has_value());
  FUZZ_CHECK(*compact == expected);
  auto pretty = quorvel::json::parse(quorvel::json::write_pretty(*tree));
  FUZZ_CHECK(pretty.has_value());
  FUZZ_CHECK(*pretty == expected);
  return 0;
}
