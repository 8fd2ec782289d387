// One HTTP request over libcurl on the event loop, against the fake forge's recorder.
#include "platform/http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <stdexcept>
#include <thread>
#include <variant>

#include "tests/support/fake_forge.h"

namespace quorvel::http {
namespace {

using testing::FakeForge;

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
