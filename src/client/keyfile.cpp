// Reading and atomically replacing the key file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ebics/client.hpp"
#include "ebics/error.hpp"
#include "ebics/lockfile.hpp"

namespace ebics {

namespace {

// Closes a descriptor on scope exit unless released.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

void write_all(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(path);
    }
    data.remove_prefix(size_t(n));
  }
}

// A key file reached through a symbolic link is replaced where the link
// points (renaming over the link would leave the real file behind, stale).
std::string resolve_links(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string target(size_t(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0 || size_t(n) >= target.size()) return path;
    target.resize(size_t(n));
    if (target.empty()) return path;
    if (target[0] != '/') {
      size_t slash = path.rfind('/');
      if (slash != std::string::npos) target = path.substr(0, slash + 1) + target;
    }
    path = std::move(target);
  }
  throw_os_error(ELOOP, path);
}

}  // namespace

KeyEntries read_key_file(const std::string& path) {
  Fd f;
  do f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (f.fd < 0 && errno == EINTR);
  if (f.fd < 0) throw_os_error(path);
  std::string text;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(path);
    }
    if (n == 0) break;
    text.append(buf, size_t(n));
  }
  return parse_key_file(text);
}

void write_key_file(const std::string& given_path, const KeyEntries& entries) {
  const std::string text = key_file_text(entries);
  const std::string path = resolve_links(given_path);
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty()) throw_os_error(EISDIR, path);
  std::string tmp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "." + base + ".XXXXXX";

  // mkstemp creates the file with mode 0600 and O_EXCL: nobody else can read
  // the secret at any time, whatever the umask.
  Fd f;
  f.fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (f.fd < 0) throw_os_error(path);
  try {
    if (::fchmod(f.fd, S_IRUSR | S_IWUSR) != 0) throw_os_error(tmp);
    write_all(f.fd, text, tmp);
    if (::fsync(f.fd) != 0) throw_os_error(tmp);
    if (::close(f.release()) != 0) throw_os_error(tmp);
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw_os_error(path);
  } catch (...) {
    int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    throw;
  }
  // The rename itself must reach the disk.
  Fd d;
  d.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d.fd >= 0 && ::fsync(d.fd) != 0 && errno != EINVAL && errno != EROFS) throw_os_error(dir);
}

}  // namespace ebics
