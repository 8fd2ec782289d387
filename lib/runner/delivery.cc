/*
 * Retries one delivery, each try raced against stop::try_limit(), with pauses between tries that a
 * stop ends early. A 2xx answer succeeds, a 3xx or 4xx is final, and anything else is tried again
 * while pauses remain.
 */
#include "runner/delivery.h"

#include <fmt/core.h>

#include <string>
#include <utility>

#include "platform/result.h"
#include "runner/stop.h"

namespace quorvel::runner {

async::Task<Result<void>> deliver(Attempt attempt, std::vector<double> delays) {
  for (std::size_t tried = 0;; ++tried) {
    std::string error;
    bool final = false;
    auto tried_once = co_await async::race(attempt(), stop::try_limit());
    if (tried_once.index() == 1) {
      co_return fail(
          fmt::format("no answer within {:g} s while stopping", stop::limits().try_limit));
    }
    Result<int> answer = std::move(std::get<0>(tried_once));
    if (!answer) {
      error = answer.error();
    } else if (*answer >= 200 && *answer < 300) {
      co_return Result<void>();
    } else {
      error = fmt::format("forge answered {}", *answer);
      // curl follows no redirect, so a 3xx means the text went nowhere; asking again would
      // only meet the same redirect.
      final = *answer >= 300 && *answer < 500;
    }
    // With delays {1, 2, 4}, tried reaches 3 on the fourth try, so that try's failure is returned:
    // four tries in all.
    if (final || tried >= delays.size() || stop::requested()) co_return fail(std::move(error));
    // A stop ends the pause early. The next try still runs, and the check above then ends the
    // loop.
    co_await async::race(async::sleep(delays[tried]), stop::until_requested());
  }
}

async::Task<Result<void>> deliver(Attempt attempt) {
  return deliver(std::move(attempt), {1.0, 2.0, 4.0});
}

}  // namespace quorvel::runner
