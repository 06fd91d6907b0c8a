// One EBICS user at one bank: settings, passphrase, the key store with the
// user's three key pairs and the bank's public keys, and the key file.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ebics/client_key.hpp"

namespace ebics {

// Entry name -> passphrase-protected export text, in the store's order.
using KeyEntries = std::vector<std::pair<std::string, std::string>>;

// The key store. Names: the signature version ("A005"/"A006"), "E002",
// "X002", the active bank keys "<HostID>.E002" / "<HostID>.X002" and the
// pending ones "_<HostID>.E002" / "_<HostID>.X002". The binding implements it
// over the caller's own dictionary so that the caller sees every change.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  virtual bool empty() const = 0;
  virtual std::optional<std::string> get(const std::string& name) const = 0;
  // Replaces an entry in place or appends a new one.
  virtual void set(const std::string& name, const std::string& value) = 0;
  virtual void erase(const std::string& name) = 0;
  virtual KeyEntries items() const = 0;
};

class MemoryKeyStore : public KeyStore {
 public:
  MemoryKeyStore() = default;
  explicit MemoryKeyStore(KeyEntries entries) : entries_(std::move(entries)) {}
  bool empty() const override { return entries_.empty(); }
  std::optional<std::string> get(const std::string& name) const override;
  void set(const std::string& name, const std::string& value) override;
  void erase(const std::string& name) override;
  KeyEntries items() const override { return entries_; }

 private:
  KeyEntries entries_;
};

// The key file: one JSON object of entry name -> entry text, written as the
// host's json.dumps(store, indent=2) writes it.
std::string key_file_text(const KeyEntries& entries);
// ValueError for text that is no JSON object of strings.
KeyEntries parse_key_file(std::string_view text);
// Reads a key file (OSError when it cannot be read).
KeyEntries read_key_file(const std::string& path);
// Replaces the file atomically: a temporary file of mode 0600 in the same
// directory, fsync, rename over the old file, fsync of the directory. A crash
// or a full disk leaves the old file or the new one, never a torn one.
// A path that is a symbolic link replaces the file the link points to.
void write_key_file(const std::string& path, const KeyEntries& entries);

// The part of an entry name after its last "." (the whole name without one).
std::string entry_key_version(std::string_view name);

struct ClientSettings {
  std::string url;
  std::string hostid;
  std::string partnerid;
  std::string userid;
  std::optional<std::string> systemid;
  std::string keyversion = "A006";
  std::string version = "H004";
};

class EbicsClient {
 public:
  // Protocol version -> namespace URI of its documents.
  static const std::vector<std::pair<std::string, std::string>>& protocol_versions();

  // Makes the store from the entries of an existing key file.
  using StoreFactory = std::function<std::shared_ptr<KeyStore>(KeyEntries)>;

  // `keyfile`: the key file's path; a missing file (or one holding {}) gives
  // new keys, saved to it unless the path is empty.
  EbicsClient(const std::string& keyfile, std::string passphrase, ClientSettings settings,
              const StoreFactory& factory = {});
  // `store`: the caller's own store; an empty one gets new keys, nothing is
  // written.
  EbicsClient(std::shared_ptr<KeyStore> store, std::string passphrase, ClientSettings settings);

  // The constructor's argument checks, in their order (ValueError).
  static void check_arguments(const ClientSettings& settings, std::string_view passphrase);

  const std::string& version() const noexcept { return settings_.version; }
  const std::string& url() const noexcept { return settings_.url; }
  const std::string& hostid() const noexcept { return settings_.hostid; }
  const std::string& partnerid() const noexcept { return settings_.partnerid; }
  const std::string& userid() const noexcept { return settings_.userid; }
  const std::optional<std::string>& systemid() const noexcept { return settings_.systemid; }
  const std::optional<std::string>& keyfile() const noexcept { return keyfile_; }
  const std::optional<std::string>& last_trans_id() const noexcept { return last_tid_; }
  void set_last_trans_id(std::optional<std::string> tid) { last_tid_ = std::move(tid); }
  const std::string& passphrase() const noexcept { return passphrase_; }

  KeyStore& keys() noexcept { return *store_; }
  const std::shared_ptr<KeyStore>& store() const noexcept { return store_; }
  const EbicsKey& keyA() const noexcept { return *keyA_; }
  const EbicsKey& keyE() const noexcept { return *keyE_; }
  const EbicsKey& keyX() const noexcept { return *keyX_; }
  // The bank's active keys; nullptr until activated.
  const EbicsKey* bankE() const noexcept { return bankE_ ? &*bankE_ : nullptr; }
  const EbicsKey* bankX() const noexcept { return bankX_ ? &*bankX_ : nullptr; }

  // Writes the whole store to `path` (or the key file); the key file becomes
  // that path. ValueError "Path to key file required" without either.
  void save_keys(const std::optional<std::string>& path = std::nullopt);
  // Re-encrypts every entry under the new passphrase and saves. All or
  // nothing: when one entry cannot be opened, store, passphrase and file stay
  // as they were.
  void change_passphrase(const std::string& passphrase);

  // Stores a bank key received from the bank as pending "_<HostID>.<version>"
  // (not saved; the caller saves once for both keys).
  void store_pending_bank_key(const EbicsKey& key);
  // Moves the pending E002 and X002 entries to their active names and makes
  // them the bank keys; ValueError "no keys to activate (call HPB first)".
  void activate_bank_keys();
  // Saves when the client has a key-file path.
  void save_if_keyfile();

 private:
  void init(std::shared_ptr<KeyStore> store);

  ClientSettings settings_;
  std::string passphrase_;
  std::optional<std::string> last_tid_;
  std::optional<std::string> keyfile_;
  std::shared_ptr<KeyStore> store_;
  std::optional<EbicsKey> bankE_, bankX_;
  std::optional<EbicsKey> keyA_, keyE_, keyX_;
};

}  // namespace ebics
