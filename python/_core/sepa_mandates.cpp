// Binding of the mandate store: MandateManager, the metadata-line functions,
// get_pdf_path and scan_image. Heavy work (image decoding, the barcode scan,
// signing) runs without the GIL.
#include <memory>

#include "common.hpp"
#include "ebics/barcode.hpp"
#include "ebics/error.hpp"
#include "ebics/image.hpp"
#include "ebics/mandate.hpp"
#include "ebics/sepa_account.hpp"
#include "ebics/sepa_mandate.hpp"

namespace b = ebics::binding;
namespace md = ebics::mandate;
namespace img = ebics::image;
using ebics::sepa::Account;

namespace {

struct Manager {
  md::Store store;
  py::object account;
};

// The reference points into the C++ object that Python owns, so it is good only while the caller
// holds obj. None and foreign types end in the same TypeError.
const Account& account_arg(py::handle obj) {
  try {
    if (!obj.is_none()) return py::cast<const Account&>(obj);
  } catch (const py::cast_error&) {
  }
  throw py::type_error("account must be of type 'Account'");
}

// The bank-data package is loaded when the iban module found it.
bool ledgerix_loaded() {
  return !py::module_::import("ebics.iban").attr("Ledgerix_version").is_none();
}

// Here None and an empty reference become the same empty string; optional_text keeps them apart as
// nullopt and "".
std::string mref_arg(py::handle h) { return h.is_none() ? std::string() : b::text_arg(h, "mref"); }

std::optional<std::string> optional_text(py::handle h, const char* what) {
  if (h.is_none()) return std::nullopt;
  return b::text_arg(h, what);
}

py::object scan_result(const std::optional<ebics::barcode::Result>& r) {
  // Nothing found still gives a pair, so a caller can unpack the result without testing it first.
  if (!r) return py::make_tuple(py::none(), py::none());
  return py::make_tuple(b::to_str(r->text), py::bool_(r->rotated));
}

// An image as scan_image takes it: a path, an open binary file, or an
// image object of an imaging library (anything with convert("L"), size and
// tobytes(), used directly).
img::Gray image_arg(py::handle obj) {
  // The image test comes before the read() test, so an object that offers both is taken as an
  // image. An image already in mode "L" is used without a call to convert().
  if (py::hasattr(obj, "tobytes") && py::hasattr(obj, "size") && py::hasattr(obj, "convert")) {
    py::object grey = py::reinterpret_borrow<py::object>(obj);
    if (!(py::hasattr(obj, "mode") && py::str(obj.attr("mode")).cast<std::string>() == "L"))
      grey = obj.attr("convert")("L");
    py::tuple size = grey.attr("size");
    img::Gray g;
    g.width = size[0].cast<uint32_t>();
    g.height = size[1].cast<uint32_t>();
    py::object raw = grey.attr("tobytes")();
    b::BytesView px(raw, "image data");
    // Exactly one byte per pixel is expected: 640 x 480 needs 307200 bytes, and padded rows are
    // refused. The size_t cast widens the product before it is computed; 70000 x 70000 is 4.9
    // billion and would wrap in 32 bits.
    if (px.view().size() != size_t(g.width) * g.height) throw py::value_error("image data does not match its size");
    // The pixels are copied, so the result no longer depends on Python's object and can be scanned
    // without the GIL.
    g.pixels.assign(px.view().begin(), px.view().end());
    return g;
  }
  if (py::hasattr(obj, "read")) {
    // read() is a Python call and must finish before the GIL is released; decode then works on the
    // C++ string alone.
    std::string data = b::bytes_arg(obj.attr("read")(), "image file");
    py::gil_scoped_release nogil;
    return img::decode(data);
  }
  std::string path = b::fs_path(obj);
  py::gil_scoped_release nogil;
  return img::load(path);
}

}  // namespace

// Bindings that release the GIL follow one pattern: arguments are converted to C++ values first,
// the work runs while the GIL is released, and a result is turned into a Python object only after
// the inner block has ended and taken the GIL back. Python objects must not be touched inside such
// a block.
void init_sepa_mandates(py::module_& m) {
  m.def(
      "get_pdf_path",
      [](py::handle mref, py::handle base) {
        return b::fs_str(md::get_pdf_path(b::text_arg(mref, "mref"), b::fs_path(base)));
      },
      py::arg("mref"), py::arg("base") = "");

  m.def(
      "get_sepa_info",
      [](py::handle path, bool get_title) -> py::object {
        std::string p = b::fs_path(path);
        if (!get_title) {
          // Declared outside the inner block so that it outlives it: from_json creates Python
          // objects and has to run after the GIL is back.
          ebics::json::Value rec;
          {
            py::gil_scoped_release nogil;
            rec = md::get_sepa_info(p);
          }
          return b::from_json(rec);
        }
        std::pair<ebics::json::Value, std::string> r;
        {
          py::gil_scoped_release nogil;
          r = md::get_sepa_info_title(p);
        }
        return py::make_tuple(b::from_json(r.first), b::to_str(r.second));
      },
      py::arg("path"), py::arg("get_title") = false);

  m.def(
      "set_sepa_info",
      [](py::handle path, py::handle data) {
        std::string p = b::fs_path(path);
        // None is the read form: the file is read (and must be readable)
        // and left as it is; writing the record null would destroy it.
        if (data.is_none()) {
          py::gil_scoped_release nogil;
          md::get_sepa_info(p);
          return;
        }
        // Conversion comes first, so data that fails to convert raises its error before the file
        // is touched.
        ebics::json::Value rec = b::to_json(data);
        py::gil_scoped_release nogil;
        md::set_sepa_info(p, rec);
      },
      py::arg("path"), py::arg("data"));

  m.def(
      "scan_image",
      [](py::handle obj) {
        img::Gray g = image_arg(obj);
        std::optional<ebics::barcode::Result> r;
        {
          py::gil_scoped_release nogil;
          r = ebics::barcode::scan(g);
        }
        return scan_result(r);
      },
      py::arg("img"));

  // Test hooks: the decoders and conversions, compared with an imaging
  // library's in the tests.
  m.def("_image_decode", [](py::handle data) {
    std::string d = b::bytes_arg(data, "data");
    img::Gray g;
    {
      py::gil_scoped_release nogil;
      g = img::decode(d);
    }
    return py::make_tuple(g.width, g.height,
                          b::to_bytes(std::string_view(reinterpret_cast<const char*>(g.pixels.data()), g.pixels.size())));
  });
  m.def("_image_convert", [](uint32_t w, uint32_t h, py::handle data, const std::string& op, uint32_t nw,
                             uint32_t nh) {
    std::string d = b::bytes_arg(data, "data");
    // One byte per pixel again: a 100 x 50 image needs 5000 bytes. Width and height come from the
    // caller, so without this test they could disagree with the pixels handed on.
    if (d.size() != size_t(w) * h) throw py::value_error("size mismatch");
    img::Gray g;
    g.width = w;
    g.height = h;
    g.pixels.assign(d.begin(), d.end());
    img::Gray r;
    std::string png;
    {
      py::gil_scoped_release nogil;
      // Only resize uses nw and nh. An unknown name throws while the GIL is released; unwinding
      // destroys the guard, which takes the GIL back before pybind11 translates the exception.
      if (op == "resize") r = img::resize(g, nw, nh);
      else if (op == "dither") r = img::dither(g);
      else if (op == "threshold") r = img::threshold(g);
      else if (op == "rotate") r = img::rotate180(g);
      else if (op == "png1") png = img::png_1bit(img::threshold(g));
      else throw ebics::ValueError("unknown operation");
    }
    // Only png1 fills png, so a non-empty string selects the bytes result; the other operations
    // return width, height and pixels. Both are wrapped in py::object because the lambda needs one
    // return type.
    if (!png.empty()) return py::object(b::to_bytes(png));
    return py::object(py::make_tuple(
        r.width, r.height,
        b::to_bytes(std::string_view(reinterpret_cast<const char*>(r.pixels.data()), r.pixels.size()))));
  });
  m.def("_fit_scan", [](uint32_t w, uint32_t h) {
    auto [fw, fh] = md::fit_scan(w, h);
    // The page size is worked out from the fitted width and height, not from the ones passed in.
    auto [mw, mh] = md::page_size_mm(fw, fh);
    return py::make_tuple(fw, fh, mw, mh);
  });

  py::class_<Manager, b::Tracked<Manager>> cls(m, "MandateManager");
  cls.def(py::init([](py::handle path, py::handle account) {
            const Account& a = account_arg(account);
            std::string p = b::fs_path(path);
            // The object as passed is kept next to the store, so the account property returns the
            // very same one. A missing cid reaches the store as an empty string.
            auto mgr = b::make_tracked<Manager>(
                Manager{md::Store(p, md::party_of(a), a.cid().value_or("")), py::reinterpret_borrow<py::object>(account)});
            // The check starts switched on only with the bank-data package present and an IBAN
            // that begins with DE. rfind with position 0 is a prefix test: DE at the front gives
            // 0, DE only further in gives npos.
            mgr->store.scl_check = ledgerix_loaded() && a.iban().rfind("DE", 0) == 0;
            return mgr;
          }),
          py::arg("path"), py::arg("account"));
  cls.def_property_readonly(
      "path", [](py::handle self) { return b::fs_str(b::initialised<Manager>(self, "MandateManager").store.path()); },
      "The path where all mandates are stored (read-only).");
  cls.def_property_readonly(
      "account", [](py::handle self) { return b::initialised<Manager>(self, "MandateManager").account; },
      "The creditor account (read-only).");
  cls.def_property(
      "scl_check", [](py::handle self) { return b::initialised<Manager>(self, "MandateManager").store.scl_check; },
      [](py::handle self, py::handle value) {
        Manager& mgr = b::initialised<Manager>(self, "MandateManager");
        bool on = b::truthy(value);
        // Only switching on can be refused; switching off works without the package. Unlike the
        // constructor, this does not look at the IBAN, so the check can be turned on for any
        // account.
        if (on && !ledgerix_loaded()) throw ebics::RuntimeError("Ledgerix library not loaded");
        mgr.store.scl_check = on;
      },
      "Whether a new mandate's debtor BIC is checked against the SEPA clearing directory.");
  cls.def(
      "get_mandate",
      [](py::handle self, py::handle mref) {
        return b::initialised<Manager>(self, "MandateManager").store.get_mandate(b::text_arg(mref, "mref"));
      },
      py::arg("mref"), "Returns the stored mandate of a reference.");
  cls.def(
      "get_account",
      [](py::handle self, py::handle mref) -> std::shared_ptr<Account> {
        auto mandate = b::initialised<Manager>(self, "MandateManager").store.get_mandate(b::text_arg(mref, "mref"));
        return mandate->debtor();
      },
      py::arg("mref"), "Returns the debtor account of a stored mandate, with the mandate.");
  cls.def(
      "get_pdf",
      [](py::handle self, py::handle mref, py::handle save_as) {
        Manager& mgr = b::initialised<Manager>(self, "MandateManager");
        std::string ref = b::text_arg(mref, "mref");
        // None, an empty string and other false values all become an empty target; the PDF comes
        // back as bytes in either case.
        std::string target = save_as.is_none() || !b::truthy(save_as) ? std::string() : b::fs_path(save_as);
        std::string out;
        {
          py::gil_scoped_release nogil;
          out = mgr.store.get_pdf(ref, target);
        }
        return b::to_bytes(out);
      },
      py::arg("mref"), py::arg("save_as") = py::none(), "Returns the mandate's PDF without its metadata line.");
  cls.def(
      "add_mandate",
      [](py::handle self, py::handle account, py::handle mref, py::handle signature, py::handle recurrent,
         py::handle b2b) {
        Manager& mgr = b::initialised<Manager>(self, "MandateManager");
        md::NewMandate n;
        n.debtor = md::party_of(account_arg(account));
        n.mref = optional_text(mref, "mref");
        n.signature = optional_text(signature, "signature");
        n.recurrent = b::truthy(recurrent);
        n.b2b = b::truthy(b2b);
        // The template tables take the GIL themselves; the clearing check
        // may ask a bank-data package of Python's, so it keeps the GIL.
        std::string ref;
        if (mgr.store.scl_check) {
          ref = mgr.store.create(n);
        } else {
          py::gil_scoped_release nogil;
          ref = mgr.store.create(n);
        }
        // The caller gets the reference that create returned, not the argument, since mref may
        // have been None.
        return b::to_str(ref);
      },
      py::arg("account"), py::arg("mref") = py::none(), py::arg("signature") = py::none(),
      py::arg("recurrent") = true, py::arg("b2b") = false, "Adds a new SEPA mandate and returns its reference.");
  cls.def(
      "sign_mandate",
      [](py::handle self, py::handle document, py::handle mref, py::handle signed_on) {
        Manager& mgr = b::initialised<Manager>(self, "MandateManager");
        std::string doc = b::fs_path(document);
        std::string ref = mref_arg(mref);
        md::SignedArg s;
        // None and empty text mean today. Other false values do not: 0 is no text, so it goes on
        // to the date test and is not silently taken as today.
        if (signed_on.is_none() || (b::is_text(signed_on) && !b::truthy(signed_on))) {
          s.kind = md::SignedArg::Today;
        } else if (b::is_text(signed_on)) {
          s.kind = md::SignedArg::Text;
          s.text = b::text_arg(signed_on, "signed");
        } else if (b::to_datetime(signed_on, s.date)) {
          s.kind = md::SignedArg::Date;
        } else {
          // A value of another type is passed to the store as Other instead of raising here,
          // unlike in update_mandate.
          s.kind = md::SignedArg::Other;
        }
        std::string out;
        {
          py::gil_scoped_release nogil;
          out = mgr.store.sign(doc, ref, s);
        }
        return b::to_str(out);
      },
      py::arg("document"), py::arg("mref") = py::none(), py::arg("signed") = py::none(),
      "Updates a SEPA mandate with a signed document.");
  cls.def(
      "update_mandate",
      [](py::handle self, py::handle mref, py::handle executed, py::handle closed) {
        Manager& mgr = b::initialised<Manager>(self, "MandateManager");
        std::string ref = b::text_arg(mref, "mref");
        md::Executed e;
        // Compared by identity: only False itself clears. This has to come before the truth test,
        // where False would look like None. None, 0 and an empty string match no branch and leave
        // e as constructed.
        if (executed.ptr() == Py_False) {
          e.kind = md::Executed::Clear;
        } else if (b::truthy(executed)) {
          if (b::is_text(executed)) {
            e.kind = md::Executed::Text;
            e.text = b::text_arg(executed, "executed");
          } else if (b::to_datetime(executed, e.value)) {
            e.kind = md::Executed::Set;
          } else {
            throw py::type_error("'executed' must be of type date, datetime or str");
          }
        }
        std::optional<ebics::json::Value> c;
        // None means that closed was not given. False is a value of its own and is converted and
        // passed on.
        if (!closed.is_none()) c = b::to_json(closed);
        // No inner block is needed: nothing is returned, and ref, e and c are C++ values by now.
        py::gil_scoped_release nogil;
        mgr.store.update(ref, e, c);
      },
      py::arg("mref"), py::arg("executed") = py::none(), py::arg("closed") = py::none(),
      "Records an execution or the closing of a mandate.");
  cls.def(
      "archive_mandates",
      [](py::handle self, py::handle zipfile) {
        b::initialised<Manager>(self, "MandateManager").store.archive(b::fs_path(zipfile));
      },
      py::arg("zipfile"), "Archives all closed mandates into a ZIP file (not available).");
  cls.doc() = "SEPA mandate manager (beta: not meant for production use yet).";
  b::set_module(cls, "ebics.sepa");
}
