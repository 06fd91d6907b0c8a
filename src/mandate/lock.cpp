#include "lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "ebics/error.hpp"
#include "ebics/fileio.hpp"
#include "ebics/lockfile.hpp"

namespace ebics::mandate::detail {

namespace {

// A fresh name beside the lock directory for building or retiring one.
std::string scratch_name(const std::string& dir) {
  std::random_device rd;
  char suffix[40];
  std::snprintf(suffix, sizeof suffix, ".%08x%08x.tmp", unsigned(rd()), unsigned(rd()));
  size_t slash = dir.rfind('/');
  return dir.substr(0, slash + 1) + "." + dir.substr(slash + 1) + suffix;
}

// A locked owner file holding our process id; -1 with errno on failure.
int make_owner(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  char pid[32];
  int n = std::snprintf(pid, sizeof pid, "%ld\n", long(::getpid()));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::write(fd, pid, size_t(n)) != n) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

StoreLock::StoreLock(const std::string& path, double timeout) {
  fileio::check_path(path);
  if (!is_regular_file(path)) throw ValueError("file does not exist");
  dir_ = abspath(path) + ".lock";
  owner_ = dir_ + "/owner";
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::duration<double>(timeout);
  for (;;) {
    if (claim_new() || take_over()) return;
    if (clock::now() > deadline) throw RuntimeError("could not acquire lock");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

StoreLock::~StoreLock() { release(); }

// The lock directory appears with its owner file already in it and locked:
// it is made under a scratch name and renamed into place, failing when the
// name exists. So there is no moment at which the directory exists without
// a live owner, and a killed holder always leaves a directory to take over.
bool StoreLock::claim_new() {
  const std::string tmp = scratch_name(dir_);
  if (::mkdir(tmp.c_str(), 0777) != 0) throw_os_error(dir_);
  int fd = make_owner(tmp + "/owner");
  if (fd < 0) {
    int err = errno;
    ::rmdir(tmp.c_str());
    throw_os_error(err, dir_);
  }
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dir_.c_str(), RENAME_NOREPLACE) == 0) {
    fd_ = fd;
    return true;
  }
  const int err = errno;
  ::unlink((tmp + "/owner").c_str());
  ::close(fd);
  ::rmdir(tmp.c_str());
  if (err == EEXIST || err == ENOTEMPTY) return false;
  if (err != EINVAL && err != ENOSYS) throw_os_error(err, dir_);
  // A file system without an exclusive rename: the directory first, then
  // its owner (a holder killed in between leaves a lock nobody can take).
  if (!try_make_lock_dir(dir_)) return false;
  fd = make_owner(owner_);
  if (fd < 0) {
    int e = errno;
    ::rmdir(dir_.c_str());
    throw_os_error(e, dir_);
  }
  fd_ = fd;
  return true;
}

bool StoreLock::take_over() {
  int fd = ::open(owner_.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;  // no owner file: a LockFile holds it, or it is gone
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;  // the holder is alive
  }
  // Locked: its holder is gone. It is still this directory's owner file
  // unless the lock was released between the open and the flock.
  struct stat mine, now;
  if (::fstat(fd, &mine) != 0 || mine.st_nlink == 0 || ::stat(owner_.c_str(), &now) != 0 ||
      mine.st_dev != now.st_dev || mine.st_ino != now.st_ino) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

// The directory leaves its name in one step, then is taken apart.
void StoreLock::release() noexcept {
  if (fd_ < 0) return;
  const std::string tmp = scratch_name(dir_);
  if (::rename(dir_.c_str(), tmp.c_str()) == 0) {
    ::unlink((tmp + "/owner").c_str());
    ::close(fd_);
    ::rmdir(tmp.c_str());
  } else {
    ::unlink(owner_.c_str());
    ::close(fd_);
    ::rmdir(dir_.c_str());
  }
  fd_ = -1;
}

}  // namespace ebics::mandate::detail
