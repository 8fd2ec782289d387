// A server that answers one connection with bytes fixed in advance, for answers that no real
// server library sends: cut off, or malformed.
#pragma once

#include <string>
#include <thread>

namespace quorvel::testing {

class RawServer {
 public:
  // Listens on a random loopback port. The first connection gets `answer` once its request's
  // head (up to the empty line) has been read, and is then closed.
  explicit RawServer(
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // The request line and headers; valid once the request has been answered.
  std::string head() const { return head_.substr(0, head_.find("\r\n\r\n") + 4); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::string answer_;
  std::string head_;
  std::thread thread_;
};

}  // namespace quorvel::testing
