/*
 * Tests the request-signing code in layers. Known-answer vectors pin every stage against fixed
 * text: the canonical request, the string to sign, the derived key, the signature and the
 * Authorization value. Table tests then fix the canonical layout, the signer's host lookup,
 * timestamp formatting and parsing, Authorization parsing, and each verifier outcome in the order
 * the verifier checks. Verifier tests start from a Received request signed as a client signs it,
 * apply one change, and compare the exact error text, with "ok" standing for success. A seeded
 * random property test ends the file by checking that signing then verifying succeeds and that
 * single-byte changes are caught.
 */
#include "common/signing.h"

#include <chrono>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/crypto.h"

namespace quorvel::signing {
namespace {

namespace chr = std::chrono;
using calendar::Instant;
using Names = std::vector<std::string>;

// Adds `extra` to a civil time, so a test can place an instant inside a second, such as 23:59:58
// plus 750 ms. A civil time that from_civil rejects is recorded as a test failure.
Instant at(calendar::Civil c, chr::nanoseconds extra = chr::nanoseconds{0}) {
  const auto t = calendar::from_civil(c);
  EXPECT_TRUE(t.has_value());
  return *t + extra;
}

// Collapses a void-or-error result into one string, so tables can list success and every failure
// as plain expected text with EXPECT_EQ.
std::string error_of(const tl::expected<void, std::string>& r) { return r ? "ok" : r.error(); }

// --- Known answers ------------------------------------------------------------------------
// Every expected text below was computed with the openssl command alone, the HMACs chained
// by hand: tests/common/fixtures/signing_known_answer.sh prints them again.

struct KnownAnswer {
  const char* name;
  std::string key_id, secret, method, path, query;
  // Headers are given in the caller's spelling. Only host and the date header reach the canonical
  // text, so Content-Type in the first vector leaves no trace there.
  HeaderList headers;  // as the caller passes them to sign_request
  std::string body;
  // When true, the payload line holds the unsigned_payload marker and the body text has no effect,
  // as the second vector's body shows.
  bool unsigned_body;
  // May carry a fraction of a second, which the formatted timestamp drops: 23:59:58.750 is written
  // as 235958.
  Instant now;
  // Expected text for each stage, in the order the test computes them. The derived key is compared
  // in hex because the raw key is bytes.
  std::string canonical, to_sign, signing_key_hex, authorization;
};

// The first vector signs a body on a leap day with Host capitalised among other headers. The
// second empties the key id, secret and query, has no host header and leaves the body unsigned,
// which yields a bare "host:" line and "Credential=/".
std::vector<KnownAnswer> known_answers() {
  return {
      {"signed body, capitalised Host among other headers, fraction of a second dropped",
       "AKQV0EXAMPLE",
       "s3cr3t/KEY+example==",
       "POST",
       "/api/v1/alice/widgets/issues",
       "state=open&change=abc",
       {{"Content-Type", "application/json"}, {"Host", "forge.example.test:8443"}},
       R"({"title":"Crash on start","body":"Steps: run it"})",
       false,
       at({2024, 2, 29, 23, 59, 58}, chr::milliseconds(750)),
       "POST\n/api/v1/alice/widgets/issues\nstate=open&change=abc\n"
       "host:forge.example.test:8443\nx-quorvel-date:20240229T235958Z\n\n"
       "host;x-quorvel-date\n"
       "b2c8b1317729e15f0bccdb6c6bfcebeca1eb5edb80ff65a13893568e9e0d25c6",
       "QUORVEL1-HMAC-SHA256\n20240229T235958Z\n20240229/api/quorvel1_request\n"
       "991f9392c1de86d27c169fd4ea774ae6cc229296a03a3fc7158c04898485c03a",
       "27455d9658e394c436711c52e933bd0cd256e9bd013afb0c2ba68121c3ed4ebc",
       "QUORVEL1-HMAC-SHA256 Credential=AKQV0EXAMPLE/20240229/api/quorvel1_request, "
       "SignedHeaders=host;x-quorvel-date, "
       "Signature=1fe10a6c82cb82019eaae7595589ecee254912c870aae7c6ce324511276fb1d1"},
      {"empty key id and secret, no host header, unsigned payload, empty query",
       "",
       "",
       "GET",
       "/api/v1/user",
       "",
       {},
       "ignored by the signature",
       true,
       at({1999, 12, 31, 23, 59, 59}),
       "GET\n/api/v1/user\n\nhost:\nx-quorvel-date:19991231T235959Z\n\n"
       "host;x-quorvel-date\nUNSIGNED-PAYLOAD",
       "QUORVEL1-HMAC-SHA256\n19991231T235959Z\n19991231/api/quorvel1_request\n"
       "2ac541b68dfe7ee1e0274b78f66dfdc5fab358bdcf81f7030bdc026d271546a0",
       "ee257c0f0655438ad942ce57a7f346b13a6c47732e64e6d37553285aab33083f",
       "QUORVEL1-HMAC-SHA256 Credential=/19991231/api/quorvel1_request, "
       "SignedHeaders=host;x-quorvel-date, "
       "Signature=3c2d53fd1f12660681c07cdf35fcdb128bb73666e3c21f6559b6bb2c3146a54b"},
  };
}

// Rebuilds each stage from the primitives with the inputs the one-call signer would use, so a
// failing EXPECT names the stage that drifted rather than only the final header.
TEST(SigningKnownAnswer, EveryStageMatchesTheOutsideComputation) {
  for (const auto& k : known_answers()) {
    SCOPED_TRACE(k.name);
    const std::string timestamp = format_timestamp(k.now);
    // The date is the day part of the timestamp and starts the scope, for example
    // 20240229/api/quorvel1_request.
    const std::string date = format_date(k.now);
    const std::string scope = date + "/api/quorvel1_request";
    // Both names are already lower-case and sorted, matching the names line the signer writes.
    const Names names = {"host", "x-quorvel-date"};
    std::string host;
    // The vectors spell the header "Host". A vector without one leaves host empty, which becomes
    // the "host:" line with nothing after the colon.
    for (const auto& [n, v] : k.headers) {
      if (n == "Host") host = v;
    }
    const std::string payload_hash =
        k.unsigned_body ? std::string(unsigned_payload) : sha256_hex(k.body);

    // The header values are passed under lower-case names, so this canonical text does not depend
    // on canonical_request lowering them.
    const std::string canonical =
        canonical_request(k.method, k.path, k.query,
                          {{"host", host}, {"x-quorvel-date", timestamp}}, names, payload_hash);
    EXPECT_EQ(canonical, k.canonical);
    // The string to sign takes the hex hash of the canonical text, not the text itself. A change
    // anywhere in the request therefore alters its last line.
    const std::string to_sign = string_to_sign(timestamp, scope, sha256_hex(canonical));
    EXPECT_EQ(to_sign, k.to_sign);
    // The key depends only on the secret, the day and the service. Two requests on the same day
    // under the same secret share it.
    const std::string key = derive_signing_key(k.secret, date, "api");
    EXPECT_EQ(crypto::hex(key), k.signing_key_hex);
    const std::string signature = sign(key, to_sign);
    // The names are joined with semicolons. An empty key id still keeps the slash before the
    // scope.
    EXPECT_EQ(authorization_header(k.key_id, scope, names, signature), k.authorization);

    // The one-call signer gives the same value, and the verifier accepts it with the headers
    // the client sends: the signed host (an empty one when the list had none, since the
    // verifier only rebuilds lines for headers it received) and the timestamp.
    const std::string auth = sign_request(k.key_id, k.secret, "api", k.method, k.path, k.query,
                                          k.headers, k.body, k.unsigned_body, k.now);
    EXPECT_EQ(auth, k.authorization);
    HeaderList sent = k.headers;
    if (host.empty()) sent.emplace_back("host", "");
    // Capitalised here. The verifier tests below show that both this spelling and the lower-case
    // one are found.
    sent.emplace_back("X-Quorvel-Date", timestamp);
    // Verifying at the signing instant keeps the clock skew at zero, so only the signature decides
    // the outcome.
    EXPECT_EQ(
        error_of(verify_request(k.secret, k.method, k.path, k.query, sent, k.body, auth, k.now)),
        "ok");
  }
}

// --- Canonical request ------------------------------------------------------------------

TEST(CanonicalRequest, HeaderBlockAndSignedNames) {
  struct Case {
    const char* name;
    HeaderList headers;
    Names signed_names;
    std::string expected_middle;  // between "M\n/p\nq=1\n" and "\nHASH"
  };
  // Names are lower-cased and then sorted stably: B, a, A becomes b, a, a and is written as a:2,
  // a:3, b:1. Only the byte 0x0B (\v) survives trimming because it is outside the trimmed set.
  // With no matching header list the block is empty, yet the names line still lists every signed
  // name.
  const Case cases[] = {
      {"equal lower-cased names keep their input order",
       {{"B", "1"}, {"a", "2"}, {"A", "3"}},
       {"a", "b"},
       "a:2\na:3\nb:1\n\na;b"},
      {"a prefix sorts first; unsigned byte order puts high bytes last; only A-Z lowered",
       {{"\xC3\x84X", "u"}, {"X-B", "2"}, {"x", "0"}, {"X-a", "1"}},
       {"X-B", "x", "\xC3\x84X"},
       "x:0\nx-a:1\nx-b:2\n\xC3\x84x:u\n\nx;x-b;\xC3\x84x"},
      {"values trimmed of space, tab, LF, FF and CR only; inner runs and case kept",
       {{"h", " \t\f\r\n Mixed  Case\v\t \n"}},
       {"h"},
       "h:Mixed  Case\v\n\nh"},
      {"names are not trimmed; an all-blank value becomes empty",
       {{" Host ", "\t \t"}},
       {" Host "},
       " host :\n\n host "},
      {"signed names lower-cased, sorted, duplicates kept, header list not consulted",
       {},
       {"X-Quorvel-Date", "Host", "host"},
       "\nhost;host;x-quorvel-date"},
      {"empty header list and names leave one empty line and an empty names line", {}, {}, "\n"},
      {"empty names inside the list are kept as such", {{"a", "1"}}, {"", "a", ""}, "a:1\n\n;;a"},
  };
  for (const auto& c : cases) {
    // Each case is framed by the same method, path, query and payload-hash lines, so
    // expected_middle isolates the header block, the blank line and the names line.
    EXPECT_EQ(canonical_request("M", "/p", "q=1", c.headers, c.signed_names, "HASH"),
              "M\n/p\nq=1\n" + c.expected_middle + "\nHASH")
        << c.name;
  }
}

TEST(CanonicalRequest, EmptyRequestLayout) {
  // Five newlines separate six empty lines: method, path, query, the blank line closing the empty
  // header block, the names line and the hash.
  EXPECT_EQ(canonical_request("", "", "", {}, {}, ""), "\n\n\n\n\n");
}

// --- Signer -------------------------------------------------------------------------------

const Instant kNoon = at({2024, 5, 17, 12, 0, 0});

// Fixes every input except headers, body, unsigned flag and instant, so two calls differ only in
// what a test varies.
std::string sign_with(const HeaderList& headers, std::string_view body = "",
                      bool unsigned_body = false, Instant now = kNoon) {
  return sign_request("AK", "secret", "api", "GET", "/api/v1/user", "", headers, body,
                      unsigned_body, now);
}

// Each case is compared with signing a single lower-case host of the expected value. This checks
// which host value the signer picks without knowing any signature.
TEST(SignRequest, HostLookup) {
  struct Case {
    const char* name;
    HeaderList headers;
    std::string signed_host;
  };
  // Lookup tries exactly "host" first and falls back to exactly "Host". Other spellings count as
  // absent, the first of two equal names wins, and the value is trimmed of blanks at both ends.
  const Case cases[] = {
      {"no host header signs an empty host", {{"Accept", "x"}}, ""},
      {"lower-case host is taken", {{"host", "a.test"}}, "a.test"},
      {"capitalised Host is taken", {{"Host", "a.test"}}, "a.test"},
      {"host wins over Host placed before it", {{"Host", "b.test"}, {"host", "a.test"}}, "a.test"},
      {"host wins over Host placed after it", {{"host", "a.test"}, {"Host", "b.test"}}, "a.test"},
      {"capitals only are not found", {{"HOST", "a.test"}}, ""},
      {"other spellings are not found", {{"hOsT", "a.test"}}, ""},
      {"the first of two host headers", {{"host", "a.test"}, {"host", "b.test"}}, "a.test"},
      {"blanks at either end are trimmed", {{"host", " \ta.test:80 \r\n"}}, "a.test:80"},
  };
  for (const auto& c : cases) {
    // The header list on the right has no Accept header, which also shows that unsigned headers
    // leave the signature unchanged.
    EXPECT_EQ(sign_with(c.headers), sign_with({{"host", c.signed_host}})) << c.name;
  }
  // Guards the table above: if the host value had no effect, every case would pass trivially.
  EXPECT_NE(sign_with({{"host", "a.test"}}), sign_with({{"host", "b.test"}}));
}

TEST(SignRequest, PayloadHash) {
  const HeaderList h = {{"host", "a.test"}};
  // Unsigned: the body has no influence.
  EXPECT_EQ(sign_with(h, "one", true), sign_with(h, "two", true));
  EXPECT_EQ(sign_with(h, "", true), sign_with(h, "two", true));
  // Signed (the default): the body counts, and an empty body is hashed, not left out.
  EXPECT_NE(sign_with(h, "one"), sign_with(h, "two"));
  // The hash of an empty body differs from the marker, so the unsigned flag still counts when the
  // body is empty.
  EXPECT_NE(sign_with(h, ""), sign_with(h, "", true));
  // The call without the unsigned flag signs the body, the same as passing false.
  EXPECT_EQ(sign_with(h, "one"),
            sign_request("AK", "secret", "api", "GET", "/api/v1/user", "", h, "one", kNoon));
}

TEST(SignRequest, ValueLayoutAndLowercaseHex) {
  const std::string auth = sign_with({{"host", "a.test"}});
  // Everything is fixed except the signature: key id AK, the date 20240517 taken from kNoon, and
  // the service api. The signature must be 64 lower-case hex characters.
  static const std::regex layout(
      "QUORVEL1-HMAC-SHA256 Credential=AK/20240517/api/quorvel1_request, "
      "SignedHeaders=host;x-quorvel-date, Signature=[0-9a-f]{64}");
  EXPECT_TRUE(std::regex_match(auth, layout)) << auth;
  // sha256_hex uses the same lower-case, 64-character form that appears in the canonical and
  // to-sign texts.
  EXPECT_TRUE(std::regex_match(sha256_hex("x"), std::regex("[0-9a-f]{64}")));
}

TEST(SignRequest, DayBoundaryChangesScopeAndKey) {
  // The last millisecond of 2023 and the first of 2024. Timestamp and date roll over together, and
  // the derived key changes with the date.
  const Instant last = at({2023, 12, 31, 23, 59, 59}, chr::milliseconds(999));
  const Instant next = last + chr::milliseconds(1);
  EXPECT_EQ(format_timestamp(last), "20231231T235959Z");
  EXPECT_EQ(format_timestamp(next), "20240101T000000Z");
  EXPECT_EQ(format_date(last), "20231231");
  EXPECT_EQ(format_date(next), "20240101");
  EXPECT_NE(derive_signing_key("s", format_date(last), "api"),
            derive_signing_key("s", format_date(next), "api"));
  const HeaderList h = {{"host", "a.test"}};
  // The day is also visible in the Credential scope of the Authorization value.
  EXPECT_NE(sign_with(h, "", false, last).find("/20231231/api/"), std::string::npos);
  EXPECT_NE(sign_with(h, "", false, next).find("/20240101/api/"), std::string::npos);
}

TEST(FormatTimestamp, ZeroFilledFields) {
  EXPECT_EQ(format_timestamp(at({1970, 1, 1, 0, 0, 0})), "19700101T000000Z");
  // A year before 1970 is still written with four digits, and each field is zero-filled to two.
  EXPECT_EQ(format_timestamp(at({1800, 3, 4, 5, 6, 7})), "18000304T050607Z");
  EXPECT_EQ(format_date(at({1800, 3, 4, 5, 6, 7})), "18000304");
  // Before 1970 the fraction still goes down to the earlier second.
  EXPECT_EQ(format_timestamp(Instant{} - chr::nanoseconds(1)), "19691231T235959Z");
}

// --- Authorization parser ---------------------------------------------------------------

TEST(ParseAuthorization, Table) {
  // The trailing space belongs to the required prefix, so the bare identifier or a tab after it
  // fails.
  const std::string p = "QUORVEL1-HMAC-SHA256 ";
  struct Case {
    const char* name;
    std::string value;
    std::string error;  // empty when the parse succeeds
    // Ignored for error cases, which leave it default.
    parsed_authorization parsed;
  };
  // Parts are split at commas with any blanks around them, and the first occurrence of a complete
  // part wins. Credential splits at its first slash, so A/B/C gives key A and scope B/C. Field
  // checks come before the slash check, so a missing Signature is reported even when Credential
  // has no slash.
  const Case cases[] = {
      {"usual layout",
       p + "Credential=AK/20240517/api/quorvel1_request, "
           "SignedHeaders=host;x-quorvel-date, Signature=abc",
       "",
       {"AK", "20240517/api/quorvel1_request", {"host", "x-quorvel-date"}, "abc"}},
      {"reverse order, several blanks around the commas",
       p + "Signature=abc ,   SignedHeaders=host,\t\tCredential=AK/s  ",
       "",
       {"AK", "s", {"host"}, "abc"}},
      {"first of two parts wins; unknown parts ignored",
       p + "Signature=first, X=1, Credential=A/B/C, Signature=second, SignedHeaders=h",
       "",
       {"A", "B/C", {"h"}, "first"}},
      {"a name alone counts as missing; a later full part is then used",
       p + "Credential=, Credential=K/s, SignedHeaders=h, Signature=x",
       "",
       {"K", "s", {"h"}, "x"}},
      {"signed names split as written, empty pieces kept",
       p + "Credential=K/s, SignedHeaders=Host;;X-Quorvel-Date;, Signature=x",
       "",
       {"K", "s", {"Host", "", "X-Quorvel-Date", ""}, "x"}},
      {"empty key id and empty scope",
       p + "Credential=/, SignedHeaders=h, Signature=x",
       "",
       {"", "", {"h"}, "x"}},
      {"prefix alone", p, "invalid algorithm prefix", {}},
      {"identifier without the space", "QUORVEL1-HMAC-SHA256", "invalid algorithm prefix", {}},
      {"identifier in lower case",
       "quorvel1-hmac-sha256 Credential=K/s, SignedHeaders=h, Signature=x",
       "invalid algorithm prefix",
       {}},
      {"tab instead of the space",
       "QUORVEL1-HMAC-SHA256\tCredential=K/s, SignedHeaders=h, Signature=x",
       "invalid algorithm prefix",
       {}},
      {"empty value", "", "invalid algorithm prefix", {}},
      {"empty Credential",
       p + "Credential=, SignedHeaders=h, Signature=x",
       "missing required fields",
       {}},
      {"missing Signature beats a Credential without slash",
       p + "Credential=nokey, SignedHeaders=h",
       "missing required fields",
       {}},
      {"part names are case-sensitive",
       p + "credential=K/s, SignedHeaders=h, Signature=x",
       "missing required fields",
       {}},
      {"Credential without slash",
       p + "Credential=nokey, SignedHeaders=h, Signature=x",
       "invalid credential format",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SCOPED_TRACE names the case, because the ASSERTs below return from the whole test and a
    // failing case hides those after it.
    const auto r = parse_authorization(c.value);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      // Errors are compared as exact text, since the verifier prefixes this text with "parse
      // error: ".
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->access_key_id, c.parsed.access_key_id);
    EXPECT_EQ(r->scope, c.parsed.scope);
    EXPECT_EQ(r->signed_headers, c.parsed.signed_headers);
    EXPECT_EQ(r->signature, c.parsed.signature);
  }
}

// --- Timestamp parser -------------------------------------------------------------------

TEST(ParseTimestamp, Table) {
  struct Case {
    const char* text;
    // Empty means parse_timestamp must reject the text.
    std::optional<long long> epoch_seconds;  // computed with date -u -d ... +%s
  };
  // The text must be exactly 16 bytes with plain digits in each group, and positions 8 and 15 are
  // skipped. Fields are range-checked: February 29 exists only in leap years, so 2100 fails; hours
  // are 0 to 23, minutes 0 to 59, seconds 0 to 60. Second 60 rolls forward, so 20231231T235960Z
  // gives 1704067200, the start of 2024. Year 0000 is accepted.
  const Case cases[] = {
      {"20240229T235958Z", 1709251198},
      {"20240229 235958 ", 1709251198},  // positions 8 and 15 are not examined
      {"20240229x235958!", 1709251198},
      {"20231231T235960Z", 1704067200},  // second 60 rolls into the next year
      {"20240229T235960Z", 1709251200},  // ... and into the next day of a leap year
      {"00000101T000000Z", -62167219200},
      {"99991231T235959Z", 253402300799},
      {"99991231T235960Z", std::nullopt},  // would lie past the last representable second
      {"20230229T000000Z", std::nullopt},
      {"21000229T000000Z", std::nullopt},
      {"20240230T000000Z", std::nullopt},
      {"20240431T000000Z", std::nullopt},
      {"20241301T000000Z", std::nullopt},
      {"20240001T000000Z", std::nullopt},
      {"20240100T000000Z", std::nullopt},
      {"20240101T240000Z", std::nullopt},
      {"20240101T006000Z", std::nullopt},
      {"20240101T000061Z", std::nullopt},
      {"2024010T000000Z", std::nullopt},    // 15 bytes
      {"20240101T000000Z ", std::nullopt},  // 17 bytes
      {"", std::nullopt},
      {"+0240101T000000Z", std::nullopt},  // no sign
      {"2024+101T000000Z", std::nullopt},
      {"2024-1-1T000000Z", std::nullopt},
      {"2024 101T000000Z", std::nullopt},  // no blanks inside a group
      {"20240101T 00000Z", std::nullopt},
      {"202401010T00000Z", std::nullopt},
      {"0x240101T000000Z", std::nullopt},  // no other notation
      {"2024-01-01T00:0Z", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto t = parse_timestamp(c.text);
    // A wrong accept or reject stops the test, so the value is compared only for texts both sides
    // read.
    ASSERT_EQ(t.has_value(), c.epoch_seconds.has_value()) << c.text;
    if (t) {
      // The count is compared with seconds, so the parser's time point counts whole seconds.
      EXPECT_EQ(t->time_since_epoch().count(), *c.epoch_seconds) << c.text;
    }
  }
}

TEST(ParseTimestamp, ReadsWhatTheSignerWrites) {
  // 04:05:06.123456 is formatted as 040506, and reading that back gives 04:05:06, which is the
  // floor of t.
  const Instant t = at({2031, 7, 9, 4, 5, 6}, chr::microseconds(123456));
  const auto back = parse_timestamp(format_timestamp(t));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(Instant{*back}, chr::floor<chr::seconds>(t));
}

// --- Verifier -----------------------------------------------------------------------------

constexpr std::string_view kSecret = "forge-secret";

// A request as the forge receives it.
struct Received {
  // The defaults form a POST with a query and a JSON body. Only signed_request or a test fills
  // headers and authorization.
  std::string method = "POST";
  std::string path = "/api/v1/ns/repo/issues";
  std::string query = "state=open";
  HeaderList headers;
  std::string body = R"({"title":"t"})";
  std::string authorization;
  Instant now = kNoon;

  // Always verifies under kSecret, the secret that signed_request and sign_by_hand sign with.
  std::string verify() const {
    return error_of(
        verify_request(kSecret, method, path, query, headers, body, authorization, now));
  }
};

// Signed the way the client signs: sign_request plus the X-Quorvel-Date header.
Received signed_request(bool unsigned_body = false, Instant signed_at = kNoon) {
  Received r;
  // Host is capitalised, so signing goes through the signer's fallback lookup. Content-Type is
  // present but unsigned.
  r.headers = {{"Host", "forge.test"}, {"Content-Type", "application/json"}};
  r.authorization = sign_request("AK", kSecret, "api", r.method, r.path, r.query, r.headers, r.body,
                                 unsigned_body, signed_at);
  // Added after signing and as the last header: several cases reach it through headers.back().
  r.headers.emplace_back("X-Quorvel-Date", format_timestamp(signed_at));
  // The verifier's clock equals the signing instant, so only the checks a case changes can fail.
  r.now = signed_at;
  return r;
}

// Signs `r` by hand from the primitives, with the timestamp text, scope and signed names
// given, to reach cases the one-call signer never produces.
void sign_by_hand(Received& r, const std::string& timestamp, const std::string& scope,
                  const Names& signed_names, const HeaderList& signed_headers,
                  const std::string& key_date, const std::string& key_service) {
  // The canonical text is built from signed_headers, not r.headers. The caller therefore controls
  // the signed lines separately from the names line and the received headers.
  const std::string canonical = canonical_request(r.method, r.path, r.query, signed_headers,
                                                  signed_names, sha256_hex(r.body));
  // The key date and service are passed separately from the scope, so a test can make them agree
  // with the scope or not.
  const std::string signature = sign(derive_signing_key(kSecret, key_date, key_service),
                                     string_to_sign(timestamp, scope, sha256_hex(canonical)));
  std::string names;
  // Joins the names with ';', and an empty name still leaves its separator, as the signer does.
  for (const auto& n : signed_names) names += (names.empty() ? "" : ";") + n;
  r.authorization = std::string(algorithm) + " Credential=AK/" + scope +
                    ", SignedHeaders=" + names + ", Signature=" + signature;
}

// Matches names exactly, case included: set_header(r, "Host", ...) changes "Host" but not "host".
// Appends when no header matches.
void set_header(Received& r, const std::string& name, const std::string& value) {
  for (auto& h : r.headers) {
    if (h.first == name) {
      h.second = value;
      return;
    }
  }
  r.headers.emplace_back(name, value);
}

// Removes every header of exactly this name. Other spellings stay.
void drop_header(Received& r, const std::string& name) {
  std::erase_if(r.headers, [&](const auto& h) { return h.first == name; });
}

// Replaces only the first occurrence. When `from` is absent, the ASSERT records a failure and
// returns from this helper only, so the case still verifies the unchanged header.
void replace_in_auth(Received& r, const std::string& from, const std::string& to) {
  const auto at = r.authorization.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  r.authorization.replace(at, from.size(), to);
}

// The verifier checks in this order: parse the Authorization value, find a non-empty date header,
// read the timestamp, bound the skew, check the scope layout, compare the signature. Cases that
// break two steps show which is reported.
TEST(VerifyRequest, OutcomesInTheirOrderOfChecks) {
  struct Case {
    const char* name;
    void (*change)(Received&);
    std::string expected;
  };
  // Every case starts from a fresh signed request, so a change never carries into the next case.
  const Case cases[] = {
      {"as signed", [](Received&) {}, "ok"},
      {"timestamp under x-quorvel-date",
       [](Received& r) { r.headers.back().first = "x-quorvel-date"; }, "ok"},
      {"an unsigned header changed", [](Received& r) { set_header(r, "Content-Type", "x"); }, "ok"},
      {"prefix alone", [](Received& r) { r.authorization = "QUORVEL1-HMAC-SHA256 "; },
       "parse error: invalid algorithm prefix"},
      {"bad prefix is reported before a missing timestamp",
       [](Received& r) {
         // Lower-casing the identifier breaks the prefix. Dropping the date header as well shows
         // that parsing is reported first.
         replace_in_auth(r, "QUORVEL1", "quorvel1");
         drop_header(r, "X-Quorvel-Date");
       },
       "parse error: invalid algorithm prefix"},
      {"Signature missing", [](Received& r) { replace_in_auth(r, ", Signature=", ", Sig="); },
       "parse error: missing required fields"},
      {"Credential without slash",
       [](Received& r) {
         // Replaces the whole value with a Credential that has no slash but all three parts
         // present, so only the slash check fails.
         r.authorization = std::string(algorithm) +
                           " Credential=AK, SignedHeaders=host;x-quorvel-date, Signature=00";
       },
       "parse error: invalid credential format"},
      {"no timestamp header", [](Received& r) { drop_header(r, "X-Quorvel-Date"); },
       "missing X-Quorvel-Date header"},
      {"empty timestamp header", [](Received& r) { set_header(r, "X-Quorvel-Date", ""); },
       "missing X-Quorvel-Date header"},
      {"an empty lower-case header hides the capitalised one",
       [](Received& r) { r.headers.emplace_back("x-quorvel-date", ""); },
       "missing X-Quorvel-Date header"},
      {"timestamp only under a name in capitals",
       [](Received& r) {
         // The value is copied before the drop, because drop_header removes the element that
         // back() refers to.
         const std::string v = r.headers.back().second;
         drop_header(r, "X-Quorvel-Date");
         // Only "x-quorvel-date" and "X-Quorvel-Date" are looked up, and an empty value under the
         // lower-case name counts as missing even when the other spelling holds a timestamp.
         r.headers.emplace_back("X-QUORVEL-DATE", v);
       },
       "missing X-Quorvel-Date header"},
      {"missing timestamp is reported before a bad scope",
       [](Received& r) {
         drop_header(r, "X-Quorvel-Date");
         replace_in_auth(r, "quorvel1_request", "other_request");
       },
       "missing X-Quorvel-Date header"},
      {"unreadable timestamp",
       [](Received& r) { set_header(r, "X-Quorvel-Date", "2024-05-17T12:00"); },
       "invalid timestamp format"},
      {"30 February", [](Received& r) { set_header(r, "X-Quorvel-Date", "20240230T120000Z"); },
       "invalid timestamp format"},
      {"hour 24", [](Received& r) { set_header(r, "X-Quorvel-Date", "20240517T240000Z"); },
       "invalid timestamp format"},
      {"too far is reported before a bad scope",
       [](Received& r) {
         // 901 s lies past the 900 s bound. The broken scope added below shows that the skew check
         // comes before the scope check.
         r.now += chr::seconds(901);
         replace_in_auth(r, "/quorvel1_request", "/quorvel1_request/x");
       },
       "request timestamp too far from server time"},
      {"year 0 is far from now, not unreadable",
       [](Received& r) { set_header(r, "X-Quorvel-Date", "00000101T000000Z"); },
       "request timestamp too far from server time"},
      {"scope with a fourth piece",
       [](Received& r) { replace_in_auth(r, "/quorvel1_request", "/quorvel1_request/x"); },
       "invalid scope format"},
      {"scope with two pieces", [](Received& r) { replace_in_auth(r, "/api/", "/"); },
       "invalid scope format"},
      {"scope with another terminator",
       [](Received& r) { replace_in_auth(r, "quorvel1_request", "QUORVEL1_REQUEST"); },
       "invalid scope format"},
      {"signature in upper-case hex",
       [](Received& r) {
         const auto at = r.authorization.find("Signature=") + 10;
         for (size_t i = at; i < r.authorization.size(); ++i) {
           // The signature is compared as text, so upper-case hex of the right value still
           // mismatches.
           r.authorization[i] = static_cast<char>(std::toupper(r.authorization[i]));
         }
       },
       "signature mismatch"},
      {"signature cut short", [](Received& r) { r.authorization.pop_back(); },
       "signature mismatch"},
      {"body changed", [](Received& r) { r.body += " "; }, "signature mismatch"},
      {"host changed", [](Received& r) { set_header(r, "Host", "evil.test"); },
       "signature mismatch"},
      {"host with blanks around it still matches",
       [](Received& r) { set_header(r, "Host", " forge.test\t"); }, "ok"},
      {"second host header", [](Received& r) { r.headers.emplace_back("host", "forge.test"); },
       "signature mismatch"},
      {"service in the scope changed", [](Received& r) { replace_in_auth(r, "/api/", "/apj/"); },
       "signature mismatch"},
      {"SignedHeaders in capitals select no header",
       [](Received& r) {
         // Capitalised names select no received header, so the rebuilt canonical text differs from
         // the one that was signed.
         replace_in_auth(r, "SignedHeaders=host;x-quorvel-date",
                         "SignedHeaders=HOST;X-QUORVEL-DATE");
       },
       "signature mismatch"},
  };
  for (const auto& c : cases) {
    Received r = signed_request();
    c.change(r);
    EXPECT_EQ(r.verify(), c.expected) << c.name;
  }
}

TEST(VerifyRequest, WrongSecretIsAMismatch) {
  const Received r = signed_request();
  // A wrong secret passes parsing, the timestamp checks and the scope check, and is only caught
  // when the signatures are compared.
  EXPECT_EQ(error_of(verify_request("other", r.method, r.path, r.query, r.headers, r.body,
                                    r.authorization, r.now)),
            "signature mismatch");
}

// The whole second of the timestamp is compared with now including its fraction, so 900 s plus 1
// ns is rejected on either side.
TEST(VerifyRequest, ClockSkewBound) {
  struct Case {
    chr::nanoseconds now_minus_timestamp;
    bool passes;
  };
  const Case cases[] = {
      {chr::seconds(0), true},
      {chr::seconds(900), true},
      {chr::seconds(-900), true},
      {chr::milliseconds(900500), false},
      {chr::milliseconds(-900500), false},
      {chr::seconds(901), false},
      {chr::seconds(-901), false},
      {chr::seconds(900) - chr::nanoseconds(1), true},
      {chr::seconds(900) + chr::nanoseconds(1), false},  // the fraction of now counts
      {chr::seconds(-900) - chr::nanoseconds(1), false},
      {chr::hours(24 * 365 * 30), false},
  };
  for (const auto& c : cases) {
    Received r = signed_request();
    // kNoon has no fraction, so each difference is exactly the skew the verifier sees.
    r.now = kNoon + c.now_minus_timestamp;
    EXPECT_EQ(r.verify(), c.passes ? "ok" : "request timestamp too far from server time")
        << c.now_minus_timestamp.count() << " ns";
  }
}

TEST(VerifyRequest, UnsignedPayloadIgnoresTheBody) {
  Received r = signed_request(/*unsigned_body=*/true);
  EXPECT_EQ(r.verify(), "ok");
  // With the unsigned marker, the body may change in transit without affecting verification.
  r.body = "changed in transit";
  EXPECT_EQ(r.verify(), "ok");
}

TEST(VerifyRequest, ScopeDateAndServiceAreTakenAsWritten) {
  // Neither is compared with the timestamp or a list of services: empty ones pass the scope
  // check, and the key is derived from them.
  Received r = signed_request();
  const std::string stamp = format_timestamp(r.now);
  // Empty date and service give the scope "//quorvel1_request", which still has three pieces and
  // the right terminator. The key is derived from the same empty strings.
  sign_by_hand(r, stamp, "//quorvel1_request", {"host", "x-quorvel-date"},
               {{"host", "forge.test"}, {"x-quorvel-date", stamp}}, "", "");
  EXPECT_EQ(r.verify(), "ok");
  // A 1999 date in the scope is accepted with a 2024 timestamp, because skew is measured only
  // against the date header.
  sign_by_hand(r, stamp, "19990101/other/quorvel1_request", {"host", "x-quorvel-date"},
               {{"host", "forge.test"}, {"x-quorvel-date", stamp}}, "19990101", "other");
  EXPECT_EQ(r.verify(), "ok");
}

TEST(VerifyRequest, SignedHeadersInCapitalsAreLowerCasedInTheNamesLine) {
  // No received header is selected, so the header block is empty, while the names line holds
  // the names lower-cased: a signer that did the same is accepted.
  Received r = signed_request();
  const std::string stamp = format_timestamp(r.now);
  // The names are signed in capitals with no header lines, which is exactly what the verifier
  // rebuilds from such names.
  sign_by_hand(r, stamp, format_date(r.now) + "/api/quorvel1_request", {"HOST", "X-QUORVEL-DATE"},
               {}, format_date(r.now), "api");
  EXPECT_EQ(r.verify(), "ok");
}

TEST(VerifyRequest, TimestampWithBlanksIsVerifiedAsReceived) {
  Received r = signed_request();
  std::string stamp = format_timestamp(r.now);
  // The parser skips positions 8 and 15, so these blanks parse to the same instant and pass the
  // skew check.
  stamp[8] = ' ';
  stamp[15] = ' ';
  set_header(r, "X-Quorvel-Date", stamp);
  // Signs the blanked text itself, because the verifier puts the date header value into the
  // canonical text as received.
  sign_by_hand(r, stamp, format_date(r.now) + "/api/quorvel1_request", {"host", "x-quorvel-date"},
               {{"host", "forge.test"}, {"x-quorvel-date", stamp}}, format_date(r.now), "api");
  EXPECT_EQ(r.verify(), "ok");
  // The signature covers the text, not the instant: the usual spelling no longer matches.
  set_header(r, "X-Quorvel-Date", format_timestamp(r.now));
  EXPECT_EQ(r.verify(), "signature mismatch");
}

// --- Property: sign then verify, and any single changed byte is caught -------------------

std::string random_bytes(std::mt19937_64& rng, size_t max_len) {
  // The length is drawn from 0 to max_len inclusive, and any byte may appear, including NUL and
  // the blanks that trimming removes.
  std::uniform_int_distribution<size_t> len(0, max_len);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string s(len(rng), '\0');
  for (char& c : s) c = static_cast<char>(byte(rng));
  return s;
}

std::string random_word(std::mt19937_64& rng, size_t min_len, size_t max_len) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::uniform_int_distribution<size_t> len(min_len, max_len);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::string s(len(rng), '\0');
  for (char& c : s) c = alphabet[pick(rng)];
  return s;
}

char other_byte(std::mt19937_64& rng, char c) {
  std::uniform_int_distribution<int> delta(1, 255);
  // Adding 1 to 255 and wrapping at 256 through the char conversion never gives back c itself:
  // 0xFF plus 1 becomes 0x00.
  return static_cast<char>(static_cast<unsigned char>(c) + delta(rng));
}

std::string trimmed(std::string_view s) {
  // The same set the signer trims, so \v is kept. This mirrors the value trimming case in the
  // canonical table.
  constexpr std::string_view blanks = " \t\n\f\r";
  const auto first = s.find_first_not_of(blanks);
  // An all-blank value becomes empty, as in the signer.
  if (first == std::string_view::npos) return "";
  return std::string(s.substr(first, s.find_last_not_of(blanks) - first + 1));
}

TEST(SigningProperty, SignThenVerifyAndSingleByteChanges) {
  // A fixed seed makes each run draw the same requests. The trace prints it with the round number.
  constexpr std::uint64_t seed = 20240517;
  std::mt19937_64 rng(seed);
  const char* methods[] = {"GET", "POST", "PUT", "DELETE", "PATCH"};
  std::uniform_int_distribution<int> method_pick(0, 4);
  // Seconds since 1970, with a separate fraction below, so timestamps must drop a non-zero
  // fraction.
  std::uniform_int_distribution<long long> seconds(0, 7'000'000'000LL);  // 1970 to ~2191
  std::uniform_int_distribution<long long> nanos(0, 999'999'999);
  // Every draw stays within the 900 s bound measured from the timestamp's whole second, so the
  // unchanged request must verify.
  std::uniform_int_distribution<long long> skew(-900'000'000'000LL, 899'000'000'000LL);
  std::bernoulli_distribution coin;

  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(testing::Message() << "seed " << seed << ", round " << round);
    Received r;
    r.method = methods[method_pick(rng)];
    r.path = random_bytes(rng, 64);
    r.query = random_bytes(rng, 64);
    r.body = random_bytes(rng, 256);
    const std::string host = random_bytes(rng, 32);
    const std::string secret = random_bytes(rng, 48);
    const bool unsigned_body = coin(rng);
    const Instant signed_at = Instant{chr::seconds(seconds(rng))} + chr::nanoseconds(nanos(rng));
    // Either spelling of the host header, plus an unsigned Accept header. The host may be empty or
    // carry blanks at either end.
    r.headers = {{coin(rng) ? "host" : "Host", host}, {"Accept", random_bytes(rng, 16)}};
    r.authorization =
        sign_request(random_word(rng, 0, 20), secret, random_word(rng, 0, 8), r.method, r.path,
                     r.query, r.headers, r.body, unsigned_body, signed_at);
    const std::string stamp = format_timestamp(signed_at);
    // The date header becomes headers[2], the index the timestamp change below relies on.
    r.headers.emplace_back(coin(rng) ? "x-quorvel-date" : "X-Quorvel-Date", stamp);
    // The verifier's clock may be up to 900 s either side of the timestamp's whole second.
    r.now = Instant{chr::floor<chr::seconds>(signed_at)} + chr::nanoseconds(skew(rng));

    auto verify = [&](const Received& v) {
      return error_of(verify_request(secret, v.method, v.path, v.query, v.headers, v.body,
                                     v.authorization, v.now));
    };
    // If the unchanged request fails, the rest of the round would be meaningless, so ASSERT ends
    // the test.
    ASSERT_EQ(verify(r), "ok");

    auto change_one = [&](std::string& s) {
      // Precondition: s is non-empty. Every caller checks this except for the method, which is
      // never empty.
      std::uniform_int_distribution<size_t> pos(0, s.size() - 1);
      const size_t i = pos(rng);
      s[i] = other_byte(rng, s[i]);
      return i;
    };
    {
      Received m = r;
      // The method is always signed, so any changed byte must be a mismatch.
      change_one(m.method);
      EXPECT_EQ(verify(m), "signature mismatch") << "method";
    }
    if (!r.path.empty()) {
      Received m = r;
      change_one(m.path);
      EXPECT_EQ(verify(m), "signature mismatch") << "path";
    }
    if (!r.query.empty()) {
      Received m = r;
      change_one(m.query);
      EXPECT_EQ(verify(m), "signature mismatch") << "query";
    }
    if (!host.empty()) {
      Received m = r;
      // headers[0] is the host header under whichever spelling was drawn.
      change_one(m.headers[0].second);
      // Swapping one blank at either end for another leaves the signed, trimmed value alone.
      const bool same = trimmed(m.headers[0].second) == trimmed(host);
      EXPECT_EQ(verify(m), same ? "ok" : "signature mismatch") << "host";
    }
    if (!r.body.empty()) {
      Received m = r;
      change_one(m.body);
      // The body only counts when it was signed.
      EXPECT_EQ(verify(m), unsigned_body ? "ok" : "signature mismatch") << "body";
    }
    {
      Received m = r;
      // Changing a digit may make the timestamp unreadable, move it past the skew bound, or only
      // alter the signed text, so three outcomes are allowed.
      const size_t i = change_one(m.headers[2].second);
      const std::string got = verify(m);
      // Positions 8 and 15 are never parsed, so only the signature, which covers the header text,
      // can catch a change there.
      if (i == 8 || i == 15) {
        EXPECT_EQ(got, "signature mismatch") << "timestamp byte " << i;
      } else {
        EXPECT_TRUE(got == "signature mismatch" || got == "invalid timestamp format" ||
                    got == "request timestamp too far from server time")
            << "timestamp byte " << i << ": " << got;
      }
    }
  }
}

}  // namespace
}  // namespace quorvel::signing
