// One HTTP request over libcurl on the event loop, against the fake forge's recorder.
#include "platform/http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <optional>
#include <stdexcept>
#include <thread>
#include <variant>

#include "tests/support/fake_forge.h"
#include "tests/support/raw_server.h"

namespace quorvel::http {
namespace {

using testing::FakeForge;
using testing::RawServer;

Response perform_now(Request r) { return async::run(perform(std::move(r))); }

TEST(Http, SendsTheTargetAndHeadersExactly) {
  FakeForge forge;
  forge.push_response("POST", "/a/../b/./c%2F%7e", {.status = 201, .body = "made"});
  std::string body(3000, 'x');  // large enough that curl would normally send Expect
  Response res = perform_now({.method = "POST",
                              .url = forge.url() + "/a/../b/./c%2F%7e?x=1&y",
                              .headers = {{"Host", "example.test:1"}, {"X-One", "1"}},
                              .body = body});
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body, "made");
  auto reqs = forge.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/a/../b/./c%2F%7e");
  EXPECT_EQ(reqs[0].query, "x=1&y");
  EXPECT_EQ(reqs[0].body, body);
  EXPECT_EQ(reqs[0].header("Host"), "example.test:1");
  EXPECT_EQ(reqs[0].header("X-One"), "1");
  EXPECT_EQ(reqs[0].header("User-Agent"), "quorvel/0.1.0-dev");
  EXPECT_EQ(reqs[0].header("Content-Length"), "3000");
  EXPECT_FALSE(reqs[0].has_header("Accept"));
  EXPECT_FALSE(reqs[0].has_header("Expect"));
}

TEST(Http, HeaderBlockOnTheWire) {
  struct Case {
    const char* method;
    const char* body;
    const char* framing;  // what curl adds after our headers
  } cases[] = {
      {"GET", "", ""},
      {"DELETE", "", ""},
      {"POST", "{}", "Content-Length: 2\r\n"},
      {"POST", "", "Content-Length: 0\r\n"},
  };
  for (const Case& c : cases) {
    RawServer server;
    Response res = perform_now({.method = c.method,
                                .url = server.url() + "//a%2Fb?k=v",
                                .headers = {{"Host", "h.test:1"},
                                            {"Authorization", "sig"},
                                            {"X-Quorvel-Date", "20240101T000000Z"},
                                            {"Content-Type", "application/json"}},
                                .body = c.body});
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(server.head(), std::string(c.method) +
                                 " //a%2Fb?k=v HTTP/1.1\r\n"
                                 "Host: h.test:1\r\n"
                                 "User-Agent: quorvel/0.1.0-dev\r\n"
                                 "Authorization: sig\r\n"
                                 "X-Quorvel-Date: 20240101T000000Z\r\n"
                                 "Content-Type: application/json\r\n" +
                                 c.framing + "\r\n")
        << c.method;
  }
}

// An answer is received once its header section has ended with its empty line; one cut off
// before that is a failure to read it, not an answer without a body.
TEST(Http, AnswerCutInsideItsHeadersFails) {
  struct Case {
    const char* answer;
    const char* body;  // nullptr: a failure
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n", nullptr},
      {"HTTP/1.1 200 OK\r\nContent-Leng", nullptr},
      {"HTTP/1.1 204 No Content\r\nX-A: 1\r\n", nullptr},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", nullptr},
      {"HTTP/1.1 200 OK", nullptr},
      {"HTTP/1.1 200 OK\r\n\r\n", ""},  // no length: the body ends with the connection
      {"HTTP/1.1 200 OK\nX-A: 1\n\nbody", "body"},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\nbody", "body"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nbody\r\n0\r\nX-T: 1\r\n\r\n",
       "body"},
  };
  for (const Case& c : cases) {
    RawServer server(c.answer);
    Request r{.method = "GET", .url = server.url() + "/x", .headers = {}, .body = ""};
    if (c.body != nullptr) {
      Response res = perform_now(std::move(r));
      EXPECT_EQ(res.status, 200) << c.answer;
      EXPECT_EQ(res.body, c.body) << c.answer;
      continue;
    }
    try {
      perform_now(std::move(r));
      ADD_FAILURE() << "no failure: " << c.answer;
    } catch (const std::runtime_error& e) {
      std::string what = e.what();
      EXPECT_EQ(what.find('\n'), std::string::npos) << what;
      EXPECT_NE(what.find("GET " + server.url() + "/x"), std::string::npos) << what;
    }
  }
}

// The end of the body must be known for an answer to be read: Content-Length values that
// differ, in separate lines or in one line's list, or one that is not a number, fail the
// request with the reason; repeats of one value are that value.
TEST(Http, ContentLengthMustBeOneNumber) {
  struct Case {
    const char* lengths;  // the Content-Length lines of the answer, before the body "abcde"
    const char* body;     // nullptr: a failure whose reason holds `reason`
    const char* reason;
  } cases[] = {
      {"Content-Length: 3\r\nContent-Length: 5\r\n", nullptr,
       "differing Content-Length values: 3 and 5"},
      {"Content-Length: 5\r\ncontent-length: 3\r\n", nullptr,
       "differing Content-Length values: 5 and 3"},
      {"Content-Length: 3, 5\r\n", nullptr, "differing Content-Length values: 3 and 5"},
      {"Content-Length: 3\r\nX-A: 1\r\nCONTENT-LENGTH:5\r\n", nullptr,
       "differing Content-Length values: 3 and 5"},
      {"Content-Length: 3abc\r\n", nullptr, "a malformed Content-Length: 3abc"},
      {"Content-Length: 3,\r\n", nullptr, "a malformed Content-Length: 3,"},
      {"Content-Length: +3\r\n", nullptr, "a malformed Content-Length: +3"},
      {"Content-Length: 3\r\nContent-Length: 3\r\n", "abc", nullptr},
      {"Content-Length: 3, 03 ,3\r\nContent-Length:\t003 \r\n", "abc", nullptr},
      {"Content-Length: 0\r\nContent-Length: 00\r\n", "", nullptr},
  };
  for (const Case& c : cases) {
    std::string answer = std::string("HTTP/1.1 200 OK\r\n") + c.lengths + "\r\nabcde";
    RawServer server(answer);
    Request r{.method = "GET", .url = server.url() + "/x", .headers = {}, .body = ""};
    if (c.body != nullptr) {
      EXPECT_EQ(perform_now(std::move(r)).body, c.body) << c.lengths;
      continue;
    }
    try {
      perform_now(std::move(r));
      ADD_FAILURE() << "no failure: " << c.lengths;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(),
                "the answer has " + std::string(c.reason) + " (GET " + server.url() + "/x)")
          << c.lengths;
    }
  }
  // An interim answer's header section is its own: its length is not the final answer's.
  RawServer server(
      "HTTP/1.1 100 Continue\r\nContent-Length: 9\r\n\r\n"
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(
      perform_now({.method = "GET", .url = server.url() + "/x", .headers = {}, .body = ""}).body,
      "ok");
}

// The host as the request connects to it, in a form that a URL carries unchanged: what libcurl
// decodes or rewrites is read once more as libcurl reads it.
TEST(HostOf, TheHostAsLibcurlConnectsToIt) {
  struct Case {
    const char* url;
    const char* host;  // nullptr: none
  } cases[] = {
      {"http://h.example/x", "h.example"},
      {"https://H.example:8443/x", "H.example:8443"},
      {"http://u:p@h:1/", "h:1"},
      {"http://[::0]:80/", "[::]:80"},
      {"http://127.1/", "127.0.0.1"},
      {"http://0x7f.1/", "127.0.0.1"},
      // A percent escape decoded into an address, or into what no URL carries as it stands.
      {"http://0x7f%41/", "0.0.7.250"},
      {"http://%31%32%37.1:5/", "127.0.0.1:5"},
      {"http://a%2Eb/", "a.b"},
      {"http://%0%41/", nullptr},
      {"http://a%2541/", nullptr},
      {"http://a%20b/", nullptr},
      // An international name in its ASCII form, and read once more as well.
      {"http://b\u00fccher.example/", "xn--bcher-kva.example"},
      {"http://\uff10:5/", "0.0.0.0:5"},
      {"http://b%C3%BCcher.example/", "xn--bcher-kva.example"},
      {"http://h\uff05\uff14\uff11.\u00fc/", nullptr},
      {"http://[::1/", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<std::string> host = host_of(c.url);
    if (c.host == nullptr) {
      EXPECT_EQ(host, std::nullopt) << c.url;
    } else {
      EXPECT_EQ(host, std::optional<std::string>(c.host)) << c.url;
    }
  }
}

TEST(Http, MethodsWithoutBody) {
  FakeForge forge;
  for (const char* method : {"GET", "DELETE"}) {
    forge.clear_requests();
    forge.push_response(method, "/x", {.status = 200, .body = method});
    Response res =
        perform_now({.method = method, .url = forge.url() + "/x", .headers = {}, .body = ""});
    EXPECT_EQ(res.body, method);
    auto reqs = forge.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, method);
    EXPECT_EQ(reqs[0].body, "");
    EXPECT_FALSE(reqs[0].has_header("Content-Type"));
  }
}

TEST(Http, RedirectsAreNotFollowed) {
  httplib::Server server;
  int hits = 0;
  server.Get("/old", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_redirect("/new", 301);
    res.set_content("<a href=/new>moved</a>", "text/html");
  });
  server.Get("/new", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("followed", "text/plain");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  Response res = perform_now({.method = "GET",
                              .url = "http://127.0.0.1:" + std::to_string(port) + "/old",
                              .headers = {},
                              .body = ""});
  server.stop();
  thread.join();
  EXPECT_EQ(res.status, 301);
  EXPECT_EQ(res.body, "<a href=/new>moved</a>");
  EXPECT_EQ(hits, 1);
}

TEST(Http, TransportFailureSaysWhatAndWhere) {
  try {
    perform_now({.method = "GET", .url = "http://127.0.0.1:9/x", .headers = {}, .body = ""});
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    std::string what = e.what();
    EXPECT_NE(what.find("127.0.0.1 port 9"), std::string::npos) << what;
    EXPECT_NE(what.find("GET http://127.0.0.1:9/x"), std::string::npos) << what;
  }
}

TEST(Http, AnOptionCurlRefusesFailsTheRequestUnsent) {
  FakeForge forge;
  // curl takes no string option longer than 8 MB: such a method cannot be set, and the request
  // must not go out with curl's default method instead.
  Request r{
      .method = std::string(9 << 20, 'X'), .url = forge.url() + "/x", .headers = {}, .body = "b"};
  EXPECT_THROW(perform_now(std::move(r)), std::runtime_error);
  EXPECT_TRUE(forge.requests().empty());
}

TEST(Http, CancelledRequestLeavesTheLoopClean) {
  FakeForge forge;
  forge.push_response("GET", "/slow", {.status = 200, .body = "late", .delay_seconds = 5});
  auto winner = async::run(async::race(
      perform({.method = "GET", .url = forge.url() + "/slow", .headers = {}, .body = ""}),
      async::sleep(0.1)));
  EXPECT_EQ(winner.index(), 1u);
  // The loop still serves a new request after the cancelled one.
  forge.push_response("GET", "/fast", {.status = 200, .body = "ok"});
  EXPECT_EQ(
      perform_now({.method = "GET", .url = forge.url() + "/fast", .headers = {}, .body = ""}).body,
      "ok");
}

}  // namespace
}  // namespace quorvel::http
