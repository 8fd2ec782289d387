// Cost of reading forge answers into the value tree: a 1 MB issue listing and one job payload,
// with json::parse (and parse_taking) and, as the baseline, yajl's own tree reader on the same
// texts; and of writing the listing back out, compact and indented.
#include <benchmark/benchmark.h>
#include <yajl/yajl_tree.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/protocol.h"
#include "platform/json.h"

namespace {

namespace json = quorvel::json;
namespace protocol = quorvel::protocol;

// The baseline: yajl's own tree (yajl_tree_parse), the same parser building its generic tree
// with malloc'd nodes.
bool baseline_parse(const std::string& text) {
  char error[128];
  yajl_val tree = yajl_tree_parse(text.c_str(), error, sizeof error);
  if (tree == nullptr) return false;
  benchmark::DoNotOptimize(tree);
  yajl_tree_free(tree);
  return true;
}

// An issue listing of about 1 MB, as the forge answers `issues list`.
std::string issue_listing() {
  std::vector<protocol::issue_summary> issues;
  std::size_t size = 0;
  for (std::int64_t id = 1; size < (1 << 20); ++id) {
    protocol::issue_summary s;
    s.id = id;
    s.author = "author" + std::to_string(id % 17);
    s.title =
        "Fix the caf\xc3\xa9 parser crash when the answer holds \"quotes\" #" + std::to_string(id);
    s.body = "Steps:\n1. run `quorvel issues list`\n2. watch it fail\n" + std::string(200, 'x');
    s.state = id % 3 ? "open" : "closed";
    s.change_id = "zxkqmvprtlnwsuoy" + std::to_string(id);
    s.file_path = "lib/platform/json.cc";
    s.line = id * 7;
    s.tags = {"bug", "json"};
    s.created_at = "2024-05-17T12:00:00Z";
    s.updated_at = "2024-05-18T08:30:15Z";
    s.reply_count = id % 5;
    issues.push_back(s);
    size += json::write_compact(protocol::issue_summary_to_json(s)).size() + 1;
  }
  return json::write_compact(protocol::list_to_json(protocol::issue_summary_to_json, issues));
}

// One job payload as the runner receives it.
std::string job_payload() {
  protocol::job_payload job;
  job.job_run_id = 912345;
  job.ci_run_id = 4242;
  job.job_name = "build-and-test";
  job.commit = "0123456789abcdef0123456789abcdef01234567";
  job.commands = {"cmake -S . -B build -DCMAKE_BUILD_TYPE=Release", "cmake --build build -j8",
                  "cd build && ctest --output-on-failure", "tar czf out.tgz build/bin"};
  job.timeout_seconds = 3600;
  job.claim_token = "claim-5f1c2e9a7b3d4c8e";
  job.repo_id = "repo-77";
  job.image = "docker.io/library/debian:bookworm";
  job.secrets = {{"DEPLOY_KEY", std::string(64, 'k')}, {"API_TOKEN", "t0k3n"}};
  job.download_artifacts = {{"deps", "https://forge.example/artifacts/deps.tgz"}};
  return json::write_compact(protocol::job_payload_to_json(job));
}

const std::string& input(int which) {
  static const std::string listing = issue_listing();
  static const std::string job = job_payload();
  return which == 0 ? listing : job;
}

void BM_Reader(benchmark::State& state) {
  const std::string& text = input(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = json::parse(text);
    if (!v) state.SkipWithError(v.error().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// The reader as the client uses it on an answer: the tree takes the text, the copy of which is
// counted too.
void BM_ReaderTaking(benchmark::State& state) {
  const std::string& text = input(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::string answer = text;
    auto v = json::parse_taking(answer);
    if (!v) state.SkipWithError(v.error().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_BaselineReader(benchmark::State& state) {
  const std::string& text = input(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (!baseline_parse(text)) state.SkipWithError("baseline refused the input");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// Argument 0: compact; 1: indented and handed on in pieces, as `issues list --json` prints;
// 2: the same to an output whose first write fails (a full disk), which ends the writing.
void BM_Writer(benchmark::State& state) {
  static const auto tree = json::parse(input(0));
  if (!tree) return state.SkipWithError(tree.error().c_str());
  const bool pretty = state.range(0) >= 1;
  const bool fails = state.range(0) == 2;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    if (pretty) {
      json::write_pretty(*tree, [&](std::string_view piece) {
        bytes += static_cast<std::int64_t>(piece.size());
        return !fails;
      });
    } else {
      std::string text = json::write_compact(*tree);
      bytes += static_cast<std::int64_t>(text.size());
      benchmark::DoNotOptimize(text);
    }
  }
  state.SetBytesProcessed(bytes);
}

// Argument 0: the 1 MB issue listing; 1: the job payload.
BENCHMARK(BM_Reader)->ArgName("job")->Arg(0)->Arg(1);
BENCHMARK(BM_ReaderTaking)->ArgName("job")->Arg(0)->Arg(1);
BENCHMARK(BM_BaselineReader)->ArgName("job")->Arg(0)->Arg(1);
BENCHMARK(BM_Writer)->ArgName("form")->Arg(0)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
