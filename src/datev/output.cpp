// Output of a delivery into a ZIP archive or a folder. Everything is written
// under a temporary name first (beside a new target, inside an existing
// empty folder) and moved into place at the end, so that a failure (a full
// disk, say) leaves no half delivery behind and nothing that appeared at the
// target in the meantime is overwritten.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ebics/datev.hpp"
#include "ebics/error.hpp"
#include "ebics/fileio.hpp"
#include "ebics/pystr.hpp"

namespace ebics::datev {

namespace {

std::string dir_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A fresh name beside the target: ".<name>.<random>.tmp".
std::string temp_name(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::string dir = dir_of(path);
  std::string prefix = dir == "." && path.find('/') == std::string::npos ? "" : dir + "/";
  return prefix + fileio::temp_name(base_of(path));
}

using fileio::Fd;
using fileio::write_all;

// Writes one file, created exclusively, and syncs it to disk.
void write_new_file(int dirfd, const std::string& name, std::string_view data, const std::string& shown) {
  Fd fd(::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.get() < 0) throw_os_error(shown);
  write_all(fd.get(), data, shown);
  if (::fsync(fd.get()) != 0) throw_os_error(shown);
  if (fd.close() != 0) throw_os_error(shown);
}

void sync_dir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

// rename() that never replaces an existing entry, both names relative to
// dirfd.
int rename_noreplace(int dirfd, const std::string& from, const std::string& to, bool folder = false) {
  if (::renameat2(dirfd, from.c_str(), dirfd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
  // File systems without the flag: a hard link fails on an existing name. A
  // folder cannot be linked; rename() replaces at most an empty folder.
  if (folder) return ::renameat(dirfd, from.c_str(), dirfd, to.c_str());
  if (::linkat(dirfd, from.c_str(), dirfd, to.c_str(), 0) != 0) return -1;
  ::unlinkat(dirfd, from.c_str(), 0);
  return 0;
}

// Whether name is one of our hidden temporary names ".<name>.<12 hex>.tmp",
// of any file name (for `of` empty) or of one in `of`.
bool is_temp_name(std::string_view name, const std::vector<std::pair<std::string, std::string>>* of = nullptr) {
  constexpr size_t kTail = 1 + 12 + 4;  // ".<hex>.tmp"
  if (name.size() < 2 + kTail || name[0] != '.' || !name.ends_with(".tmp") || name[name.size() - kTail] != '.')
    return false;
  for (size_t i = name.size() - kTail + 1; i < name.size() - 4; ++i)
    if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) return false;
  std::string_view base = name.substr(1, name.size() - kTail - 1);
  if (!of) return true;
  for (const auto& f : *of)
    if (f.first == base) return true;
  return false;
}

// The entries of the folder open at fd, "." and ".." left out. Read through
// a copy of fd, whose read position it shares, from the start.
std::vector<std::string> entry_names(int fd, const std::string& shown) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw_os_error(shown);
  DIR* d = ::fdopendir(copy);
  if (!d) {
    int saved = errno;
    ::close(copy);
    errno = saved;
    throw_os_error(shown);
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  ::closedir(d);
  return names;
}

// A leftover of an earlier delivery that failed part-way: a regular file
// under one of our hidden names (for a name in `of`, when given), of a maker
// that is gone where the name tells it (older names do not).
bool is_leftover(int fd, const std::string& name, const std::vector<std::pair<std::string, std::string>>* of) {
  struct stat st;
  if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  if (is_temp_name(name, of)) return true;
  fileio::Owner owner;
  bool temp = !of && fileio::is_temp_name(name, {}, &owner);
  for (size_t i = 0; of && !temp && i < of->size(); ++i) temp = fileio::is_temp_name(name, (*of)[i].first, &owner);
  return temp && fileio::owner_gone(owner, int64_t(st.st_mtim.tv_sec));
}

// Whether the folder open at fd has no entries; leftovers do not count when
// skip_leftovers.
bool folder_empty(int fd, const std::string& shown, bool skip_leftovers = false,
                  const std::vector<std::pair<std::string, std::string>>* of = nullptr) {
  for (const auto& name : entry_names(fd, shown))
    if (!skip_leftovers || !is_leftover(fd, name, of)) return false;
  return true;
}

// Removes the leftovers that folder_empty skipped for this delivery's names.
void remove_leftovers(int fd, const std::string& shown, const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& name : entry_names(fd, shown))
    if (is_leftover(fd, name, &files) && ::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT)
      throw_os_error(shown + "/" + name);
}

void check_name(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    throw ValueError("invalid file name");
}

// Writes one file under a fresh hidden name ".<name>.<random>.tmp" in
// dirfd and returns that name.
std::string write_temp_file(int dirfd, const std::string& name, std::string_view data, const std::string& shown) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string tmp = fileio::temp_name(name);
    Fd fd(::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
      if (errno == EEXIST) continue;
      throw_os_error(shown);
    }
    try {
      write_all(fd.get(), data, shown);
      if (::fsync(fd.get()) != 0) throw_os_error(shown);
      if (fd.close() != 0) throw_os_error(shown);
    } catch (...) {
      int saved = errno;
      ::unlinkat(dirfd, tmp.c_str(), 0);
      errno = saved;
      throw;
    }
    return tmp;
  }
  throw OSError(EEXIST, shown);
}

void write_archive(const std::string& path, const std::vector<std::pair<std::string, std::string>>& files) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) throw OSError(EISDIR, path);
  const std::string data = zip_archive(files);
  fileio::remove_stale_temps_of(path);
  std::string tmp;
  Fd fd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = temp_name(path);
    int f = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (f >= 0) {
      fd.reset(f);
      break;
    }
    if (errno != EEXIST) throw_os_error(path);
  }
  if (fd.get() < 0) throw OSError(EEXIST, path);
  try {
    write_all(fd.get(), data, path);
    if (::fsync(fd.get()) != 0) throw_os_error(path);
    if (fd.close() != 0) throw_os_error(path);
    if (rename_noreplace(AT_FDCWD, tmp, path) != 0) throw_os_error(path);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  sync_dir(dir_of(path));
}

// Fills an existing empty folder in place, so that it keeps its owner,
// permissions and ACLs and may be a mount point or a link. Each file is
// written under a hidden name first and then moved to its own name, never
// over an entry that appeared meanwhile; a failure takes away everything
// that this call put there.
void fill_folder(const std::string& path, const std::vector<std::pair<std::string, std::string>>& files) {
  Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) throw_os_error(path);
  // What came there since the check is not joined by a delivery; what an
  // earlier failed delivery of these files left behind goes first.
  if (!folder_empty(dir.get(), path, true, &files)) throw TargetExists(path);
  remove_leftovers(dir.get(), path, files);
  std::vector<std::string> temps;
  size_t moved = 0;
  try {
    for (auto& [name, data] : files) {
      check_name(name);
      temps.push_back(write_temp_file(dir.get(), name, data, path + "/" + name));
    }
    for (; moved < temps.size(); ++moved) {
      const std::string& name = files[moved].first;
      if (rename_noreplace(dir.get(), temps[moved], name) != 0) throw_os_error(path + "/" + name);
    }
    if (::fsync(dir.get()) != 0) throw_os_error(path);
  } catch (...) {
    int saved = errno;
    for (size_t i = 0; i < temps.size(); ++i)
      ::unlinkat(dir.get(), (i < moved ? files[i].first : temps[i]).c_str(), 0);
    errno = saved;
    throw;
  }
}

// Creates the folder with its files under a temporary name beside it and
// moves it into place as a whole.
void new_folder(const std::string& path, const std::vector<std::pair<std::string, std::string>>& files) {
  if (files.empty()) {
    if (::mkdir(path.c_str(), 0777) != 0) throw_os_error(path);
    return;
  }
  fileio::remove_stale_temps_of(path);
  std::string tmp;
  bool made = false;
  for (int attempt = 0; attempt < 100 && !made; ++attempt) {
    tmp = temp_name(path);
    if (::mkdir(tmp.c_str(), 0777) == 0)
      made = true;
    else if (errno != EEXIST)
      throw_os_error(path);
  }
  if (!made) throw OSError(EEXIST, path);
  std::vector<std::string> written;
  try {
    Fd dir(::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) throw_os_error(path);
    for (auto& [name, data] : files) {
      check_name(name);
      written.push_back(name);
      write_new_file(dir.get(), name, data, path + "/" + name);
    }
    if (::fsync(dir.get()) != 0) throw_os_error(path);
    if (rename_noreplace(AT_FDCWD, tmp, path, true) != 0) throw_os_error(path);
  } catch (...) {
    int saved = errno;
    for (auto& name : written) ::unlink((tmp + "/" + name).c_str());
    ::rmdir(tmp.c_str());
    errno = saved;
    throw;
  }
  sync_dir(dir_of(path));
}

void write_folder(const std::string& path, const std::vector<std::pair<std::string, std::string>>& files) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0)
    fill_folder(path, files);
  else
    new_folder(path, files);
}

}  // namespace

bool is_zip_path(std::string_view path) {
  return path.size() >= 4 && pystr::lower(path.substr(path.size() - 4)) == ".zip";
}

void check_target(const std::string& path) {
  fileio::check_path(path);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  // Anything that exists counts, a dangling link or a FIFO as much as a
  // file; only a folder (or a link to one) that is empty passes.
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw TargetExists(path);
  Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) throw_os_error(path);
  if (!folder_empty(dir.get(), path, true)) throw TargetExists(path);
}

std::string zip_archive(const std::vector<std::pair<std::string, std::string>>& files) {
  if (files.empty()) {
    // libzip writes nothing for an archive without members: the end of
    // central directory record alone is an empty archive.
    return std::string("PK\x05\x06", 4) + std::string(18, '\0');
  }
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!src) {
    std::string msg = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw RuntimeError("cannot create archive: " + msg);
  }
  zip_source_keep(src);
  struct Guard {
    zip_source_t* src;
    zip_t* za = nullptr;
    ~Guard() {
      if (za) zip_discard(za);
      zip_source_free(src);
    }
  } guard{src};
  guard.za = zip_open_from_source(src, ZIP_TRUNCATE, &error);
  if (!guard.za) {
    std::string msg = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw RuntimeError("cannot create archive: " + msg);
  }
  zip_error_fini(&error);
  auto fail = [&](zip_error_t* e) {
    throw RuntimeError(std::string("cannot create archive: ") + zip_error_strerror(e));
  };
  for (auto& [name, data] : files) {
    zip_source_t* member = zip_source_buffer(guard.za, data.data(), data.size(), 0);
    if (!member) fail(zip_get_error(guard.za));
    zip_int64_t idx = zip_file_add(guard.za, name.c_str(), member, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(member);
      fail(zip_get_error(guard.za));
    }
    if (zip_set_file_compression(guard.za, zip_uint64_t(idx), ZIP_CM_DEFLATE, 0) != 0) fail(zip_get_error(guard.za));
  }
  if (zip_close(guard.za) != 0) fail(zip_get_error(guard.za));
  guard.za = nullptr;

  std::string out;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(src, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) fail(zip_source_error(src));
  if (zip_source_open(src) != 0) fail(zip_source_error(src));
  out.resize(size_t(st.size));
  zip_int64_t n = zip_source_read(src, out.data(), st.size);
  zip_source_close(src);
  if (n < 0 || zip_uint64_t(n) != st.size) fail(zip_source_error(src));
  return out;
}

void write_target(const std::string& path, const std::vector<std::pair<std::string, std::string>>& files) {
  fileio::check_path(path);
  if (is_zip_path(path))
    write_archive(path, files);
  else
    write_folder(path, files);
}

void DatevKNE::save(const std::string& path) const {
  check_target(path);
  write_target(path, as_dict());
}

}  // namespace ebics::datev
