// The key file's JSON form.
#include <nlohmann/json.hpp>

#include "ebics/client.hpp"
#include "ebics/error.hpp"

namespace ebics {

namespace {

// A JSON string literal as the host's json.dumps writes it (ensure_ascii).
void quote(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  auto u = [&](unsigned v) {
    out += "\\u";
    for (int sh = 12; sh >= 0; sh -= 4) out += hex[(v >> sh) & 15];
  };
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || c == 0x7f) u(c);
          else out += char(c);
      }
      continue;
    }
    int len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
    if (len == 0 || c > 0xf4 || i + size_t(len) > s.size()) throw ValueError("key file entry is not valid UTF-8");
    unsigned cp = c & (0x7f >> len);
    for (int k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + size_t(k)]);
      if ((cc & 0xc0) != 0x80) throw ValueError("key file entry is not valid UTF-8");
      cp = (cp << 6) | (cc & 0x3f);
    }
    static const unsigned min_cp[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_cp[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
      throw ValueError("key file entry is not valid UTF-8");
    i += size_t(len);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      u(0xd800 + (cp >> 10));
      u(0xdc00 + (cp & 0x3ff));
    } else {
      u(cp);
    }
  }
  out += '"';
}

}  // namespace

std::string key_file_text(const KeyEntries& entries) {
  if (entries.empty()) return "{}";
  std::string out = "{";
  bool first = true;
  for (const auto& [name, text] : entries) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    quote(out, name);
    out += ": ";
    quote(out, text);
  }
  out += "\n}";
  return out;
}

KeyEntries parse_key_file(std::string_view text) {
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    throw ValueError(std::string("key file is not valid JSON: ") + e.what());
  }
  if (!doc.is_object()) throw ValueError("key file must hold a JSON object");
  KeyEntries out;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!it.value().is_string()) throw ValueError("key file entry \"" + it.key() + "\" is not a string");
    out.emplace_back(it.key(), it.value().get<std::string>());
  }
  return out;
}

}  // namespace ebics
