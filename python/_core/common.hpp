// Shared machinery of the binding: exception mapping, the logging bridge and
// conversions of host values.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>

#include "ebics/encoding.hpp"

namespace ebics {
class EbicsClient;
namespace xml {
class Element;
class Value;
}  // namespace xml
}  // namespace ebics

namespace py = pybind11;

namespace ebics::binding {

// Installs the exception translator and the logging bridge. Called once.
void init_common(py::module_& m);

// A class of the package (EbicsTechnicalError, SWIFTParserError, ...) that a
// module frame registered with _core._register_exception; nullptr if none.
PyObject* registered_exception(const char* name);

// Raises a registered class with the given arguments (falls back to
// RuntimeError when the frame has not registered it).
[[noreturn]] void raise_registered(const char* name, py::tuple args);

// Text in, UTF-8 out: str (encoded), or bytes when allow_bytes.
// TypeError naming `what` otherwise.
std::string text_arg(py::handle h, const char* what, bool allow_bytes = true);
// Any bytes-like object (bytes, bytearray, memoryview, buffer).
std::string bytes_arg(py::handle h, const char* what);
bool is_text(py::handle h);  // str or bytes

// Python ints of any size as big-endian magnitude bytes (and sign).
std::string int_to_be(py::handle n, bool* negative = nullptr);
py::int_ int_from_be(std::string_view be, bool negative = false);

// A str from UTF-8 (invalid bytes are escaped as surrogates).
py::str to_str(std::string_view s);
py::bytes to_bytes(std::string_view s);

// datetime.date (no time) or datetime.datetime (naive) of a core value.
py::object from_datetime(const ebics::DateTime& dt);
py::object make_date(int year, int month, int day);
// A datetime.date or datetime.datetime (a subclass of date) read into dt;
// false for any other object.
bool to_datetime(py::handle h, ebics::DateTime& dt);
bool is_date(py::handle h);      // date or datetime
bool is_datetime(py::handle h);  // datetime only

// Sets __module__ (and __qualname__) of a _core object so that the frame
// that publishes it owns it.
void set_module(py::handle obj, const char* module);

// Element proxies and builder values of the XML binding (xml.cpp), and the
// core client behind an _core.client.Client (client.cpp).
py::object wrap_element(const ebics::xml::Element& e);
const ebics::xml::Element& element_of(py::handle h, const char* what = "element");
ebics::xml::Value xml_value(py::handle h);
ebics::EbicsClient& native_client(py::handle h);

}  // namespace ebics::binding

// Module initialisers, one per source file.
void init_utils(py::module_& m);
void init_xml(py::module_& m);
void init_pdf(py::module_& m);
void init_client(py::module_& m);
void init_client_protocol(py::module_& m);
void init_client_orders(py::module_& m);
void init_iban(py::module_& m);
void init_swift(py::module_& m);
void init_sepa(py::module_& m);
void init_datev(py::module_& m);
