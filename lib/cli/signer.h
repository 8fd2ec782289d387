// The signature headers of one forge API request.
#pragma once

#include <string>
#include <string_view>

#include "cli/config.h"
#include "common/signing.h"

namespace quorvel::signer {

// Authorization and X-Quorvel-Date (in that order) for a request, both from one reading of
// the clock. `headers` holds the host header whose value is signed.
signing::HeaderList sign(const config::Config& config, std::string_view service,
                         std::string_view method, std::string_view path, std::string_view query,
                         const signing::HeaderList& headers, std::string_view body);

}  // namespace quorvel::signer
