// Deliveries to the forge that must not be lost to a passing fault: the whole output of a
// job and its report.
#pragma once

#include <functional>
#include <vector>

#include "platform/async/task.h"
#include "platform/result.h"
#include "runner/client.h"

namespace quorvel::runner {

// One try: the forge's HTTP status, or curl's failure (one that could not start included).
using Attempt = std::function<async::Task<Result<int>>()>;

// Tries `attempt` until the forge takes it (a 2xx answer). A transport error, a curl that could
// not start, or any other answer but a 3xx or 4xx is tried again after each of `delays` in
// turn; a 3xx or 4xx answer is final. Once the runner is stopping, a try is cut short after
// stop::Limits::try_limit seconds and none follows it (a pause under way ends for one last try).
// The error text is the last try's.
async::Task<Result<void>> deliver(Attempt attempt, std::vector<double> delays);

// deliver() with pauses of 1 s, 2 s and 4 s: four tries in all.
async::Task<Result<void>> deliver(Attempt attempt);

}  // namespace quorvel::runner
