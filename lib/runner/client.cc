#include "runner/client.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "platform/async/group_keeper.h"
#include "platform/async/process.h"
#include "platform/async/watch.h"
#include "platform/file.h"
#include "platform/json.h"
#include "platform/result.h"
#include "platform/text.h"

namespace quorvel::runner::client {
namespace {

using async::Task;

// Bounds for calls of a small, known size.
const std::vector<std::string> kShortLimit = {"-m", "60"};
// Bounds for transfers of any size: no connection within 30 s, or under 1 KiB/s for 60 s;
// the total time is bounded per kind of transfer.
const std::vector<std::string> kTransferLimit = {"--connect-timeout", "30", "--speed-limit", "1024",
                                                 "--speed-time",      "60"};
const std::vector<std::string> kLogCeiling = {"-m", "600"};
const std::vector<std::string> kArtifactCeiling = {"-m", "3600"};
// The answer's body is dropped and its HTTP status is all curl prints.
const std::vector<std::string> kStatusOnly = {"-o", "/dev/null", "-w", "%{http_code}"};
// The most of an answer the runner holds (a job, with its commands and secrets, is the largest
// that a forge sends), and of curl's own messages: a forge that sends more cannot make the
// runner run out of memory.
constexpr std::size_t kAnswerLimit = std::size_t{64} << 20;
constexpr char kAnswerLimitText[] = "64 MiB";
constexpr std::size_t kMessagesLimit = std::size_t{64} << 10;
constexpr char kMessagesLimitText[] = "64 KiB";

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string bearer_config(const std::string& token) {
  return config_line("header", "Authorization: Bearer " + token);
}

std::string claim_config(const std::string& token) {
  return config_line("header", "X-Claim-Token: " + token);
}

// Writes `head` to curl's standard input, then closes it. A curl that is gone (not found, or
// failed early) shows through its exit status, so a broken pipe is not an error of its own here.
Task<void> feed(async::Process& process, std::string head) {
  if (!head.empty()) (void)co_await process.write_all(std::move(head));
  process.close_stdin();
}

// Everything in curl's `stream` up to its end, or nullopt once it holds more than `limit`
// bytes: curl is killed then, so that it neither waits on a full pipe nor goes on sending.
Task<std::optional<std::string>> read_within(async::Process& process, async::Stream stream,
                                             std::size_t limit) {
  std::string all;
  while (std::optional<std::string> piece = co_await process.read_lines(stream)) {
    if (piece->size() > limit - all.size()) {
      process.kill(SIGKILL);
      co_return std::nullopt;
    }
    if (all.empty()) {
      all = std::move(*piece);
    } else {
      all += *piece;
    }
  }
  co_return all;
}

// A request body on its way to curl: our end of the pipe that curl reads as its descriptor 3.
struct BodyPipe {
  file::Fd ours;    // non-blocking
  file::Fd theirs;  // closed once curl has its copy
};

// The pipe, or why it could not be made (no descriptor to spare).
Result<BodyPipe> body_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(file::errno_text("pipe2"));
  BodyPipe pipe{file::Fd(fds[1]), file::Fd(fds[0])};
  if (::fcntl(pipe.ours.get(), F_SETFL, O_NONBLOCK) != 0) {
    return fail(file::errno_text("fcntl(O_NONBLOCK)"));
  }
  // Larger pieces per wake-up of either side; a pipe that keeps its default size still works.
  (void)::fcntl(pipe.ours.get(), F_SETPIPE_SZ, 1 << 20);
  return pipe;
}

// Writes `size` bytes of `body` into the pipe as curl takes them, then closes it. A curl that is
// gone shows through its exit status, so a broken pipe ends the writing quietly. A body that
// cannot be read, or ends short, is an error: curl is killed first, so that it never sends a
// body cut short as if it were whole.
Task<void> feed_body(async::Process& process, file::Fd fd, std::uint64_t size, BodyReader body) {
  if (!fd) co_return;
  constexpr std::size_t kPiece = 256 * 1024;
  auto piece = std::make_unique_for_overwrite<char[]>(kPiece);
  std::uint64_t sent = 0;
  while (sent < size) {
    std::size_t got = 0;
    try {
      got =
          body(piece.get(), static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - sent)));
      if (got == 0)
        throw std::system_error(EIO, std::generic_category(), "request body ended short");
    } catch (...) {
      process.kill(SIGKILL);
      throw;
    }
    std::size_t done = 0;
    while (done < got) {
      ssize_t n = ::write(fd.get(), piece.get() + done, got - done);
      if (n >= 0) {
        done += static_cast<std::size_t>(n);
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        co_await async::detail::IoAwaiter(fd.get(), EV_WRITE);
      } else if (errno != EINTR) {
        co_return;  // curl is gone, or closed the body: its status says why
      }
    }
    sent += got;
  }
  // Closed now, not when the frame goes: curl waits for the end of the body before it answers.
  fd.reset();
}

// A body that gives `text`.
BodyReader text_body(std::string text) {
  return [text = std::move(text), at = std::size_t{0}](char* out, std::size_t max) mutable {
    std::size_t n = std::min(max, text.size() - at);
    std::copy_n(text.data() + at, n, out);
    at += n;
    return n;
  };
}

// The HTTP status that "-w %{http_code}" printed (0 when there is none).
int status_of(const std::string& out) {
  return static_cast<int>(text::to_int(out, 0, 999).value_or(0));
}

// A request body of a known size, read piece by piece (none when `read` is empty).
struct Body {
  std::uint64_t size = 0;
  BodyReader read;
};

// Runs curl with `head` on its standard input and `body`, if any, on its descriptor 3; Ok with
// its standard output.
Task<Result<std::string>> run_curl_with(std::vector<std::string> args, std::string head,
                                        Body body) {
  async::SpawnOptions options;
  options.argv.reserve(args.size() + 2);
  options.argv.push_back("curl");
  // First, or curl reads ~/.curlrc: a job that wrote one there could have the next call write
  // its headers, tokens included, into a file of the job's.
  options.argv.push_back("-q");
  for (auto& a : args) options.argv.push_back(std::move(a));
  options.in = async::Stdio::pipe;
  // Nothing it starts stays behind in the runner's group, where a sweep would not look.
  options.new_process_group = async::group_keeper::launcher();
  std::optional<BodyPipe> pipe;
  if (body.read) {
    Result<BodyPipe> made = body_pipe();
    if (!made) co_return fail("cannot start curl: " + made.error());
    pipe = std::move(*made);
    options.fd3 = pipe->theirs.get();
  }
  Result<async::Process> started = async::Process::spawn(options);
  if (!started) co_return fail("cannot start curl: " + started.error());
  async::Process& process = *started;
  file::Fd body_end;
  if (pipe) {
    pipe->theirs.reset();
    body_end = std::move(pipe->ours);
  }
  // Write and read all streams side by side, so that no size of input, output or diagnostics
  // can wedge the ends.
  auto [fed, sent, out, err] = co_await async::when_all(
      feed(process, std::move(head)),
      feed_body(process, std::move(body_end), body.size, std::move(body.read)),
      read_within(process, async::Stream::out, kAnswerLimit),
      read_within(process, async::Stream::err, kMessagesLimit));
  async::ExitStatus status = co_await process.wait();
  if (!out) co_return fail(fmt::format("the forge's answer is larger than {}", kAnswerLimitText));
  if (!err) co_return fail(fmt::format("curl's messages are larger than {}", kMessagesLimitText));
  if (std::optional<std::string> why = process.not_run()) co_return fail(std::move(*why));
  if (status.kind == async::ExitStatus::Kind::exited) {
    if (status.code == 0) co_return std::move(*out);
    co_return fail(fmt::format("curl exited {}: {}", status.code, *err));
  }
  co_return fail("curl killed: " + *err);
}

// Runs a call whose answer matters only by its HTTP status.
Task<Result<int>> post_for_status(std::vector<std::string> args, std::string head, Body body) {
  auto out = co_await run_curl_with(std::move(args), std::move(head), std::move(body));
  if (!out) co_return fail(out.error());
  co_return status_of(*out);
}

template <class T>
Task<Result<void>> drop_value(Task<Result<T>> call) {
  auto result = co_await std::move(call);
  if (!result) co_return fail(result.error());
  co_return Result<void>();
}

Task<Result<std::optional<protocol::job_payload>>> read_job(std::string body) {
  auto value = json::parse(body);
  if (!value) co_return fail("invalid JSON response");
  auto job = protocol::job_payload_of_json(*value);
  if (!job) co_return fail("parse payload: " + job.error());
  co_return std::optional<protocol::job_payload>(std::move(*job));
}

// The argument vector of a request whose answer ends with its HTTP status.
std::vector<std::string> status_args(const std::string& limit, const std::string& url) {
  return {"-s", "-w", "\n%{http_code}", "-m", limit, "-K", "-", url};
}

Task<Result<std::optional<protocol::job_payload>>> poll(std::string url, std::string limit,
                                                        std::string runner_token) {
  auto out = co_await run_curl(status_args(limit, url), bearer_config(runner_token));
  if (!out) co_return fail(out.error());
  auto reply = split_status(*out);
  if (!reply) co_return fail(reply.error());
  auto& [status, body] = *reply;
  if (status == 204) co_return std::optional<protocol::job_payload>();
  if (status == 200) co_return co_await read_job(std::move(body));
  co_return fail(fmt::format("poll returned {}: {}", status, body));
}

// Runs a call whose HTTP status is not looked at: only curl's own failure counts.
Task<Result<void>> call_ignoring_status(std::vector<std::string> args, std::string input) {
  auto out = co_await run_curl(std::move(args), std::move(input));
  if (!out) co_return fail(out.error());
  co_return Result<void>();
}

std::string jobs_url(const std::string& forge_url, std::int64_t job_id) {
  return fmt::format("{}/api/v1/ci/jobs/{}", forge_url, job_id);
}

}  // namespace

std::string config_line(const std::string& name, const std::string& value) {
  std::string line = name + " = \"";
  for (char c : value) {
    switch (c) {
      case '\\':
        line += "\\\\";
        break;
      case '"':
        line += "\\\"";
        break;
      case '\n':
        line += "\\n";
        break;
      case '\r':
        line += "\\r";
        break;
      case '\t':
        line += "\\t";
        break;
      default:
        line += c;
    }
  }
  line += "\"\n";
  return line;
}

Result<std::pair<int, std::string>> split_status(const std::string& output) {
  // The last piece is found first, so that the body is built in one pass without holding the
  // pieces apart: an answer as large as the bound allows is held at most twice.
  std::string_view rest(output);
  while (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  if (rest.empty()) return fail("empty curl output");
  const size_t lf = rest.rfind('\n');
  const std::string_view last = lf == std::string_view::npos ? rest : rest.substr(lf + 1);
  const int status = static_cast<int>(text::to_int(last, 0, 999).value_or(0));
  rest = lf == std::string_view::npos ? std::string_view() : rest.substr(0, lf);
  std::string body;
  body.reserve(rest.size());
  while (!rest.empty()) {
    const size_t end = std::min(rest.find('\n'), rest.size());
    if (end > 0) {
      if (!body.empty()) body += '\n';
      body.append(rest.substr(0, end));
    }
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return std::pair<int, std::string>(status, std::move(body));
}

Task<Result<std::string>> run_curl(std::vector<std::string> args, std::string input) {
  return run_curl_with(std::move(args), std::move(input), Body{});
}

Task<Result<std::optional<protocol::job_payload>>> poll_for_job(std::string forge_url,
                                                                std::string runner_token) {
  return poll(forge_url + "/api/v1/ci/jobs/next?wait=true", "35", std::move(runner_token));
}

Task<Result<std::optional<protocol::job_payload>>> poll_for_job_immediate(
    std::string forge_url, std::string runner_token) {
  return poll(forge_url + "/api/v1/ci/jobs/next", "5", std::move(runner_token));
}

Task<Result<protocol::job_payload>> get_job(std::string forge_url, std::int64_t job_id,
                                            std::string claim_token) {
  auto out =
      co_await run_curl(status_args("60", jobs_url(forge_url, job_id)), claim_config(claim_token));
  if (!out) co_return fail(out.error());
  auto reply = split_status(*out);
  if (!reply) co_return fail(reply.error());
  auto& [status, body] = *reply;
  if (status != 200) co_return fail(fmt::format("get_job returned {}: {}", status, body));
  auto job = co_await read_job(std::move(body));
  if (!job) co_return fail(job.error());
  co_return std::move(**job);
}

Task<Result<void>> send_heartbeat(std::string forge_url, std::string runner_token) {
  return call_ignoring_status(
      concat({"-s", "-X", "POST"}, concat(kShortLimit, {"-o", "/dev/null", "-K", "-",
                                                        forge_url + "/api/v1/runners/heartbeat"})),
      bearer_config(runner_token));
}

Task<Result<void>> upload_log(std::string forge_url, std::int64_t job_id, std::string claim_token,
                              std::string text) {
  const std::uint64_t size = text.size();
  return drop_value(send_log(std::move(forge_url), job_id, std::move(claim_token), size,
                             text_body(std::move(text))));
}

// The config of a log upload whose body curl reads from its descriptor 3. A log is sent whole
// whatever the forge would say first, so curl is told not to ask ("Expect:" empty), which
// spares a round trip and a slower road through the forge for large texts.
std::string log_config(const std::string& claim_token) {
  return claim_config(claim_token) + config_line("header", "Content-Type: text/plain") +
         config_line("header", "Expect:") + config_line("upload-file", "/dev/fd/3");
}

std::vector<std::string> log_args(const std::string& forge_url, std::int64_t job_id) {
  return concat(concat({"-s", "-X", "POST"}, concat(kTransferLimit, kLogCeiling)),
                concat(kStatusOnly, {"-K", "-", jobs_url(forge_url, job_id) + "/log"}));
}

Task<Result<int>> send_log(std::string forge_url, std::int64_t job_id, std::string claim_token,
                           std::uint64_t size, BodyReader body) {
  // Descriptor 3 is a pipe, whatever the text's size and wherever it lies (memory or a spool's
  // file): with the length given and chunked encoding turned off ("Transfer-Encoding:" empty),
  // the forge sees the request that a body read whole would make, while neither side holds
  // more than a pipe's worth of it.
  std::string head = config_line("header", "Transfer-Encoding:") +
                     config_line("header", fmt::format("Content-Length: {}", size)) +
                     log_config(claim_token);
  return post_for_status(log_args(forge_url, job_id), std::move(head), Body{size, std::move(body)});
}

Task<Result<void>> download_artifact(std::string url, std::string dest) {
  return call_ignoring_status(
      concat({"-s"}, concat(concat(kTransferLimit, kArtifactCeiling), {"-o", dest, url})), {});
}

Task<Result<void>> upload_artifact(std::string forge_url, std::int64_t job_id,
                                   std::string claim_token, std::string name, std::string path) {
  return call_ignoring_status(
      concat({"-s", "-X", "POST"},
             concat(concat(kTransferLimit, kArtifactCeiling),
                    {"-o", "/dev/null", "-K", "-", "--data-binary", "@" + path,
                     jobs_url(forge_url, job_id) + "/artifacts/" + name})),
      claim_config(claim_token) + config_line("header", "Content-Type: application/gzip"));
}

Task<Result<void>> report_done(std::string forge_url, std::int64_t job_id, std::string claim_token,
                               types::ci_status status) {
  return drop_value(send_report(std::move(forge_url), job_id, std::move(claim_token), status));
}

Task<Result<int>> send_report(std::string forge_url, std::int64_t job_id, std::string claim_token,
                              types::ci_status status) {
  std::string body = fmt::format("{{\"status\": \"{}\"}}", types::ci_status_to_string(status));
  std::vector<std::string> args =
      concat(concat({"-s", "-X", "POST"}, concat(kShortLimit, kStatusOnly)),
             {"-K", "-", "-d", body, jobs_url(forge_url, job_id) + "/done"});
  return post_for_status(
      std::move(args),
      claim_config(claim_token) + config_line("header", "Content-Type: application/json"), {});
}

}  // namespace quorvel::runner::client
