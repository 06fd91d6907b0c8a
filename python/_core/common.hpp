// Shared machinery of the binding: the logging bridge and the module
// initialisers. Conversions of host values and the exception table are the
// toolkit in convert.hpp, included here for every binding file.
#pragma once

#include <pybind11/pybind11.h>

#include "convert.hpp"

namespace py = pybind11;

namespace ebics::binding {

// Installs the toolkit (exception table, datetime API) and the logging
// bridge. Called once.
void init_common(py::module_& m);

}  // namespace ebics::binding

// Module initialisers, one per source file.
void init_utils(py::module_& m);
void init_xml(py::module_& m);
void init_pdf(py::module_& m);
void init_client(py::module_& m);
void init_iban(py::module_& m);
void init_swift(py::module_& m);
void init_sepa(py::module_& m);
void init_sepa_mandates(py::module_& m);
void init_datev(py::module_& m);
