// The EBICS client: cipher and packing helpers, EbicsKey.
#include <pybind11/stl.h>

#include "common.hpp"
#include "ebics/client_key.hpp"
#include "ebics/crypto.hpp"
#include "ebics/error.hpp"

namespace b = ebics::binding;
using namespace pybind11::literals;

namespace {

// zlib's own exception class, so that callers catch what Python's zlib raises.
template <typename F>
auto with_zlib_error(F f) -> decltype(f()) {
  try {
    return f();
  } catch (const ebics::crypto::ZlibError& e) {
    py::object err = py::module_::import("zlib").attr("error");
    PyErr_SetString(err.ptr(), e.what());
    throw py::error_already_set();
  }
}

// A truth test like the host's: an empty key means no key.
std::string optional_key(py::handle key) {
  if (key.is_none() || !PyObject_IsTrue(key.ptr())) return {};
  return b::is_text(key) ? b::text_arg(key, "aes_key") : b::bytes_arg(key, "aes_key");
}

std::string key_arg(py::handle key, const char* what) {
  return PyUnicode_Check(key.ptr()) ? b::text_arg(key, what) : b::bytes_arg(key, what);
}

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
  explicit PyKey(ebics::EbicsKey k)
      : key(std::move(k)), exp(encoded_dict(key.exp())), mod(encoded_dict(key.mod())), hash(encoded_dict(key.hash())) {}
  ebics::EbicsKey key;
  py::dict exp, mod, hash;
};

std::shared_ptr<PyKey> make_key(py::handle version_obj, py::handle key, py::handle passphrase) {
  std::string version = version_arg(version_obj);
  if (!ebics::EbicsKey::scheme_of(version))
    throw ebics::ValueError("Unsupported key version \"" + version + "\"");
  if (key.is_none()) {
    std::optional<ebics::EbicsKey> k;
    {
      py::gil_scoped_release nogil;
      k.emplace(ebics::EbicsKey::generate(version));
    }
    return std::make_shared<PyKey>(std::move(*k));
  }
  if (b::is_text(key)) {
    if (passphrase.is_none()) throw py::type_error("a passphrase is required to read an exported key");
    std::string text = b::text_arg(key, "key");
    std::string pass = b::text_arg(passphrase, "passphrase");
    std::optional<ebics::EbicsKey> k;
    {
      py::gil_scoped_release nogil;
      k.emplace(ebics::EbicsKey::from_export(version, text, pass));
    }
    return std::make_shared<PyKey>(std::move(*k));
  }
  std::vector<std::string> parts;
  for (py::handle item : key) parts.push_back(b::text_arg(item, "key component"));
  return std::make_shared<PyKey>(ebics::EbicsKey::from_components(version, parts));
}

}  // namespace

void init_client(py::module_& m) {
  namespace c = ebics::crypto;

  m.def(
      "nonce", [](py::handle size) {
        long long n = size.cast<long long>();
        if (n < 0) throw ebics::ValueError("negative nonce size");
        return c::nonce(size_t(n));
      },
      "size"_a = 16);

  m.def(
      "aes_encrypt",
      [](py::handle data, py::handle key, py::handle derivate_key) {
        std::string d = b::bytes_arg(data, "data"), k = key_arg(key, "key");
        bool derive = PyObject_IsTrue(derivate_key.ptr());
        std::string out;
        {
          py::gil_scoped_release nogil;
          out = c::aes_encrypt(d, k, derive);
        }
        return b::to_bytes(out);
      },
      "data"_a, "key"_a, "derivate_key"_a = false);

  m.def(
      "aes_decrypt",
      [](py::handle data, py::handle key, py::handle derivate_key) {
        std::string d = b::bytes_arg(data, "data"), k = key_arg(key, "key");
        bool derive = PyObject_IsTrue(derivate_key.ptr());
        std::string out;
        {
          py::gil_scoped_release nogil;
          out = c::aes_decrypt(d, k, derive);
        }
        return b::to_bytes(out);
      },
      "data"_a, "key"_a, "derivate_key"_a = false);

  m.def(
      "pack",
      [](py::handle data, py::handle aes_key) {
        std::string d = b::bytes_arg(data, "data"), k = optional_key(aes_key);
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
        std::string d = b::text_arg(data, "data"), k = optional_key(aes_key);
        std::string out = with_zlib_error([&] {
          py::gil_scoped_release nogil;
          return c::unpack(d, k);
        });
        return b::to_bytes(out);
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
            if (PyBytes_Check(value.ptr())) {
              bytes = b::bytes_arg(value, "value");
            } else {
              bool neg = false;
              bytes = b::int_to_be(value, &neg);
              if (neg) bytes.clear();
              if (!neg && bytes.empty()) bytes.assign(1, '\0');
            }
            return encoded_dict({ebics::hex_encode(bytes), ebics::base64_encode(bytes)});
          },
          "value"_a)
      .def(
          "export_key",
          [](const PyKey& k, py::handle passphrase) {
            std::string pass = b::text_arg(passphrase, "passphrase");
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
}
