// One HTTP request over libcurl on the event loop, against the fake forge's recorder.
#include "platform/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

// Accepts one connection on a random loopback port and keeps the request's bytes as they
// came, up to the end of its head; answers 200 with an empty body.
class RawServer {
 public:
  RawServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 1) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      ssize_t n;
      while (head_.find("\r\n\r\n") == std::string::npos && (n = read(c, buf, sizeof buf)) > 0) {
        head_.append(buf, static_cast<size_t>(n));
      }
      const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!write(c, answer, sizeof answer - 1);
      close(c);
    });
  }
  ~RawServer() {
    thread_.join();
    close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The request line and headers; valid once the request has been answered.
  std::string head() const { return head_.substr(0, head_.find("\r\n\r\n") + 4); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::string head_;
  std::thread thread_;
};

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
