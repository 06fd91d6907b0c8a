#include "ebics/lockfile.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "ebics/error.hpp"
#include "ebics/fileio.hpp"

namespace ebics {

std::string normpath(std::string_view path) {
  if (path.empty()) return ".";
  size_t initial = 0;
  if (path[0] == '/') {
    initial = 1;
    // POSIX leaves exactly two leading slashes alone.
    if (path.size() > 1 && path[1] == '/' && (path.size() == 2 || path[2] != '/')) initial = 2;
  }
  std::vector<std::string_view> comps;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view c = path.substr(i, j - i);
    i = j + 1;
    if (c.empty() || c == ".") continue;
    if (c != ".." || (!initial && comps.empty()) || (!comps.empty() && comps.back() == "..")) {
      comps.push_back(c);
    } else if (!comps.empty()) {
      comps.pop_back();
    }
  }
  std::string out(initial, '/');
  for (size_t k = 0; k < comps.size(); ++k) {
    if (k) out.push_back('/');
    out.append(comps[k]);
  }
  return out.empty() ? "." : out;
}

std::string abspath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return normpath(path);
  std::vector<char> buf(4096);
  while (!getcwd(buf.data(), buf.size())) {
    if (errno != ERANGE) throw_os_error("");
    buf.resize(buf.size() * 2);
  }
  std::string joined(buf.data());
  if (!path.empty()) {
    if (joined.empty() || joined.back() != '/') joined.push_back('/');
    joined.append(path);
  }
  return normpath(joined);
}

bool is_regular_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

constexpr char kOwnerName[] = "/owner";

std::string host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

// "<host> <pid>\n<boot id> <pid namespace>\n" of this process. The second
// line tells where the process id means something; a lock of an older
// version has only the first. A reader of that older version takes the text
// after the last blank as the id and what comes before as the host name,
// which is then no host's: it never breaks such a lock.
std::string owner_text() {
  std::string text = host_name() + " " + std::to_string(::getpid()) + "\n";
  const fileio::ProcessScope scope = fileio::process_scope();
  if (!scope.boot_id.empty() && !scope.pid_ns.empty()) text += scope.boot_id + " " + scope.pid_ns + "\n";
  return text;
}

struct OwnerFile {
  std::string text;  // empty when there is none or it cannot be read
  int64_t made = 0;  // its modification time
};

OwnerFile read_owner(const std::string& lock_dir) {
  OwnerFile owner;
  try {
    owner.text = fileio::read_file(lock_dir + kOwnerName, 4096);
  } catch (const OSError&) {
    return {};
  }
  struct stat st {};
  if (::stat((lock_dir + kOwnerName).c_str(), &st) != 0) return {};
  owner.made = int64_t(st.st_mtim.tv_sec);
  return owner;
}

bool is_token(std::string_view s, const char* set) {
  return !s.empty() && s.find_first_not_of(set) == std::string_view::npos;
}

// Whether the owner file names a process that is provably gone (see
// fileio::owner_gone). Anything else (a live or unknown process, one of
// another PID namespace or host, a text that is not whole) keeps the lock.
bool owner_gone(const OwnerFile& file) {
  const std::string& owner = file.text;
  if (owner.empty() || owner.back() != '\n') return false;
  const size_t eol = owner.find('\n');
  const std::string first = owner.substr(0, eol);
  const std::string second = eol + 1 < owner.size() ? owner.substr(eol + 1, owner.size() - eol - 2) : "";
  if (second.find('\n') != std::string::npos) return false;
  size_t blank = first.rfind(' ');
  if (blank == std::string::npos) return false;
  std::string digits = first.substr(blank + 1);
  if (digits.size() > 9 || !is_token(digits, "0123456789")) return false;
  fileio::Owner who;
  who.pid = std::stol(digits);
  who.this_host = first.substr(0, blank) == host_name();
  if (eol + 1 < owner.size()) {
    const size_t sep = second.find(' ');
    if (sep == std::string::npos) return false;
    who.scope.boot_id = second.substr(0, sep);
    who.scope.pid_ns = second.substr(sep + 1);
    if (!is_token(who.scope.boot_id, "0123456789abcdef-") || !is_token(who.scope.pid_ns, "0123456789")) return false;
  }
  return fileio::owner_gone(who, file.made);
}

// A fresh hidden name beside the lock directory, for building or retiring
// one; it names its maker, so that what a killed process left can go.
std::string scratch_name(const std::string& lock_dir) {
  size_t slash = lock_dir.rfind('/');
  return lock_dir.substr(0, slash + 1) + fileio::temp_name(lock_dir.substr(slash + 1));
}

// Renames a lock directory out of the way and removes it: the lock ends with
// the rename, so a process killed here leaves only a hidden scratch folder.
bool retire(const std::string& lock_dir) {
  const std::string scratch = scratch_name(lock_dir);
  if (::rename(lock_dir.c_str(), scratch.c_str()) != 0) return false;
  ::unlink((scratch + kOwnerName).c_str());
  ::rmdir(scratch.c_str());
  return true;
}

// Writes the owner file into a new lock directory (errors name the lock's
// own owner file); on failure both are removed.
void write_owner(const std::string& dir, const std::string& lock_dir) {
  const std::string owner = dir + kOwnerName, shown = lock_dir + kOwnerName;
  try {
    fileio::Fd fd(::open(owner.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd.get() < 0) throw_os_error(shown);
    fileio::write_all(fd.get(), owner_text(), shown);
    if (fd.close() != 0) throw_os_error(shown);
  } catch (...) {
    int saved = errno;
    ::unlink(owner.c_str());
    ::rmdir(dir.c_str());
    errno = saved;
    throw;
  }
}

}  // namespace

bool try_make_lock_dir(const std::string& lock_dir) {
  fileio::check_path(lock_dir);
  // The directory is made with its owner file under a scratch name and
  // renamed into place, failing when the name exists: a process killed at
  // any moment leaves no lock without an owner, which nobody could break.
  std::string scratch;
  for (int attempt = 0;; ++attempt) {
    scratch = scratch_name(lock_dir);
    if (::mkdir(scratch.c_str(), 0777) == 0) break;
    if (errno != EEXIST || attempt == 15) throw_os_error(lock_dir);  // one a killed process left
  }
  write_owner(scratch, lock_dir);
  if (::renameat2(AT_FDCWD, scratch.c_str(), AT_FDCWD, lock_dir.c_str(), RENAME_NOREPLACE) == 0) return true;
  const int err = errno;
  ::unlink((scratch + kOwnerName).c_str());
  ::rmdir(scratch.c_str());
  if (err == EEXIST || err == ENOTEMPTY) return false;
  if (err != EINVAL && err != ENOSYS) throw_os_error(err, lock_dir);
  // A file system without an exclusive rename: the directory, then its owner.
  if (::mkdir(lock_dir.c_str(), 0777) != 0) {
    if (errno == EEXIST) return false;
    throw_os_error(lock_dir);
  }
  write_owner(lock_dir, lock_dir);
  return true;
}

bool break_stale_lock(const std::string& lock_dir) {
  fileio::check_path(lock_dir);
  if (!owner_gone(read_owner(lock_dir))) return false;
  // Breakers take turns on the directory's flock, and each looks at the
  // owner again once it holds it: the one before may have broken the lock
  // already and a live process taken it since.
  fileio::Fd dir(::open(lock_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 || ::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) return false;
  if (!owner_gone(read_owner(lock_dir))) return false;
  return retire(lock_dir);
}

void acquire_lock_dir(const std::string& lock_dir, double timeout, const std::function<void()>& pause) {
  if (!std::isfinite(timeout)) throw ValueError("timeout must be a finite number");
  using clock = std::chrono::steady_clock;
  // Beyond any real wait; keeps the deadline's arithmetic finite.
  const double seconds = std::min(timeout, 1e9);
  const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
  // Half-made or half-removed lock directories of processes killed meanwhile.
  fileio::check_path(lock_dir);
  fileio::remove_stale_temps_of(lock_dir);
  while (!try_make_lock_dir(lock_dir)) {
    if (break_stale_lock(lock_dir)) continue;
    if (clock::now() > deadline) throw RuntimeError("could not acquire lock");
    if (pause)
      pause();
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool acquire_lock_dir_to_read(const std::string& lock_dir, double timeout, const std::function<void()>& pause) {
  try {
    acquire_lock_dir(lock_dir, timeout, pause);
  } catch (const OSError& e) {
    if (e.err() == EROFS) return false;
    throw;
  }
  return true;
}

void release_lock_dir(const std::string& lock_dir) {
  fileio::check_path(lock_dir);
  struct stat st {};
  if (::stat(lock_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    // The name goes first, in one step; what the lock wrote goes with it (a
    // lock directory of an older version has no owner file).
    if (retire(lock_dir)) return;
    if (::unlink((lock_dir + kOwnerName).c_str()) != 0 && errno != ENOENT) throw_os_error(lock_dir + kOwnerName);
    if (::rmdir(lock_dir.c_str()) != 0) throw_os_error(lock_dir);
  }
}

LockFile::LockFile(std::string path, double timeout)
    : path_(std::move(path)), lock_dir_(abspath(path_) + ".lock"), timeout_(timeout) {
  if (!is_regular_file(path_)) throw ValueError("file does not exist");
  if (!std::isfinite(timeout)) throw ValueError("timeout must be a finite number");
}

LockFile::~LockFile() {
  try {
    unlock();
  } catch (...) {
    // A failed removal during destruction reaches no caller.
  }
}

void LockFile::lock() {
  if (locked_) {
    // Held already: the directory exists, a second lock neither waits nor counts.
    if (!try_make_lock_dir(lock_dir_)) return;
    return;
  }
  acquire_lock_dir(lock_dir_, timeout_);
  locked_ = true;
}

bool LockFile::lock_to_read() {
  if (locked_) return true;
  locked_ = acquire_lock_dir_to_read(lock_dir_, timeout_);
  return locked_;
}

void LockFile::unlock() {
  if (!locked_) return;
  locked_ = false;
  release_lock_dir(lock_dir_);
}

}  // namespace ebics
