/*
 * Runs the built binary with --version and checks its exact output and exit status.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

TEST(Version, PrintsVersion) {
  FILE* p = popen(QUORVEL_BIN " --version", "r");
  ASSERT_NE(p, nullptr);
  char buf[64] = {};
  std::string out(buf, fread(buf, 1, sizeof buf, p));
  EXPECT_EQ(pclose(p), 0);
  EXPECT_EQ(out, "0.1.0-dev\n");
}
