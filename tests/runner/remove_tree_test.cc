// Removal of a job directory inside the runner: everything below it goes, read-only or locked
// directories of its own included, nothing a symlink points to does, and no depth of tree
// stops it.
#include "runner/remove_tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "tests/support/subprocess.h"

namespace quorvel::runner {
namespace {

using testing::exists;
using testing::TempDir;

TEST(RemoveTree, RemovesEverythingBelowButNothingASymlinkLeadsTo) {
  TempDir root;
  const std::string outside = root.path() + "/outside";
  const std::string job = root.path() + "/job-1";
  testing::write_file(root.path() + "/keep", "");
  std::filesystem::create_directories(outside + "/inner");
  testing::write_file(outside + "/inner/precious", "x");
  std::filesystem::create_directories(job + "/a/b/c");
  testing::write_file(job + "/a/b/c/file", "x");
  testing::write_file(job + "/top", "x");
  ::mkfifo((job + "/a/fifo").c_str(), 0600);
  std::filesystem::create_directory_symlink(outside, job + "/a/to-outside");
  std::filesystem::create_symlink(root.path() + "/keep", job + "/a/b/to-file");
  std::filesystem::create_symlink("/nonexistent/target", job + "/dangling");
  // A directory the job made unreadable and unwritable for its owner, in a tree it made
  // read-only: the owner's rights come back before the removal descends (without root's
  // privileges it could neither list nor empty them).
  std::filesystem::create_directories(job + "/locked/sub");
  ::chmod((job + "/locked").c_str(), 0);
  ASSERT_EQ(testing::sh("chmod a-w a/b/c a/b a \"$PWD\"", job).status, 0);

  auto removed = remove_tree(job);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(exists(job));
  EXPECT_TRUE(exists(outside + "/inner/precious"));
  EXPECT_TRUE(exists(root.path() + "/keep"));
}

TEST(RemoveTree, DepthBeyondTheDescriptorLimitAndPlainCases) {
  TempDir root;
  // Deeper than a process may hold descriptors open at once in a test (and than PATH_MAX).
  std::string deep = root.path() + "/deep";
  ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
  ASSERT_EQ(::chdir(deep.c_str()), 0);
  for (int i = 0; i < 1500; ++i) {
    ASSERT_EQ(::mkdir("d123456789", 0755), 0);
    ASSERT_EQ(::chdir("d123456789"), 0);
  }
  testing::write_file("bottom", "x");
  ASSERT_EQ(::chdir(root.path().c_str()), 0);
  EXPECT_TRUE(remove_tree(deep));
  EXPECT_FALSE(exists(deep));

  // A missing path is already gone; a file or a symlink given as the tree goes by itself.
  EXPECT_TRUE(remove_tree(root.path() + "/missing"));
  testing::write_file(root.path() + "/file", "x");
  EXPECT_TRUE(remove_tree(root.path() + "/file"));
  EXPECT_FALSE(exists(root.path() + "/file"));
  std::filesystem::create_directories(root.path() + "/target/sub");
  std::filesystem::create_directory_symlink(root.path() + "/target", root.path() + "/link");
  EXPECT_TRUE(remove_tree(root.path() + "/link"));
  EXPECT_FALSE(exists(root.path() + "/link"));
  EXPECT_TRUE(exists(root.path() + "/target/sub"));
}

// A removal told to stop leaves what it has not got to, for a later one to finish.
TEST(RemoveTree, AStoppedRemovalLeavesTheRestInPlace) {
  TempDir root;
  const std::string job = root.path() + "/job-1";
  std::filesystem::create_directories(job + "/sub");
  testing::write_file(job + "/sub/file", "x");
  std::atomic<bool> cancelled{true};
  auto removed = remove_tree(job, &cancelled);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "removal stopped");
  EXPECT_TRUE(exists(job + "/sub/file"));
  cancelled = false;
  EXPECT_TRUE(remove_tree(job, &cancelled));
  EXPECT_FALSE(exists(job));
}

}  // namespace
}  // namespace quorvel::runner
