#include "common.hpp"

void init_xml(py::module_& m) { (void)m; }
