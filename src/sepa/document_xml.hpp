// A streaming writer for the payment documents: the bytes the element layer
// gives for the same tree after indentation (declaration, two blanks per
// level, leaves on one line, a line break after the root), written straight
// into one buffer so that a document of 100,000 payments costs no tree.
#pragma once

#include <sys/mman.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "ebics/sepa.hpp"
#include "ebics/sepa_transaction.hpp"
#include "ebics/xml.hpp"

namespace ebics::sepa::detail {

class XmlWriter {
 public:
  // The declaration and the root element with its default namespace.
  XmlWriter(std::string_view root, std::string_view ns, std::size_t reserve = 0) {
    out_.reserve(reserve + 256);
    advise_huge_pages(out_.data(), out_.capacity());
    out_ += "<?xml version='1.0' encoding='utf-8'?>\n<";
    out_ += root;
    out_ += " xmlns=\"";
    escape(ns, true);
    out_ += "\">\n";
    root_ = root;
  }

  void open(std::string_view tag) {
    ++depth_;
    indent();
    out_ += '<';
    out_ += tag;
    out_ += ">\n";
  }
  void close(std::string_view tag) {
    indent();
    --depth_;
    out_ += "</";
    out_ += tag;
    out_ += ">\n";
  }
  // <tag>text</tag> on a line of its own.
  void leaf(std::string_view tag, std::string_view text) {
    ++depth_;
    indent();
    --depth_;
    out_ += '<';
    out_ += tag;
    out_ += '>';
    escape(text, false);
    end_leaf(tag);
  }
  void leaf(std::string_view tag, int64_t number) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, number);
    leaf(tag, std::string_view(buf, std::size_t(r.ptr - buf)));
  }
  // <tag attr="value">text</tag>
  void leaf(std::string_view tag, std::string_view attr, std::string_view value, std::string_view text) {
    ++depth_;
    indent();
    --depth_;
    out_ += '<';
    out_ += tag;
    out_ += ' ';
    out_ += attr;
    out_ += "=\"";
    escape(value, true);
    out_ += "\">";
    escape(text, false);
    end_leaf(tag);
  }
  // A / B / ... / leaf: elements whose only child is the next one.
  template <class... Tags>
  void path(std::string_view text, std::string_view first, Tags... rest) {
    if constexpr (sizeof...(rest) == 0) {
      leaf(first, text);
    } else {
      open(first);
      path(text, rest...);
      close(first);
    }
  }

  // Closes the root and hands the bytes over.
  std::string finish() {
    out_ += "</";
    out_ += root_;
    out_ += ">\n";
    return std::move(out_);
  }

 private:
  void indent() { out_.append(std::size_t(depth_) * 2, ' '); }
  void end_leaf(std::string_view tag) {
    out_ += "</";
    out_ += tag;
    out_ += ">\n";
  }
  // The serialiser's escapes: markup characters always, a carriage return as
  // a reference (it would be read as a line feed), and in attributes also
  // quotes and the white space that attribute reading would normalise.
  void escape(std::string_view s, bool attribute) {
    // Most texts hold no character of interest: one pass, one append.
    std::size_t i = 0;
    while (i < s.size() && !special(static_cast<unsigned char>(s[i]))) ++i;
    if (i == s.size()) {
      out_ += s;
      return;
    }
    std::size_t start = 0;
    bool check = false;
    for (; i < s.size(); ++i) {
      unsigned char u = static_cast<unsigned char>(s[i]);
      if (!special(u)) continue;
      const char* rep = nullptr;
      switch (u) {
        case '&': rep = "&amp;"; break;
        case '<': rep = "&lt;"; break;
        case '>': rep = "&gt;"; break;
        case '\r': rep = "&#13;"; break;
        case '"': rep = attribute ? "&quot;" : nullptr; break;
        case '\n': rep = attribute ? "&#10;" : nullptr; break;
        case '\t': rep = attribute ? "&#9;" : nullptr; break;
        default: check = true; break;  // a control character or beyond ASCII
      }
      if (!rep) continue;
      out_.append(s.data() + start, i - start);
      out_ += rep;
      start = i + 1;
    }
    out_.append(s.data() + start, s.size() - start);
    // Control characters and broken UTF-8 would make the document
    // unreadable: refused as the element layer refuses them.
    if (check) xml::check_text(s);
  }
  static constexpr bool special(unsigned char u) {
    return u < 0x20 || u >= 0x80 || u == '&' || u == '<' || u == '>' || u == '"';
  }

  // A document of many payments is tens of megabytes written once: in huge
  // pages it costs a few hundred page faults instead of thousands. Advice
  // only; where the kernel takes none, nothing changes.
  static void advise_huge_pages(char* p, std::size_t size) {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t kHuge = std::uintptr_t(2) << 20;
    if (size < 4 * kHuge) return;
    std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
    std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(p) + size) & ~(kHuge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)p;
    (void)size;
#endif
  }

  std::string out_;
  std::string_view root_;
  int depth_ = 0;
};

// YYYY-MM-DD.
inline std::string format_date(Date d) {
  char buf[16];
  int y = int(d.year()), m = int(unsigned(d.month())), day = int(unsigned(d.day()));
  buf[0] = char('0' + y / 1000 % 10);
  buf[1] = char('0' + y / 100 % 10);
  buf[2] = char('0' + y / 10 % 10);
  buf[3] = char('0' + y % 10);
  buf[4] = '-';
  buf[5] = char('0' + m / 10);
  buf[6] = char('0' + m % 10);
  buf[7] = '-';
  buf[8] = char('0' + day / 10);
  buf[9] = char('0' + day % 10);
  return std::string(buf, 10);
}

// The creation time of a document (the process clock, UTC, whole seconds).
std::string creation_time();

// The group header of both messages.
inline void write_group_header(XmlWriter& w, std::string_view message_id, int64_t count, int64_t cents,
                               std::string_view initiator) {
  w.open("GrpHdr");
  w.leaf("MsgId", message_id);
  w.leaf("CreDtTm", creation_time());
  w.leaf("NbOfTxs", count);
  w.leaf("CtrlSum", format_cents(cents));
  w.path(initiator, "InitgPty", "Nm");
  w.close("GrpHdr");
}

// A payment-information block up to its control sum.
inline void write_block_head(XmlWriter& w, const SEPATransactionList& group, std::string_view method, bool batch) {
  w.open("PmtInf");
  w.leaf("PmtInfId", group.kref());
  w.leaf("PmtMtd", method);
  w.leaf("BtchBookg", batch ? "true" : "false");
  w.leaf("NbOfTxs", int64_t(group.count()));
  w.leaf("CtrlSum", format_cents(group.total_cents()));
}

// An agent by BIC, or "not provided" where the account has none.
inline void write_agent(XmlWriter& w, std::string_view tag, std::string_view bic) {
  if (!bic.empty())
    w.path(bic, tag, "FinInstnId", "BIC");
  else
    w.path("NOTPROVIDED", tag, "FinInstnId", "Othr", "Id");
}

}  // namespace ebics::sepa::detail
