// Authorization header values: any text either fails or takes apart into pieces that, put
// together again, take apart the same way.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/signing.h"
#include "fuzz/check.h"

namespace s = quorvel::signing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = s::parse_authorization(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  // Pieces that hold the separators of the header value cannot survive being put together.
  auto plain = [](const std::string& t) { return t.find_first_of(",/") == std::string::npos; };
  if (!plain(parsed->access_key_id) || parsed->scope.find(',') != std::string::npos ||
      parsed->signature.find(',') != std::string::npos) {
    return 0;
  }
  // Written sorted, a name with blanks at an end may land last, where trimming takes them.
  for (const std::string& n : parsed->signed_headers) {
    if (n.find_first_of(", \t\r\n\f\v") != std::string::npos) return 0;
  }
  std::string value = s::authorization_header(parsed->access_key_id, parsed->scope,
                                              parsed->signed_headers, parsed->signature);
  auto again = s::parse_authorization(value);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->scope == parsed->scope);
  // The header value names the signed headers lower-cased and sorted.
  std::vector<std::string> names = parsed->signed_headers;
  for (std::string& n : names) {
    for (char& c : n) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  std::sort(names.begin(), names.end());
  FUZZ_CHECK(again->signed_headers == names);
  FUZZ_CHECK(again->signature == parsed->signature);
  return 0;
}
