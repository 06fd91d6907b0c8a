/*
 * Carries out the file system steps for the store's PDFs. A new file is written and synced under a
 * temporary name and only then linked to its real one, so the real name never shows a partial
 * file. Where clean-up or a second test follows a failed call, errno is kept first, as those calls
 * may change it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <random>

#include "ebics/clock.hpp"
#include "ebics/error.hpp"
#include "ebics/fileio.hpp"
#include "internal.hpp"

namespace ebics::mandate::detail {

DateTime local_now() { return clock()->local_now(); }

bool lexists(const std::string& path) {
  fileio::check_path(path);
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

void make_dirs(const std::string& dir) {
  fileio::check_path(dir);
  if (dir.empty()) return;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  size_t slash = dir.find_last_of('/');
  // Parents come first: "a/b/c" makes "a", then "a/b", then "c" inside it; a slash at position 0
  // ends the recursion at the root.
  if (slash != std::string::npos && slash > 0) make_dirs(dir.substr(0, slash));
  if (::mkdir(dir.c_str(), 0777) != 0) {
    int err = errno;
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    throw_os_error(err, dir);
  }
}

namespace {

void fsync_dir(const std::string& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  fileio::Fd d(dfd);
  if (::fsync(d.get()) != 0 && errno != EINVAL && errno != EROFS) throw_os_error(dir);
}

}  // namespace

bool create_exclusive(const std::string& path, std::string_view data) {
  fileio::check_path(path);
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  fileio::remove_stale_temps_of(path);
  std::string tmp;
  int fd = -1;
  // A name already taken gives EEXIST and another try, 32 at most; any other error ends the loop
  // at once.
  for (int attempt = 0; attempt < 32 && fd < 0; ++attempt) {
    tmp = folder + fileio::temp_name(slash == std::string::npos ? path : path.substr(slash + 1));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) throw_os_error(path);
  }
  if (fd < 0) throw_os_error(EEXIST, path);
  fileio::Fd f(fd);
  bool linked = false;
  try {
    fileio::write_all(f.get(), data, path);
    if (::fsync(f.get()) != 0) throw_os_error(path);
    if (::close(f.release()) != 0) throw_os_error(path);
    // link() fails with EEXIST where rename() would replace an existing file.
    if (::link(tmp.c_str(), path.c_str()) == 0) {
      linked = true;
    } else if (errno != EEXIST) {
      throw_os_error(path);
    }
  } catch (...) {
    int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    throw;
  }
  ::unlink(tmp.c_str());
  if (linked) fsync_dir(dir);
  return linked;
}

unsigned writable_mode(const std::string& path) {
  if (::access(path.c_str(), W_OK) != 0 && errno == EACCES) throw_os_error(EACCES, path);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return unsigned(st.st_mode & 07777);
  // umask() returns the old mask only by setting a new one, so it is put back at once; a mask of
  // 022 gives 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666u & ~unsigned(mask);
}

}  // namespace ebics::mandate::detail
