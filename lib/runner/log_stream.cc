#include "runner/log_stream.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <system_error>
#include <utility>

#include "runner/client.h"
#include "runner/stop.h"

namespace quorvel::runner {
namespace {

using async::Task;

constexpr double kUploadInterval = 5.0;
constexpr std::uint64_t kUploadBytes = 4096;
// A command that writes faster than we read never lets its reader suspend; after this much
// text the callback gives the event loop a turn, so the upload in flight is fed and the next
// one can start while the output still flows.
constexpr std::uint64_t kTurnBytes = 256 * 1024;

}  // namespace

double wall_clock() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

LogStream::LogStream(std::string forge_url, std::int64_t job_id, std::string claim_token,
                     std::string spool_prefix, std::function<double()> now)
    : forge_url_(std::move(forge_url)),
      job_id_(job_id),
      claim_token_(std::move(claim_token)),
      now_(std::move(now)),
      whole_(std::move(spool_prefix)),
      last_upload_(now_()) {}

bool LogStream::due() const {
  if (pending_bytes_ == 0) return false;
  return now_() - last_upload_ >= kUploadInterval || pending_bytes_ >= kUploadBytes;
}

Task<void> LogStream::on_output(std::string text) {
  keep(text);
  return stream_kept(text.size());
}

void LogStream::keep(std::string_view text) { whole_.append(text); }

Task<void> LogStream::stream_kept(std::uint64_t size) {
  const std::uint64_t end = whole_.size();
  if (size == 0) {
    // Nothing to add, but the time rule is looked at all the same.
  } else if (!pending_.empty() && pending_.back().second == end - size) {
    pending_.back().second = end;
  } else {
    pending_.emplace_back(end - size, end);
  }
  pending_bytes_ += size;
  if (wake_ && !wake_->is_set() && due()) wake_->set();
  since_turn_ += size;
  if (since_turn_ < kTurnBytes) return Task<void>::ready();
  since_turn_ = 0;
  return async::sleep(0);
}

void LogStream::close() {
  closed_ = true;
  if (wake_ && !wake_->is_set()) wake_->set();
}

Task<void> LogStream::pump() {
  while (true) {
    if (due()) {
      co_await upload();
      continue;
    }
    if (closed_) break;
    wake_.emplace();
    co_await wake_->wait();
    wake_.reset();
  }
  if (pending_bytes_ > 0) co_await upload();
}

Task<void> LogStream::upload() {
  // Set before the upload starts, so the time rule counts from its start.
  last_upload_ = now_();
  std::vector<Range> sending = std::exchange(pending_, {});
  const std::uint64_t size = std::exchange(pending_bytes_, 0);
  // The chunk's stretches of the whole output, one after another.
  std::size_t part = 0;
  std::uint64_t at = sending.front().first;
  auto body = [this, &sending, &part, &at](char* out, std::size_t max) -> std::size_t {
    while (part < sending.size() && at == sending[part].second) {
      if (++part < sending.size()) at = sending[part].first;
    }
    if (part == sending.size()) return 0;
    max = static_cast<std::size_t>(std::min<std::uint64_t>(max, sending[part].second - at));
    std::size_t n = whole_.read(at, out, max);
    at += n;
    return n;
  };
  // A chunk the forge did not take, or that curl could not even be started for, or that could
  // not be read back from the spool or made for want of memory, or that got no answer within
  // the short limit of a stopping runner, is made good by the whole output at the end.
  try {
    co_await async::race(client::send_log(forge_url_, job_id_, claim_token_, size, body),
                         stop::try_limit());
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace quorvel::runner
