// A job's output: kept whole, and streamed to the forge while the job runs. The output callback
// never waits for the network: it only adds the text. Beside the job runs a pump that sends
// what has gathered as one chunk once 5.0 s have passed since the last upload began or 4096
// bytes are waiting, one upload at a time, so chunks reach the forge in order and a slow forge
// slows nothing but the log. The whole output is kept in one spool, not in memory, and a chunk
// is read back from it: each byte is written once, whatever waits behind a slow upload.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async/task.h"
#include "runner/spool.h"

namespace quorvel::runner {

// Wall-clock seconds, as the streaming rules measure time.
double wall_clock();

class LogStream {
 public:
  // The output is spooled to files named after `spool_prefix` when it grows large.
  LogStream(std::string forge_url, std::int64_t job_id, std::string claim_token,
            std::string spool_prefix, std::function<double()> now = wall_clock);
  LogStream(const LogStream&) = delete;
  LogStream& operator=(const LogStream&) = delete;

  // The output callback: adds `text` to the whole output and gathers it for the stream, and
  // returns at once (after a turn of the event loop now and then, never waiting for the
  // network). Throws std::system_error when the text cannot be spooled.
  async::Task<void> on_output(std::string text);
  // Adds `text` to the whole output only: it is not streamed (unless stream_kept follows).
  // Throws std::system_error when the text cannot be spooled.
  void keep(std::string_view text);
  // As on_output for the text of the last `size` bytes kept, which are read back from the
  // spool for the upload: keep() then stream_kept() is on_output() without a second copy.
  async::Task<void> stream_kept(std::uint64_t size);
  // The whole output: every text kept or streamed, in order. Must not outlive the stream.
  const Spool& whole() const { return whole_; }
  // Runs the uploads, one after another, while the job runs; after close() it sends what is
  // left and ends. Must run beside whatever calls on_output.
  async::Task<void> pump();
  // No more text will come.
  void close();

 private:
  bool due() const;
  // Sends everything gathered as one chunk.
  async::Task<void> upload();

  std::string forge_url_;
  std::int64_t job_id_;
  std::string claim_token_;
  std::function<double()> now_;
  // A stretch of the whole output, [first, second).
  using Range = std::pair<std::uint64_t, std::uint64_t>;
  Spool whole_;
  std::vector<Range> pending_;  // gathered, not yet sent
  std::uint64_t pending_bytes_ = 0;
  double last_upload_;
  std::uint64_t since_turn_ = 0;  // bytes gathered since the event loop last had a turn
  bool closed_ = false;
  std::optional<async::Event> wake_;
};

}  // namespace quorvel::runner
