// The EBICS client: cipher and packing helpers, EbicsKey, the client object
// with its key store and key file.
#include <pybind11/stl.h>

#include "common.hpp"
#include "ebics/client.hpp"
#include "ebics/client_letter.hpp"
#include "ebics/client_key.hpp"
#include "ebics/crypto.hpp"
#include "ebics/error.hpp"

namespace b = ebics::binding;
using namespace pybind11::literals;

namespace {

using ebics::binding::truthy;

// A truth test like the host's: an empty key means no key.
std::string optional_key(py::handle key) {
  // A false key (None, an empty string, empty bytes) ends here as an empty string without reaching
  // the type conversion, so pack and unpack can pass on their default of None unchanged.
  if (!truthy(key)) return {};
  return b::is_text(key) ? b::text_arg(key, "aes_key") : b::bytes_arg(key, "aes_key");
}

// Unlike optional_key there is no shortcut for a false key: None or an empty value goes on to the
// conversion, because the AES functions that use this cannot do without a key.
std::string key_arg(py::handle key, const char* what) {
  return PyUnicode_Check(key.ptr()) ? b::text_arg(key, what) : b::bytes_arg(key, what);
}

// A version that is no text goes through str(), so None is looked up as "None" and 6 as "6", and
// the error in make_key can name what the caller passed.
std::string version_arg(py::handle version) {
  if (b::is_text(version)) return b::text_arg(version, "version");
  return py::str(version);
}

py::dict encoded_dict(const ebics::EbicsKey::Encoded& e) {
  py::dict d;
  d["hex"] = b::to_str(e.hex);
  d["base64"] = b::to_str(e.base64);
  return d;
}

// EbicsKey as the frame sees it: the core key and its three encoded values,
// made once so that the properties hand out the same dictionaries each time.
struct PyKey {
  // The initialisers read the member `key`, not the parameter, which has been moved from by then.
  // This creates Python dictionaries, so the GIL must be held.
  explicit PyKey(ebics::EbicsKey k)
      : key(std::move(k)), exp(encoded_dict(key.exp())), mod(encoded_dict(key.mod())), hash(encoded_dict(key.hash())) {}
  // Must stay declared before the dictionaries: members are initialised in declaration order, and
  // theirs are computed from this one.
  ebics::EbicsKey key;
  py::dict exp, mod, hash;
};

// Constructor of the Python class. The version is checked first, then the type of `key` picks the
// route: None generates a new key, text is read as an exported key with its passphrase, and
// anything else is iterated as a sequence of text components. The passphrase plays no part in the
// first and last routes.
std::shared_ptr<PyKey> make_key(py::handle version_obj, py::handle key, py::handle passphrase) {
  std::string version = version_arg(version_obj);
  if (!ebics::EbicsKey::scheme_of(version))
    throw ebics::ValueError("Unsupported key version \"" + version + "\"");
  if (key.is_none()) {
    // The optional lets the key be made inside the scope without the GIL and used after it; PyKey
    // has to wait until the GIL is back because it builds dictionaries.
    std::optional<ebics::EbicsKey> k;
    {
      py::gil_scoped_release nogil;
      k.emplace(ebics::EbicsKey::generate(version));
    }
    return std::make_shared<PyKey>(std::move(*k));
  }
  if (b::is_text(key)) {
    if (passphrase.is_none()) throw py::type_error("a passphrase is required to read an exported key");
    // Both arguments become C++ strings before the GIL is released, so from_export touches no
    // Python object.
    std::string text = b::text_arg(key, "key");
    std::string pass = b::text_arg(passphrase, "passphrase");
    std::optional<ebics::EbicsKey> k;
    {
      py::gil_scoped_release nogil;
      k.emplace(ebics::EbicsKey::from_export(version, text, pass));
    }
    return std::make_shared<PyKey>(std::move(*k));
  }
  // How many components there are and what they mean is left to from_components; here each one
  // only has to be text.
  std::vector<std::string> parts;
  for (py::handle item : key) parts.push_back(b::text_arg(item, "key component"));
  return std::make_shared<PyKey>(ebics::EbicsKey::from_components(version, parts));
}

// The key store over the caller's own mapping, so that the caller sees every
// change. Each operation takes the GIL: the client runs without it.
class PyMappingKeyStore : public ebics::KeyStore {
 public:
  explicit PyMappingKeyStore(py::object mapping) : mapping_(std::move(mapping)) {}
  // The reference is dropped in the body, while the GIL is held. Left to the member's own
  // destructor, it would be released after `gil` has gone out of scope, possibly on a thread that
  // does not hold the GIL.
  ~PyMappingKeyStore() override {
    py::gil_scoped_acquire gil;
    mapping_ = py::object();
  }
  const py::object& mapping() const { return mapping_; }

  // Asks for the mapping's own truth value instead of its length, so a mapping class that defines
  // its truth itself decides, and an exception raised there is passed on.
  bool empty() const override {
    py::gil_scoped_acquire gil;
    int truth = ebics::binding::truthy(mapping_);
    if (truth < 0) throw py::error_already_set();
    return truth == 0;
  }
  // Tells an absent name (nullopt) from one that is present with the value None (an empty string).
  // Testing membership before the subscript also means that an absent name does not trigger a
  // default factory such as that of a defaultdict, which would add an entry.
  std::optional<std::string> get(const std::string& name) const override {
    py::gil_scoped_acquire gil;
    py::str key = b::to_str(name);
    int has = PySequence_Contains(mapping_.ptr(), key.ptr());
    if (has < 0) throw py::error_already_set();
    if (!has) return std::nullopt;
    py::object value = mapping_[key];
    if (value.is_none()) return std::string();
    return entry_text(name, value);
  }
  void set(const std::string& name, const std::string& value) override {
    py::gil_scoped_acquire gil;
    mapping_[b::to_str(name)] = b::to_str(value);
  }
  void erase(const std::string& name) override {
    py::gil_scoped_acquire gil;
    // An absent name is not ignored: the mapping's own exception, KeyError for a dict, is passed
    // on.
    if (PyObject_DelItem(mapping_.ptr(), b::to_str(name).ptr()) != 0) throw py::error_already_set();
  }
  // A snapshot in the mapping's iteration order. None becomes an empty string, as in get(), and
  // any other value that is not text raises a TypeError naming its entry.
  ebics::KeyEntries items() const override {
    py::gil_scoped_acquire gil;
    ebics::KeyEntries out;
    for (py::handle item : mapping_.attr("items")()) {
      py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
      std::string name = b::text_arg(kv[0], "key entry name");
      out.emplace_back(name, kv[1].is_none() ? std::string() : entry_text(name, kv[1]));
    }
    return out;
  }

 private:
  static std::string entry_text(const std::string& name, py::handle value) {
    if (!b::is_text(value)) throw py::type_error("key entry '" + name + "' must be text");
    return b::text_arg(value, "key entry");
  }
  py::object mapping_;
};

// None becomes an empty string and other objects their str(), so a caller may give a numeric
// identifier: 4711 is stored as "4711".
std::string setting_arg(py::handle h) {
  if (h.is_none()) return std::string();
  if (b::is_text(h)) return b::text_arg(h, "setting");
  return py::str(h);
}

// One Python object per key, so that a client's key fields are the same
// objects (and their encoded values the same dictionaries) at every reading.
// A slot is made again only when the core holds another key there.
class KeySlot {
 public:
  // A null `k` gives None and forgets the old object. Otherwise the slot holds a PyKey with its
  // own copy of the core key, so an object already handed out stays valid when the client later
  // takes another key.
  py::object get(const ebics::EbicsKey* k) {
    if (!k) {
      obj_ = py::none();
      id_.clear();
      return obj_;
    }
    // The identity is the key's content, not its address: version, private or public, modulus and
    // exponent, such as "A006/private/<mod>/<exp>". The middle part matters because a private key
    // and its public half share modulus and exponent.
    std::string id = k->version() + (k->is_private() ? "/private/" : "/public/") + k->mod().hex + "/" + k->exp().hex;
    // The null test covers the first reading, when obj_ has not been set yet.
    if (!obj_ || obj_.is_none() || id != id_) {
      obj_ = py::cast(std::make_shared<PyKey>(*k));
      id_ = std::move(id);
    }
    return obj_;
  }

 private:
  py::object obj_;
  std::string id_;
};

struct PyClient {
  std::unique_ptr<ebics::EbicsClient> client;
  // The store the core client works on, kept here under its concrete type so that the `keys`
  // property can hand out the Python mapping behind it. Both branches of make_client have to set
  // it.
  std::shared_ptr<PyMappingKeyStore> store;
  KeySlot keyA, keyE, keyX, bankE, bankX;
};

// Constructor of the Python Client. `keys` is either the path of a key file, whose entries end up
// in a new dict, or a mutable mapping, which is used itself and not copied.
std::unique_ptr<PyClient> make_client(py::handle keys, py::handle passphrase, py::handle url, py::handle hostid,
                                      py::handle partnerid, py::handle userid, py::handle systemid,
                                      py::handle keyversion, py::handle version) {
  ebics::ClientSettings s;
  // The versions as the messages name them ('None' for None).
  s.version = b::is_text(version) ? b::text_arg(version, "version") : std::string(py::str(version));
  s.keyversion = b::is_text(keyversion) ? b::text_arg(keyversion, "keyversion") : std::string(py::str(keyversion));
  // The three checks come first, in their order; the passphrase's type only
  // matters after them.
  bool has_pass = truthy(passphrase);
  // The "-" only stands for "a passphrase was given". The real one is converted on the next line,
  // so a bad version is reported before a passphrase of the wrong type.
  ebics::EbicsClient::check_arguments(s, has_pass ? "-" : "");
  std::string pass = has_pass ? b::text_arg(passphrase, "passphrase") : std::string();
  s.url = setting_arg(url);
  s.hostid = setting_arg(hostid);
  s.partnerid = setting_arg(partnerid);
  s.userid = setting_arg(userid);
  // None leaves the field at its default, whereas setting_arg would turn it into an empty string.
  if (!systemid.is_none()) s.systemid = setting_arg(systemid);

  auto out = std::make_unique<PyClient>();
  if (b::is_text(keys)) {
    std::string path = b::text_arg(keys, "keys");
    // Wraps the entries the core hands over in a new dict and keeps the store in `out` as well. It
    // is called while the GIL is released, so it takes it back before touching Python objects. It
    // captures by reference and must therefore not be called after make_client has returned.
    auto factory = [&](ebics::KeyEntries entries) -> std::shared_ptr<ebics::KeyStore> {
      py::gil_scoped_acquire gil;
      py::dict d;
      for (const auto& [k, v] : entries) d[b::to_str(k)] = b::to_str(v);
      out->store = std::make_shared<PyMappingKeyStore>(d);
      return out->store;
    };
    // Released until the end of the branch. If the constructor throws, this guard is destroyed
    // before `out`, so the GIL is held again when the half-built client is torn down.
    py::gil_scoped_release nogil;
    out->client = std::make_unique<ebics::EbicsClient>(path, pass, std::move(s), factory);
  } else {
    // The abstract class admits dict subclasses and other mappings too, but not read-only ones,
    // since the store also sets and deletes entries.
    py::object mapping_abc = py::module_::import("collections.abc").attr("MutableMapping");
    if (!py::isinstance(keys, mapping_abc))
      throw py::type_error("keys must be the path of a key file or a dictionary, not " +
                           b::type_name(keys));
    // Takes a new reference to the caller's object, which keeps the mapping alive for as long as
    // the store.
    out->store = std::make_shared<PyMappingKeyStore>(py::reinterpret_borrow<py::object>(keys));
    py::gil_scoped_release nogil;
    out->client = std::make_unique<ebics::EbicsClient>(out->store, pass, std::move(s));
  }
  return out;
}

}  // namespace

// Registers the helper functions, EbicsKey and Client in `m`. KeySlot::get can only convert a
// PyKey to a Python object once EbicsKey is registered here. The methods share one pattern:
// convert arguments under the GIL, run the core without it, and build Python results after it is
// back.
void init_client(py::module_& m) {
  namespace c = ebics::crypto;

  m.def(
      "nonce", [](py::handle size) {
        long long n = size.cast<long long>();
        // Read as a signed number so that a negative size gets its own message instead of wrapping
        // to a huge size_t.
        if (n < 0) throw ebics::ValueError("negative nonce size");
        return c::nonce(size_t(n));
      },
      "size"_a = 16);

  // Both functions have the same signature, so one lambda serves them. The init-capture `fn = fn`
  // is needed because C++17 lambdas cannot capture a structured binding directly, and it gives
  // each lambda its own pointer.
  for (auto [name, fn] : {std::pair{"aes_encrypt", &c::aes_encrypt}, std::pair{"aes_decrypt", &c::aes_decrypt}}) {
    m.def(
        name,
        [fn = fn](py::handle data, py::handle key, py::handle derivate_key) {
          std::string d = b::bytes_arg(data, "data"), k = key_arg(key, "key");
          bool derive = truthy(derivate_key);
          std::string out;
          {
            py::gil_scoped_release nogil;
            out = fn(d, k, derive);
          }
          return b::to_bytes(out);
        },
        "data"_a, "key"_a, "derivate_key"_a = false);
  }

  m.def(
      "pack",
      [](py::handle data, py::handle aes_key) {
        // bytes are read in place; a buffer that may change while the GIL
        // is released is copied first.
        b::BytesView v(data, "data");
        // Declared outside the condition because `d` may point into it until pack has finished.
        std::string copy;
        std::string_view d = v;
        // Evaluated from right to left: a temporary is made from the view, moved into `copy`, and
        // `d` then views `copy`. For immutable bytes `d` keeps pointing at the caller's memory,
        // which `v` covers until the lambda ends.
        if (v.is_mutable()) d = copy = std::string(d);
        std::string k = optional_key(aes_key);
        std::string out;
        {
          py::gil_scoped_release nogil;
          out = c::pack(d, k);
        }
        return b::to_str(out);
      },
      "data"_a, "aes_key"_a = py::none());

  m.def(
      "unpack",
      [](py::handle data, py::handle aes_key) {
        // The counterpart of pack: text in, bytes out, and a false key again means no key.
        std::string d = b::text_arg(data, "data"), k = optional_key(aes_key);
        c::ByteBuffer out;
        {
          py::gil_scoped_release nogil;
          c::unpack_into(d, k, out);
        }
        return b::to_bytes(out.view());
      },
      "data"_a, "aes_key"_a = py::none());

  // -- EbicsKey ------------------------------------------------------------
  py::class_<PyKey, std::shared_ptr<PyKey>> key(m, "EbicsKey", "EBICS RSA key representation");
  key.attr("KEY_BIT_LENGTH") = ebics::EbicsKey::kKeyBitLength;
  {
    py::dict versions;
    for (const auto& [name, scheme] : ebics::EbicsKey::key_versions())
      versions[py::str(name)] = scheme == ebics::EbicsKey::Scheme::Pss ? "RSASSA-PSS" : "RSASSA-PKCS1-v1_5";
    key.attr("KEY_VERSIONS") = versions;
  }
  // The exp, mod and hash properties return the stored dictionaries themselves, not copies, so
  // successive readings yield identical objects.
  key.def(py::init(&make_key), "version"_a, "key"_a = py::none(), "passphrase"_a = py::none())
      .def_property_readonly("version", [](const PyKey& k) { return b::to_str(k.key.version()); })
      .def_property_readonly("exp", [](const PyKey& k) { return k.exp; })
      .def_property_readonly("mod", [](const PyKey& k) { return k.mod; })
      .def_property_readonly("hash", [](const PyKey& k) { return k.hash; })
      .def_property_readonly("cert", [](const PyKey&) { return py::none(); })
      .def("__str__", [](const PyKey& k) { return b::to_str(k.key.text()); })
      .def(
          "_encode",
          [](const PyKey&, py::handle value) {
            std::string bytes;
            // Bytes are encoded as they are, leading zeros included; anything else is taken as an
            // integer and turned into bytes first.
            if (PyBytes_Check(value.ptr())) {
              bytes = b::bytes_arg(value, "value");
            } else {
              bool neg = false;
              bytes = b::int_to_be(value, &neg);
              // A negative number is encoded as no bytes at all, so both "hex" and "base64" come
              // out as empty strings.
              if (neg) bytes.clear();
              // Zero has no significant bytes, so one zero byte stands for it: hex "00", base64
              // "AA==". Without this it would look the same as a negative number.
              if (!neg && bytes.empty()) bytes.assign(1, '\0');
            }
            return encoded_dict({ebics::hex_encode(bytes), ebics::base64_encode(bytes)});
          },
          "value"_a)
      .def(
          "export_key",
          [](const PyKey& k, py::handle passphrase) {
            std::string pass = b::text_arg(passphrase, "passphrase");
            // The guard ends when the lambda returns, and pybind11 converts the C++ result to a
            // Python object only afterwards, with the GIL held. The same holds for sign, verify
            // and encrypt below.
            py::gil_scoped_release nogil;
            return k.key.export_key(pass);
          },
          "passphrase"_a)
      .def(
          "sign",
          [](const PyKey& k, py::handle data) {
            std::string d = b::bytes_arg(data, "data");
            py::gil_scoped_release nogil;
            return k.key.sign(d);
          },
          "data"_a)
      .def(
          "verify",
          [](const PyKey& k, py::handle data, py::handle signature) {
            std::string d = b::bytes_arg(data, "data");
            std::string s = b::text_arg(signature, "signature");
            py::gil_scoped_release nogil;
            return k.key.verify(d, s);
          },
          "data"_a, "signature"_a)
      .def(
          "encrypt",
          [](const PyKey& k, py::handle data) {
            std::string d = b::bytes_arg(data, "data");
            py::gil_scoped_release nogil;
            return k.key.encrypt(d);
          },
          "data"_a)
      .def(
          "decrypt",
          [](const PyKey& k, py::handle data) -> py::object {
            std::string d = b::text_arg(data, "data");
            // An empty optional means that the core produced no plaintext; the caller then gets
            // None instead of an exception. The inner scope ends before either result is made, as
            // both need the GIL.
            std::optional<std::string> out;
            {
              py::gil_scoped_release nogil;
              out = k.key.decrypt(d);
            }
            if (!out) return py::none();
            return b::to_bytes(*out);
          },
          "data"_a);
  b::set_module(key, "ebics.client");

  m.attr("TEMPLATE_INI_LETTER") = b::to_bytes(ebics::kIniLetterTemplate);

  // -- the client object -----------------------------------------------------
  py::class_<PyClient> client(m, "Client", "The native side of an EbicsClient.");
  {
    py::dict versions;
    for (const auto& [v, ns] : ebics::EbicsClient::protocol_versions()) versions[py::str(v)] = ns;
    client.attr("PROTOCOL_VERSIONS") = versions;
  }
  client
      .def(py::init(&make_client), "keys"_a, "passphrase"_a, "url"_a, "hostid"_a, "partnerid"_a, "userid"_a,
           "systemid"_a = py::none(), "keyversion"_a = "A006", "version"_a = "H004")
      .def_property_readonly("keys", [](const PyClient& c) { return c.store->mapping(); })
      .def_property_readonly("keyfile", [](const PyClient& c) { return b::to_str_or_none(c.client->keyfile()); })
      .def_property(
          "last_tid", [](const PyClient& c) { return b::to_str_or_none(c.client->last_trans_id()); },
          [](PyClient& c, py::handle tid) {
            // None clears the stored id. The other branch names the optional type explicitly
            // because the conditional operator needs a common type with nullopt.
            c.client->set_last_trans_id(tid.is_none() ? std::nullopt
                                                      : std::optional<std::string>(b::text_arg(tid, "tid")));
          })
      .def_property_readonly("keyA", [](PyClient& c) { return c.keyA.get(&c.client->keyA()); })
      .def_property_readonly("keyE", [](PyClient& c) { return c.keyE.get(&c.client->keyE()); })
      .def_property_readonly("keyX", [](PyClient& c) { return c.keyX.get(&c.client->keyX()); })
      .def_property_readonly("bankE", [](PyClient& c) { return c.bankE.get(c.client->bankE()); })
      .def_property_readonly("bankX", [](PyClient& c) { return c.bankX.get(c.client->bankX()); })
      .def(
          "save_keys",
          [](PyClient& c, py::handle path) {
            // Only None counts as "no path" and leaves the choice to the core; an empty string is
            // passed on as a path.
            std::optional<std::string> p;
            if (!path.is_none()) p = b::text_arg(path, "path");
            py::gil_scoped_release nogil;
            c.client->save_keys(p);
          },
          "path"_a = py::none())
      .def(
          "change_passphrase",
          [](PyClient& c, py::handle passphrase) {
            // A false passphrase (None or empty) reaches the core as an empty string, without a
            // type error.
            std::string pass = truthy(passphrase) ? b::text_arg(passphrase, "passphrase") : std::string();
            py::gil_scoped_release nogil;
            c.client->change_passphrase(pass);
          },
          "passphrase"_a)
      .def(
          "create_ini_letter",
          [](PyClient& c, py::handle bankname, py::handle path, py::handle version) -> py::object {
            std::string bank = b::text_arg(bankname, "bankname");
            std::optional<std::string> p;
            // Here an empty string counts as no path, like None. Whether `p` is set also decides
            // the return value: None with a path, the letter as bytes without one.
            if (truthy(path)) p = b::text_arg(path, "path");
            std::string v = b::text_arg(version, "version");
            // Fields that are no UTF-8 text raise the host's UnicodeDecodeError.
            std::initializer_list<const std::string*> fields = {&bank, &c.client->userid(), &c.client->partnerid()};
            for (const std::string* field : fields) {
              // Decoding serves only as a check, so the new string is released at once. The fields
              // are tried in the order bank name, user id, partner id, and the first one that
              // fails determines the exception.
              PyObject* decoded = PyUnicode_DecodeUTF8(field->data(), Py_ssize_t(field->size()), "strict");
              if (!decoded) throw py::error_already_set();
              Py_DECREF(decoded);
            }
            std::string out;
            {
              py::gil_scoped_release nogil;
              out = ebics::create_ini_letter(*c.client, bank, p, v);
            }
            if (p) return py::none();
            return b::to_bytes(out);
          },
          "bankname"_a, "path"_a, "version"_a)
      .def("activate_bank_keys", [](PyClient& c) {
        py::gil_scoped_release nogil;
        c.client->activate_bank_keys();
      });
}

// Gives other binding code the core client behind a Python Client; subclasses are accepted too.
// The reference is borrowed from the Python object, so the caller must keep `h` alive while using
// it, also while the GIL is released.
ebics::EbicsClient& ebics::binding::native_client(py::handle h) {
  if (!py::isinstance<PyClient>(h)) throw py::type_error("an EbicsClient is required");
  return *h.cast<PyClient&>().client;
}
