/*
 * Checks the lock that guards a file across processes, and the path normaliser. The lock is a
 * directory named after the file with ".lock" added, and it holds an owner file with host name and
 * process id. LockFile wraps the acquire and release steps, while the free functions make, wait
 * for or break such a directory. The tests use forked children as the other process, and pipes or
 * waitpid to fix the order of events.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <iterator>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "ebics/error.hpp"
#include "ebics/lockfile.hpp"

namespace fs = std::filesystem;
using namespace ebics;

class LockFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time apart. Tests within one process
    // share the name, so TearDown has to remove the whole directory.
    dir_ = fs::temp_directory_path() / ("ebics-lock-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    file_ = (dir_ / "counter").string();
    // The temporary stream closes at the end of the statement, so the file exists before a test
    // constructs a LockFile, which refuses a missing one.
    std::ofstream(file_) << "1\n";
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::string file_;
};

TEST_F(LockFileTest, ExcludesAnotherProcess) {
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child takes the lock, reports with one byte on ready, then blocks on release. It leaves
    // through _exit so that it does not run the parent's test teardown or exit handlers; codes 2
    // and 3 tell which pipe call failed.
    LockFile held(file_);
    held.lock();
    char c = 'x';
    if (write(ready[1], &c, 1) != 1) _exit(2);
    if (read(release[0], &c, 1) != 1) _exit(3);
    held.unlock();
    _exit(0);
  }
  char c;
  // The read returns once the child holds the lock, so the attempt below is sure to meet a held
  // lock.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  LockFile mine(file_, 0.15);
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(mine.lock(), RuntimeError);
  // The steady clock cannot be set back, so the measured wait really covers the 0.15 s time-out.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  EXPECT_FALSE(mine.locked());
  ASSERT_EQ(write(release[1], &c, 1), 1);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // An object whose first attempt timed out can be used again once the holder has gone.
  mine.lock();
  EXPECT_TRUE(fs::is_directory(file_ + ".lock"));
  mine.unlock();
  EXPECT_FALSE(fs::exists(file_ + ".lock"));
}

TEST_F(LockFileTest, DestructionReleases) {
  {
    LockFile lf(file_);
    lf.lock();
    // Locking an object that already holds the lock returns at once instead of waiting for itself,
    // and the destructor still releases everything.
    lf.lock();
    EXPECT_TRUE(fs::is_directory(file_ + ".lock"));
  }
  EXPECT_FALSE(fs::exists(file_ + ".lock"));
}

TEST_F(LockFileTest, RefusesMissingFilesAndReportsOtherFailures) {
  EXPECT_THROW(LockFile((dir_ / "nope").string()), ValueError);
  EXPECT_THROW(LockFile(dir_.string()), ValueError);
  // The system call would see only the part before the NUL: the file itself.
  EXPECT_THROW(LockFile(file_ + std::string("\0x", 2)), ValueError);
  EXPECT_THROW(try_make_lock_dir(file_ + std::string("\0.lock", 6)), ValueError);
  try {
    // The parent directory is missing, which is not contention. The failure must surface with its
    // errno and not as the RuntimeError of a time-out.
    acquire_lock_dir((dir_ / "missing" / "x.lock").string(), 1.0);
    FAIL();
  } catch (const OSError& e) {
    EXPECT_EQ(e.err(), ENOENT);
  }
}

TEST_F(LockFileTest, StaleLockOfThisHostIsTakenOverOnlyWhenItsOwnerIsGone) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  // Reaping matters: until then the child is a zombie, and its process id still counts as
  // existing.
  ASSERT_EQ(waitpid(child, nullptr, 0), child);  // a process id that no longer exists
  char host[256] = {};
  // One byte is held back because gethostname need not terminate a name that it cuts.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  const std::string lock_dir = file_ + ".lock";
  struct Case {
    std::string owner;
    bool broken;
  };
  // Only a complete record of this host with a dead process is broken. Another host's process
  // cannot be checked from here, the parent process is alive, a record without its newline may be
  // half written, and the empty case has no owner file at all.
  for (const Case& c : {Case{std::string(host) + " " + std::to_string(child) + "\n", true},
                        Case{"other.example " + std::to_string(child) + "\n", false},
                        Case{std::string(host) + " " + std::to_string(getppid()) + "\n", false},
                        Case{std::string(host) + " " + std::to_string(child), false},
                        Case{"", false}}) {
    SCOPED_TRACE(c.owner);
    fs::create_directory(lock_dir);
    if (!c.owner.empty()) std::ofstream(lock_dir + "/owner") << c.owner;
    EXPECT_EQ(break_stale_lock(lock_dir), c.broken);
    EXPECT_EQ(fs::exists(lock_dir), !c.broken);
    fs::remove_all(lock_dir);
  }
  // A lock of ours records this process and goes whole with its release.
  LockFile lf(file_);
  lf.lock();
  std::ifstream in(lock_dir + "/owner");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, std::string(host) + " " + std::to_string(getpid()) + "\n");
  // The owner is this very process, so the lock is not stale.
  EXPECT_FALSE(break_stale_lock(lock_dir));
  lf.unlock();
  EXPECT_FALSE(fs::exists(lock_dir));
}

TEST_F(LockFileTest, TimeOutMustBeFinite) {
  // A comparison with NaN is false, so a deadline made from it might never be reached. Both entry
  // points refuse such values before a lock directory is made.
  for (double t : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    EXPECT_THROW(acquire_lock_dir(file_ + ".lock", t), ValueError);
    EXPECT_THROW(LockFile(file_, t), ValueError);
  }
  EXPECT_FALSE(fs::exists(file_ + ".lock"));
}

// Exactly two leading slashes are kept, three or more become one. A ".." at the root is dropped,
// but at the start of a relative path it stays because there is nothing to remove.
TEST(Paths, NormPath) {
  EXPECT_EQ(normpath("a/b/../c"), "a/c");
  EXPECT_EQ(normpath("//a//b"), "//a/b");
  EXPECT_EQ(normpath("///a"), "/a");
  EXPECT_EQ(normpath("/../x"), "/x");
  EXPECT_EQ(normpath("../../x"), "../../x");
  EXPECT_EQ(normpath(""), ".");
}
