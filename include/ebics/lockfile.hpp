// An advisory lock on a file among cooperating processes: a directory named
// "<absolute path>.lock" beside the file. Creating a directory is atomic and
// fails when the name exists, so at most one holder can create it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace ebics {

// posixpath.abspath: joined with the current directory, "." and ".." steps
// and doubled separators resolved, links not followed.
std::string abspath(std::string_view path);
std::string normpath(std::string_view path);

// True when path names an existing regular file (links followed).
bool is_regular_file(const std::string& path);

// One attempt: true when the directory was made (with the file "owner"
// inside: "<host name> <process id>\n<boot id> <PID namespace inode>\n"),
// false when the name exists; any other failure throws OSError. A NUL byte:
// ValueError "embedded null byte".
bool try_make_lock_dir(const std::string& lock_dir);

// Removes a lock directory whose owner is provably gone: a process of this
// boot and PID namespace that no longer exists, or one of this host's
// earlier boot (an owner file older than this boot; the only way an owner
// file of an older version without boot and namespace is ever broken);
// true when it did. A lock of another host or namespace, of a live process
// or without a readable owner is never broken.
bool break_stale_lock(const std::string& lock_dir);

// Tries until the deadline (now + timeout seconds on a steady clock), taking
// over a stale lock, pausing 0.05 s between tries (or calling pause, which
// may end the wait by throwing). The first attempt is always made. Throws
// ValueError for a time-out that is NaN or infinite, RuntimeError "could not
// acquire lock" after the deadline, OSError at once for other failures.
void acquire_lock_dir(const std::string& lock_dir, double timeout, const std::function<void()>& pause = {});

// For a reader: as acquire_lock_dir, but false, with no lock taken, where
// the lock cannot be made because the file system is read-only (EROFS):
// nothing can write there either, so reading needs no lock.
bool acquire_lock_dir_to_read(const std::string& lock_dir, double timeout, const std::function<void()>& pause = {});

// Removes the lock directory, and the owner file in it, if it is one;
// OSError when that fails.
void release_lock_dir(const std::string& lock_dir);

class LockFile {
 public:
  explicit LockFile(std::string path, double timeout = 0.5);
  ~LockFile();
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  void lock();
  // lock() for a reader: false, and no lock held, on a read-only file system.
  bool lock_to_read();
  void unlock();
  bool locked() const noexcept { return locked_; }
  const std::string& path() const noexcept { return path_; }
  const std::string& lock_dir() const noexcept { return lock_dir_; }

 private:
  std::string path_;
  std::string lock_dir_;
  double timeout_;
  bool locked_ = false;
};

}  // namespace ebics
