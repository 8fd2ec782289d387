// Request URLs and answers of the client. Any base URL and path is refused, or taken apart
// into a target whose signed host, path and query are what libcurl itself reads from the URL
// that is sent: a URL the two read differently would be signed for one request and sent as
// another. Any answer is classified.
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/api_client.h"
#include "fuzz/check.h"

namespace api = quorvel::api_client;

namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// One part of the URL as libcurl reads it; none when the URL has no such part.
std::optional<std::string> part(CURLU* url, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, 0) != CURLUE_OK) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto target = api::parse_target(text);
  if (target) {
    FUZZ_CHECK(!target->path.empty() && target->path.front() == '/');
    std::string sent = target->connect + target->path;
    if (!target->query.empty()) sent += "?" + target->query;

    // The flags libcurl's transfer uses for a URL given with CURLOPT_URL and
    // CURLOPT_PATH_AS_IS, as the client sets them.
    std::unique_ptr<CURLU, UrlFree> url(curl_url());
    FUZZ_CHECK(url != nullptr);
    // A URL libcurl refuses is never sent, so nothing signed goes astray.
    if (curl_url_set(url.get(), CURLUPART_URL, sent.c_str(),
                     CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) ==
        CURLUE_OK) {
      FUZZ_CHECK(part(url.get(), CURLUPART_SCHEME) == target->scheme);
      std::optional<std::string> host = part(url.get(), CURLUPART_HOST);
      std::optional<std::string> port = part(url.get(), CURLUPART_PORT);
      FUZZ_CHECK(host.has_value());
      FUZZ_CHECK(*host + (port ? ":" + *port : "") == target->host_value);
      FUZZ_CHECK(part(url.get(), CURLUPART_PATH) == target->path);
      FUZZ_CHECK(part(url.get(), CURLUPART_QUERY).value_or("") == target->query);
      FUZZ_CHECK(!part(url.get(), CURLUPART_FRAGMENT).has_value());
    }
  }
  // The same bytes as an answer, its status taken from the first byte.
  long status = size == 0 ? 200 : 100 + data[0] * 2;
  auto answer = api::parse_response(status, std::string(size == 0 ? text : text.substr(1)));
  FUZZ_CHECK(answer.has_value() == (status >= 200 && status <= 299));
  return 0;
}
