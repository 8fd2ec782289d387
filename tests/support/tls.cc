/*
 * Makes a throwaway CA and a server certificate signed by it for loopback HTTPS tests, by running
 * openssl through a shell script inside `dir`.
 */
#include "tests/support/tls.h"

#include <stdexcept>

#include "tests/support/subprocess.h"

namespace quorvel::testing {

TestCertificates make_test_certificates(const std::string& dir) {
  TestCertificates c{dir + "/ca.pem", dir + "/server.pem", dir + "/server-key.pem"};
  write_file(dir + "/server.ext",
             "basicConstraints=CA:FALSE\n"
             "keyUsage=digitalSignature,keyEncipherment\n"
             "extendedKeyUsage=serverAuth\n"
             "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  // With set -e, the first failing openssl step ends the script with a nonzero status. The bare
  // file names resolve in `dir` because run is given it as cwd.
  const std::string script =
      "set -e\n"
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=quorvel test CA' "
      "-keyout ca-key.pem -out ca.pem\n"
      "openssl req -newkey rsa:2048 -nodes -subj '/CN=127.0.0.1' "
      "-keyout server-key.pem -out server.csr\n"
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 2 "
      "-extfile server.ext -out server.pem\n";
  RunResult r = run({.argv = {"sh", "-c", script}, .cwd = dir});
  if (r.status != 0) {
    throw std::runtime_error(
        "making test certificates with openssl failed (is the openssl "
        "package installed?): " +
        r.err);
  }
  return c;
}

}  // namespace quorvel::testing
