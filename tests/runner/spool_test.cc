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

// Reads the text back from its start in pieces of an odd size, so that pieces end on both
// sides of the move to the file.
std::string read_all(const Spool& spool) {
  std::string text;
  std::string piece(Spool::kMemoryBytes / 3 + 1, '\0');
  for (std::size_t n = spool.read(0, piece.data(), piece.size()); n > 0;
       n = spool.read(text.size(), piece.data(), piece.size())) {
    text.append(piece, 0, n);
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
}

TEST(Spool, AFileThatCannotBeMadeIsAnError) {
  Spool spool("/nonexistent-dir-for-quorvel/job-1.output");
  spool.append("fits in memory\n");
  EXPECT_THROW(spool.append(std::string(Spool::kMemoryBytes, 'x')), std::system_error);
}

}  // namespace
}  // namespace quorvel::runner
