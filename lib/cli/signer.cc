#include "cli/signer.h"

#include "platform/calendar.h"

namespace quorvel::signer {

signing::HeaderList sign(const config::Config& config, std::string_view service,
                         std::string_view method, std::string_view path, std::string_view query,
                         const signing::HeaderList& headers, std::string_view body) {
  // One instant for both headers: two readings could straddle a second and break the signature.
  calendar::Instant now = calendar::now();
  std::string timestamp = signing::format_timestamp(now);
  // Only git transport leaves the body out of the signature.
  std::string authorization =
      signing::sign_request(config.access_key_id, config.secret_key, service, method, path, query,
                            headers, body, service == "git", now);
  return {{"Authorization", std::move(authorization)}, {"X-Quorvel-Date", std::move(timestamp)}};
}

}  // namespace quorvel::signer
