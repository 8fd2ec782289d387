#include <httplib.h>

#include "tests/support/fake_forge.h"

namespace quorvel::testing {

void FakeForge::handle_api(const httplib::Request&, httplib::Response& res) {
  res.status = 404;
  res.set_content(R"({"code":404,"message":"not found"})", "application/json");
}

}  // namespace quorvel::testing
