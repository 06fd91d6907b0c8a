/*
 * Keeps an EBICS user's three private keys and the bank's two keys, both as opened objects and as
 * passphrase-protected text in a key store. Construction checks the arguments, then either opens
 * the keys found in the store or generates new ones. Bank keys first wait in the store under a
 * pending name and come into use on activation. When a key file path is set, new keys, a new
 * passphrase and activated bank keys are written back to that file.
 */
#include "ebics/client.hpp"

#include <algorithm>
#include <utility>

#include "ebics/error.hpp"
#include "ebics/fileio.hpp"

namespace ebics {

// -- MemoryKeyStore -----------------------------------------------------------

std::optional<std::string> MemoryKeyStore::get(const std::string& name) const {
  for (const auto& [k, v] : entries_)
    if (k == name) return v;
  return std::nullopt;
}

// Replacing a value keeps the entry's position; a new name goes to the end, so items stay in
// insertion order.
void MemoryKeyStore::set(const std::string& name, const std::string& value) {
  for (auto& [k, v] : entries_)
    if (k == name) {
      v = value;
      return;
    }
  entries_.emplace_back(name, value);
}

void MemoryKeyStore::erase(const std::string& name) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == name; }),
                 entries_.end());
}

// Takes what follows the last dot, so a host ID may itself contain dots: "_HOST.E002" gives
// "E002", while a name without a dot, such as "A006", is returned whole.
std::string entry_key_version(std::string_view name) {
  size_t dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(dot + 1));
}

// -- EbicsClient --------------------------------------------------------------

const std::vector<std::pair<std::string, std::string>>& EbicsClient::protocol_versions() {
  static const std::vector<std::pair<std::string, std::string>> table = {{"H004", "urn:org:ebics:H004"}};
  return table;
}

// Both constructors call this before any member is set or key file read, so bad arguments cannot
// lead to new keys being generated.
void EbicsClient::check_arguments(const ClientSettings& s, std::string_view passphrase) {
  const auto& versions = protocol_versions();
  if (std::none_of(versions.begin(), versions.end(), [&](const auto& v) { return v.first == s.version; }))
    throw ValueError("Unsupported protocol version '" + s.version + "'");
  if (s.keyversion.empty() || s.keyversion[0] != 'A') throw ValueError("Invalid key version '" + s.keyversion + "'");
  if (passphrase.empty()) throw ValueError("'passphrase' is required");
}

// A missing file or an empty path gives an empty store, unless the factory supplies a filled one,
// and init then generates keys. With an empty path they stay in the store and no file is written.
EbicsClient::EbicsClient(const std::string& keyfile, std::string passphrase, ClientSettings settings,
                         const StoreFactory& factory) {
  check_arguments(settings, passphrase);
  settings_ = std::move(settings);
  passphrase_ = std::move(passphrase);
  keyfile_ = keyfile;
  KeyEntries entries;
  // New keys only where nothing is: a FIFO, a device or a folder at the path
  // is an error, never something to rename a new key file over.
  if (!keyfile.empty() && fileio::path_kind(keyfile) != fileio::PathKind::missing) entries = read_key_file(keyfile);
  init(factory ? factory(std::move(entries)) : std::make_shared<MemoryKeyStore>(std::move(entries)));
}

// No key file is known here, so nothing is written to one until save_keys is called with a path.
EbicsClient::EbicsClient(std::shared_ptr<KeyStore> store, std::string passphrase, ClientSettings settings) {
  check_arguments(settings, passphrase);
  if (!store) throw ValueError("a key store is required");
  settings_ = std::move(settings);
  passphrase_ = std::move(passphrase);
  init(std::move(store));
}

// Needs settings_ and passphrase_ to be set already. Whether the store is empty decides
// everything: a store with any entry must hold all three user keys, and a gap raises KeyError
// instead of generating a replacement, which would not match the keys already in use.
void EbicsClient::init(std::shared_ptr<KeyStore> store) {
  store_ = std::move(store);
  const std::string& kv = settings_.keyversion;
  if (!store_->empty()) {
    auto load = [&](const std::string& name, const std::string& version) {
      std::optional<std::string> text = store_->get(name);
      if (!text) throw KeyError(name);
      return EbicsKey::from_export(version, *text, passphrase_);
    };
    keyA_.emplace(load(kv, kv));
    keyE_.emplace(load("E002", "E002"));
    keyX_.emplace(load("X002", "X002"));
    // Bank keys are optional: a missing or empty entry leaves the slot unset, as for a user who
    // has not activated them yet.
    auto load_bank = [&](const char* version, std::optional<EbicsKey>& slot) {
      std::optional<std::string> text = store_->get(settings_.hostid + "." + version);
      if (text && !text->empty()) slot.emplace(EbicsKey::from_export(version, *text, passphrase_));
    };
    load_bank("E002", bankE_);
    load_bank("X002", bankX_);
    return;
  }
  keyA_.emplace(EbicsKey::generate(kv));
  keyE_.emplace(EbicsKey::generate("E002"));
  keyX_.emplace(EbicsKey::generate("X002"));
  store_->set(kv, keyA_->export_key(passphrase_));
  store_->set("E002", keyE_->export_key(passphrase_));
  store_->set("X002", keyX_->export_key(passphrase_));
  save_if_keyfile();
}

// A given path becomes the key file for later saves, but only after the write has succeeded; if it
// throws, the earlier path stays in force.
void EbicsClient::save_keys(const std::optional<std::string>& path) {
  std::optional<std::string> target = path && !path->empty() ? path : keyfile_;
  if (!target || target->empty()) throw ValueError("Path to key file required");
  write_key_file(*target, store_->items());
  keyfile_ = *target;
}

void EbicsClient::save_if_keyfile() {
  if (keyfile_ && !keyfile_->empty()) save_keys();
}

void EbicsClient::change_passphrase(const std::string& passphrase) {
  if (passphrase.empty()) throw ValueError("'passphrase' is required");
  // Every entry is re-encrypted before the store is touched, so that a store
  // never holds entries under two passphrases.
  KeyEntries updated;
  // This covers pending bank keys too, since entry_key_version finds the version behind their
  // longer names. A wrong entry throws here, before any change.
  for (const auto& [name, text] : store_->items()) {
    // An empty entry holds no key (the loader treats it as absent).
    if (text.empty()) continue;
    EbicsKey key = EbicsKey::from_export(entry_key_version(name), text, passphrase_);
    updated.emplace_back(name, key.export_key(passphrase));
  }
  KeyEntries previous = store_->items();
  for (const auto& [name, text] : updated) store_->set(name, text);
  std::string old_passphrase = std::exchange(passphrase_, passphrase);
  try {
    save_if_keyfile();
  } catch (...) {
    // The file still holds the old entries (a failed save leaves it whole):
    // memory goes back to them and to the old passphrase.
    for (const auto& [name, text] : previous) store_->set(name, text);
    passphrase_ = std::move(old_passphrase);
    throw;
  }
}

// The leading underscore marks the key as pending: init does not look under that name, and the
// bank key in use stays as it is until activate_bank_keys.
void EbicsClient::store_pending_bank_key(const EbicsKey& key) {
  store_->set("_" + settings_.hostid + "." + key.version(), key.export_key(passphrase_));
}

void EbicsClient::activate_bank_keys() {
  // Both pending keys are opened before anything moves: a missing or
  // unreadable one leaves the store as it was.
  struct Pending {
    std::string version, name, text;
  };
  std::vector<Pending> pending;
  std::vector<EbicsKey> keys;
  for (const char* version : {"E002", "X002"}) {
    std::string name = "_" + settings_.hostid + "." + version;
    std::optional<std::string> text = store_->get(name);
    if (!text) throw ValueError("no keys to activate (call HPB first)");
    keys.push_back(EbicsKey::from_export(version, *text, passphrase_));
    pending.push_back({version, name, *text});
  }
  for (const auto& p : pending) {
    // Dropping the underscore turns "_HOST.E002" into "HOST.E002", the name init loads from, and
    // replaces any earlier bank key there.
    store_->set(p.name.substr(1), p.text);
    store_->erase(p.name);
  }
  // The indexes follow the order of the loop above: E002 first, then X002.
  bankE_.emplace(std::move(keys[0]));
  bankX_.emplace(std::move(keys[1]));
  save_if_keyfile();
}

}  // namespace ebics
