// Signed requests end to end: the `quorvel` binary against the fake forge, which verifies
// every signature with the forge's verifier, over HTTP and HTTPS.
#include <gtest/gtest.h>

#include "cli/api_client.h"
#include "tests/cli/client_env.h"
#include "tests/support/raw_server.h"
#include "tests/support/tls.h"

namespace quorvel::clitest {
namespace {

using testing::CannedResponse;
using testing::FakeForge;

const char* kUser =
    R"({"username":"tester","display_name":"Test User","email":"tester@example.org","is_admin":false})";

TEST(Requests, WhoamiSendsExactlyTheSignedHeaders) {
  FakeForge forge;
  ClientEnv env;
  env.configure(forge.url());
  auto r = env.run({"auth", "whoami", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, json::write_pretty(*json::parse(kUser)) + "\n");
  EXPECT_TRUE(forge.api_rejections().empty());
  auto reqs = forge.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& q = reqs[0];
  EXPECT_EQ(q.method, "GET");
  EXPECT_EQ(q.path, "/api/v1/user");
  EXPECT_EQ(q.body, "");
  std::vector<std::string> names;
  for (const auto& [k, v] : q.headers) names.push_back(k);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Authorization", "Content-Type", "Host", "User-Agent",
                                             "X-Quorvel-Date"}));
  EXPECT_EQ(q.header("Host"), "127.0.0.1:" + std::to_string(forge.port()));
  EXPECT_EQ(q.header("Content-Type"), "application/json");
  EXPECT_EQ(q.header("User-Agent"), "quorvel/0.1.0-dev");
  EXPECT_EQ(q.header("Authorization").rfind("QUORVEL1-HMAC-SHA256 Credential=AKTESTKEY/", 0), 0u);
  EXPECT_NE(q.header("Authorization")
                .find("/api/quorvel1_request, SignedHeaders=host;x-quorvel-date, Signature="),
            std::string::npos);
  EXPECT_EQ(q.header("X-Quorvel-Date").size(), 16u);
}

TEST(Requests, WrongSecretIsRejectedBy401) {
  FakeForge forge;
  ClientEnv env;
  env.configure(forge.url(), "not-the-secret");
  auto r = env.run({"auth", "whoami"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error 401: signature mismatch\n");
}

TEST(Requests, BaseUrlEdgeCasesAreSignedAsSent) {
  FakeForge forge;
  ClientEnv env;
  std::string port = std::to_string(forge.port());
  struct Case {
    std::string url;
    std::string path;
    std::string host;
  } cases[] = {
      {forge.url() + "/", "//api/v1/user", "127.0.0.1:" + port},
      {"http://user:pw@127.0.0.1:" + port, "/api/v1/user", "127.0.0.1:" + port},
      {forge.url() + "/prefix", "/prefix/api/v1/user", "127.0.0.1:" + port},
      {"http://localhost:" + port, "/api/v1/user", "localhost:" + port},
      // An international name goes out, and is signed, in its ASCII form.
      {"http://bücher.localhost:" + port, "/api/v1/user", "xn--bcher-kva.localhost:" + port},
  };
  for (const Case& c : cases) {
    forge.clear_requests();
    env.configure(c.url);
    auto r = env.run({"auth", "whoami", "--json"});
    auto reqs = forge.requests();
    ASSERT_EQ(reqs.size(), 1u) << c.url << r.err;
    EXPECT_EQ(reqs[0].path, c.path) << c.url;
    EXPECT_EQ(reqs[0].header("Host"), c.host) << c.url;
    EXPECT_EQ(reqs[0].header("Authorization").find("Basic"), std::string::npos);
    // Only the fixed user route answers 200; every one of them was verified.
    EXPECT_TRUE(forge.api_rejections().empty()) << c.url << forge.api_rejections().front();
  }
}

TEST(Requests, QueryAndPathAreEncodedTheSameForSigningAndSending) {
  FakeForge forge;
  ClientEnv env;
  env.configure(forge.url());
  forge.set_api_response("GET", "/api/v1/a%20b/r%C3%A9po/issues", {.body = "[]"});
  auto r = env.run({"issues", "list", "--repo", "a b/r\xC3\xA9po", "-s", "o p&x", "-c", "~c+d"});
  auto reqs = forge.requests();
  ASSERT_EQ(reqs.size(), 1u) << r.err;
  EXPECT_EQ(reqs[0].path, "/api/v1/a%20b/r%C3%A9po/issues");
  EXPECT_EQ(reqs[0].query, "state=o%20p&x&change_id=~c%2Bd");
  EXPECT_TRUE(forge.api_rejections().empty());
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(Requests, AnswersAreClassified) {
  FakeForge forge;
  ClientEnv env;
  env.configure(forge.url());
  struct Case {
    CannedResponse answer;
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{.status = 204, .body = "", .content_type = ""}, {}, 0, "\"\"\n", ""},
      {{.status = 299, .body = R"({"message":"fine"})"}, {}, 0, "fine\n", ""},
      {{.status = 200, .body = R"({"message":"hi"})"},
       {"--json"},
       0,
       "{\n  \"message\": \"hi\"\n}\n",
       ""},
      {{.status = 200, .body = "not json"}, {}, 0, "\"not json\"\n", ""},
      {{.status = 300, .body = R"({"message":"many"})"}, {}, 1, "", "Error 300: many\n"},
      {{.status = 301, .body = "<html>moved</html>", .content_type = "text/html"},
       {},
       1,
       "",
       "Error 301: <html>moved</html>\n"},
      {{.status = 404, .body = R"({"message":"first","message":"second"})"},
       {"--json"},
       1,
       "",
       "Error 404: first\n"},
      {{.status = 500, .body = R"({"message":null,"message":"second"})"},
       {},
       1,
       "",
       "Error 500: {\"message\":null,\"message\":\"second\"}\n"},
      {{.status = 503, .body = ""}, {}, 1, "", "Error 503: \n"},
      // The answer's control characters show in a visible form, but with --json on standard
      // output. A byte that is not UTF-8 is U+FFFD in JSON; in an error line, \xNN when it is a
      // C1 control to a terminal that reads bytes, else as it is.
      {{.status = 200, .body = R"({"message":"\u001b[2J\r\u007f\u009b\tx"})"},
       {},
       0,
       "^[[2J^M^?\\u009b\tx\n",
       ""},
      {{.status = 200, .body = R"({"message":"\u001b[2J\r\u007f\u009b\tx"})"},
       {"--json"},
       0,
       "{\n  \"message\": \"\\u001B[2J\\r\x7f\xc2\x9b\\tx\"\n}\n",
       ""},
      {{.status = 200, .body = "\x1b[2J\x7f\xc2\x9b\x9b"},
       {},
       0,
       "\"\\u001B[2J^?\\u009b\xef\xbf\xbd\"\n",
       ""},
      {{.status = 200, .body = "\x1b[2J\x7f\xc2\x9b\x9b"},
       {"--json"},
       0,
       "\"\\u001B[2J\x7f\xc2\x9b\xef\xbf\xbd\"\n",
       ""},
      {{.status = 404, .body = R"({"message":"\u001b]52;c;aGk=\u0007\u009b"})"},
       {"--json"},
       1,
       "",
       "Error 404: ^[]52;c;aGk=^G\\u009b\n"},
      {{.status = 502,
        .body = "<p>\x1b]0;t\x07\r\x9b\xc2\x9b\xe9</p>",
        .content_type = "text/html"},
       {},
       1,
       "",
       "Error 502: <p>^[]0;t^G^M\\x9b\\u009b\xe9</p>\n"},
  };
  for (const Case& c : cases) {
    forge.set_api_response("GET", "/api/v1/user", c.answer);
    std::vector<std::string> args = {"auth", "whoami"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = env.run(args);
    EXPECT_EQ(r.status, c.status) << c.answer.status << r.err;
    EXPECT_EQ(r.out, c.out) << c.answer.status;
    EXPECT_EQ(r.err, c.err) << c.answer.status;
  }
}

TEST(Requests, TransportFailuresExit125) {
  ClientEnv env;
  struct Case {
    std::string url;
    std::string fragment;
  } cases[] = {
      {"http://127.0.0.1:9", "127.0.0.1 port 9"},
      {"ftp://127.0.0.1:9", "unsupported URL scheme"},
      {"127.0.0.1:9", "URL without a scheme"},
      {"http://no-such-host.invalid", "no-such-host.invalid"},
  };
  for (const Case& c : cases) {
    env.configure(c.url);
    auto r = env.run({"auth", "whoami"});
    EXPECT_EQ(r.status, 125) << c.url << r.err;
    EXPECT_EQ(r.err.rfind("quorvel: internal error, uncaught exception:\n", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.fragment), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Error "), std::string::npos);
  }
}

// An answer that could not be read, cut off inside its header section or without one length
// for its body, is status 125 and one line that says why, for a command whose empty answer
// would otherwise print nothing and succeed.
TEST(Requests, AnswerNotReadExits125) {
  struct Case {
    const char* answer;
    const char* reason;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n", "the answer ended inside its header section"},
      {"HTTP/1.1 200 OK\r\nContent-Leng", "the answer ended inside its header section"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nContent-Length: 2\r\n\r\n[]",
       "the answer has differing Content-Length values: 0 and 2"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\x1b]52;c;eA==\x07\r\n\r\n[]",
       "the answer has a malformed Content-Length: 2^[]52;c;eA==^G"},
  };
  for (const Case& c : cases) {
    testing::RawServer server(c.answer);
    ClientEnv env;
    env.configure(server.url());
    auto r = env.run({"ci", "status", "--repo", "n/r"});
    EXPECT_EQ(r.status, 125) << c.answer << r.err;
    EXPECT_EQ(r.out, "") << c.answer;
    EXPECT_EQ(r.err, "quorvel: internal error, uncaught exception:\n" + std::string(c.reason) +
                         " (GET " + server.url() + "/api/v1/n/r/ci)\n")
        << c.answer;
  }
}

TEST(Requests, NotConfiguredExits1BeforeAnyTraffic) {
  ClientEnv env;
  auto r = env.run({"auth", "whoami"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Not configured. Run 'quorvel auth setup' first.\n");
}

class HttpsRequests : public ::testing::Test {
 protected:
  HttpsRequests()
      : certs_(testing::make_test_certificates(dir_.path())),
        forge_({.https = true, .cert_file = certs_.cert_file, .key_file = certs_.key_file}) {}
  testing::TempDir dir_;
  testing::TestCertificates certs_;
  FakeForge forge_;
};

TEST_F(HttpsRequests, TrustedThroughSslCertFile) {
  ClientEnv env;
  env.configure(forge_.url());
  auto r = env.run({"auth", "whoami", "--json"}, "", {{"SSL_CERT_FILE", certs_.ca_file}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, json::write_pretty(*json::parse(kUser)) + "\n");
  ASSERT_EQ(forge_.requests().size(), 1u);
  EXPECT_TRUE(forge_.api_rejections().empty());

  // The certificate names localhost too, so a URL with that host name verifies as well.
  env.configure("https://localhost:" + std::to_string(forge_.port()));
  EXPECT_EQ(env.run({"auth", "whoami"}, "", {{"SSL_CERT_FILE", certs_.ca_file}}).status, 0);
}

TEST_F(HttpsRequests, UntrustedCertificateExits125) {
  ClientEnv env;
  env.configure(forge_.url());
  auto r = env.run({"auth", "whoami"});
  EXPECT_EQ(r.status, 125) << r.err;
  EXPECT_NE(r.err.find("certificate"), std::string::npos) << r.err;
  EXPECT_TRUE(forge_.requests().empty());
}

TEST(ParseResponse, StatusRangeAndMessageRules) {
  using api_client::parse_response;
  using quorvel::HttpError;
  EXPECT_EQ(parse_response(200, "[1]"), json::Value(json::Array{1}));
  EXPECT_EQ(parse_response(201, ""), json::Value(""));
  EXPECT_EQ(parse_response(200, "[\"an answer cut short, not JSON\""),
            json::Value("[\"an answer cut short, not JSON\""));
  EXPECT_EQ(parse_response(200, R"({"title":"a title longer than eight bytes"})")
                ->find("title")
                ->as_string(),
            "a title longer than eight bytes");
  EXPECT_EQ(parse_response(199, "x").error(), (HttpError{199, "x"}));
  EXPECT_EQ(parse_response(400, R"(["message"])").error(), (HttpError{400, R"(["message"])"}));
  EXPECT_EQ(parse_response(400, R"({"message":3})").error(), (HttpError{400, R"({"message":3})"}));
  EXPECT_EQ(parse_response(400, R"({"code":1,"message":"m"})").error(), (HttpError{400, "m"}));
  // A lone surrogate escape (Python's writer emits one for an undecodable byte) costs one
  // character, not the answer.
  EXPECT_EQ(parse_response(404, R"({"message":"caf\udce9"})").error(),
            (HttpError{404, "caf\xEF\xBF\xBD"}));
  EXPECT_EQ(
      parse_response(200, R"({"issues":[{"title":"caf\udce9"}]})")->find("issues")->as_array()[0],
      json::Value(json::Object{{"title", json::Value("caf\xEF\xBF\xBD")}}));
}

TEST(ParseTarget, HostValuePathAndQuery) {
  struct Case {
    const char* url;
    const char* connect;
    const char* host;
    const char* path;
    const char* query;
  } cases[] = {
      {"https://h/api", "https://h", "h", "/api", ""},
      {"https://h:443/api", "https://h:443", "h:443", "/api", ""},
      {"HTTP://u:p@h:08080//x?", "http://h:8080", "h:8080", "//x", ""},
      {"http://[::1]:5/a%2Fb%zz", "http://[::1]:5", "[::1]:5", "/a%2Fb%25zz", ""},
      {"http://h/a b/#c?k=v w&flag&e=&=x", "http://h", "h", "/a%20b/%23c", "k=v%20w&flag&e=&=x"},
      {"http://h/p?a=%41%2b+", "http://h", "h", "/p", "a=A%2B%2B"},
      {"http://h", "http://h", "h", "/", ""},
      {"http://h?q=1/api", "http://h", "h", "/", "q=1%2Fapi"},  // the host ends at "?"
      // An address is signed in the form libcurl connects to.
      {"http://[::0]:80/x", "http://[::]:80", "[::]:80", "/x", ""},
      {"http://0x7f.1/x", "http://127.0.0.1", "127.0.0.1", "/x", ""},
      // An international name in its ASCII form, mapped as browsers do (case, "ß" kept).
      {"https://Straße.BÜCHER.example:8/x", "https://xn--strae-oqa.xn--bcher-kva.example:8",
       "xn--strae-oqa.xn--bcher-kva.example:8", "/x", ""},
      // One whose ASCII form is an address: signed as libcurl connects to it.
      {"http://\uff10:5/x", "http://0.0.0.0:5", "0.0.0.0:5", "/x", ""},
      {"http://\ufeff0x7f.\uff11/x", "http://127.0.0.1", "127.0.0.1", "/x", ""},
  };
  for (const Case& c : cases) {
    auto t = api_client::parse_target(c.url);
    ASSERT_TRUE(t) << c.url << t.error();
    EXPECT_EQ(t->connect, c.connect) << c.url;
    EXPECT_EQ(t->host_value, c.host) << c.url;
    EXPECT_EQ(t->path, c.path) << c.url;
    EXPECT_EQ(t->query, c.query) << c.url;
  }
  using namespace std::string_view_literals;
  // Hosts libcurl would read otherwise than they are signed: a percent escape (decoded), a
  // blank, a zero byte (the URL ends there).
  for (std::string_view bad :
       {"h/api"sv, "ftp://h/x"sv, "http://h:99999/x"sv, "http://h:1x/"sv, "http://[::1/"sv,
        "http://h#x/api"sv, "http://a%41b/x"sv, "http://a b/x"sv, "http://a\0b/x"sv,
        // Not an international name IDNA allows (not UTF-8, a symbol, a combining mark first),
        // or one whose ASCII form holds what a host cannot (a full-width "%" or "/").
        "http://a\xff.b/x"sv, "http://\u2603.b/x"sv, "http://\u0301a.b/x"sv,
        "http://h\uff05\uff14\uff11.\u00fc/x"sv, "http://x\uff0fy.\u00fc/x"sv}) {
    EXPECT_FALSE(api_client::parse_target(bad)) << bad;
  }
}

}  // namespace
}  // namespace quorvel::clitest
