/*
 * Turns the oldest queued OpenSSL error into a ValueError and empties the queue, so that a later
 * failure does not report a stale reason; also wipes secret strings in place.
 */
#include "openssl_util.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "ebics/error.hpp"

namespace ebics::crypto::detail {

void throw_openssl(const char* what) {
  unsigned long code = ERR_get_error();
  std::string msg = std::string(what) + " failed";
  if (code) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    // Null when OpenSSL knows no text for the code; the full error string in buf then stands in.
    const char* reason = ERR_reason_error_string(code);
    msg += ": ";
    msg += reason ? reason : buf;
  }
  ERR_clear_error();
  throw ValueError(msg);
}

void clear_openssl_errors() noexcept { ERR_clear_error(); }

void cleanse(std::string& secret) noexcept {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
}

}  // namespace ebics::crypto::detail
