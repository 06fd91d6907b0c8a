#include "ebics/lockfile.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "ebics/error.hpp"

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

namespace {

// A path with a NUL byte would be cut short by the system call and name
// another file.
void check_no_nul(const std::string& path) {
  if (path.find('\0') != std::string::npos) throw ValueError("embedded null byte");
}

}  // namespace

bool is_regular_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool try_make_lock_dir(const std::string& lock_dir) {
  check_no_nul(lock_dir);
  if (::mkdir(lock_dir.c_str(), 0777) == 0) return true;
  if (errno == EEXIST) return false;
  throw_os_error(lock_dir);
}

void acquire_lock_dir(const std::string& lock_dir, double timeout, const std::function<void()>& between_tries) {
  using clock = std::chrono::system_clock;
  const auto deadline = clock::now() + std::chrono::duration<double>(timeout);
  while (!try_make_lock_dir(lock_dir)) {
    if (clock::now() > deadline) throw RuntimeError("could not acquire lock");
    if (between_tries) between_tries();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void release_lock_dir(const std::string& lock_dir) {
  check_no_nul(lock_dir);
  struct stat st {};
  if (::stat(lock_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (::rmdir(lock_dir.c_str()) != 0) throw_os_error(lock_dir);
  }
}

LockFile::LockFile(std::string path, double timeout)
    : path_(std::move(path)), lock_dir_(abspath(path_) + ".lock"), timeout_(timeout) {
  if (!is_regular_file(path_)) throw ValueError("file does not exist");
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

void LockFile::unlock() {
  if (!locked_) return;
  locked_ = false;
  release_lock_dir(lock_dir_);
}

}  // namespace ebics
