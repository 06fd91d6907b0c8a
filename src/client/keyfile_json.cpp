// The key file's JSON form: json.dumps(store, indent=2) of the host, through
// the library's ordered JSON value.
#include "ebics/client.hpp"
#include "ebics/error.hpp"
#include "ebics/json.hpp"

namespace ebics {

std::string key_file_text(const KeyEntries& entries) {
  json::Value doc = json::Value::object();
  for (const auto& [name, text] : entries) doc.set(name, json::Value(text));
  return json::dumps(doc, 2);
}

KeyEntries parse_key_file(std::string_view text) {
  json::Value doc;
  try {
    doc = json::loads(text);
  } catch (const ValueError& e) {
    throw ValueError(std::string("key file is not valid JSON: ") + e.what());
  }
  if (!doc.is_object()) throw ValueError("key file must hold a JSON object");
  KeyEntries out;
  for (const auto& [name, value] : doc.as_object()) {
    if (!value.is_string()) throw ValueError("key file entry \"" + name + "\" is not a string");
    out.emplace_back(name, value.as_string());
  }
  return out;
}

}  // namespace ebics
