// libcurl's multi-socket interface on the libev default loop: curl tells us which sockets
// and which timeout to watch, libev tells curl when they fire, and the awaiting coroutine
// resumes once the transfer is done.
#include "platform/http.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <coroutine>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "platform/async/loop.h"

namespace quorvel::http {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t collect(char* data, size_t size, size_t n, void* userp) {
  static_cast<std::string*>(userp)->append(data, size * n);
  return size * n;
}

// Adds OpenSSL's default CA locations, which honour SSL_CERT_FILE and SSL_CERT_DIR.
CURLcode add_default_paths(CURL*, void* ctx, void*) {
  SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ctx));
  return CURLE_OK;
}

// One transfer on the loop. It lives in the awaiting coroutine's frame; destroying it (a
// cancelled request) stops every watcher and detaches the transfer from curl.
class Transfer {
 public:
  explicit Transfer(const Request& r) : multi_(curl_multi_init()), easy_(curl_easy_init()) {
    if (multi_ == nullptr || easy_ == nullptr) throw std::runtime_error("curl: out of memory");
    configure(r);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Transfer::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Transfer::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    ev_timer_init(&timer_, &Transfer::timer_fired, 0., 0.);
    timer_.data = this;
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    ev_timer_stop(async::loop(), &timer_);
    for (auto& [fd, io] : ios_) ev_io_stop(async::loop(), io.get());
    if (added_) curl_multi_remove_handle(multi_, easy_);
    curl_easy_cleanup(easy_);
    curl_multi_cleanup(multi_);
    curl_slist_free_all(headers_);
  }

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> awaiting) {
    awaiting_ = awaiting;
    added_ = true;
    // Adding the handle asks for a timeout of 0 through on_timer: the transfer starts from
    // the loop, after this coroutine has suspended.
    curl_multi_add_handle(multi_, easy_);
  }
  Response await_resume() {
    if (result_ != CURLE_OK) {
      std::string what = errbuf_[0] != '\0' ? errbuf_ : curl_easy_strerror(result_);
      throw std::runtime_error(what + " (" + method_ + " " + url_ + ")");
    }
    Response r;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &r.status);
    r.body = std::move(body_);
    return r;
  }

 private:
  void configure(const Request& r) {
    method_ = r.method;
    url_ = r.url;
    body_out_ = r.body;
    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    // The target was signed byte for byte: curl must not normalise it.
    curl_easy_setopt(easy_, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_PROXY, "");  // connect to the forge itself
    curl_easy_setopt(easy_, CURLOPT_USERAGENT, user_agent);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy_, CURLOPT_SSL_CTX_FUNCTION, &add_default_paths);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &body_);
    for (const auto& [name, value] : r.headers) {
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      headers_ = curl_slist_append(headers_, line.c_str());
    }
    // Only our own headers, the user agent and the body framing go out.
    headers_ = curl_slist_append(headers_, "Accept:");
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    if (method_ == "GET" && body_out_.empty()) {
      curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    } else if (method_ == "HEAD") {
      curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    } else {
      if (!body_out_.empty() || method_ == "POST" || method_ == "PUT" || method_ == "PATCH") {
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(body_out_.size()));
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_out_.data());
      }
      curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method_.c_str());
    }
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<Transfer*>(userp);
    auto it = self->ios_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it != self->ios_.end()) {
        ev_io_stop(async::loop(), it->second.get());
        self->ios_.erase(it);
      }
      return 0;
    }
    int events = (what & CURL_POLL_IN ? EV_READ : 0) | (what & CURL_POLL_OUT ? EV_WRITE : 0);
    if (it == self->ios_.end()) {
      it = self->ios_.emplace(fd, std::make_unique<ev_io>()).first;
      ev_io_init(it->second.get(), &Transfer::io_ready, fd, events);
      it->second->data = self;
    } else {
      ev_io_stop(async::loop(), it->second.get());
      ev_io_set(it->second.get(), fd, events);
    }
    ev_io_start(async::loop(), it->second.get());
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Transfer*>(userp);
    ev_timer_stop(async::loop(), &self->timer_);
    if (timeout_ms >= 0) {
      ev_now_update(async::loop());
      ev_timer_set(&self->timer_, static_cast<double>(timeout_ms) / 1000.0, 0.);
      ev_timer_start(async::loop(), &self->timer_);
    }
    return 0;
  }

  static void io_ready(struct ev_loop*, ev_io* w, int revents) {
    int flags =
        (revents & EV_READ ? CURL_CSELECT_IN : 0) | (revents & EV_WRITE ? CURL_CSELECT_OUT : 0);
    static_cast<Transfer*>(w->data)->act(w->fd, flags);
  }

  static void timer_fired(struct ev_loop*, ev_timer* w, int) {
    static_cast<Transfer*>(w->data)->act(CURL_SOCKET_TIMEOUT, 0);
  }

  void act(curl_socket_t fd, int flags) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, flags, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      result_ = msg->data.result;
      ev_timer_stop(async::loop(), &timer_);
      for (auto& [sock, io] : ios_) ev_io_stop(async::loop(), io.get());
      // The resumed coroutine may destroy this transfer: touch nothing after resume().
      awaiting_.resume();
      return;
    }
  }

  CURLM* multi_;
  CURL* easy_;
  curl_slist* headers_ = nullptr;
  std::string method_, url_, body_out_, body_;
  char errbuf_[CURL_ERROR_SIZE] = {};
  CURLcode result_ = CURLE_OK;
  bool added_ = false;
  ev_timer timer_;
  std::map<curl_socket_t, std::unique_ptr<ev_io>> ios_;
  std::coroutine_handle<> awaiting_;
};

}  // namespace

async::Task<Response> perform(Request request) {
  global_init();
  Transfer transfer(request);
  co_return co_await transfer;
}

}  // namespace quorvel::http
