// The transactions and order types for the client frame: upload, download,
// receipt, version query, order parameters, archives, SEPA payment files and
// the distributed signature. The GIL is released while requests travel and
// while order data is packed or unpacked.
#include <pybind11/stl.h>

#include "common.hpp"
#include "ebics/error.hpp"
#include "ebics/transaction.hpp"
#include "ebics/xml.hpp"

namespace b = ebics::binding;
namespace p = ebics::protocol;
namespace c = ebics::crypto;
using namespace pybind11::literals;

namespace {

using b::truthy;
using b::type_name;

// Order data without a copy where the object cannot change while the GIL
// is released (bytes, read-only buffers); a str is sent as its UTF-8 bytes,
// a mutable buffer is copied first.
struct DataArg {
  // Empty when the input was a str. Otherwise it backs view, unless a copy was made, so it has to
  // live as long as view is read.
  std::optional<b::BytesView> bytes;
  // Filled only for a mutable buffer. As view then points into this member, a DataArg must be used
  // where it was built; a copied or moved one would keep a view into the old object.
  std::string copy;
  std::string_view view;
  explicit DataArg(py::handle h) {
    if (PyUnicode_Check(h.ptr())) {
      // Strict UTF-8 (a lone surrogate is refused), kept with the object.
      Py_ssize_t n = 0;
      // The text belongs to the str object and no reference is taken here, so the caller must keep
      // the object alive while view is in use. The length counts bytes, not characters: "é" gives
      // 2.
      const char* p = PyUnicode_AsUTF8AndSize(h.ptr(), &n);
      if (!p) throw py::error_already_set();
      view = std::string_view(p, size_t(n));
      return;
    }
    bytes.emplace(h, "data");
    view = *bytes;
    // The copy has to be made here, with the GIL still held. Once it is released, another thread
    // could change a bytearray while its contents are being sent.
    if (bytes->is_mutable()) {
      copy = std::string(view);
      view = copy;
    }
  }
};

// A false value counts as absent, so an empty text is treated like None. The request layer's
// helper of the same name tests for None alone.
std::optional<std::string> opt_text(py::handle h, const char* what) {
  if (!truthy(h)) return std::nullopt;
  return b::text_arg(h, what);
}

py::object opt_str(const std::optional<std::string>& s) { return b::to_str_or_none(s); }

// A date argument of create_date_params: absent, ISO 8601 text or a date.
std::optional<ebics::DateTime> date_arg(py::handle h) {
  if (!truthy(h)) return std::nullopt;
  ebics::DateTime dt;
  if (b::is_text(h)) {
    std::optional<ebics::DateTime> parsed = ebics::parse_iso8601(b::text_arg(h, "date"));
    // Text that does not parse ends up like a missing date; no error reaches the caller.
    if (!parsed) return std::nullopt;
    return parsed;
  }
  if (b::to_datetime(h, dt)) return dt;
  throw ebics::AttributeError("'" + type_name(h) + "' object has no attribute 'strftime'");
}

// Declared ahead because params_value and params_dict call each other: a map inside a map becomes
// a dict inside a dict, to whatever depth the value has.
py::object params_dict(const ebics::xml::Value& v);
py::object params_value(const ebics::xml::Value& v) {
  if (v.kind() == ebics::xml::Value::Kind::Map) return params_dict(v);
  return b::to_str(v.text());
}
py::object params_dict(const ebics::xml::Value& v) {
  py::dict d;
  for (const auto& [k, val] : v.map()) d[b::to_str(k)] = params_value(val);
  return d;
}

// The callable must not touch Python objects, so callers convert arguments before and build
// results after. The GIL is taken back when release is destroyed, on a normal return as well as on
// an exception, so errors are translated with the GIL held.
template <typename F>
auto nogil(F f) -> decltype(f()) {
  py::gil_scoped_release release;
  return f();
}

}  // namespace

void init_client_orders(py::module_& parent) {
  py::module_ m = parent.def_submodule("orders", "EBICS transactions and order types.");

  // The frame's live DISCARD_DATA list, consulted at every upload.
  m.def("set_discard_data_list", [](py::object list) {
    auto* held = new py::object(std::move(list));  // for the life of the process
    p::set_discard_data_lookup([held](std::string_view order_type) {
      py::gil_scoped_acquire gil;
      int found = PySequence_Contains(held->ptr(), b::to_str(order_type).ptr());
      if (found < 0) throw py::error_already_set();
      return found == 1;
    });
  });

  m.def(
      "upload",
      [](py::handle client, py::handle order_type, py::handle data, py::handle params) {
        ebics::EbicsClient& cl = b::native_client(client);
        std::string ot = b::text_arg(order_type, "order_type");
        if (data.is_none()) throw py::type_error("order data must be bytes, not None");
        DataArg d(data);
        ebics::xml::Value v = b::xml_value(params);
        return opt_str(nogil([&] { return p::upload(cl, ot, d.view, v); }));
      },
      "client"_a, "order_type"_a, "data"_a, "params"_a = py::none());

  m.def(
      "download",
      [](py::handle client, py::handle order_type, py::handle params) {
        ebics::EbicsClient& cl = b::native_client(client);
        std::string ot = b::text_arg(order_type, "order_type");
        ebics::xml::Value v = b::xml_value(params);
        c::ByteBuffer out;
        nogil([&] { p::download_into(cl, ot, v, out); });
        return b::to_bytes(out.view());
      },
      "client"_a, "order_type"_a, "params"_a = py::none());

  m.def(
      "confirm_download",
      [](py::handle client, py::handle trans_id, py::handle success) {
        ebics::EbicsClient& cl = b::native_client(client);
        std::optional<std::string> tid = opt_text(trans_id, "trans_id");
        bool ok = truthy(success);
        nogil([&] { p::confirm_download(cl, tid, ok); });
      },
      "client"_a, "trans_id"_a = py::none(), "success"_a = true);

  m.def("HEV", [](py::handle client) {
    ebics::EbicsClient& cl = b::native_client(client);
    p::VersionList versions = nogil([&] { return p::hev(cl); });
    py::dict out;
    for (const auto& [k, v] : versions) out[opt_str(k)] = opt_str(v);
    return out;
  });

  m.def(
      "create_date_params",
      [](py::handle start, py::handle end) {
        return params_dict(p::date_range_params(date_arg(start), date_arg(end)));
      },
      "start"_a, "end"_a);

  // HVU/HVZ: a list or tuple of texts joined by one blank, a text as it
  // stands, anything false as the empty text.
  m.def("order_types_params", [](py::handle ordertypes) {
    if (PyList_Check(ordertypes.ptr()) || PyTuple_Check(ordertypes.ptr())) {
      std::vector<std::string> items;
      py::sequence seq = py::reinterpret_borrow<py::sequence>(ordertypes);
      for (size_t i = 0; i < seq.size(); ++i) {
        py::object item = seq[i];
        if (!PyUnicode_Check(item.ptr()))
          throw py::type_error("sequence item " + std::to_string(i) + ": expected str instance, " + type_name(item) +
                               " found");
        items.push_back(b::text_arg(item, "order type"));
      }
      return params_dict(p::order_types_params(items));
    }
    return params_dict(p::order_types_params(truthy(ordertypes) ? b::text_arg(ordertypes, "ordertypes") : ""));
  });

  // HVD and HVT: the order type looked up in the HVU listing when missing.
  m.def(
      "pending_order_download",
      [](py::handle client, py::handle order_type, py::handle orderid, py::handle ordertype, py::handle partnerid,
         py::handle flags) {
        ebics::EbicsClient& cl = b::native_client(client);
        std::string ot = b::text_arg(order_type, "order_type");
        std::string oid = b::text_arg(orderid, "orderid");
        std::optional<std::string> type = opt_text(ordertype, "ordertype");
        std::optional<std::string> partner = opt_text(partnerid, "partnerid");
        std::optional<std::tuple<bool, std::string, std::string>> hvt;
        if (!flags.is_none()) {
          py::tuple t = py::reinterpret_borrow<py::tuple>(flags);
          hvt.emplace(truthy(t[0]), std::string(py::str(t[1])), std::string(py::str(t[2])));
        }
        c::ByteBuffer out;
        nogil([&] {
          std::string p_id = partner ? *partner : cl.partnerid();
          std::string kind = type ? *type : p::look_up_pending_order(cl, "HVU", oid, p_id, false).order_type;
          ebics::xml::Value params =
              hvt ? p::hvt_params(p_id, kind, oid, std::get<0>(*hvt), std::get<1>(*hvt), std::get<2>(*hvt))
                  : p::pending_order_params(p_id, kind, oid);
          p::download_into(cl, ot, params, out);
        });
        return b::to_bytes(out.view());
      },
      "client"_a, "order_type"_a, "orderid"_a, "ordertype"_a, "partnerid"_a, "flags"_a = py::none());

  m.def("sign_pending_order", [](py::handle client, py::handle order_type, py::handle orderid, py::handle ordertype,
                                 py::handle hash, py::handle partnerid) {
    ebics::EbicsClient& cl = b::native_client(client);
    std::string ot = b::text_arg(order_type, "order_type");
    std::string oid = b::text_arg(orderid, "orderid");
    std::optional<std::string> type = opt_text(ordertype, "ordertype");
    std::optional<std::string> h = opt_text(hash, "hash");
    std::optional<std::string> partner = opt_text(partnerid, "partnerid");
    nogil([&] { p::sign_pending_order(cl, ot, oid, type, h, partner); });
  });

  // The payment file of CCT/CDD/CD1/CDB: a document of `cls` of the right
  // type rendered, or text that passes the plain-text checks.
  m.def("sepa_payload", [](py::handle order_type, py::handle document, py::handle cls) -> py::object {
    std::string ot = b::text_arg(order_type, "order_type");
    std::optional<std::string> type_of = p::sepa_document_type(ot);
    if (!type_of) throw ebics::ValueError("no SEPA payment order type: " + ot);
    std::string want = *type_of;
    int is_doc = PyObject_IsInstance(document.ptr(), cls.ptr());
    if (is_doc < 0) throw py::error_already_set();
    if (is_doc) {
      py::object type = document.attr("type");
      if (!PyUnicode_Check(type.ptr()) || std::string(py::str(type)) != want)
        throw py::type_error("SEPA document must be of type '" + want + "', got '" + std::string(py::str(type)) +
                             "'");
      return document.attr("render")();
    }
    if (b::is_text(document)) {
      p::check_sepa_text(ot, b::text_arg(document, "document"));
      return py::reinterpret_borrow<py::object>(document);
    }
    // The payment file as any other bytes-like object; copied, so that what
    // was checked is what is uploaded.
    if (PyObject_CheckBuffer(document.ptr())) {
      std::string data = b::bytes_arg(document, "document");
      p::check_sepa_text(ot, data);
      return b::to_bytes(data);
    }
    throw py::type_error(ot + "() document must be a " + std::string(py::str(cls.attr("__name__"))) +
                         " or its XML as str or a bytes-like object, not " + type_name(document));
  });

  m.def(
      "extract_zipfile",
      [](py::handle data, py::handle parse_xml) {
        DataArg d(data);
        p::ArchiveMembers members = nogil([&] { return p::read_zip(d.view); });
        bool parse = truthy(parse_xml);
        py::object XML;
        if (parse) XML = py::module_::import("ebics._utils").attr("XML");
        py::dict out;
        for (const auto& [name, bytes] : members) {
          py::object value = b::to_bytes(bytes);
          if (parse) value = XML(value).attr("to_dict")();
          out[b::to_str(name)] = value;
        }
        return out;
      },
      "data"_a, "parse_xml"_a = false);
}
