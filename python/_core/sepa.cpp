#include "common.hpp"

void init_sepa(py::module_& m) { (void)m; }
