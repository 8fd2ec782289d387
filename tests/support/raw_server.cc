/*
 * Runs a one-shot server on a loopback port chosen by the kernel. Its thread accepts one
 * connection, reads the request head, writes the fixed answer and closes. The destructor's
 * shutdown wakes a thread still blocked in accept.
 */
#include "tests/support/raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace quorvel::testing {

RawServer::RawServer(std::string answer) : answer_(std::move(answer)) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The address is zeroed, so its port is 0 and the kernel picks one; getsockname then writes the
  // chosen port back into a.
  socklen_t len = sizeof a;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 1) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd_ >= 0) close(fd_);
    throw std::runtime_error("cannot listen on loopback");
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] {
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;  // no request came: shut down by the destructor
    char buf[4096];
    ssize_t n;
    while (head_.find("\r\n\r\n") == std::string::npos && (n = read(c, buf, sizeof buf)) > 0) {
      head_.append(buf, static_cast<size_t>(n));
    }
    (void)!write(c, answer_.data(), answer_.size());
    close(c);
  });
}

RawServer::~RawServer() {
  shutdown(fd_, SHUT_RDWR);  // ends a wait for a connection that never came
  thread_.join();
  close(fd_);
}

}  // namespace quorvel::testing
