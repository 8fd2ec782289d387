// The runner's calls of the forge that must never end it: an exception is one more failure.
#pragma once

#include <exception>
#include <new>
#include <string>
#include <utility>

#include "platform/async/task.h"
#include "platform/result.h"

namespace quorvel::runner {

// Awaits `call`, with an exception that it throws as its error ("out of memory" for memory
// that ran short): a call of the poll, the heartbeat or the report that fails that way is logged
// and tried again as any other failure, and never ends the runner.
template <class T>
async::Task<Result<T>> errors_as_results(async::Task<Result<T>> call) {
  std::string error;
  try {
    co_return co_await std::move(call);
  } catch (const std::bad_alloc&) {
    error = "out of memory";
  } catch (const std::exception& e) {
    error = e.what();
  }
  co_return fail(std::move(error));
}

}  // namespace quorvel::runner
