/*
 * Reads whole files under a size cap, and replaces files by writing a temporary one and renaming
 * it over the target. Both refuse paths with null bytes and targets that are not regular files. Fd
 * owns the descriptors, so they are closed when an exception unwinds. Replacing keeps a fixed
 * order: write, sync, close, rename, then sync the directory.
 */
#include "ebics/fileio.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "ebics/error.hpp"

namespace ebics::fileio {

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

void Fd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int Fd::close() noexcept {
  // Ownership is given up before the close, so the destructor can't close the same number again,
  // even after an error. An empty Fd yields 0.
  int fd = release();
  return fd >= 0 ? ::close(fd) : 0;
}

void check_path(std::string_view path) {
  // c_str() would end at the null byte, so the system would act on a shorter path than the one
  // given.
  if (path.find('\0') != std::string_view::npos) throw ValueError("embedded null byte");
}

PathKind path_kind(const std::string& path) {
  check_path(path);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return S_ISREG(st.st_mode) ? PathKind::regular : PathKind::other;
  // Only ENOENT counts as missing; a denied directory, for one, throws.
  if (errno == ENOENT) return PathKind::missing;
  throw_os_error(path);
}

void throw_not_regular(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) throw_os_error(EISDIR, path);
  throw OSError(EINVAL, "Not a regular file", path);
}

bool check_replaceable(const std::string& path) {
  PathKind kind = path_kind(path);
  if (kind == PathKind::other) throw_not_regular(path);
  return kind == PathKind::regular;
}

void write_all(int fd, std::string_view data, const std::string& shown) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(shown);
    }
    // A write may take only part of the data: 10 bytes with 4 written leaves 6 for the next round.
    data.remove_prefix(size_t(n));
  }
}

std::string read_file(const std::string& path, size_t max_size,
                      const std::function<void(std::string_view head)>& check_head) {
  check_path(path);
  int fd;
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the type check on the open
  // descriptor then refuses it.
  do fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) throw_os_error(path);
  Fd f(fd);
  struct stat st;
  if (::fstat(f.get(), &st) != 0) throw_os_error(path);
  if (!S_ISREG(st.st_mode)) throw_not_regular(path);
  if (uint64_t(st.st_size) > max_size) throw_os_error(EFBIG, path);
  std::string text;
  char buf[65536];
  constexpr size_t kHead = 64;
  bool head_checked = !check_head;
  if (head_checked) text.reserve(size_t(st.st_size));
  while (true) {
    // The head is read on its own, so that a refused file costs one small read.
    ssize_t n = ::read(f.get(), buf, head_checked ? sizeof buf : kHead - text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(path);
    }
    if (n == 0) break;
    // A file that grows while it is read is held to the same cap.
    if (size_t(n) > max_size - text.size()) throw_os_error(EFBIG, path);
    text.append(buf, size_t(n));
    if (!head_checked && text.size() >= kHead) {
      head_checked = true;
      check_head(text);
      text.reserve(size_t(st.st_size));
    }
  }
  // A file shorter than 64 bytes gets its check here, with the whole text, which may be empty.
  if (!head_checked) check_head(text);
  return text;
}

std::string resolve_links(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    // The spare byte lets a full buffer show that the link grew meanwhile; a link reported with
    // size 0 gets 256 bytes.
    std::string target(size_t(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0 || size_t(n) >= target.size()) return path;
    target.resize(size_t(n));
    if (target.empty()) return path;
    if (target[0] != '/') {
      size_t slash = path.rfind('/');
      // A relative target counts from the link's own directory: /a/b pointing to c becomes /a/c.
      if (slash != std::string::npos) target = path.substr(0, slash + 1) + target;
    }
    path = std::move(target);
  }
  throw_os_error(ELOOP, path);
}

void replace_file(const std::string& given_path, std::string_view data, const ReplaceOptions& options) {
  check_path(given_path);
  const std::string path = options.follow_links ? resolve_links(given_path) : given_path;
  check_replaceable(path);
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty()) throw_os_error(EISDIR, path);
  // The temporary file sits beside the target because a rename can't cross file systems.
  const std::string prefix = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "." + base;

  std::random_device rd;
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 32 && fd < 0; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%08x.tmp", unsigned(rd()));
    tmp = prefix + suffix;
    // O_EXCL refuses a name in use, so no other file is overwritten; EEXIST leads to a new suffix,
    // up to 32 tries.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode);
    if (fd < 0 && errno != EEXIST) throw_os_error(path);
  }
  if (fd < 0) throw_os_error(EEXIST, path);
  Fd f(fd);
  try {
    // open applies the umask, so 0666 under 022 gives 0644; fchmod sets the mode as asked.
    if (options.exact_mode && ::fchmod(f.get(), options.mode) != 0) throw_os_error(tmp);
    write_all(f.get(), data, path);
    // The data must be on disk before the rename, or a crash could leave the name on an incomplete
    // file.
    if (::fsync(f.get()) != 0) throw_os_error(path);
    if (::close(f.release()) != 0) throw_os_error(path);
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw_os_error(path);
  } catch (...) {
    int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    throw;
  }
  // The rename itself must reach the disk.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    Fd d(dfd);
    // File systems that can't sync a directory are let pass. When this throws, the new file is
    // already in place.
    if (::fsync(d.get()) != 0 && errno != EINVAL && errno != EROFS) throw_os_error(dir);
  }
}

}  // namespace ebics::fileio
