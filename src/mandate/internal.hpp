// Pieces shared by the mandate store's sources.
#pragma once

#include <string>
#include <string_view>

#include "ebics/encoding.hpp"
#include "ebics/json.hpp"

namespace ebics::mandate::detail {

// The local date and time of the library's clock.
DateTime local_now();

// Writes a new file that must not exist yet: a temporary file in the same
// directory, fsynced, hard-linked to path (which fails when anything is
// there), the temporary name removed and the directory fsynced. False when
// path exists; OSError for other failures. Nothing is left behind on failure.
bool create_exclusive(const std::string& path, std::string_view data);

// mkdir -p; a directory made meanwhile by another caller is fine.
void make_dirs(const std::string& dir);

// Nothing at path (lstat), so neither a file nor a dangling link.
bool lexists(const std::string& path);

// The stored file's permission bits for its replacement (0666 & ~umask when
// it cannot be read); PermissionError when the file may not be written, as
// opening it for update would report.
unsigned writable_mode(const std::string& path);

// ValueError "mandate '%s' holds the record of mandate '%s'" when a stored
// PDF's record names another reference than the one it is stored under (a
// file copied or renamed inside the store): it must not be read, signed or
// updated as this mandate. A record without "mref" names none.
void check_recorded_mref(std::string_view mref, std::string_view recorded);
void check_stored_reference(std::string_view mref, const json::Value& record);

}  // namespace ebics::mandate::detail
