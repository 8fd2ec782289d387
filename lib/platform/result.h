// The one error convention of the whole tree; every file follows it.
//
// - An operation that can fail returns Result<T>: the value, or a message that says what
//   failed and on what ("cannot read /x/config.toml: No such file or directory"), in lower
//   case, without a final full stop. A caller that passes a failure on may put its own context
//   in front ("parse error: " + e.error()), and never takes a message apart.
// - Where a caller must tell failures apart by more than their text, the error is a small
//   struct holding the message and that one fact: HttpError (the HTTP status of an answer) is
//   the only such case today, as Result<T, HttpError>.
// - std::optional means "there is none", never "it failed".
// - Exceptions are kept for what no caller can act on where it happens: a broken invariant
//   (std::logic_error), a system call failing under the event loop (std::system_error), a
//   connection that breaks mid-request. They travel up to the program's failure path.
// - Library code never prints an error and never ends the program. Each program has one
//   failure path, in or right below its main: it prints the message, flushes standard output
//   and picks the exit status (the client's through its `Exit{status}`).
#pragma once

#include <string>
#include <tl/expected.hpp>
#include <utility>

namespace quorvel {

template <typename T, typename E = std::string>
using Result = tl::expected<T, E>;

// The failure of a Result: `return fail("expected object");`.
inline tl::unexpected<std::string> fail(std::string message) {
  return tl::unexpected<std::string>(std::move(message));
}

// An answer whose HTTP status says it failed, with the message that came with it.
struct HttpError {
  int status = 0;
  std::string message;
  bool operator==(const HttpError&) const = default;
};

}  // namespace quorvel
