#include "platform/file.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/subprocess.h"

namespace quorvel::file {
namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(JoinPath, OneSlashBetweenDirectoryAndName) {
  struct Case {
    std::string_view dir, name, want;
  };
  const Case cases[] = {
      {"", "a", "a"},       {"/", "a", "/a"}, {"d", "a", "d/a"},           {"d/", "a", "d/a"},
      {"d//", "a", "d//a"}, {"d", "", "d/"},  {"/x/y", "a/b", "/x/y/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_path(c.dir, c.name), c.want);
}

TEST(ErrnoText, NamesWhatFailedAndTheSystemsReason) {
  EXPECT_EQ(errno_text("cannot read /x", ENOENT), "cannot read /x: No such file or directory");
  errno = EACCES;
  EXPECT_EQ(errno_text("f"), "f: Permission denied");
}

TEST(Fd, ClosesOnceWhateverHappensToIt) {
  int raw[2];
  ASSERT_EQ(::pipe(raw), 0);
  {
    Fd a(raw[0]);
    Fd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw[0]);
    Fd c(raw[1]);
    c = std::move(b);  // closes raw[1], takes raw[0]
    EXPECT_FALSE(is_open(raw[1]));
    EXPECT_TRUE(is_open(raw[0]));
  }
  EXPECT_FALSE(is_open(raw[0]));

  ASSERT_EQ(::pipe(raw), 0);
  Fd kept(raw[0]);
  EXPECT_EQ(kept.release(), raw[0]);
  EXPECT_FALSE(kept);
  EXPECT_TRUE(is_open(raw[0]));
  Fd closing(raw[0]);
  EXPECT_EQ(closing.close(), 0);
  EXPECT_FALSE(is_open(raw[0]));
  EXPECT_EQ(closing.close(), 0);  // nothing left to close
  ::close(raw[1]);
}

// In a child of ours whose descriptors 0-2 are `closed` where marked and the root directory
// elsewhere: fills them as `stand_in` says and says what it found, 0 when each closed one holds
// /dev/null, open the way asked and inherited by programs, and the others are left as they were;
// else the number of the first that is wrong, plus one.
int fill_in_child(StandIn stand_in, const bool (&closed)[3]) {
  pid_t pid = ::fork();
  if (pid == 0) {
    struct stat null_dev, root;
    if (::stat("/dev/null", &null_dev) != 0 || ::stat("/", &root) != 0) ::_exit(10);
    const int opened = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int moved = ::fcntl(opened, F_DUPFD_CLOEXEC, 10);
    ::close(opened);
    for (int fd = 0; fd <= 2; ++fd) {
      if (closed[fd]) {
        ::close(fd);
      } else if (::dup2(moved, fd) != fd) {
        ::_exit(11);
      }
    }
    fill_standard_descriptors(stand_in);
    for (int fd = 0; fd <= 2; ++fd) {
      struct stat st;
      if (::fstat(fd, &st) != 0) ::_exit(fd + 1);
      if (!closed[fd]) {
        if (st.st_dev != root.st_dev || st.st_ino != root.st_ino) ::_exit(fd + 1);
        continue;
      }
      int want = O_RDWR;
      if (stand_in == StandIn::failing) want = fd == 0 ? O_WRONLY : O_RDONLY;
      if (!S_ISCHR(st.st_mode) || st.st_rdev != null_dev.st_rdev ||
          (::fcntl(fd, F_GETFL) & O_ACCMODE) != want || (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0) {
        ::_exit(fd + 1);
      }
    }
    ::_exit(0);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(StandardDescriptors, EachClosedOneGetsDevNullTheWayAskedAndTheOthersStay) {
  struct Case {
    StandIn stand_in;
    bool closed[3];
  } cases[] = {
      {StandIn::usable, {true, false, true}},
      {StandIn::usable, {false, false, false}},
      {StandIn::failing, {true, true, true}},
      {StandIn::failing, {false, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.stand_in == StandIn::usable ? "usable" : "failing")
                                      << " closed " << c.closed[0] << c.closed[1] << c.closed[2]);
    EXPECT_EQ(fill_in_child(c.stand_in, c.closed), 0) << "0: all as asked, else descriptor + 1";
  }
}

TEST(WriteAll, WritesEverythingOrSaysWhyNot) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/out";
  {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    const std::string big(1 << 20, 'x');
    ASSERT_TRUE(write_all(fd.get(), big, path));
    ASSERT_TRUE(write_all(fd.get(), "", path));
  }
  EXPECT_EQ(read_text(path).size(), std::size_t{1} << 20);

  Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full);
  auto r = write_all(full.get(), "x", "writing /dev/full");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "writing /dev/full: No space left on device");

  // A pipe whose reader is gone: EPIPE once SIGPIPE no longer ends the process.
  int raw[2];
  ASSERT_EQ(::pipe(raw), 0);
  ::close(raw[0]);
  Fd w(raw[1]);
  auto old = std::signal(SIGPIPE, SIG_IGN);
  r = write_all(w.get(), "x", "pipe");
  std::signal(SIGPIPE, old);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "pipe: Broken pipe");
}

// A descriptor in non-blocking mode whose reader is behind: the writer waits for room and
// goes on, and every byte arrives.
TEST(WriteAll, WaitsForALateReaderOfANonBlockingPipe) {
  int raw[2];
  ASSERT_EQ(::pipe2(raw, O_CLOEXEC), 0);
  Fd r(raw[0]), w(raw[1]);
  ASSERT_EQ(::fcntl(w.get(), F_SETFL, O_NONBLOCK), 0);
  const std::string data(1 << 20, 'x');  // many times what the pipe holds
  std::string got;
  std::thread reader([&] {
    // Late: only once the pipe is full, so that the writer has met EAGAIN.
    const int capacity = ::fcntl(r.get(), F_GETPIPE_SZ);
    for (int queued = 0; ::ioctl(r.get(), FIONREAD, &queued) == 0 && queued < capacity;) {
      usleep(1000);
    }
    char buf[65536];
    for (ssize_t n; (n = ::read(r.get(), buf, sizeof buf)) > 0;) got.append(buf, n);
  });
  Result<void> written = write_all(w.get(), data, "pipe");
  w.reset();
  reader.join();
  EXPECT_TRUE(written) << written.error();
  EXPECT_EQ(got.size(), data.size());
}

TEST(ReadFile, TheWholeContentOrWhyNot) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/f";
  std::string content(100000, 'x');
  content[5] = '\0';
  ASSERT_TRUE(write_private(path, content));
  EXPECT_EQ(read_file(path), content);
  ASSERT_TRUE(write_private(dir.path() + "/empty", ""));
  EXPECT_EQ(read_file(dir.path() + "/empty"), "");

  EXPECT_EQ(read_file(dir.path() + "/none").error(),
            dir.path() + "/none: No such file or directory");
  EXPECT_EQ(read_file(dir.path()).error(), dir.path() + ": Is a directory");
}

TEST(WritePrivate, ANewFileOnlyWeCanRead) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/secret";
  const mode_t old_mask = ::umask(0);  // the mode must not depend on the umask
  auto made = write_private(path, std::string("k=v\n\0", 5));
  ::umask(old_mask);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(read_text(path), std::string("k=v\n\0", 5));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // An existing file is never reused, nor touched.
  auto again = write_private(path, "other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), path + ": File exists");
  EXPECT_EQ(read_text(path), std::string("k=v\n\0", 5));

  // Nor is a symbolic link followed, even one whose target does not exist yet.
  const std::string link = dir.path() + "/link", target = dir.path() + "/target";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  auto through = write_private(link, "x");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error(), link + ": File exists");
  EXPECT_NE(::access(target.c_str(), F_OK), 0);

  const std::string nowhere = dir.path() + "/missing/secret";
  auto missing = create_private(nowhere);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), nowhere + ": No such file or directory");
}

}  // namespace
}  // namespace quorvel::file
