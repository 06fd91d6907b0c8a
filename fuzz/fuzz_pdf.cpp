// Outside input of the PDF side: PNG images placed into documents, PDF files
// whose metadata line, title and subject the mandate store reads, and the JSON text
// of such a line (which must read back the same after writing).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ebics/error.hpp"
#include "ebics/json.hpp"
#include "ebics/pdf.hpp"
#include "ebics/sepa_info.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 3) == 2) {
    ebics::json::Value v;
    try {
      v = ebics::json::loads(in);
    } catch (const ebics::Error&) {
      return 0;
    }
    std::string text;
    try {
      text = ebics::json::dumps(v);
    } catch (const ebics::Error&) {
      return 0;  // invalid UTF-8 inside a string is refused on writing
    }
    if (ebics::json::dumps(ebics::json::loads(text)) != text) std::abort();
    return 0;
  }
  if (data[0] & 1) {
    try {
      ebics::pdf::FPDF doc;
      doc.add_page();
      doc.image_data("x.png", in, 0, 0, 10, 10, "png");
      doc.output();
    } catch (const ebics::Error&) {
    }
  } else {
    ebics::sepa_info::subject(in);
    try {
      auto loc = ebics::sepa_info::locate(in);
      ebics::sepa_info::title(in, loc.eol);
      ebics::sepa_info::decode(ebics::sepa_info::payload(in, loc));
      ebics::sepa_info::rewrite(in, "e30=");
    } catch (const ebics::Error&) {
    }
  }
  return 0;
}
