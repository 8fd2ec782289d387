// Deliveries to the fake forge in-process, with pauses far shorter than the runner's own.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/async/task.h"
#include "runner/client.h"
#include "runner/delivery.h"
#include "tests/support/fake_forge.h"

namespace quorvel::runner {
namespace {

using testing::FakeForge;
using testing::FakeJob;
using types::ci_status;

// Answers that may pass (a 503) are tried again after each pause in turn until the forge takes
// the delivery. (The runner's own pauses, and the answers that end the tries, are met end to end
// in runner_e2e_test.cc.)
TEST(Delivery, AnAnswerThatMayPassIsTriedAgainUntilTaken) {
  FakeForge forge;
  forge.add_job(FakeJob{7, "claim", "{}"}, false);
  const std::string route = "/api/v1/ci/jobs/7/done";
  forge.push_response("POST", route, {503, "no"});
  forge.push_response("POST", route, {503, "no"});
  const std::vector<double> pauses = {0.1, 0.2, 0.4};
  Result<void> delivered = async::run(deliver(
      [&] { return client::send_report(forge.url(), 7, "claim", ci_status::passed); }, pauses));
  EXPECT_TRUE(delivered) << delivered.error();
  auto tries = forge.requests_to(route);
  ASSERT_EQ(tries.size(), 3u);
  for (size_t i = 0; i + 1 < tries.size(); ++i) {
    double gap = std::chrono::duration<double>(tries[i + 1].time - tries[i].time).count();
    // At least the pause; the try itself (starting curl, the forge's answer) adds to it, by
    // seconds on a loaded machine.
    EXPECT_GE(gap, pauses[i] - 0.01);
    EXPECT_LT(gap, pauses[i] + 8);
  }
  EXPECT_EQ(forge.done_reports(7), std::vector<std::string>{R"({"status": "passed"})"});
}

}  // namespace
}  // namespace quorvel::runner
