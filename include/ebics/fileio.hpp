// Whole-file reads and crash-safe replacement of files.
#pragma once

#include <sys/types.h>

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

// Writes all of data, retrying on EINTR; OSError naming `shown` on failure.
void write_all(int fd, std::string_view data, const std::string& shown);

// The whole content of a file; OSError on failure.
std::string read_file(const std::string& path);

// The path a chain of symbolic links ends at (the path itself if it is no
// link); OSError ELOOP for a loop.
std::string resolve_links(std::string path);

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
void replace_file(const std::string& path, std::string_view data, const ReplaceOptions& options = {});

}  // namespace ebics::fileio
