// Reading and atomically replacing the key file.
#include <sys/stat.h>

#include "ebics/client.hpp"
#include "ebics/fileio.hpp"

namespace ebics {

KeyEntries read_key_file(const std::string& path) { return parse_key_file(fileio::read_file(path)); }

void write_key_file(const std::string& path, const KeyEntries& entries) {
  // Never rewritten in place, created 0600 from the start; a key file
  // reached through a symbolic link is replaced where the link points.
  fileio::ReplaceOptions options;
  options.mode = S_IRUSR | S_IWUSR;
  options.exact_mode = true;
  options.follow_links = true;
  fileio::replace_file(path, key_file_text(entries), options);
}

}  // namespace ebics
