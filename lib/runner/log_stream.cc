#include "runner/log_stream.h"

#include <chrono>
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
      pending_(std::make_unique<Spool>(spool_prefix)),
      sending_(std::make_unique<Spool>(spool_prefix)),
      last_upload_(now_()) {}

bool LogStream::due() const {
  if (pending_->empty()) return false;
  return now_() - last_upload_ >= kUploadInterval || pending_->size() >= kUploadBytes;
}

Task<void> LogStream::on_output(std::string text) {
  pending_->append(text);
  if (wake_ && !wake_->is_set() && due()) wake_->set();
  since_turn_ += text.size();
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
    waiting_ = true;
    if (settle_ && !settle_->is_set()) settle_->set();
    wake_.emplace();
    co_await wake_->wait();
    wake_.reset();
    waiting_ = false;
  }
  if (!pending_->empty()) co_await upload();
  ended_ = true;
  if (settle_ && !settle_->is_set()) settle_->set();
}

Task<void> LogStream::settled() {
  while (!ended_ && !(waiting_ && !due())) {
    settle_.emplace();
    co_await settle_->wait();
    settle_.reset();
  }
}

Task<void> LogStream::upload() {
  // Set before the upload starts, so the time rule counts from its start.
  last_upload_ = now_();
  std::swap(pending_, sending_);
  Spool::Reader reader = sending_->reader();
  // A chunk the forge did not take, or that curl could not even be started for, or that got
  // no answer within the short limit of a stopping runner, is made good by the whole output
  // at the end.
  co_await async::race(
      client::send_log(forge_url_, job_id_, claim_token_, [&reader] { return reader.next(); }),
      stop::try_limit());
  sending_->clear();
}

}  // namespace quorvel::runner
