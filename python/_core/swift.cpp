#include "common.hpp"

void init_swift(py::module_& m) { (void)m; }
