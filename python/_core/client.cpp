#include "common.hpp"

void init_client(py::module_& m) { (void)m; }
