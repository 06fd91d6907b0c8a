// The element-path engine: the tokenizer and selectors of the element-tree
// path language, and the rewriting that makes plain steps namespace-free.
#include <cctype>

#include "internal.hpp"

namespace ebics::xml {

using namespace detail;

namespace {

// A lexical unit with either op or tag filled. A quoted string travels in op with its quotes still
// on, and a token with both fields empty stands for whitespace.
struct Token {
  std::string op;
  std::string tag;
  bool operator==(const Token& o) const { return op == o.op && tag == o.tag; }
};

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_tag_char(char c) {
  return !(c == '/' || c == '[' || c == ']' || c == '(' || c == ')' || c == '@' || c == '=' || is_ws(c));
}

// Rules are tried from most to least specific. The path a[@id='7'] yields tag a, then [, @, tag
// id, =, the quoted '7' and ].
std::vector<Token> tokenize(std::string_view s) {
  std::vector<Token> out;
  std::size_t i = 0, n = s.size();
  while (i < n) {
    char c = s[i];
    // A quote without a partner falls through to the tag rule, since quotes count as tag
    // characters.
    if (c == '\'' || c == '"') {
      auto j = s.find(c, i + 1);
      if (j != std::string_view::npos) {
        out.push_back({std::string(s.substr(i, j - i + 1)), {}});
        i = j + 1;
        continue;
      }
    }
    // Pairs are tested before single characters, otherwise ".." would come out as two self steps
    // and "//" as two separators.
    if (s.compare(i, 2, "::") == 0 || s.compare(i, 2, "//") == 0 || s.compare(i, 2, "..") == 0 ||
        s.compare(i, 2, "()") == 0) {
      out.push_back({std::string(s.substr(i, 2)), {}});
      i += 2;
      continue;
    }
    if (std::string_view("/.*:[]()@=").find(c) != std::string_view::npos) {
      out.push_back({std::string(1, c), {}});
      ++i;
      continue;
    }
    // A namespace URI may hold slashes, which are not tag characters, so the text up to the
    // closing brace is taken whole and joined with the name after it.
    if (c == '{') {
      auto j = s.find('}', i + 1);
      if (j != std::string_view::npos && j > i + 1) {
        std::size_t k = j + 1;
        while (k < n && is_tag_char(s[k])) ++k;
        if (k > j + 1) {
          out.push_back({{}, std::string(s.substr(i, k - i))});
          i = k;
          continue;
        }
      }
    }
    if (is_tag_char(c)) {
      std::size_t k = i;
      while (k < n && is_tag_char(s[k])) ++k;
      out.push_back({{}, std::string(s.substr(i, k - i))});
      i = k;
      continue;
    }
    if (is_ws(c)) {
      while (i < n && is_ws(s[i])) ++i;
      out.push_back({{}, {}});
      continue;
    }
    ++i;
  }
  return out;
}

// Expands prefixes of tag tokens with the caller's prefix map.
std::vector<Token> resolve_prefixes(std::vector<Token> tokens, const PrefixMap* ns) {
  const std::string* default_ns = nullptr;
  if (ns)
    for (auto& [p, u] : *ns)
      if (p.empty() && !u.empty()) default_ns = &u;
  // Unprefixed attribute names belong to no namespace, so the default one is withheld from a tag
  // that directly follows "@".
  bool parsing_attribute = false;
  for (auto& t : tokens) {
    if (!t.tag.empty() && t.tag[0] != '{') {
      auto colon = t.tag.find(':');
      if (colon != std::string::npos) {
        std::string prefix = t.tag.substr(0, colon);
        const std::string* uri = nullptr;
        if (ns)
          for (auto& [p, u] : *ns)
            if (p == prefix) uri = &u;
        if (!uri) throw XMLSyntaxError("prefix '" + prefix + "' not found in prefix map");
        // With p mapped to urn:x, p:a becomes {urn:x}a. Tags already starting with a brace skip
        // this branch and stay as written.
        t.tag = "{" + *uri + "}" + t.tag.substr(colon + 1);
      } else if (default_ns && !parsing_attribute) {
        t.tag = "{" + *default_ns + "}" + t.tag;
      }
      parsing_attribute = false;
    } else {
      parsing_attribute = t.op == "@";
    }
  }
  return tokens;
}

using Nodes = std::vector<xmlNodePtr>;
using Selector = std::function<Nodes(const Nodes&)>;

// A cursor that compile and predicate share by reference: predicate consumes everything through
// its closing bracket, and compile carries on from there.
struct Stream {
  std::vector<Token> tokens;
  std::size_t pos = 0;
  bool next(Token& t) {
    if (pos >= tokens.size()) return false;
    t = tokens[pos++];
    return true;
  }
  Token need() {
    Token t;
    if (!next(t)) throw XMLSyntaxError("invalid path");
    return t;
  }
};

// Results keep sibling order within each parent and follow the order of the input. Input nodes
// that are not elements contribute nothing.
Nodes children_matching(const Nodes& in, const TagMatcher& m) {
  Nodes out;
  for (xmlNodePtr e : in)
    if (e->type == XML_ELEMENT_NODE)
      for (xmlNodePtr c = e->children; c; c = c->next)
        if (m.matches(c)) out.push_back(c);
  return out;
}

std::string joined_text(xmlNodePtr n) {
  std::string s;
  for (auto& t : Access::wrap(n).itertext()) s += t;
  return s;
}

// Accepts an optional minus and at least one digit, so "-3" passes while "", "-" and "+3" fail.
bool is_int(const std::string& s) {
  std::size_t i = s.size() && s[0] == '-' ? 1 : 0;
  if (i >= s.size()) return false;
  for (; i < s.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// The digit check comes first because stoll alone would accept "3abc" as 3. The catch turns a
// number too large for long long into a path error.
long long to_index(const std::string& s) {
  if (!is_int(s)) throw XMLSyntaxError("unsupported expression");
  try {
    return std::stoll(s);
  } catch (const std::exception&) {
    throw XMLSyntaxError("unsupported expression");
  }
}

// Reduces the bracket's content to a signature, with "-" for a name or number and ' for a quoted
// value, and picks a filter by it. pred runs parallel to the tokens: [@id='7'] gives the signature
// @-=' and pred {"", "id", "", "7"}. All errors are thrown here, before a node is examined.
Selector predicate(Stream& st) {
  std::string signature;
  std::vector<std::string> pred;
  while (true) {
    Token t = st.need();
    if (t.op == "]") break;
    if (t.op.empty() && t.tag.empty()) continue;
    // Both quote styles collapse into one marker, and the bare value moves into tag so that pred
    // receives it.
    if (!t.op.empty() && (t.op[0] == '\'' || t.op[0] == '"')) t = Token{"'", t.op.substr(1, t.op.size() - 2)};
    signature += t.op.empty() ? "-" : t.op;
    pred.push_back(t.tag);
  }
  if (signature == "@-") {
    std::string key = pred[1];
    return [key](const Nodes& in) {
      Nodes out;
      for (xmlNodePtr e : in)
        if (Access::wrap(e).get(key)) out.push_back(e);
      return out;
    };
  }
  if (signature == "@-='") {
    std::string key = pred[1], value = pred.back();
    return [key, value](const Nodes& in) {
      Nodes out;
      for (xmlNodePtr e : in)
        if (Access::wrap(e).get(key) == value) out.push_back(e);
      return out;
    };
  }
  // [name] and [3] share a signature; digits are left for the position branch below.
  if (signature == "-" && !is_int(pred[0])) {
    TagMatcher m(pred[0]);
    return [m](const Nodes& in) {
      Nodes out;
      for (xmlNodePtr e : in)
        if (!children_matching({e}, m).empty()) out.push_back(e);
      return out;
    };
  }
  // For "." the stored tag is empty, which selects the comparison with the element's own joined
  // text instead of that of its children.
  if (signature == ".='" || (signature == "-='" && !is_int(pred[0]))) {
    std::string tag = pred[0], value = pred.back();
    if (!tag.empty()) {
      TagMatcher m(tag);
      return [m, value](const Nodes& in) {
        Nodes out;
        for (xmlNodePtr e : in)
          for (xmlNodePtr c : children_matching({e}, m))
            if (joined_text(c) == value) {
              // One matching child is enough; leaving the loop keeps the parent from being added
              // twice.
              out.push_back(e);
              break;
            }
        return out;
      };
    }
    return [value](const Nodes& in) {
      Nodes out;
      for (xmlNodePtr e : in)
        if (joined_text(e) == value) out.push_back(e);
      return out;
    };
  }
  if (signature == "-" || signature == "-()" || signature == "-()-") {
    // Zero and up counts from the first sibling, negative from the end: [3] gives 2, [last()]
    // gives -1 and [last()-1] gives -1 - 1 = -2.
    long long index;
    if (signature == "-") {
      index = to_index(pred[0]) - 1;
      if (index < 0) {
        if (index == -1) throw XMLSyntaxError("indices in path predicates are 1-based, not 0-based");
        throw XMLSyntaxError("path index >= 1 expected");
      }
    } else {
      if (pred[0] != "last") throw XMLSyntaxError("unsupported function");
      index = signature == "-()-" ? to_index(pred[2]) - 1 : -1;
    }
    return [index](const Nodes& in) {
      Nodes out;
      for (xmlNodePtr e : in) {
        // Position is counted among same-named children of the parent, not within the incoming
        // list. A root element has no element as parent, so a positional filter drops it.
        xmlNodePtr parent = e->parent;
        if (!parent || parent->type != XML_ELEMENT_NODE) continue;
        Nodes same = children_matching({parent}, TagMatcher(clark(e)));
        // With five such siblings, last()-1 gives 5 - 2 = 3, the fourth. An offset beyond the
        // first sibling leaves k negative and matches nothing.
        long long k = index < 0 ? (long long)same.size() + index : index;
        if (k >= 0 && k < (long long)same.size() && same[std::size_t(k)] == e) out.push_back(e);
      }
      return out;
    };
  }
  throw XMLSyntaxError("invalid predicate");
}

// Translates the tokens into one selector per step or predicate, to be applied left to right.
std::vector<Selector> compile(std::string_view path_in, const PrefixMap* ns) {
  std::string path(path_in);
  if (!path.empty() && path.back() == '/') path += "*";
  if (!path.empty() && path[0] == '/') throw XMLSyntaxError("cannot use absolute path on element");
  Stream st{resolve_prefixes(tokenize(path), ns)};
  Token token;
  if (!st.next(token)) throw XMLSyntaxError("empty path expression");
  std::vector<Selector> sel;
  while (true) {
    const std::string& op = token.op;
    if (op.empty()) {
      TagMatcher m(token.tag);
      sel.push_back([m](const Nodes& in) { return children_matching(in, m); });
    } else if (op == "*") {
      TagMatcher m("*");
      sel.push_back([m](const Nodes& in) { return children_matching(in, m); });
    } else if (op == ".") {
      sel.push_back([](const Nodes& in) { return in; });
    } else if (op == "..") {
      // Parents are not deduplicated: two siblings in the input yield their parent twice.
      sel.push_back([](const Nodes& in) {
        Nodes out;
        for (xmlNodePtr e : in)
          if (e->parent && e->parent->type == XML_ELEMENT_NODE) out.push_back(e->parent);
        return out;
      });
    } else if (op == "//") {
      Token t = st.need();
      std::string tag;
      if (t.op == "*")
        tag = "*";
      else if (t.op.empty())
        tag = t.tag;
      else
        throw XMLSyntaxError("invalid descendant");
      TagMatcher m(tag);
      // Walks the subtree in document order without recursion, leaving out e itself. If the input
      // holds both an element and its ancestor, shared descendants appear more than once.
      sel.push_back([m](const Nodes& in) {
        Nodes out;
        for (xmlNodePtr e : in) {
          for (xmlNodePtr n = e->children; n;) {
            if (m.matches(n)) out.push_back(n);
            if (n->type == XML_ELEMENT_NODE && n->children) {
              n = n->children;
              continue;
            }
            while (n && n != e && !n->next) n = n->parent;
            // Climbing back to e means the subtree is exhausted; going on to its next sibling
            // would leave it.
            if (!n || n == e) break;
            n = n->next;
          }
        }
        return out;
      });
    } else if (op == "[") {
      sel.push_back(predicate(st));
    } else {
      throw XMLSyntaxError("invalid path");
    }
    if (!st.next(token)) break;
    // Only the single slash is swallowed as a separator. "//" and "[" stay in token and are
    // handled by the next round.
    if (token.op == "/" && !st.next(token)) break;
  }
  return sel;
}

// Compiles the whole path first, so a malformed later step throws even when an earlier one matches
// nothing.
Nodes run(xmlNodePtr start, std::string_view path, const PrefixMap* ns) {
  auto sel = compile(path, ns);
  Nodes cur{start};
  for (auto& s : sel) {
    cur = s(cur);
    if (cur.empty()) break;
  }
  return cur;
}

}  // namespace

std::string Element::prepare_path(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find('/', start);
    std::string_view step =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (step == "*")
      out += "./";
    else if (step.empty() || step == "." || step.find(':') != std::string_view::npos || step[0] == '{')
      out += step;
    else {
      out += "{*}";
      out += step;
    }
    if (end == std::string_view::npos) break;
    out += '/';
    start = end + 1;
  }
  return out;
}

std::vector<Element> Element::select_all(std::string_view path, const PrefixMap* ns) const {
  std::vector<Element> out;
  for (xmlNodePtr n : run(Access::node(*this), path, ns)) out.push_back(Access::wrap(n));
  return out;
}

// Evaluates the full path and takes the first hit; no hit gives a default-constructed Element.
Element Element::select(std::string_view path, const PrefixMap* ns) const {
  Nodes r = run(Access::node(*this), path, ns);
  return r.empty() ? Element() : Access::wrap(r.front());
}

// The map still serves prefixed steps, but its default namespace no longer reaches step names that
// were given {*}, as they now start with a brace.
std::vector<Element> Element::findall(std::string_view path, const PrefixMap* ns) const {
  return select_all(prepare_path(path), ns);
}

Element Element::find(std::string_view path, const PrefixMap* ns) const {
  return select(prepare_path(path), ns);
}

}  // namespace ebics::xml
