// libcurl's multi-socket interface on the libev default loop: curl tells us which sockets
// and which timeout to watch, libev tells curl when they fire, and the awaiting coroutine
// resumes once the transfer is done.
#include "platform/http.h"

#include <curl/curl.h>
#include <idn2.h>
#include <openssl/ssl.h>
#include <strings.h>

#include <algorithm>
#include <coroutine>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>

#include "platform/async/loop.h"
#include "platform/text.h"

namespace quorvel::http {
namespace {

// libcurl's process-wide set-up, done once; its result holds for every later transfer.
CURLcode global_init() {
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  return result;
}

// Adds OpenSSL's default CA locations, which honour SSL_CERT_FILE and SSL_CERT_DIR.
CURLcode add_default_paths(CURL*, void* ctx, void*) {
  SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ctx));
  return CURLE_OK;
}

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiCleanup {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// One transfer on the loop. It lives in the awaiting coroutine's frame; destroying it (a
// cancelled request) detaches the transfer from curl and stops every watcher. Any libcurl
// failure in setting it up or driving it ends it as a transport failure.
class Transfer {
 public:
  explicit Transfer(const Request& r) : method_(r.method), url_(r.url), body_out_(r.body) {
    ev_timer_init(&timer_, &Transfer::timer_fired, 0., 0.);
    timer_.data = this;
    if (CURLcode rc = global_init(); rc != CURLE_OK) throw failure(curl_easy_strerror(rc));
    easy_.reset(curl_easy_init());
    multi_.reset(curl_multi_init());
    if (!easy_ || !multi_) throw failure("cannot create a curl handle");
    configure(r);
    set_multi(CURLMOPT_SOCKETFUNCTION, &Transfer::on_socket);
    set_multi(CURLMOPT_SOCKETDATA, this);
    set_multi(CURLMOPT_TIMERFUNCTION, &Transfer::on_timer);
    set_multi(CURLMOPT_TIMERDATA, this);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    // curl calls on_socket and on_timer from inside the calls below, so every watcher stays
    // in place until curl is done with us; only then is what it left running stopped.
    if (added_) curl_multi_remove_handle(multi_.get(), easy_.get());
    multi_.reset();  // closes the connection, announcing its socket's removal
    easy_.reset();
    ev_timer_stop(async::loop(), &timer_);
    for (auto& [fd, io] : ios_) ev_io_stop(async::loop(), io.get());
  }

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> awaiting) {
    awaiting_ = awaiting;
    // Adding the handle asks for a timeout of 0 through on_timer: the transfer starts from
    // the loop, after this coroutine has suspended.
    CURLMcode rc = curl_multi_add_handle(multi_.get(), easy_.get());
    if (rc != CURLM_OK) {
      failure_ = curl_multi_strerror(rc);
      return false;  // go on at once to the failure
    }
    added_ = true;
    return true;
  }
  Response await_resume() {
    if (!failure_.empty()) throw failure(failure_);
    if (!framing_.empty()) throw failure(framing_);
    if (result_ != CURLE_OK) {
      throw failure(errbuf_[0] != '\0' ? errbuf_ : curl_easy_strerror(result_));
    }
    // libcurl takes the end of the connection inside the header section for the end of an
    // answer without a body; such an answer was cut off, not received.
    if (!head_ended_) throw failure("the answer ended inside its header section");
    Response r;
    CURLcode rc = curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &r.status);
    if (rc != CURLE_OK) throw failure(curl_easy_strerror(rc));
    r.body = std::move(body_);
    return r;
  }

 private:
  std::runtime_error failure(const std::string& what) const {
    return std::runtime_error(what + " (" + method_ + " " + url_ + ")");
  }

  template <class V>
  void set(CURLoption option, V value) {
    CURLcode rc = curl_easy_setopt(easy_.get(), option, value);
    if (rc != CURLE_OK) throw failure(curl_easy_strerror(rc));
  }
  template <class V>
  void set_multi(CURLMoption option, V value) {
    CURLMcode rc = curl_multi_setopt(multi_.get(), option, value);
    if (rc != CURLM_OK) throw failure(curl_multi_strerror(rc));
  }
  void add_header(const std::string& line) {
    curl_slist* head = curl_slist_append(headers_.get(), line.c_str());
    if (head == nullptr) throw failure("curl: out of memory");
    // On success the head is the old one, or the new list when there was none.
    if (head != headers_.get()) headers_.reset(head);
  }

  void configure(const Request& r) {
    set(CURLOPT_ERRORBUFFER, errbuf_);
    set(CURLOPT_URL, url_.c_str());
    // The target was signed byte for byte: curl must not normalise it.
    set(CURLOPT_PATH_AS_IS, 1L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROXY, "");  // connect to the forge itself
    set(CURLOPT_USERAGENT, user_agent);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_SSL_CTX_FUNCTION, &add_default_paths);
    set(CURLOPT_WRITEFUNCTION, &collect);
    set(CURLOPT_WRITEDATA, this);
    set(CURLOPT_HEADERFUNCTION, &header_line);
    set(CURLOPT_HEADERDATA, this);
    for (const auto& [name, value] : r.headers) {
      add_header(value.empty() ? name + ";" : name + ": " + value);
    }
    // Only our own headers, the user agent and the body framing go out.
    add_header("Accept:");
    add_header("Expect:");
    set(CURLOPT_HTTPHEADER, headers_.get());
    if (method_ == "GET" && body_out_.empty()) {
      set(CURLOPT_HTTPGET, 1L);
    } else if (method_ == "HEAD") {
      set(CURLOPT_NOBODY, 1L);
    } else {
      if (!body_out_.empty() || method_ == "POST" || method_ == "PUT" || method_ == "PATCH") {
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_out_.size()));
        set(CURLOPT_POSTFIELDS, body_out_.data());
      }
      set(CURLOPT_CUSTOMREQUEST, method_.c_str());
    }
  }

  // Appends a piece of the answer. The first piece makes room for the length the answer
  // declares, so that a big answer is not copied and touched again each time it outgrows its
  // buffer (room only: memory is taken as the bytes arrive).
  static size_t collect(char* data, size_t size, size_t n, void* userp) {
    auto* self = static_cast<Transfer*>(userp);
    try {
      if (self->body_.empty()) {
        curl_off_t length = -1;
        if (curl_easy_getinfo(self->easy_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
                CURLE_OK &&
            length > 0 && length <= kMostRoom) {
          self->body_.reserve(static_cast<std::size_t>(length));
        }
      }
      self->body_.append(data, size * n);
    } catch (const std::bad_alloc&) {
      return 0;  // curl fails the transfer; no exception may cross its C frames
    }
    return size * n;
  }
  static constexpr curl_off_t kMostRoom = curl_off_t{1} << 30;

  // Follows the header sections line by line: each answer (an interim 1xx one included) opens
  // with its status line and ends its header section with an empty line.
  static size_t header_line(char* data, size_t size, size_t n, void* userp) {
    auto* self = static_cast<Transfer*>(userp);
    std::string_view line(data, size * n);
    if (line == "\r\n" || line == "\n") {
      self->head_ended_ = true;
    } else if (line.starts_with("HTTP/")) {
      self->head_ended_ = false;
      self->length_.reset();
    } else if (!self->head_ended_ && !self->take_length(line)) {
      return 0;  // curl fails the transfer; await_resume() says why
    }
    return size * n;
  }

  // Notes the value of a Content-Length line of the header section. Differing values (in
  // separate lines or in one line's list) leave the end of the body unknown, as does a value
  // that is not a number: libcurl would go by one of them and could read a body other than
  // the one sent, so the answer is refused. Returns false when it must be.
  bool take_length(std::string_view line) {
    constexpr std::string_view kName = "Content-Length:";
    if (line.size() < kName.size() || strncasecmp(line.data(), kName.data(), kName.size()) != 0) {
      return true;
    }
    for (std::string_view value : text::split(line.substr(kName.size()), ',')) {
      value = text::trim(value);
      if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) {
        framing_ = "the answer has a malformed Content-Length: " +
                   std::string(text::trim(line.substr(kName.size())));
        return false;
      }
      value.remove_prefix(std::min(value.find_first_not_of('0'), value.size() - 1));
      if (!length_) {
        length_ = std::string(value);
      } else if (*length_ != value) {
        framing_ = "the answer has differing Content-Length values: " + *length_ + " and " +
                   std::string(value);
        return false;
      }
    }
    return true;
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
      try {
        it = self->ios_.emplace(fd, std::make_unique<ev_io>()).first;
      } catch (const std::bad_alloc&) {
        return -1;  // curl fails the transfer; no exception may cross its C frames
      }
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
    CURLMcode rc = curl_multi_socket_action(multi_.get(), fd, flags, &running);
    if (rc != CURLM_OK) {
      failure_ = curl_multi_strerror(rc);
      finish();
      return;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      result_ = msg->data.result;
      finish();
      return;
    }
  }

  // Stops listening and resumes the awaiting coroutine, which may destroy this transfer:
  // nothing may be touched after this returns.
  void finish() {
    ev_timer_stop(async::loop(), &timer_);
    for (auto& [sock, io] : ios_) ev_io_stop(async::loop(), io.get());
    awaiting_.resume();
  }

  std::string method_, url_, body_out_, body_;
  bool head_ended_ = false;  // the last header section has ended with its empty line
  // The Content-Length of the header section so far, its digits without leading zeros.
  std::optional<std::string> length_;
  std::string framing_;  // why the answer's framing was refused, empty if it was not
  char errbuf_[CURL_ERROR_SIZE] = {};
  CURLcode result_ = CURLE_OK;
  std::string failure_;  // a failure of curl's multi interface, empty if none
  // Declared so that the easy handle goes before the header list it points to.
  std::unique_ptr<curl_slist, SlistCleanup> headers_;
  std::unique_ptr<CURLM, MultiCleanup> multi_;
  std::unique_ptr<CURL, EasyCleanup> easy_;
  bool added_ = false;
  ev_timer timer_;
  std::map<curl_socket_t, std::unique_ptr<ev_io>> ios_;
  std::coroutine_handle<> awaiting_;
};

// Whether a URL can carry `host` as it stands: letters, digits and "-._~" only. libcurl
// decodes a percent escape in a host, and reads some other characters otherwise or not at all.
bool plain_name(std::string_view host) {
  return host.find_first_not_of(
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~") ==
         std::string_view::npos;
}

bool ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// An international host name (UTF-8) in its ASCII form, each such label as "xn--...", the
// way browsers write it (UTS #46, nontransitional); none when the name is not one IDNA
// allows. libcurl would convert it only from the locale's character set, which the client
// never sets, so the name goes to libcurl, and into the signed Host value, in this form.
std::optional<std::string> ascii_name(const std::string& name) {
  uint8_t* out = nullptr;
  if (idn2_lookup_u8(reinterpret_cast<const uint8_t*>(name.c_str()), &out,
                     IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL) != IDN2_OK) {
    return std::nullopt;
  }
  std::unique_ptr<uint8_t, decltype(&idn2_free)> owned(out, idn2_free);
  return std::string(reinterpret_cast<const char*>(out));
}

// The parts of `url` that host_of() needs, as libcurl reads the URL; none when it refuses it.
struct Authority {
  std::string scheme, host;
  std::optional<std::string> port;
};
std::optional<Authority> read_authority(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) throw std::bad_alloc();
  // The flags libcurl itself reads a CURLOPT_URL with, CURLOPT_PATH_AS_IS set as perform() sets it.
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(),
                   CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK) {
    return std::nullopt;
  }
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(u.get(), which, &text, 0) != CURLUE_OK) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
  };
  std::optional<std::string> scheme = part(CURLUPART_SCHEME), host = part(CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  return Authority{std::move(*scheme), std::move(*host), part(CURLUPART_PORT)};
}

}  // namespace

std::optional<std::string> host_of(const std::string& url) {
  std::optional<Authority> read = read_authority(url);
  if (!read) return std::nullopt;
  std::string port = read->port ? ":" + *read->port : std::string();
  if (read->host.starts_with('[')) return read->host + port;
  // The host as libcurl hands it on (percent escapes decoded, an international name in the
  // ASCII form it goes out in) is read once more as libcurl reads a URL written with it: it may
  // be an address that libcurl writes otherwise ("0x7f%41" is "0x7fA", which libcurl connects
  // to as 0.0.7.250; a full-width digit gives "0", which is 0.0.0.0). A host that such a URL
  // cannot carry as it stands ("%0%41" gives "%0A", "％" maps to "%") names no host.
  std::optional<std::string> name = ascii(read->host) ? read->host : ascii_name(read->host);
  if (!name || !plain_name(*name)) return std::nullopt;
  std::optional<Authority> again = read_authority(read->scheme + "://" + *name + port + "/");
  if (!again) return std::nullopt;
  return again->host + port;
}

async::Task<Response> perform(Request request) {
  Transfer transfer(request);
  co_return co_await transfer;
}

}  // namespace quorvel::http
