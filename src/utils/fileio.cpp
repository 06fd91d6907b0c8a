/*
 * Reads regular files under a size cap and replaces files through a temporary copy, so that
 * readers find either the old content or the new. A replacement resolves links, checks the target,
 * clears leftovers, writes and syncs a new file beside it and renames that into place. Each
 * temporary name records its writer's process, namespace, boot and host. Cleaning up reads this
 * back and deletes only what no live process can still be writing, so the code that builds names
 * and the code that parses them must change together.
 */
#include "ebics/fileio.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "ebics/error.hpp"

namespace ebics::fileio {

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

// The old descriptor is closed first, so fd must not be the one already held.
void Fd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Ownership is given up before closing, so the destructor does not close the number again even
// after a failure. The result lets callers see write errors that surface only at close; holding
// nothing counts as success.
int Fd::close() noexcept {
  int fd = release();
  return fd >= 0 ? ::close(fd) : 0;
}

// System calls stop at the first null byte, so such a path would silently reach another file.
void check_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) throw ValueError("embedded null byte");
}

// stat follows links: a link to a regular file is regular and a dangling one is missing. Failures
// other than ENOENT throw, so an unreadable folder is not taken for a missing file.
PathKind path_kind(const std::string& path) {
  check_path(path);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return S_ISREG(st.st_mode) ? PathKind::regular : PathKind::other;
  if (errno == ENOENT) return PathKind::missing;
  throw_os_error(path);
}

void throw_not_regular(const std::string& path) {
  // Asked again only to choose the error: folders get EISDIR, everything else EINVAL.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) throw_os_error(EISDIR, path);
  throw OSError(EINVAL, "Not a regular file", path);
}

// True when a regular file is there to be replaced, false when nothing is; anything else throws.
bool check_replaceable(const std::string& path) {
  PathKind kind = path_kind(path);
  if (kind == PathKind::other) throw_not_regular(path);
  return kind == PathKind::regular;
}

// write may take only part of the data, so the rest is offered again. The name in shown goes into
// the error, which lets replace_file report its target instead of the temporary file.
void write_all(int fd, std::string_view data, const std::string& shown) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(shown);
    }
    data.remove_prefix(size_t(n));
  }
}

std::string read_file(const std::string& path, size_t max_size,
                      const std::function<void(std::string_view head)>& check_head) {
  check_path(path);
  int fd;
  // Without O_NONBLOCK, opening a pipe would wait for a writer before its type could be checked.
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  do fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) throw_os_error(path);
  Fd f(fd);
  struct stat st;
  // Checks the open descriptor and not the path, so the file examined is the file read.
  if (::fstat(f.get(), &st) != 0) throw_os_error(path);
  if (!S_ISREG(st.st_mode)) throw_not_regular(path);
  if (uint64_t(st.st_size) > max_size) throw_os_error(EFBIG, path);
  std::string text;
  char buf[65536];
  constexpr size_t kHead = 64;
  // Without a callback there is nothing to wait for: memory is reserved at once and reads use the
  // full buffer. Otherwise the reserve waits until the head is accepted.
  bool head_checked = !check_head;
  if (head_checked) text.reserve(size_t(st.st_size));
  while (true) {
    // The head is read on its own, so that a refused file costs one small read.
    ssize_t n = ::read(f.get(), buf, head_checked ? sizeof buf : kHead - text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(path);
    }
    // The end is taken from read, not from st_size, because files under /proc report a size of 0.
    if (n == 0) break;
    // A file that grows while it is read is held to the same cap.
    if (size_t(n) > max_size - text.size()) throw_os_error(EFBIG, path);
    // The test above keeps text within max_size, so its subtraction cannot wrap round.
    text.append(buf, size_t(n));
    if (!head_checked && text.size() >= kHead) {
      head_checked = true;
      check_head(text);
      text.reserve(size_t(st.st_size));
    }
  }
  // A file shorter than 64 bytes, even an empty one, reaches its end before the check in the loop;
  // the callback then gets all of it.
  if (!head_checked) check_head(text);
  return text;
}

// Returns the first path that is not a link, even if nothing exists there, so a dangling link
// leads to the file it names. Only the last component is followed.
std::string resolve_links(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    // The extra byte reveals a target that grew after lstat: readlink then fills the buffer and
    // the path is returned as it stands. Some file systems report size 0, hence the fallback
    // length.
    std::string target(size_t(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0 || size_t(n) >= target.size()) return path;
    target.resize(size_t(n));
    if (target.empty()) return path;
    // A relative target counts from the link's own folder: "/a/b" pointing to "c" gives "/a/c".
    if (target[0] != '/') {
      size_t slash = path.rfind('/');
      if (slash != std::string::npos) target = path.substr(0, slash + 1) + target;
    }
    path = std::move(target);
  }
  throw_os_error(ELOOP, path);
}

namespace {

// The first line of a small /proc file, or empty.
std::string proc_line(const char* path) {
  std::string text;
  try {
    text = read_file(path, 4096);
  } catch (const std::exception&) {
    return {};
  }
  return text.substr(0, text.find('\n'));
}

// An empty string fails, so callers may read the first character after a success.
bool all_of(std::string_view s, const char* set) {
  return !s.empty() && s.find_first_not_of(set) == std::string_view::npos;
}

constexpr char kHex[] = "0123456789abcdef";
constexpr char kDigits[] = "0123456789";

// This machine's boot in seconds of the wall clock, or -1.
int64_t boot_time() {
  std::string text;
  try {
    text = read_file("/proc/stat", size_t(1) << 20);
  } catch (const std::exception&) {
    return -1;
  }
  // The newline ties the match to the start of a line; the 7 added below is the length of this
  // pattern.
  size_t at = text.find("\nbtime ");
  if (at == std::string::npos) return -1;
  at += 7;
  size_t end = text.find('\n', at);
  std::string digits = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
  // Eighteen digits fit 64 bits, so stoll cannot overflow.
  if (!all_of(digits, kDigits) || digits.size() > 18) return -1;
  return std::stoll(digits);
}

std::string host_name() {
  // Zeroed, with the last byte withheld from gethostname, so the name is terminated even if it was
  // cut.
  char buf[HOST_NAME_MAX + 2] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

// The host name's 32-bit FNV-1a hash in hex: enough to tell this host's
// temporary files from another's in a shared folder.
std::string host_tag() {
  uint32_t h = 2166136261u;
  for (unsigned char c : host_name()) h = (h ^ c) * 16777619u;
  char out[9];
  std::snprintf(out, sizeof out, "%08x", unsigned(h));
  return out;
}

// Temporary names: ".<name>.<pid>-<pidns>-<boot>-<host>-<random>.tmp", the
// boot id shortened to its first 16 hex digits, host and random 8 each; "x"
// for a namespace or boot that /proc did not tell.
constexpr size_t kBootTag = 16, kHostTag = 8, kRandomTag = 8;
// Room for the dots, ".tmp" and the tag at its longest.
constexpr size_t kMaxTempBase = NAME_MAX - 2 - 4 - (10 + 1 + 20 + 1 + kBootTag + 1 + kHostTag + 1 + kRandomTag);

// With the usual NAME_MAX of 255 this keeps 183 bytes. Creating and matching names both cut here,
// or leftovers of long names would not be recognised.
std::string_view temp_base(std::string_view name) { return name.substr(0, std::min(name.size(), kMaxTempBase)); }

std::string boot_tag(const std::string& boot_id) {
  std::string tag;
  for (char c : boot_id)
    if (c != '-' && tag.size() < kBootTag) tag.push_back(c);
  return tag.size() == kBootTag ? tag : "x";
}

}  // namespace

// What cannot be read or looks malformed stays empty, and owner_gone then decides against deletion
// or falls back to the boot time.
ProcessScope process_scope() {
  ProcessScope scope;
  std::string boot = proc_line("/proc/sys/kernel/random/boot_id");
  if (boot.size() == 36 && all_of(boot, "0123456789abcdef-")) scope.boot_id = boot;
  // "pid:[4026531836]"
  char link[64];
  ssize_t n = ::readlink("/proc/self/ns/pid", link, sizeof link - 1);
  // The frame "pid:[]" alone is six characters, so a number needs more. readlink adds no
  // terminator, hence the explicit length.
  if (n > 6) {
    std::string_view text(link, size_t(n));
    if (text.starts_with("pid:[") && text.ends_with("]")) {
      std::string_view inode = text.substr(5, text.size() - 6);
      if (all_of(inode, kDigits) && inode.size() <= 20) scope.pid_ns = std::string(inode);
    }
  }
  return scope;
}

// Doubt means false, as a wrong true would delete a file still being written. On the same boot and
// namespace the process itself is asked; otherwise the file must come from this host and be older
// than its start.
bool owner_gone(const Owner& owner, int64_t made) {
  if (owner.pid <= 0) return false;
  const ProcessScope mine = process_scope();
  if (mine.boot_id.empty()) return false;
  if (!owner.scope.boot_id.empty() && owner.scope.boot_id == mine.boot_id) {
    // This boot: a process id means something only in its own namespace.
    if (mine.pid_ns.empty() || owner.scope.pid_ns != mine.pid_ns) return false;
    // A larger number would change when narrowed to pid_t and ask about some other process.
    if (owner.pid == long(::getpid()) || owner.pid > long(INT_MAX)) return false;
    // Signal 0 delivers nothing and only tests. EPERM means that the process exists, and a reused
    // id also counts as alive, so the file stays.
    return ::kill(pid_t(owner.pid), 0) != 0 && errno == ESRCH;
  }
  // Another boot, or one not recorded: only what this host left before it
  // started is surely no longer worked on.
  if (!owner.this_host) return false;
  const int64_t boot = boot_time();
  return boot > 0 && made < boot;
}

std::string temp_name(std::string_view name) {
  const ProcessScope scope = process_scope();
  uint32_t r;
  if (::getrandom(&r, sizeof r, 0) != ssize_t(sizeof r)) r = std::random_device()();
  // The longest tail has 71 characters, with a ten-digit process id and a twenty-digit namespace.
  char tail[96];
  std::snprintf(tail, sizeof tail, ".%ld-%s-%s-%s-%08x.tmp", long(::getpid()),
                scope.pid_ns.empty() ? "x" : scope.pid_ns.c_str(), boot_tag(scope.boot_id).c_str(),
                host_tag().c_str(), unsigned(r));
  return "." + std::string(temp_base(name)) + tail;
}

// Accepts just the form temp_name writes. An empty name matches files of any base, and a null
// owner asks only for the name test.
bool is_temp_name(std::string_view entry, std::string_view name, Owner* owner) {
  if (entry.size() < 2 || entry[0] != '.' || !entry.ends_with(".tmp")) return false;
  std::string_view rest = entry.substr(1, entry.size() - 5);
  // The tag has no dot, so it starts after the last one.
  const size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view base = rest.substr(0, dot), tag = rest.substr(dot + 1);
  if (!name.empty() && base != temp_base(name)) return false;
  std::string_view parts[5];
  size_t at = 0;
  for (int i = 0; i < 5; ++i) {
    // The first four parts end at a dash and the fifth takes the rest, so a surplus dash lands in
    // the random part and fails its hex check.
    size_t dash = i < 4 ? tag.find('-', at) : tag.size();
    if (dash == std::string_view::npos) return false;
    parts[i] = tag.substr(at, dash - at);
    at = dash + 1;
  }
  if (at != tag.size() + 1) return false;
  // Printed process ids have no leading zero, so a part that starts with one was not written by
  // temp_name.
  if (!all_of(parts[0], kDigits) || parts[0].size() > 10 || parts[0][0] == '0') return false;
  if (parts[1] != "x" && (!all_of(parts[1], kDigits) || parts[1].size() > 20)) return false;
  if (parts[2] != "x" && (parts[2].size() != kBootTag || !all_of(parts[2], kHex))) return false;
  if (parts[3].size() != kHostTag || !all_of(parts[3], kHex)) return false;
  if (parts[4].size() != kRandomTag || !all_of(parts[4], kHex)) return false;
  if (owner) {
    owner->pid = std::stol(std::string(parts[0]));
    owner->scope.pid_ns = parts[1] == "x" ? std::string() : std::string(parts[1]);
    // The name keeps the boot id short: this boot's stands for itself whole.
    const ProcessScope mine = process_scope();
    owner->scope.boot_id = parts[2] == "x" ? std::string() : std::string(parts[2]);
    // owner_gone compares whole boot ids. Another boot's short tag never equals one, which sends
    // it to the boot time test.
    if (!mine.boot_id.empty() && parts[2] == boot_tag(mine.boot_id)) owner->scope.boot_id = mine.boot_id;
    owner->this_host = parts[3] == host_tag();
  }
  return true;
}

void remove_stale_temps(int dirfd, std::string_view name) {
  // closedir closes the descriptor it works on, so a copy keeps the caller's dirfd open. Both
  // share one read position, hence the rewind below.
  int copy = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return;
  DIR* d = ::fdopendir(copy);
  if (!d) {
    ::close(copy);
    return;
  }
  ::rewinddir(d);
  // Names are gathered first and deleted afterwards, so the folder does not change while it is
  // being read.
  std::vector<std::string> stale;
  while (struct dirent* e = ::readdir(d)) {
    Owner owner;
    if (!is_temp_name(e->d_name, name, &owner)) continue;
    struct stat st;
    // Judges a link itself and not its target; links are then skipped as neither file nor folder.
    if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
    if (owner_gone(owner, int64_t(st.st_mtim.tv_sec))) stale.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const std::string& entry : stale) {
    // EISDIR marks a folder, which is emptied below. Other failures are passed over, since
    // cleaning up must not stop the caller's work.
    if (::unlinkat(dirfd, entry.c_str(), 0) == 0 || errno != EISDIR) continue;
    // A temporary folder holds the files of one delivery, no deeper levels.
    Fd sub(::openat(dirfd, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() < 0) continue;
    int sub_copy = ::fcntl(sub.get(), F_DUPFD_CLOEXEC, 0);
    DIR* sd = sub_copy < 0 ? nullptr : ::fdopendir(sub_copy);
    if (!sd) {
      if (sub_copy >= 0) ::close(sub_copy);
      continue;
    }
    std::vector<std::string> inner;
    while (struct dirent* e = ::readdir(sd))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) inner.emplace_back(e->d_name);
    ::closedir(sd);
    // Deletes relative to the opened folder. A nested folder is not removed here, and the outer
    // one then stays as well.
    for (const std::string& f : inner) ::unlinkat(sub.get(), f.c_str(), 0);
    ::unlinkat(dirfd, entry.c_str(), AT_REMOVEDIR);
  }
}

void remove_stale_temps_of(const std::string& given) {
  std::string path = given;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") return;
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() >= 0) remove_stale_temps(d.get(), base);
}

void replace_file(const std::string& given_path, std::string_view data, const ReplaceOptions& options) {
  check_path(given_path);
  // Without follow_links a link at the path is itself replaced by the new file, and its target
  // stays untouched.
  const std::string path = options.follow_links ? resolve_links(given_path) : given_path;
  check_replaceable(path);
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty()) throw_os_error(EISDIR, path);
  // Keeps the temporary file in the target's own folder, as rename cannot cross file systems. For
  // a bare name it is empty.
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  // Copies that writers killed half-way left (of a key file, too) go first,
  // so that a writer killed again and again leaves one at most.
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() >= 0) remove_stale_temps(d.get(), base);

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 32 && fd < 0; ++attempt) {
    tmp = folder + temp_name(base);
    // O_EXCL refuses an existing name, so no other writer's file is opened; only that collision
    // leads to a new random name.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode);
    if (fd < 0 && errno != EEXIST) throw_os_error(path);
  }
  if (fd < 0) throw_os_error(EEXIST, path);
  Fd f(fd);
  try {
    // open lets the umask remove bits from the mode. Setting it exactly comes before the first
    // byte is written.
    if (options.exact_mode && ::fchmod(f.get(), options.mode) != 0) throw_os_error(tmp);
    write_all(f.get(), data, path);
    // The data must be on disk before the rename, or a crash could leave the new name on an empty
    // or partial file.
    if (::fsync(f.get()) != 0) throw_os_error(path);
    if (::close(f.release()) != 0) throw_os_error(path);
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw_os_error(path);
  } catch (...) {
    // unlink may overwrite errno, which a caller may still want after the exception.
    int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    throw;
  }
  // The rename itself must reach the disk.
  if (d.get() >= 0 && ::fsync(d.get()) != 0 && errno != EINVAL && errno != EROFS) throw_os_error(dir);
}

}  // namespace ebics::fileio
