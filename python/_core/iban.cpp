#include "common.hpp"

void init_iban(py::module_& m) { (void)m; }
