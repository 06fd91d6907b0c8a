// The PDF document class, the Code 39 writer and the mandate metadata line.
#include <pybind11/stl.h>

#include <optional>
#include <vector>

#include "common.hpp"
#include "ebics/error.hpp"
#include "ebics/json.hpp"
#include "ebics/pdf.hpp"
#include "ebics/pystr.hpp"
#include "ebics/sepa_info.hpp"

namespace b = ebics::binding;
namespace json = ebics::json;

using ebics::binding::from_json;
using ebics::binding::to_json;
using ebics::binding::type_name;

namespace {

// Text of the document: str or bytes (UTF-8); anything else is refused.
std::string doc_text(py::handle h, const char* what) {
  // A str is turned into UTF-8, while bytes are copied with their stored length, so a NUL byte
  // inside them does not cut the text short. None is refused like every other type, which is why
  // the optional text arguments below default to "" and not to None.
  if (PyUnicode_Check(h.ptr())) return b::utf8(h);
  if (PyBytes_Check(h.ptr())) return std::string(PyBytes_AS_STRING(h.ptr()), size_t(PyBytes_GET_SIZE(h.ptr())));
  throw py::type_error(std::string(what) + " must be str or bytes, not " + type_name(h));
}

// None becomes an absent value and leaves the choice to the core method; 0 is a real number here,
// so right=0 reaches set_margins as 0.0 and not as a missing margin. A value that cannot become a
// double makes the cast throw.
std::optional<double> opt_num(py::handle h) {
  if (h.is_none()) return std::nullopt;
  return h.cast<double>();
}

// Text is handed on as written, and integers shrink to the two flags: 0 and False give "0", while
// 1, True and also 5 give "1". Unlike doc_text this refuses bytes, and None is refused too.
std::string border_arg(py::handle h) {
  if (PyUnicode_Check(h.ptr())) return b::utf8(h);
  if (PyBool_Check(h.ptr()) || PyLong_Check(h.ptr())) return ebics::binding::truthy(h) ? "1" : "0";
  throw py::type_error("border must be 0, 1 or a text of L, T, R, B, not " + type_name(h));
}

// The link argument exists in the signatures but carries nothing. None, "" and 0 pass silently,
// and a true value raises ValueError.
void require_empty_link(py::handle link) {
  if (!link.is_none() && ebics::binding::truthy(link)) throw py::value_error("links are not supported");
}

// The record of the host object's sepa_info attribute goes to the core
// document before the file is made; no attribute, no metadata line.
void sync_sepa_info(py::handle self, ebics::pdf::FPDF& doc) {
  // The record is read afresh on each call. Clearing it in the other case matters when the
  // attribute was deleted after an earlier call, since the core document would otherwise keep the
  // old record.
  if (py::hasattr(self, "sepa_info")) doc.set_sepa_info(to_json(self.attr("sepa_info")));
  else doc.clear_sepa_info();
}

}  // namespace

// Methods that take plain numbers are bound directly to the core. Those that take text, optional
// numbers or loosely typed flags go through a lambda that converts the arguments first, so a wrong
// type raises before the core method is called.
static void init_pdf_document(py::module_& m) {
  using ebics::pdf::FPDF;
  // The writer itself has no public constructor here: documents are made as
  // FPDF, which carries the library's additions.
  py::class_<ebics::pdf::Document>(m, "_Writer");
  // The base class must already be registered when a derived class names it, so "_Writer" comes
  // first. dynamic_attr gives each instance a __dict__; without it Python code could not set
  // sepa_info on a plain Document, and sync_sepa_info would find nothing there.
  py::class_<FPDF, ebics::pdf::Document>(m, "Document", py::dynamic_attr(),
                   "The PDF writer's document: portrait A4 pages measured in millimetres")
      .def(py::init<>())
      .def("set_margins",
           [](FPDF& d, double left, double top, py::object right) { d.set_margins(left, top, opt_num(right)); },
           py::arg("left"), py::arg("top"), py::arg("right") = py::none())
      .def("set_left_margin", &FPDF::set_left_margin, py::arg("margin"))
      .def("set_top_margin", &FPDF::set_top_margin, py::arg("margin"))
      .def("set_right_margin", &FPDF::set_right_margin, py::arg("margin"))
      .def("set_auto_page_break", &FPDF::set_auto_page_break, py::arg("auto"), py::arg("margin") = 0.0)
      .def(
          "add_page",
          [](FPDF& d, py::handle orientation) {
            // The comparison ignores case, so "p" and "Portrait" pass, as do None and the default
            // "". Something like "L" raises before add_page, and the document gains no page.
            if (!orientation.is_none()) {
              std::string o = ebics::pystr::upper(doc_text(orientation, "orientation"));
              if (!o.empty() && o != "P" && o != "PORTRAIT") throw py::value_error("only portrait pages are supported");
            }
            d.add_page();
          },
          py::arg("orientation") = "")
      .def("page_no", &FPDF::page_no)
      .def(
          "set_font",
          [](FPDF& d, py::handle family, py::handle style, double size) {
            d.set_font(doc_text(family, "family"), doc_text(style, "style"), size);
          },
          py::arg("family"), py::arg("style") = "", py::arg("size") = 0)
      .def("set_font_size", &FPDF::set_font_size, py::arg("size"))
      .def(
          "get_string_width", [](FPDF& d, py::handle s) { return d.string_width(doc_text(s, "s")); }, py::arg("s"))
      .def("set_draw_color", &FPDF::set_draw_color, py::arg("r"), py::arg("g") = -1, py::arg("b") = -1)
      .def("set_fill_color", &FPDF::set_fill_color, py::arg("r"), py::arg("g") = -1, py::arg("b") = -1)
      .def("set_text_color", &FPDF::set_text_color, py::arg("r"), py::arg("g") = -1, py::arg("b") = -1)
      .def("set_line_width", &FPDF::set_line_width, py::arg("width"))
      .def("line", &FPDF::line, py::arg("x1"), py::arg("y1"), py::arg("x2"), py::arg("y2"))
      .def(
          "rect",
          [](FPDF& d, double x, double y, double w, double h, py::handle style) {
            d.rect(x, y, w, h, doc_text(style, "style"));
          },
          py::arg("x"), py::arg("y"), py::arg("w"), py::arg("h"), py::arg("style") = "")
      .def(
          "cell",
          [](FPDF& d, double w, double h, py::handle txt, py::handle border, int ln, py::handle align, py::handle fill,
             py::handle link) {
            // This check and the conversions in the next call run before the core's cell, so a
            // refused argument draws nothing. The alignment may be given in lower case, "c"
            // arriving as "C", and fill counts by its truth value: 0, None and "" all mean no
            // fill.
            require_empty_link(link);
            d.cell(w, h, doc_text(txt, "txt"), border_arg(border), ln, ebics::pystr::upper(doc_text(align, "align")),
                   ebics::binding::truthy(fill));
          },
          py::arg("w"), py::arg("h") = 0.0, py::arg("txt") = "", py::arg("border") = 0, py::arg("ln") = 0,
          py::arg("align") = "", py::arg("fill") = 0, py::arg("link") = "")
      .def(
          "ln", [](FPDF& d, py::object h) { d.ln(opt_num(h)); }, py::arg("h") = py::none())
      .def(
          "image",
          [](FPDF& d, py::handle name, py::object x, py::object y, double w, double h, py::handle type,
             py::handle link) {
            require_empty_link(link);
            // os.fsdecode accepts str, bytes and path objects and returns a str, so a pathlib.Path
            // works here although doc_text alone would refuse it.
            std::string path = doc_text(py::module_::import("os").attr("fsdecode")(name), "name");
            d.image(path, opt_num(x), opt_num(y), w, h, doc_text(type, "type"));
          },
          py::arg("name"), py::arg("x") = py::none(), py::arg("y") = py::none(), py::arg("w") = 0.0,
          py::arg("h") = 0.0, py::arg("type") = "", py::arg("link") = "")
      .def(
          "_image_stream",
          [](FPDF& d, py::handle name, py::handle stream, py::object x, py::object y, double w, double h,
             py::handle type, py::handle link) {
            require_empty_link(link);
            // The image is read from the caller's stream alone, from its start;
            // no file of that name is opened.
            stream.attr("seek")(0);
            // read() without a size takes everything up to the end, and the stream is left
            // standing there, not at the position the caller had.
            std::string data = b::bytes_arg(stream.attr("read")(), "stream data");
            // The name is passed as text and does not go through os.fsdecode, so a path object is
            // refused here, unlike in image.
            d.image_data(doc_text(name, "name"), data, opt_num(x), opt_num(y), w, h, doc_text(type, "type"));
          },
          py::arg("name"), py::arg("stream"), py::arg("x") = py::none(), py::arg("y") = py::none(),
          py::arg("w") = 0.0, py::arg("h") = 0.0, py::arg("type") = "", py::arg("link") = "")
      .def(
          "set_title", [](FPDF& d, py::handle t) { d.set_title(doc_text(t, "title")); }, py::arg("title"))
      .def(
          "set_subject", [](FPDF& d, py::handle t) { d.set_subject(doc_text(t, "subject")); }, py::arg("subject"))
      .def(
          "set_author", [](FPDF& d, py::handle t) { d.set_author(doc_text(t, "author")); }, py::arg("author"))
      .def(
          "set_creator", [](FPDF& d, py::handle t) { d.set_creator(doc_text(t, "creator")); }, py::arg("creator"))
      .def(
          "set_keywords", [](FPDF& d, py::handle t) { d.set_keywords(doc_text(t, "keywords")); },
          py::arg("keywords"))
      .def_property(
          "x", &FPDF::x, [](FPDF& d, double x) { d.set_x(x); })
      .def_property(
          "y", &FPDF::y, [](FPDF& d, double y) { d.set_xy(d.x(), y); })
      .def_property_readonly("w", &FPDF::page_width)
      .def_property_readonly("h", &FPDF::page_height)
      .def("get_x", &FPDF::x)
      .def("get_y", &FPDF::y)
      .def("set_x", &FPDF::set_x, py::arg("x"))
      .def("set_y", &FPDF::set_y, py::arg("y"))
      .def("set_xy", &FPDF::set_xy, py::arg("x"), py::arg("y"))
      .def(
          "output",
          [](py::object self, py::handle name, py::handle dest) -> py::object {
            // The method takes the Python object and not FPDF& because sync_sepa_info has to look
            // up an attribute on the instance; the cast then gives the core document behind it.
            FPDF& d = self.cast<FPDF&>();
            std::string where = ebics::pystr::upper(doc_text(dest, "dest"));
            // The usual output(dest="S") has no name to decode.
            bool no_name =
                name.is_none() || (PyUnicode_Check(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) == 0);
            // None and "" both end as an empty path without importing os, and the choice of
            // destination below relies on that.
            std::string path =
                no_name ? "" : doc_text(py::module_::import("os").attr("fsdecode")(name), "name");
            // Without a destination the name decides: output() returns the bytes, output("a.pdf")
            // writes the file. An explicit destination wins, so output("a.pdf", "s") returns bytes
            // and ignores the name, while dest="F" without a name raises further down.
            if (where.empty()) where = path.empty() ? "S" : "F";
            if (where != "S" && where != "F") throw py::value_error("unsupported output destination: " + where);
            // The record must reach the core document before output or output_file runs. Once the
            // document is closed it is left alone, so a later change of sepa_info has no effect on
            // a repeated output.
            if (!d.closed()) sync_sepa_info(self, d);
            if (where == "S") return b::to_bytes(d.output());
            if (path.empty()) throw py::value_error("missing file name");
            d.output_file(path);
            return py::none();
          },
          py::arg("name") = "", py::arg("dest") = "")
      .def(
          "_out",
          [](py::object self, py::handle s) {
            FPDF& d = self.cast<FPDF&>();
            // Any other object, such as a number, is written as its str() form: 12 becomes "12".
            // It goes straight to the base class writer and so bypasses FPDF's own out, which the
            // text lines below use.
            if (!PyUnicode_Check(s.ptr()) && !PyBytes_Check(s.ptr())) {
              d.Document::out(std::string(py::str(s)));
              return;
            }
            std::string line = doc_text(s, "s");
            // In a PDF this keyword stands near the end of the file, so the record is taken as
            // late as possible and before FPDF::out sees the line. The match is exact: "startxref"
            // with a line break attached does not trigger it.
            if (line == "startxref") sync_sepa_info(self, d);
            d.out(line);
          },
          py::arg("s"))
      .def(
          "_textstring", [](FPDF&, py::handle s) { return b::to_bytes(ebics::pdf::text_string(doc_text(s, "s"))); },
          py::arg("s"))
      .def(
          "_append_text",
          [](FPDF& d, py::handle text, py::handle font, double size, py::handle style) {
            // The input type is remembered because doc_text erases the difference. It is passed to
            // the core and also picks the type of the returned lines: str in gives str out, bytes
            // in gives bytes out.
            bool unicode = PyUnicode_Check(text.ptr());
            if (!unicode && !PyBytes_Check(text.ptr()))
              throw py::attribute_error("'" + type_name(text) + "' object has no attribute 'strip'");
            auto lines = d.append_text(doc_text(text, "text"), doc_text(font, "font"), size,
                                       doc_text(style, "style"), unicode);
            py::list out;
            for (const auto& l : lines) out.append(unicode ? py::object(b::str_pass(l)) : py::object(b::to_bytes(l)));
            return out;
          },
          py::arg("text"), py::arg("font") = "Helvetica", py::arg("size") = 12, py::arg("style") = "")
      .def(
          "_code39",
          [](FPDF& d, py::handle txt, double x, double y, double w, double h, bool iso) {
            if (!PyUnicode_Check(txt.ptr()) && !PyBytes_Check(txt.ptr())) {
              // The fill colour is changed before the error is raised, so a caller that catches
              // the AttributeError goes on with fill colour 0.
              d.set_fill_color(0);
              throw py::attribute_error("'" + type_name(txt) + "' object has no attribute 'upper'");
            }
            // The refused character is named as the caller wrote it: a NUL
            // byte whole, a lone surrogate as itself.
            try {
              d.code39(doc_text(txt, "txt"), x, y, w, h, iso);
            } catch (const ebics::KeyError& e) {
              // PyErr_SetObject takes the message as a Python object; a C string would end at the
              // first NUL. The error has to be set before error_already_set is constructed,
              // because that picks up the pending Python error. The ValueError branch works the
              // same way.
              PyErr_SetObject(PyExc_KeyError, b::str_pass(e.message()).ptr());
              throw py::error_already_set();
            } catch (const ebics::ValueError& e) {
              PyErr_SetObject(PyExc_ValueError, b::str_pass(e.message()).ptr());
              throw py::error_already_set();
            }
          },
          py::arg("txt"), py::arg("x"), py::arg("y"), py::arg("w") = 1.5, py::arg("h") = 5.0, py::arg("iso") = false);

  m.def(
      "freadint",
      [](py::handle f) {
        py::object data = f.attr("read")(4);
        std::string s = b::bytes_arg(data, "data");
        // A stream near its end may return fewer than four bytes. That raises struct.error, so
        // Python callers can catch it as they would a failed struct.unpack.
        if (s.size() != 4) {
          b::raise_host("struct", "error", "unpack requires a buffer of 4 bytes");
        }
        // The step through unsigned char keeps bytes from 0x80 up from being sign-extended where
        // char is signed, and uint32_t makes the shift by 24 well defined. The bytes 00 00 01 02
        // give 1 * 256 + 2 = 258.
        auto u = [&](int i) { return uint32_t(static_cast<unsigned char>(s[size_t(i)])); };
        return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
      },
      py::arg("f"), "The next four bytes of a stream as an unsigned big-endian integer");
}

void init_pdf(py::module_& m) {
  init_pdf_document(m);
  m.def(
      "json_dumps",
      [](py::handle obj, py::object indent) {
        json::Value v = to_json(obj);
        // Only None selects the form without indentation; an indent of 0 is a number and goes to
        // the two-argument form.
        return indent.is_none() ? json::dumps(v) : json::dumps(v, indent.cast<int>());
      },
      py::arg("obj"), py::arg("indent") = py::none(),
      "json.dumps(obj) or json.dumps(obj, indent=n), byte for byte");
  // The mandate metadata line over the bytes of a PDF (bytes, or a mapped
  // file as memoryview: nothing is copied).
  m.def(
      "sepa_info_locate",
      [](py::buffer file) {
        // The view below points into the caller's memory, so info must outlive it: it holds the
        // buffer until the function returns. The length is items times item size, so 3 items of 4
        // bytes are 12 bytes.
        py::buffer_info info = file.request();
        std::string_view data(static_cast<const char*>(info.ptr), size_t(info.size * info.itemsize));
        auto loc = ebics::sepa_info::locate(data);
        // The line ending is returned as bytes, the type sepa_info_title requires for its eol
        // argument, so the result can be passed on unchanged.
        return py::make_tuple(b::to_bytes(loc.eol), loc.exists, loc.start, loc.end);
      },
      py::arg("file"),
      "(eol, exists, start, end): the payload's span, or where a new line goes; RuntimeError \"no valid pdf file\"");
  m.def(
      "sepa_info_encode", [](py::handle record) { return ebics::sepa_info::encode(to_json(record)); },
      py::arg("record"), "base64 of the record's JSON text: the line's payload");
  m.def(
      "sepa_info_decode",
      [](py::handle payload) { return from_json(ebics::sepa_info::decode(b::text_arg(payload, "payload"))); },
      py::arg("payload"), "The record of a payload; white space only gives {}");
  m.def(
      "sepa_info_title",
      [](py::buffer file, py::bytes eol) {
        py::buffer_info info = file.request();
        std::string_view data(static_cast<const char*>(info.ptr), size_t(info.size * info.itemsize));
        return b::to_str(ebics::sepa_info::title(data, std::string(eol)));
      },
      py::arg("file"), py::arg("eol"), "The document title of a PDF, escapes resolved; \"\" without one");
  // The text is parsed completely into the core's JSON value before from_json builds the first
  // host object.
  m.def(
      "json_loads", [](py::handle text) { return from_json(json::loads(b::text_arg(text, "text"))); },
      py::arg("text"), "JSON text to host values, keeping member order");
}
