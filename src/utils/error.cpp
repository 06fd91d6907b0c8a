/*
 * Builds and throws exceptions that carry an errno value, a message and a file name.
 */
#include "ebics/error.hpp"

#include <cerrno>
#include <cstring>

namespace ebics {

OSError::OSError(int err, std::string filename)
    : Error(std::strerror(err)), err_(err), filename_(std::move(filename)) {}

OSError::OSError(int err, std::string message, std::string filename)
    : Error(std::move(message)), err_(err), filename_(std::move(filename)) {}

// Must directly follow the failed call, while errno still holds its code.
void throw_os_error(const std::string& filename) { throw OSError(errno, filename); }

void throw_os_error(int err, const std::string& filename) { throw OSError(err, filename); }

}  // namespace ebics
