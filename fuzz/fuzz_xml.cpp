// Fuzzes the parser and everything that reads a parsed tree: rendering,
// both canonical forms, the dictionary form, path searches and indentation.
// Input "!path\n<document>" searches the document with that path.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ebics/error.hpp"
#include "ebics/xml.hpp"

namespace x = ebics::xml;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view path = "*/TransactionID";
  if (!in.empty() && in[0] == '!') {
    // "!path\n<document>": a caller-chosen path against the document.
    auto nl = in.find('\n');
    if (nl == std::string_view::npos) return 0;
    path = in.substr(1, nl - 1);
    in.remove_prefix(nl + 1);
  }
  x::ParseOptions opts;
  opts.max_size = 1 << 20;
  try {
    x::Element root = x::parse(in, opts);
    (void)root.render();
    try {
      (void)root.c14n();
      (void)root.c14n(true, true);
      for (auto& e : root.iter(x::TagMatcher("*"))) (void)e.c14n(true);
    } catch (const ebics::ValueError&) {
      // entity references cannot be canonicalised
    }
    (void)root.to_dict();
    try {
      (void)root.findall(path);
      (void)root.select_all(path);
    } catch (const ebics::XMLSyntaxError&) {
    } catch (const ebics::ValueError&) {
    }
    // A removed subtree whose last owner is a handle deep inside it: moving
    // that node on frees the subtree's document afterwards, not during.
    {
      x::Element deep;
      {
        auto elems = root.deep_copy().iter(x::TagMatcher("*"));
        if (elems.size() > 2 && elems[1].parent() && elems[2].parent() == elems[1]) {
          deep = elems[2];
          elems[1].parent().remove(elems[1]);
        }
      }
      if (deep) {
        x::Element target = x::make_element("t");
        target.append(deep);
        (void)target.render();
        (void)target.c14n();
      }
    }
    // Tree changes across documents: the namespace and anchor bookkeeping.
    auto all = root.iter(x::TagMatcher("*"));
    if (all.size() > 2) {
      x::Element holder = x::make_element("{urn:fuzz}h", {}, {{std::nullopt, "urn:fuzz"}});
      x::Element moved = all[all.size() / 2];
      holder.append(moved);
      (void)holder.c14n();
      if (moved.parent()) all[1].insert(0, moved);
      all[0].remove(all[1]);
      (void)all[1].render();
      (void)root.c14n(true);
    }
    x::prettify(root);
    (void)root.render();
  } catch (const ebics::XMLSyntaxError&) {
  } catch (const ebics::ValueError&) {
  }
  return 0;
}
