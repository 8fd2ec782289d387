// Reading a child's output lines through the promise layer as the runner does (all the
// complete lines of one read as one text), against the shell doing the same job in a pipeline
// (`seq N | wc -l`). Both sides spawn their processes, so the comparison is whole-process wall
// time.
//
//   async_lines_bench               Google Benchmark: both sides
//   async_lines_bench --once [N]    one run of our side, each text handed to an awaited
//                                   callback as the runner does (for bench/async_lines.sh)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/async/process.h"
#include "platform/async/task.h"

namespace {

using quorvel::async::Process;
using quorvel::async::SpawnOptions;
using quorvel::async::Stream;
using quorvel::async::Task;

constexpr long kDefaultLines = 1000000;

// The line ends of `text`: the lines it ends.
long line_ends(const std::string& text) {
  long n = 0;
  const char* end = text.data() + text.size();
  for (const char* at = text.data(); at < end; ++at) {
    at = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
    if (at == nullptr) break;
    ++n;
  }
  return n;
}

// Stands for the executor's output callback: only counts, but is awaited like the real one.
Task<void> on_lines(const std::string& lines, long* count) {
  *count += line_ends(lines);
  co_return;
}

// The same callback as a plain function: what the layer itself costs, without the callback's
// own coroutine.
void on_lines_plain(const std::string& lines, long* count) { *count += line_ends(lines); }

Task<long> count_lines(Process* p, bool awaited_callback) {
  long count = 0;
  while (std::optional<std::string> lines = co_await p->read_lines(Stream::out)) {
    if (awaited_callback) {
      co_await on_lines(*lines, &count);
    } else {
      on_lines_plain(*lines, &count);
    }
  }
  co_await p->wait();
  co_return count;
}

long read_seq_through_layer(long lines, bool awaited_callback = true) {
  SpawnOptions o;
  o.argv = {"seq", std::to_string(lines)};
  Process p = Process::spawn(o).value();
  return quorvel::async::run(count_lines(&p, awaited_callback));
}

long shell_pipeline(long lines) {
  SpawnOptions o;
  o.argv = {"sh", "-c", "seq " + std::to_string(lines) + " | wc -l"};
  Process p = Process::spawn(o).value();
  std::string out = quorvel::async::run(p.read_all(Stream::out));
  quorvel::async::run(p.wait());
  return std::strtol(out.c_str(), nullptr, 10);
}

void BM_LayerReadsSeqLines(benchmark::State& state) {
  for (auto _ : state) {
    long n = read_seq_through_layer(state.range(0));
    if (n != state.range(0)) state.SkipWithError("wrong line count");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LayerReadsSeqLines)->Arg(kDefaultLines)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LayerReadsSeqLinesPlainCallback(benchmark::State& state) {
  for (auto _ : state) {
    long n = read_seq_through_layer(state.range(0), false);
    if (n != state.range(0)) state.SkipWithError("wrong line count");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LayerReadsSeqLinesPlainCallback)
    ->Arg(kDefaultLines)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ShellPipelineSeqWc(benchmark::State& state) {
  for (auto _ : state) {
    long n = shell_pipeline(state.range(0));
    if (n != state.range(0)) state.SkipWithError("wrong line count");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ShellPipelineSeqWc)->Arg(kDefaultLines)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--once") == 0) {
    long lines = argc >= 3 ? std::strtol(argv[2], nullptr, 10) : kDefaultLines;
    long got = read_seq_through_layer(lines);
    if (got != lines) {
      std::fprintf(stderr, "read %ld lines, expected %ld\n", got, lines);
      return 1;
    }
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
