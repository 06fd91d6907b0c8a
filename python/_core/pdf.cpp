#include "common.hpp"

void init_pdf(py::module_& m) { (void)m; }
