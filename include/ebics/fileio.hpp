// Whole-file reads and crash-safe replacement of files.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace ebics::fileio {

// Closes a descriptor on scope exit unless released.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const noexcept { return fd_; }
  int release() noexcept {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd) noexcept;
  // Closes now and reports a failure of the close itself (NFS reports late).
  int close() noexcept;

 private:
  int fd_ = -1;
};

// Every path a caller gives passes here before any system call sees it: a
// NUL byte would cut the path short there and name another file, so it is
// refused with ValueError "embedded null byte", as the host's open() does.
void check_path(std::string_view path);

// What a path names now, links followed (a dangling link names nothing).
enum class PathKind { missing, regular, other };
// check_path first; OSError naming the path when it cannot be examined
// (other than by not existing).
PathKind path_kind(const std::string& path);

// The OSError for a path that exists but is no regular file: EISDIR for a
// directory, EINVAL "Not a regular file" for a FIFO, device or socket.
[[noreturn]] void throw_not_regular(const std::string& path);

// For a path a write is about to replace: check_path, then OSError (as
// above) when it exists but is no regular file, so that nothing is ever
// renamed over a device, a FIFO, a socket or a folder. True when a regular
// file is there.
bool check_replaceable(const std::string& path);

// Writes all of data, retrying on EINTR; OSError naming `shown` on failure.
void write_all(int fd, std::string_view data, const std::string& shown);

// The whole content of a regular file; check_path first, OSError on failure,
// for anything but a regular file (opened without blocking, so a FIFO never
// hangs the caller) and, EFBIG, for a file larger than max_size. check_head,
// when given, sees the first bytes (up to 64, fewer only in a shorter file)
// before the rest is read, and may throw to stop there.
std::string read_file(const std::string& path, size_t max_size = SIZE_MAX,
                      const std::function<void(std::string_view head)>& check_head = {});

// The path a chain of symbolic links ends at (the path itself if it is no
// link); OSError ELOOP for a loop.
std::string resolve_links(std::string path);

// What makes a process id meaningful: the boot of the machine (its random
// boot id) and the PID namespace that gave the id (the namespace's inode
// number, as text). Either is empty when /proc does not tell.
struct ProcessScope {
  std::string boot_id;
  std::string pid_ns;
};
ProcessScope process_scope();

// Who made a lock or a temporary file, as far as it recorded it. An owner of
// an older format has no scope.
struct Owner {
  long pid = 0;
  ProcessScope scope;
  bool this_host = false;  // its host name is this machine's
};

// Whether the owner is provably gone: of this boot and PID namespace with no
// such process (this process counts as alive), or of this host's earlier
// boot, which `made` (the mtime of what it left) must show by lying before
// this boot began. Anything else, another namespace whose processes this one
// cannot see included, counts as alive.
bool owner_gone(const Owner& owner, int64_t made);

// A fresh hidden temporary name beside `name` (a file name, no folder) that
// tells its maker: ".<name>.<pid>-<pidns>-<boot>-<host>-<random>.tmp",
// with a long name cut so that the whole stays within NAME_MAX.
std::string temp_name(std::string_view name);

// Whether entry is a temporary name made by temp_name for `name`; for any
// name when `name` is empty. The maker, if it is one, goes to *owner.
bool is_temp_name(std::string_view entry, std::string_view name = {}, Owner* owner = nullptr);

// Removes from the folder open at dirfd the temporary files of `name` (see
// is_temp_name) whose makers are provably gone, and such temporary folders
// with the files in them: what a process killed while it saved left
// behind. Best effort: what cannot be removed stays.
void remove_stale_temps(int dirfd, std::string_view name = {});
// The same for the temporary files of the file at path, beside it.
void remove_stale_temps_of(const std::string& path);

struct ReplaceOptions {
  mode_t mode = 0666;        // creation mode of the new file (the umask applies)
  bool exact_mode = false;   // set exactly `mode`, whatever the umask
  bool follow_links = false; // replace the file a symbolic link points to, keep the link
};

// Replaces path with data so that readers and crashes see the old file or
// the new one, never a torn one: a temporary file beside the target, created
// exclusively with the final mode (a secret is never readable by others),
// written, fsynced, renamed over the target, then the directory fsynced.
// A failure removes the temporary file and leaves the old file in place.
// Temporary files of this name left by processes that are gone are removed.
// The path goes through check_replaceable (of the file a link points to when
// follow_links).
void replace_file(const std::string& path, std::string_view data, const ReplaceOptions& options = {});

}  // namespace ebics::fileio
