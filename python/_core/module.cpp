// The extension ebics._core: one submodule per subsystem. Module frames in
// the package import from these and publish under their own names.
#include "common.hpp"
#include "ebics/version.hpp"

void init_sepa_documents(py::module_& m);

PYBIND11_MODULE(_core, m) {
  m.doc() = "Native core of the ebics package";
  m.attr("__version__") = std::string(ebics::kVersion);
  ebics::binding::init_common(m);
  auto utils = m.def_submodule("utils");
  init_utils(utils);
  auto xml = m.def_submodule("xml");
  init_xml(xml);
  auto pdf = m.def_submodule("pdf");
  init_pdf(pdf);
  auto client = m.def_submodule("client");
  init_client(client);
  init_client_protocol(client);
  init_client_orders(client);
  auto iban = m.def_submodule("iban");
  init_iban(iban);
  auto swift = m.def_submodule("swift");
  init_swift(swift);
  auto sepa = m.def_submodule("sepa");
  init_sepa(sepa);
  init_sepa_documents(sepa);
  init_sepa_mandates(sepa);
  auto datev = m.def_submodule("datev");
  init_datev(datev);
  ebics::binding::text_signatures(m);
}
