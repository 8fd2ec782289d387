// Certificates for HTTPS tests, made at test time with the openssl program: a CA and a
// server certificate for 127.0.0.1 and localhost signed by it.
#pragma once

#include <string>

namespace quorvel::testing {

struct TestCertificates {
  std::string ca_file;    // PEM: the CA certificate (what a client must trust)
  std::string cert_file;  // PEM: the server certificate
  std::string key_file;   // PEM: the server's private key
};

// Generates the files in `dir`; throws with openssl's output when that fails (install the
// openssl package).
TestCertificates make_test_certificates(const std::string& dir);

}  // namespace quorvel::testing
