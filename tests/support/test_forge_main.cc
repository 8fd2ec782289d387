// test-forge: the tests' fake forge as a program of its own, for the demo and for
// whole-process benchmarks. It prints its URL on the first line of standard output and
// serves until SIGINT or SIGTERM.
//
//   test-forge [--port N] [--runner-token TOKEN] [--demo] [--job CMD] [--exit-after-done ID]
//              [--answer PATH FILE]...
//
// --demo serves the bare repository "demo/hello" and queues job 1 (claim token
// "demo-claim") that builds it; --job serves the bare repository "bench/app" instead and
// makes job 1 (claim token "claim", not queued, 600 s timeout) that runs the shell command
// CMD in it; --exit-after-done ends the server once job ID has reported, printing the job's
// whole output and its report. --answer serves the contents of FILE to every signed GET of
// PATH (without query), as a forge would answer it.
#include <fmt/core.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_forge.h"

namespace {

using quorvel::testing::FakeForge;
using quorvel::testing::FakeJob;

constexpr std::int64_t kDemoJob = 1;
constexpr const char* kDemoClaim = "demo-claim";

void add_demo(FakeForge& forge) {
  std::string commit =
      forge.add_repo("demo/hello", {{"README.md", "hello from the demo repository\n"},
                                    {"build.sh",
                                     "#!/bin/sh\n"
                                     "set -e\n"
                                     "echo \"building $(cat README.md | wc -w) words\"\n"
                                     "echo \"deploying with token $DEMO_TOKEN\"\n"
                                     "echo warning: this goes to stderr >&2\n"}});
  std::string payload = fmt::format(
      R"({{"job_run_id":{},"ci_run_id":1,"job_name":"demo-build","commit":"{}",)"
      R"("commands":["cat README.md","sh build.sh","test -f build.sh"],"timeout_seconds":60,)"
      R"("claim_token":"{}","repo_id":"demo/hello","image":null,)"
      R"("secrets":[{{"name":"DEMO_TOKEN","value":"s3cr3t-demo"}}],"download_artifacts":[]}})",
      kDemoJob, commit, kDemoClaim);
  forge.add_job(FakeJob{kDemoJob, kDemoClaim, payload});
  // Demo answers of the signed client API are added below this line.
  auto answer = [&forge](const char* path, const char* body) {
    forge.set_api_response("GET", path, {200, body});
  };
  answer("/api/v1/demo", R"([{"name":"hello","namespace":"demo","visibility":"public",)"
                         R"("description":"The demo repository"}])");
  answer(
      "/api/v1/demo/hello/issues",
      R"({"issues":[{"id":1,"title":"Build script counts words, not lines","state":"open",)"
      R"("author":"alice","change_id":"kmnqzvwxyzlm","tags":["build","good first issue"]},)"
      R"({"id":2,"title":"Document how the demo job scrubs its secret before upload","state":"open",)"
      R"("author":"bob","change_id":"","tags":[]}]})");
  answer("/api/v1/demo/hello/issues/1",
         R"({"issue":{"id":1,"title":"Build script counts words, not lines","state":"open",)"
         R"("author":"alice","created_at":"2026-12-01T09:30:00-00:00",)"
         R"("change_id":"kmnqzvwxyzlm","file_path":"build.sh","line":3,)"
         R"("tags":["build","good first issue"],"body":"The message says words; count lines?"},)"
         R"("replies":[{"author":"bob","created_at":"2026-12-02T10:00:00-00:00",)"
         R"("body":"Words is what we want here."}]})");
  answer("/api/v1/demo/hello/change/kmnqzvwxyzlm/diff",
         R"({"files":[{"old_path":"build.sh","new_path":"build.sh","hunks":[)"
         R"({"old_start":3,"old_count":1,"new_start":3,"new_count":1,"lines":[)"
         R"({"type":"removed","text":"echo \"building $(wc -l < README.md) lines\""},)"
         R"({"type":"added","text":"echo \"building $(cat README.md | wc -w) words\""}]}]}]})");
  answer("/api/v1/demo/hello/queue",
         R"([{"id":7,"graph_id":3,"change_id":"kmnqzvwxyzlm","state":"queued",)"
         R"("enqueued_by":"alice"}])");
}

// Job 1 runs `command` in a checkout of "bench/app"; fetched by id, as a one-shot runner does.
void add_command_job(FakeForge& forge, const std::string& command) {
  std::string commit = forge.add_repo("bench/app", {{"README", "benchmark repository\n"}});
  quorvel::json::Object job = {
      {"job_run_id", std::int64_t{1}},
      {"ci_run_id", std::int64_t{1}},
      {"job_name", "command"},
      {"commit", commit},
      {"commands", quorvel::json::Array{command}},
      {"timeout_seconds", std::int64_t{600}},
      {"claim_token", "claim"},
      {"repo_id", "bench/app"},
  };
  forge.add_job(FakeJob{1, "claim", quorvel::json::write_compact(job)}, /*queued=*/false);
}

int usage() {
  std::fputs(
      "usage: test-forge [--port N] [--runner-token TOKEN] [--demo] [--job CMD] "
      "[--exit-after-done ID] [--answer PATH FILE]...\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  quorvel::testing::FakeForgeOptions options;
  options.poll_wait_seconds = 30;
  bool demo = false;
  std::optional<std::string> job_command;
  std::optional<std::int64_t> exit_after;
  int port = 0;
  std::vector<std::pair<std::string, std::string>> answers;  // path, file
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool has_value = i + 1 < argc;
    if (a == "--demo") {
      demo = true;
    } else if (a == "--job" && has_value) {
      job_command = argv[++i];
    } else if (a == "--port" && has_value) {
      port = std::atoi(argv[++i]);
    } else if (a == "--runner-token" && has_value) {
      options.runner_token = argv[++i];
    } else if (a == "--exit-after-done" && has_value) {
      exit_after = std::atoll(argv[++i]);
    } else if (a == "--answer" && i + 2 < argc) {
      answers.emplace_back(argv[i + 1], argv[i + 2]);
      i += 2;
    } else {
      return usage();
    }
  }
  options.port = port;

  // Block the stop signals in every thread; the main thread collects them with sigwait.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  try {
    FakeForge forge(options);
    if (demo) add_demo(forge);
    if (job_command) add_command_job(forge, *job_command);
    for (const auto& [path, file] : answers) {
      std::ifstream in(file, std::ios::binary);
      if (!in) throw std::runtime_error("cannot read " + file);
      std::ostringstream body;
      body << in.rdbuf();
      forge.set_api_response("GET", path, {200, body.str()});
    }
    std::cout << forge.url() << std::endl;
    if (exit_after) {
      std::int64_t id = *exit_after;
      // Polling keeps this simple; a signal still ends the wait through its default action.
      pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
      quorvel::testing::eventually([&] { return !forge.done_reports(id).empty(); }, 1e9);
      auto logs = forge.logs(id);
      std::cout << "--- whole output of job " << id << " ---\n"
                << (logs.empty() ? "" : logs.back())
                << "--- report: " << forge.done_reports(id).back() << "\n";
      return 0;
    }
    int sig = 0;
    sigwait(&stop, &sig);
    std::cerr << "test-forge: " << forge.requests().size() << " requests served\n";
  } catch (const std::exception& e) {
    std::cerr << "test-forge: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
