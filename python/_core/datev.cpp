#include "common.hpp"

void init_datev(py::module_& m) { (void)m; }
