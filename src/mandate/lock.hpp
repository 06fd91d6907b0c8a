// The store's lock on one file: the same lock directory "<absolute path>.lock"
// that LockFile takes (so the two exclude each other), plus an owner file
// inside it that the holder keeps locked with flock(). The kernel drops that
// lock when the holder dies, so a waiter that finds the owner file unlocked
// takes the abandoned directory over instead of waiting for ever: a process
// killed while it holds the lock does not make the store unusable.
#pragma once

#include <string>

namespace ebics::mandate::detail {

class StoreLock {
 public:
  // ValueError "file does not exist" unless path is a regular file;
  // RuntimeError "could not acquire lock" after timeout seconds.
  explicit StoreLock(const std::string& path, double timeout = 0.5);
  ~StoreLock();
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

 private:
  bool claim_new();
  bool take_over();
  void release() noexcept;

  std::string dir_, owner_;
  int fd_ = -1;
};

}  // namespace ebics::mandate::detail
