// The metadata line of a stored mandate PDF, read and replaced under the
// PDF's lock directory. The file is read with ordinary reads (a mapped file
// that another process truncates kills the reader) and replaced as a whole.
#include "ebics/error.hpp"
#include "ebics/fileio.hpp"
#include "ebics/mandate.hpp"
#include "ebics/sepa_info.hpp"
#include "ebics/lockfile.hpp"
#include "internal.hpp"

namespace ebics::mandate {

namespace {

// Mandate PDFs are a page of text or one scanned page: far below this.
constexpr size_t kMaxPdf = size_t(256) << 20;

struct Locked {
  LockFile lock;
  std::string data;
  explicit Locked(const std::string& path, bool to_read = false) : lock(path) {
    to_read ? void(lock.lock_to_read()) : lock.lock();
    data = fileio::read_file(path, kMaxPdf);
  }
};

}  // namespace

json::Value get_sepa_info(const std::string& path) {
  fileio::check_path(path);
  std::string payload;
  {
    Locked f(path, true);
    sepa_info::Location loc = sepa_info::locate(f.data);
    payload = std::string(sepa_info::payload(f.data, loc));
  }
  // Decoding comes after the release, as it needs no file.
  return sepa_info::decode(payload);
}

std::pair<json::Value, std::string> get_sepa_info_title(const std::string& path) {
  fileio::check_path(path);
  std::string payload, title;
  {
    Locked f(path, true);
    sepa_info::Location loc = sepa_info::locate(f.data);
    payload = std::string(sepa_info::payload(f.data, loc));
    title = sepa_info::title(f.data, loc.eol);
  }
  return {sepa_info::decode(payload), std::move(title)};
}

void set_sepa_info(const std::string& path, const json::Value& record) {
  fileio::check_path(path);
  const std::string payload = sepa_info::encode(record);
  Locked f(path);
  unsigned mode = detail::writable_mode(path);
  std::string out = sepa_info::rewrite(f.data, payload);
  fileio::replace_file(path, out, {mode_t(mode), true, false});
}

}  // namespace ebics::mandate
