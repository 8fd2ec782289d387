// The spool that keeps large texts out of memory: what goes in comes back byte for byte, in
// order, across the point where it moves to its file, and the file is never visible by name.
#include "runner/spool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/subprocess.h"

namespace quorvel::runner {
namespace {

std::string read_all(const Spool& spool) {
  std::string text;
  Spool::Reader reader = spool.reader();
  for (std::string piece = reader.next(); !piece.empty(); piece = reader.next()) {
    EXPECT_LE(piece.size(), Spool::kMemoryBytes);
    text += piece;
  }
  return text;
}

TEST(Spool, GivesBackWhatWentInAcrossTheMoveToItsFile) {
  testing::TempDir dir;
  Spool spool(dir.path() + "/job-1.output");
  const std::size_t m = Spool::kMemoryBytes;
  // Small texts up to the memory part, one that crosses it, a long one written straight
  // through, and small ones after it again, with every byte value.
  std::vector<std::string> texts = {"$ make\n", std::string(m - 20, 'a'), std::string(40, 'b'),
                                    std::string(3 * m + 7, 'c'), std::string("\0\r\n\xff", 4)};
  std::string all;
  for (const std::string& text : texts) {
    spool.append(text);
    all += text;
    EXPECT_EQ(spool.size(), all.size());
    EXPECT_EQ(read_all(spool), all);
  }
  // The file was made private and unlinked at once: nothing is left to find by name.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  Spool copy(dir.path() + "/job-1.stream");
  copy.append("first\n");
  copy.append(spool);
  EXPECT_EQ(read_all(copy), "first\n" + all);

  spool.clear();
  EXPECT_TRUE(spool.empty());
  EXPECT_EQ(read_all(spool), "");
  spool.append("again\n");
  EXPECT_EQ(read_all(spool), "again\n");
}

TEST(Spool, AFileThatCannotBeMadeIsAnError) {
  Spool spool("/nonexistent-dir-for-quorvel/job-1.output");
  spool.append("fits in memory\n");
  EXPECT_THROW(spool.append(std::string(Spool::kMemoryBytes, 'x')), std::system_error);
}

}  // namespace
}  // namespace quorvel::runner
