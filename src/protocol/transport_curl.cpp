// The libcurl transport (the only file that uses libcurl).
#include <curl/curl.h>
#include <openssl/ssl.h>

#include <cstring>
#include <mutex>

#include "ebics/transport.hpp"

namespace ebics {

namespace {

// Sends one HTTP POST per call through a fresh easy handle and returns the answer's body, or
// throws: URLError when the exchange fails, HttpError for a status outside 200 to 299. While
// curl_easy_perform runs, on_data and on_header fill a Sink and a reason string that live on
// post()'s stack. libcurl's process-wide set-up must run before the first handle is made, and runs
// once however many threads ask for it. A separate slot behind a mutex holds the default
// transport, built on first request unless one was set.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string body;
  std::size_t cap;
  bool over = false;
};

// The cap is tested before the append, so body never grows past it: with a cap of 10 and 8 bytes
// held, a chunk of 3 is refused and 8 stay. The over flag lets post() tell this stop from other
// write errors.
size_t on_data(char* ptr, size_t size, size_t nmemb, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t n = size * nmemb;
  if (s->body.size() + n > s->cap) {
    s->over = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  s->body.append(ptr, n);
  return n;
}

// The trusted roots are those of OpenSSL's default paths, as the host's own
// HTTPS client loads them: SSL_CERT_FILE and SSL_CERT_DIR when set, else the
// system's store.
CURLcode on_ssl_ctx(CURL*, void* ctx, void*) {
  if (SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ctx)) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

// The status line's reason phrase, from the header lines.
size_t on_header(char* ptr, size_t size, size_t nmemb, void* user) {
  size_t n = size * nmemb;
  std::string_view line(ptr, n);
  // One transfer can bring several status lines, such as an interim 100 before the final one; each
  // clears the reason, so the last one stands. "HTTP/1.1 404 Not Found" has its spaces at 8 and 12
  // and yields "Not Found"; without a second space the reason stays empty.
  if (line.rfind("HTTP/", 0) == 0) {
    auto* reason = static_cast<std::string*>(user);
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    reason->clear();
    if (sp2 != std::string_view::npos) {
      std::string_view r = line.substr(sp2 + 1);
      while (!r.empty() && (r.back() == '\r' || r.back() == '\n')) r.remove_suffix(1);
      reason->assign(r);
    }
  }
  // Any other count would make libcurl abort the transfer.
  return n;
}

// Frees the handle and the header list on every way out of post(), throws included. libcurl does
// not copy the list, so it has to outlive the transfer.
struct Handle {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Handle() {
    if (headers) curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
};

}  // namespace

CurlTransport::CurlTransport(TransportOptions options) : options_(options) { global_init(); }

std::string CurlTransport::post(const std::string& url, std::string_view body) {
  global_init();
  // The scheme is checked here too, so that the refusal does not depend on
  // how libcurl words it.
  auto scheme_end = url.find("://");
  std::string scheme = scheme_end == std::string::npos ? std::string() : url.substr(0, scheme_end);
  for (char& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") throw URLError("unknown url type: " + (scheme.empty() ? url : scheme));

  Handle hd;
  if (!hd.h) throw URLError("cannot create an HTTP handle");
  CURL* h = hd.h;
  Sink sink{{}, options_.max_answer_size};
  std::string reason;
  char errbuf[CURL_ERROR_SIZE] = {0};
  hd.headers = curl_slist_append(hd.headers, "Content-Type: text/xml; charset=UTF-8");
  // An empty Expect header stops libcurl from asking for a 100 Continue and waiting for it before
  // a larger body.
  hd.headers = curl_slist_append(hd.headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // A redirect is not followed: its 3xx status reaches the check below and becomes an HttpError.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying, so body must stay alive until the transfer ends.
  // The explicit size is needed because a string_view need not end in a zero byte.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hd.headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &reason);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // threads: no SIGALRM for DNS time-outs
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, options_.connect_timeout_ms);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, options_.total_timeout_ms);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
  // Drops libcurl's own CA file and directory, which leaves the roots to on_ssl_ctx.
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
  // Refuses an answer early when its announced length is too large; on_data covers answers that
  // announce none. Zero would mean "no limit" to libcurl, so it is not passed on.
  if (curl_off_t(options_.max_answer_size) > 0)
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(options_.max_answer_size));
  curl_easy_setopt(h, CURLOPT_USERAGENT, "ebics");

  CURLcode rc = curl_easy_perform(h);
  // Tested before the general error branch, whose text for a write error would not mention the
  // limit.
  if (sink.over || rc == CURLE_FILESIZE_EXCEEDED)
    throw URLError("the answer exceeds the limit of " + std::to_string(options_.max_answer_size) + " bytes");
  if (rc != CURLE_OK) {
    std::string msg = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (rc == CURLE_OPERATION_TIMEDOUT) throw URLError("timed out (" + msg + ")", true);
    throw URLError(msg);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // libcurl reports CURLE_OK for an HTTP error status too, so the status needs its own check.
  if (status < 200 || status >= 300) throw HttpError(url, status, reason);
  return std::move(sink.body);
}

namespace {
std::mutex& default_mutex() {
  static std::mutex m;
  return m;
}
// Hands out a reference to the shared slot itself: hold default_mutex() for as long as it is used.
std::shared_ptr<HttpTransport>& default_slot() {
  static std::shared_ptr<HttpTransport> t;
  return t;
}
}  // namespace

std::shared_ptr<HttpTransport> default_transport() {
  std::lock_guard<std::mutex> g(default_mutex());
  if (!default_slot()) default_slot() = std::make_shared<CurlTransport>();
  return default_slot();
}

// A null pointer empties the slot, and the next default_transport() call then builds a new
// CurlTransport. Callers that already hold the old transport keep it alive.
void set_default_transport(std::shared_ptr<HttpTransport> transport) {
  std::lock_guard<std::mutex> g(default_mutex());
  default_slot() = std::move(transport);
}

}  // namespace ebics
