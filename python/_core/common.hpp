// Shared machinery of the binding: the logging bridge and the module
// initialisers. Conversions of host values and the exception table are the
// toolkit in convert.hpp, included here for every binding file.
#pragma once

#include <pybind11/pybind11.h>

#include "convert.hpp"

namespace ebics {
class EbicsClient;
namespace xml {
class Element;
class Value;
}  // namespace xml
}  // namespace ebics

namespace py = pybind11;

namespace ebics::binding {

// Installs the toolkit (exception table, datetime API) and the logging
// bridge. Called once.
void init_common(py::module_& m);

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
void init_sepa_mandates(py::module_& m);
void init_datev(py::module_& m);
