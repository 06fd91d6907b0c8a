/*
 * Checks that the lock, a folder named after the file with ".lock" added, keeps processes apart
 * and that a dead owner's lock can be taken over. Forked children play the other process; they
 * report through pipes and exit codes, since a failed expectation in a child would not reach the
 * parent's result. Two tests put the child into a namespace of its own and skip where the system
 * forbids that, signalled by exit code 77. The owner file inside the lock folder links the tests
 * on stale locks: it names host, process, boot and PID namespace.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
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
#include "ebics/fileio.hpp"
#include "ebics/lockfile.hpp"

namespace fs = std::filesystem;
using namespace ebics;

class LockFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test programs that run at the same time out of each other's
    // folder.
    dir_ = fs::temp_directory_path() / ("ebics-lock-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    file_ = (dir_ / "counter").string();
    // The file has to exist before a LockFile is made for it, as the constructor refuses a missing
    // one.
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
    LockFile held(file_);
    held.lock();
    char c = 'x';
    // Written after lock() has returned, so the parent starts its attempt only when the lock is
    // surely held.
    if (write(ready[1], &c, 1) != 1) _exit(2);
    if (read(release[0], &c, 1) != 1) _exit(3);
    // The explicit release is needed because _exit runs no destructor, and the lock folder would
    // stay behind.
    held.unlock();
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  // Waits at most 0.15 seconds; the child keeps the lock until told otherwise, so this attempt has
  // to time out.
  LockFile mine(file_, 0.15);
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(mine.lock(), RuntimeError);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  EXPECT_FALSE(mine.locked());
  ASSERT_EQ(write(release[1], &c, 1), 1);
  int status = 0;
  // Once the child has been reaped its unlock() is done, so the second attempt on the same object
  // meets no lock.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  mine.lock();
  EXPECT_TRUE(fs::is_directory(file_ + ".lock"));
  mine.unlock();
  EXPECT_FALSE(fs::exists(file_ + ".lock"));
}

TEST_F(LockFileTest, DestructionReleases) {
  {
    LockFile lf(file_);
    lf.lock();
    // A second lock() on the same object returns at once instead of waiting for itself, and one
    // destruction undoes both.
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
    // The parent folder is missing, so waiting could not help: the system error comes out as it is
    // instead of a time-out.
    acquire_lock_dir((dir_ / "missing" / "x.lock").string(), 1.0);
    FAIL();
  } catch (const OSError& e) {
    EXPECT_EQ(e.err(), ENOENT);
  }
}

namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string this_host() {
  // Zeroed and passed with one byte less, so the name stays terminated even if gethostname cuts
  // it.
  char host[256] = {};
  EXPECT_EQ(gethostname(host, sizeof host - 1), 0);
  return host;
}

// A process id that no longer exists.
pid_t gone_pid() {
  // The id becomes free only when waitpid has collected the child; until then it still belongs to
  // a process that has ended. It stays unused as long as the system does not hand it out again.
  pid_t child = fork();
  if (child == 0) _exit(0);
  EXPECT_EQ(waitpid(child, nullptr, 0), child);
  return child;
}

}  // namespace

TEST_F(LockFileTest, StaleLockIsTakenOverOnlyWhenItsOwnerIsProvablyGone) {
  const pid_t child = gone_pid();
  const std::string host = this_host();
  const fileio::ProcessScope scope = fileio::process_scope();
  ASSERT_FALSE(scope.boot_id.empty() || scope.pid_ns.empty());
  // Second line of the owner file: boot id, a space, the PID namespace. The first line holds host
  // and process id.
  const std::string here = scope.boot_id + " " + scope.pid_ns + "\n";
  const std::string other_boot = "0f5c3f4e-0000-4000-8000-000000000000 " + scope.pid_ns + "\n";
  // The parent process serves as the living owner, since it exists for as long as the test runs
  // and is not the test itself.
  const std::string dead = host + " " + std::to_string(child) + "\n", live = host + " " + std::to_string(getppid()) + "\n";
  const std::string lock_dir = file_ + ".lock";
  struct Case {
    std::string owner;
    bool before_boot;  // the owner file dates from before this boot began
    bool broken;
  };
  for (const Case& c : {
           Case{dead + here, false, true},
           Case{live + here, false, false},
           // This boot, but another PID namespace: its ids mean nothing here.
           Case{dead + scope.boot_id + " 1\n", false, false},
           // Another boot of this host: only what it left before this boot.
           Case{dead + other_boot, true, true},
           Case{live + other_boot, true, true},
           Case{dead + other_boot, false, false},
           Case{"other.example " + std::to_string(child) + "\n" + other_boot, true, false},
           // The older format without boot and namespace: a dead id proves nothing.
           Case{dead, false, false},
           Case{dead, true, true},
           Case{"other.example " + std::to_string(child) + "\n", true, false},
           Case{host + " " + std::to_string(child), true, false},
           Case{dead + scope.boot_id + "\n", false, false},
           Case{dead + here + "x\n", false, false},
           Case{"", true, false}}) {
    SCOPED_TRACE(c.owner);
    fs::create_directory(lock_dir);
    if (!c.owner.empty()) {
      std::ofstream(lock_dir + "/owner") << c.owner;
      // Thirty years back, which is before this boot on any running machine. A case without owner
      // text has no file to date, so there the flag has no effect.
      if (c.before_boot) fs::last_write_time(lock_dir + "/owner", fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 30));
    }
    EXPECT_EQ(break_stale_lock(lock_dir), c.broken);
    EXPECT_EQ(fs::exists(lock_dir), !c.broken);
    // Removes the locks that were rightly left alone, so that the next case can make the folder
    // anew.
    fs::remove_all(lock_dir);
  }
  // A lock of ours records this process and goes whole with its release.
  LockFile lf(file_);
  lf.lock();
  // Compares the complete text, because another process decides from exactly these fields whether
  // the owner is gone.
  EXPECT_EQ(read_text(lock_dir + "/owner"), host + " " + std::to_string(getpid()) + "\n" + here);
  EXPECT_FALSE(break_stale_lock(lock_dir));
  lf.unlock();
  EXPECT_FALSE(fs::exists(lock_dir));
}

// Containers that share a volume and a host name, each in its own PID
// namespace: none may take the other's live lock for a stale one.
TEST_F(LockFileTest, ProcessOfAnotherPidNamespaceWaitsForALiveLock) {
  LockFile held(file_);
  held.lock();
  const std::string owner = read_text(file_ + ".lock/owner");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // unshare moves the caller's later children into the new namespace and not the caller itself,
    // which is why a second fork follows.
    if (unshare(CLONE_NEWPID) != 0) _exit(77);
    pid_t inner = fork();  // the first process of the new namespace
    if (inner < 0) _exit(2);
    if (inner == 0) {
      if (getpid() != 1) _exit(3);
      try {
        // Gives up after 0.2 seconds. The time-out is the expected result here, and getting the
        // lock would be the error.
        LockFile mine(file_, 0.2);
        mine.lock();
        _exit(4);  // took a live lock
      } catch (const RuntimeError&) {
      }
      // A lock of its own namespace whose owner is gone is taken over there.
      const std::string other = file_ + ".other";
      std::ofstream(other) << "x";
      LockFile first(other);
      first.lock();
      std::string text = read_text(other + ".lock/owner");
      // The owner is process 1 of this namespace. Changing it to 2 names a process that does not
      // exist here, while boot and namespace still match.
      std::ofstream(other + ".lock/owner") << text.replace(text.find(" 1\n"), 3, " 2\n");
      // With no time to wait, the takeover has to succeed without a delay.
      LockFile second(other, 0);
      second.lock();
      _exit(second.locked() ? 0 : 5);
    }
    int status = 0;
    if (waitpid(inner, &status, 0) != inner) _exit(6);
    // Passes the inner result on, as the test process can wait only for its direct child.
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 7);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "unshare(CLONE_NEWPID) is not permitted here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Unchanged text shows that the lock was not broken and made again in the meantime.
  EXPECT_EQ(read_text(file_ + ".lock/owner"), owner);
  held.unlock();
}

// Where nothing can be written no lock can be made, and none is needed to read.
TEST_F(LockFileTest, ReaderTakesNoLockOnAReadOnlyFileSystem) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const char* dir = dir_.c_str();
    // The order matters. The child first gets its own mount table and makes it private, so nothing
    // spreads back to the parent. The folder is then bound onto itself to become a mount point,
    // and only a mount point can be remounted read-only.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(dir, dir, nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, dir, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      _exit(77);
    LockFile lf(file_);
    // lock_to_read() answers false and throws nothing here: no lock was taken, yet reading may go
    // on.
    if (lf.lock_to_read() || lf.locked()) _exit(2);
    try {
      lf.lock();
      _exit(3);
    } catch (const OSError& e) {
      if (e.err() != EROFS) _exit(4);
    }
    // Releasing without holding a lock must do no harm, so a caller need not remember what
    // lock_to_read() answered.
    lf.unlock();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "a read-only bind mount is not permitted here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Elsewhere a reader locks as anybody does.
  LockFile lf(file_);
  EXPECT_TRUE(lf.lock_to_read());
  EXPECT_TRUE(fs::is_directory(file_ + ".lock"));
  lf.unlock();
  EXPECT_FALSE(fs::exists(file_ + ".lock"));
}

TEST_F(LockFileTest, TimeOutMustBeFinite) {
  // A NaN compares false with any number, so a deadline made from it could not be relied on to
  // pass; the infinities give no usable deadline either.
  for (double t : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    EXPECT_THROW(acquire_lock_dir(file_ + ".lock", t), ValueError);
    EXPECT_THROW(LockFile(file_, t), ValueError);
  }
  // The values are refused before anything is created on disk.
  EXPECT_FALSE(fs::exists(file_ + ".lock"));
}

TEST(Paths, NormPath) {
  EXPECT_EQ(normpath("a/b/../c"), "a/c");
  // Exactly two leading slashes are kept, as POSIX gives them a meaning of their own; three or
  // more shrink to one.
  EXPECT_EQ(normpath("//a//b"), "//a/b");
  EXPECT_EQ(normpath("///a"), "/a");
  // There is nothing above the root, so ".." vanishes there. In a relative path the leading ones
  // must stay, as the next case shows.
  EXPECT_EQ(normpath("/../x"), "/x");
  EXPECT_EQ(normpath("../../x"), "../../x");
  EXPECT_EQ(normpath(""), ".");
}
