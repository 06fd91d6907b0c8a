// The HTTP exchange with the bank's EBICS server: one POST of the request
// document, the whole answer body back. An interface, so that tests and
// other programs can put their own transport in; the library's own one is
// libcurl.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "ebics/error.hpp"

namespace ebics {

// The server answered with a status other than 2xx (a redirect included:
// redirects are never followed). Maps to urllib.error.HTTPError.
class HttpError : public Error {
 public:
  HttpError(std::string url, long status, std::string reason)
      : Error("HTTP Error " + std::to_string(status) + ": " + reason),
        url_(std::move(url)),
        status_(status),
        reason_(std::move(reason)) {}
  const std::string& url() const noexcept { return url_; }
  long status() const noexcept { return status_; }
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::string url_;
  long status_;
  std::string reason_;
};

// No answer could be had: a refused or failed connection, a TLS or
// certificate failure, a time-out, a scheme other than http/https, an answer
// over the size cap. Maps to urllib.error.URLError with the reason.
class URLError : public Error {
 public:
  explicit URLError(std::string reason, bool timed_out = false)
      : Error("<urlopen error " + reason + ">"), reason_(std::move(reason)), timed_out_(timed_out) {}
  const std::string& reason() const noexcept { return reason_; }
  bool timed_out() const noexcept { return timed_out_; }

 private:
  std::string reason_;
  bool timed_out_;
};

struct TransportOptions {
  long connect_timeout_ms = 30'000;   // establishing the connection (TLS included)
  long total_timeout_ms = 300'000;    // the whole exchange
  // An EBICS answer carries at most one segment of order data (1 MiB of
  // compressed, encrypted data, about 1.4 MB as base64) plus the envelope;
  // 32 MiB leaves room for banks that send larger segments and stops a
  // runaway answer long before it hurts.
  std::size_t max_answer_size = std::size_t(32) << 20;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // POSTs `body` to `url` with Content-Type "text/xml; charset=UTF-8" and
  // returns the whole answer body. Throws HttpError or URLError. Must be
  // safe to call from several threads at once.
  virtual std::string post(const std::string& url, std::string_view body) = 0;
};

// The libcurl transport: http and https only, no redirects, no
// "Expect: 100-continue"; TLS 1.2 or newer with certificate and host-name
// verification always on, trusting the roots of OpenSSL's default paths
// (which honour SSL_CERT_FILE and SSL_CERT_DIR); proxies from http_proxy,
// https_proxy and no_proxy.
class CurlTransport : public HttpTransport {
 public:
  explicit CurlTransport(TransportOptions options = {});
  std::string post(const std::string& url, std::string_view body) override;
  const TransportOptions& options() const noexcept { return options_; }

 private:
  TransportOptions options_;
};

// The process-wide transport that requests use when none is given; a
// CurlTransport with the default options until replaced.
std::shared_ptr<HttpTransport> default_transport();
void set_default_transport(std::shared_ptr<HttpTransport> transport);

}  // namespace ebics
