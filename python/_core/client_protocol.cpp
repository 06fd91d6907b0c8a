// The request layer for the client frame: the document builders, render and
// send, the order-data documents and the key-management orders. The GIL is
// released while a request is signed and while it travels.
#include <pybind11/stl.h>

#include "common.hpp"
#include "ebics/error.hpp"
#include "ebics/protocol.hpp"
#include "ebics/transport.hpp"
#include "ebics/xml.hpp"

namespace b = ebics::binding;
namespace p = ebics::protocol;
using namespace pybind11::literals;

namespace {

// Text for an element's content: None gives no text, text is taken as it
// is, anything else is refused as the element builder refuses it.
p::OptText opt_text(py::handle h) {
  // Only None means no text. An empty str stays an empty text, unlike in the order functions,
  // where any false value counts as absent.
  if (h.is_none()) return std::nullopt;
  if (b::is_text(h)) return b::text_arg(h, "text");
  throw py::type_error("bad argument type: " + b::type_name(h) + "(" +
                       std::string(py::repr(h)) + ")");
}


// The host's int() of a value (an integer stays, a decimal numeral is read).
std::int64_t host_int(py::handle h) {
  // Follows Python's int(): "3" gives 3 and 3.7 gives 3, while "3.7" raises ValueError. That
  // exception is passed on unchanged.
  py::object n = py::reinterpret_steal<py::object>(PyNumber_Long(h.ptr()));
  if (!n) throw py::error_already_set();
  // Python integers have no upper limit, so a value that does not fit 64 bits makes the cast throw
  // instead of wrapping.
  return n.cast<std::int64_t>();
}

// Runs the callable with the GIL held, and it must stay that way: the lambdas passed in convert
// Python arguments with opt_text while they build the document.
template <typename F>
py::object build(F f) {
  return b::wrap_element(f());
}

}  // namespace

void init_client_protocol(py::module_& parent) {
  py::module_ m = parent.def_submodule("protocol", "The EBICS request layer.");

  m.def("set_product_name", [](py::handle name) { p::set_product_name(b::text_arg(name, "name")); });

  // The frame's live order-parameter table, consulted at every build.
  m.def("set_order_params_table", [](py::object table) {
    // Held for the life of the process: the lookup may run at exit.
    auto* held = new py::object(std::move(table));
    p::set_order_params_lookup([held](std::string_view order_type) -> std::optional<std::string> {
      // The lookup can be reached from a build that holds the GIL or from a transaction that has
      // released it. Acquiring works in both cases, as a thread may take the GIL again while
      // holding it.
      py::gil_scoped_acquire gil;
      // Asking the table through get makes an unknown order type yield None, which is reported as
      // no entry, not as a KeyError. A key stored with the value None looks the same.
      py::object v = held->attr("get")(b::to_str(order_type));
      if (v.is_none()) return std::nullopt;
      return b::text_arg(v, "order parameter kind");
    });
  });

  m.def("order_params_element", [](py::handle order_type) {
    return b::to_str(p::order_params_element(b::text_arg(order_type, "order_type")));
  });

  // -- document builders --------------------------------------------------
  m.def("build_hev", [](py::handle c) { return build([&] { return p::build_hev(b::native_client(c)); }); });
  m.def("build_unsecured", [](py::handle c, py::handle order_type, py::handle data) {
    return build([&] { return p::build_unsecured(b::native_client(c), opt_text(order_type), opt_text(data)); });
  });
  m.def("build_unsigned", [](py::handle c, py::handle order_type, py::handle sig_data, py::handle data) {
    return build([&] {
      return p::build_unsigned(b::native_client(c), opt_text(order_type), opt_text(sig_data), opt_text(data));
    });
  });
  m.def("build_no_pubkey_digests", [](py::handle c, py::handle order_type) {
    return build([&] { return p::build_no_pubkey_digests(b::native_client(c), opt_text(order_type)); });
  });
  m.def("build_upload_init", [](py::handle c, py::handle order_type, py::handle trans_key, py::handle num_seg,
                                py::handle sig_data, py::handle params) {
    const ebics::EbicsClient& client = b::native_client(c);
    // The bank keys are checked before any argument is converted.
    if (!client.bankE() || !client.bankX()) throw ebics::ValueError("Bank public keys missing (call HPB first)");
    std::string key = b::bytes_arg(trans_key, "trans_key");
    // The segment count travels in two forms, the number and the text as str() shows it. For "03"
    // the number is 3 and the text stays "03"; for 3 they are 3 and "3".
    std::int64_t n = host_int(num_seg);
    std::string n_text = py::str(num_seg);
    ebics::xml::Value v = b::xml_value(params);
    return build([&] {
      return p::build_upload_init(client, opt_text(order_type), key, n, n_text, opt_text(sig_data), v);
    });
  });
  m.def("build_download_init", [](py::handle c, py::handle order_type, py::handle params) {
    const ebics::EbicsClient& client = b::native_client(c);
    // As for uploads, the missing keys are reported before the parameters are converted, so this
    // error wins over one about bad parameters.
    if (!client.bankE() || !client.bankX()) throw ebics::ValueError("Bank public keys missing (call HPB first)");
    ebics::xml::Value v = b::xml_value(params);
    return build([&] { return p::build_download_init(client, opt_text(order_type), v); });
  });
  m.def("build_upload_transfer",
        [](py::handle c, py::handle trans_id, py::handle data, py::handle seg_num, py::handle last) {
          // Passes through str(), so 3 and "3" both give "3". The transaction id and the data go
          // through opt_text instead, which takes only text or None.
          std::string seg = py::str(seg_num);
          bool is_last = b::truthy(last);
          return build([&] {
            return p::build_upload_transfer(b::native_client(c), opt_text(trans_id), opt_text(data), seg, is_last);
          });
        });
  m.def("build_download_transfer", [](py::handle c, py::handle trans_id, py::handle seg_num, py::handle num_seg) {
    // Stays empty when num_seg is None, which the builder receives as no count, distinct from a
    // count of 0. Here num_seg may be a number or a numeral, while seg_num must already be text or
    // None.
    std::optional<std::int64_t> n;
    if (!num_seg.is_none()) n = host_int(num_seg);
    return build([&] {
      return p::build_download_transfer(b::native_client(c), opt_text(trans_id), opt_text(seg_num), n);
    });
  });
  m.def("build_download_confirm", [](py::handle c, py::handle trans_id, py::handle code) {
    return build(
        [&] { return p::build_download_confirm(b::native_client(c), opt_text(trans_id), opt_text(code)); });
  });

  // -- order-data documents -------------------------------------------------
  m.def("user_signature_data", [](py::handle c, py::handle data) {
    // Converted to an owned string first, because the signing below runs without the GIL and must
    // not depend on a Python object.
    std::string d = b::bytes_arg(data, "data");
    const ebics::EbicsClient& client = b::native_client(c);
    // Declared outside the block so that the result survives it. Wrapping the element creates a
    // Python object and has to wait until the GIL is back.
    std::optional<ebics::xml::Element> e;
    {
      py::gil_scoped_release nogil;
      e = p::user_signature_data(client, d);
    }
    return b::wrap_element(*e);
  });
  m.def("signature_pubkey_order_data",
        [](py::handle c) { return build([&] { return p::signature_pubkey_order_data(b::native_client(c)); }); });
  m.def("hia_request_order_data",
        [](py::handle c) { return build([&] { return p::hia_request_order_data(b::native_client(c)); }); });
  m.def("h3k_request_order_data",
        [](py::handle c) { return build([&] { return p::h3k_request_order_data(b::native_client(c)); }); });

  // -- render and send --------------------------------------------------------
  m.def(
      "render",
      [](py::handle c, py::handle doc, py::handle prettify) {
        const ebics::EbicsClient& client = b::native_client(c);
        // Held as a local element, so the rendering below does not go through the Python proxy
        // while the GIL is released.
        ebics::xml::Element root = b::element_of(doc, "xml");
        bool pretty = b::truthy(prettify);
        std::string out;
        {
          py::gil_scoped_release nogil;
          out = p::render_request(root, client.keyX(), pretty);
        }
        return b::to_bytes(out);
      },
      "client"_a, "xml"_a, "prettify"_a = false);
  m.def("send", [](py::handle c, py::handle doc) {
    const ebics::EbicsClient& client = b::native_client(c);
    ebics::xml::Element root = b::element_of(doc, "xml");
    // Lives outside the block because the answer is received without the GIL but wrapped with it.
    ebics::xml::Element answer;
    {
      py::gil_scoped_release nogil;
      answer = p::send_request(client, root);
    }
    return b::wrap_element(answer);
  });
  m.def("mask_for_log", [](py::handle text) { return b::to_str(p::mask_for_log(b::text_arg(text, "text"))); });

  // -- key management -------------------------------------------------------------
  m.def("INI", [](py::handle c) {
    const ebics::EbicsClient& client = b::native_client(c);
    // The release lasts to the end of the function, which works because nothing is returned to
    // Python. If sending throws, the destructor takes the GIL back before the exception is
    // translated. Returning a Python value from here would need an inner block, as in HPB.
    py::gil_scoped_release nogil;
    p::send_ini(client);
  });
  m.def("HIA", [](py::handle c) {
    const ebics::EbicsClient& client = b::native_client(c);
    // Nothing after this line may use a Python object; the client reference was obtained
    // beforehand for that reason.
    py::gil_scoped_release nogil;
    p::send_hia(client);
  });
  m.def("HPB", [](py::handle c) {
    // Taken as non-const, unlike in INI and HIA, so the client may be changed during the call.
    ebics::EbicsClient& client = b::native_client(c);
    std::string out;
    {
      // The inner block ends before to_str, which creates a Python string and needs the GIL.
      py::gil_scoped_release nogil;
      out = p::send_hpb(client);
    }
    return b::to_str(out);
  });

  // The process's transport settings (time-outs in seconds, the answer cap
  // in bytes); a new transport replaces the old one for later requests.
  m.def(
      "configure_transport",
      [](double connect_timeout, double timeout, std::size_t max_answer_size) {
        // Written as a negated comparison so that NaN is refused as well: NaN > 0 is false,
        // whereas a test for <= 0 would let it through. Throwing before anything is built leaves
        // the current transport in place.
        if (!(connect_timeout > 0) || !(timeout > 0) || max_answer_size == 0)
          throw ebics::ValueError("time-outs and the answer size limit must be positive");
        ebics::TransportOptions o;
        // Seconds become whole milliseconds, and any fraction of one is cut off: 2.5 gives 2500
        // and 1.2345 gives 1234.
        o.connect_timeout_ms = long(connect_timeout * 1000);
        o.total_timeout_ms = long(timeout * 1000);
        o.max_answer_size = max_answer_size;
        // Options not set above keep their defaults from TransportOptions, not the values of the
        // transport being replaced. A call that names one setting therefore resets the other two
        // to the defaults below.
        ebics::set_default_transport(std::make_shared<ebics::CurlTransport>(o));
      },
      "connect_timeout"_a = 30.0, "timeout"_a = 300.0, "max_answer_size"_a = ebics::TransportOptions{}.max_answer_size);
}
