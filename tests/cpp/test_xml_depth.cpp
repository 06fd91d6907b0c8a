// Deep trees on small thread stacks: every walk of a tree at its depth limit
// fits into a thread stack of 256 KiB and of 1 MiB, and a deeper tree is
// refused, never a crash.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>
#include <exception>
#include <functional>
#include <string>

#include "ebics/error.hpp"
#include "ebics/xml.hpp"

namespace x = ebics::xml;

namespace {

constexpr std::size_t kStacks[] = {256 * 1024, 1024 * 1024};

// Runs fn on a thread with a stack of `size` bytes; its exception is thrown
// here. Running out of stack kills the test program.
void on_stack(std::size_t size, const std::function<void()>& fn) {
  struct Job {
    const std::function<void()>* fn;
    std::exception_ptr error;
  } job{&fn, nullptr};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, size), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  auto* j = static_cast<Job*>(p);
                  try {
                    (*j->fn)();
                  } catch (...) {
                    j->error = std::current_exception();
                  }
                  return nullptr;
                },
                &job),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  if (job.error) std::rethrow_exception(job.error);
}

// A chain of `depth` elements <a n="i">: each but the innermost with the
// text "t" (a text node is a level of its own), each below the top with the
// tail "u".
x::Element chain(std::size_t depth) {
  x::Element root = x::make_element("a");
  x::Element cur = root;
  for (std::size_t i = 0; i < depth; ++i) {
    if (i) {
      cur.set_text("t");
      cur = cur.append("a");
      cur.set_tail("u");
    }
    cur.set("n", std::to_string(i));
  }
  return root;
}

// A chain of `depth` bare elements, as prettify indents it.
std::string pretty_chain(std::size_t depth) {
  std::string out;
  for (std::size_t i = 0; i + 1 < depth; ++i) out.append(i * 2, ' ').append("<a>\n");
  out.append((depth - 1) * 2, ' ').append("<a/>");
  for (std::size_t i = depth - 1; i-- > 0;) out.append("\n").append(i * 2, ' ').append("</a>");
  return out + "\n";
}

x::Element bare_chain(std::size_t depth) {
  x::Element root = x::make_element("a");
  x::Element cur = root;
  for (std::size_t i = 1; i < depth; ++i) cur = cur.append("a");
  return root;
}

std::string c14n_chain(std::size_t depth) {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += "<a n=\"" + std::to_string(i) + (i + 1 < depth ? "\">t" : "\">");
  for (std::size_t i = 0; i < depth; ++i) out += i + 1 < depth ? "</a>u" : "</a>";
  return out;
}

// As rendered, the innermost element is empty.
std::string rendered_chain(std::size_t depth) {
  std::string out = c14n_chain(depth);
  const std::size_t inner = out.find("></a>");
  return out.replace(inner, 5, "/>");
}

void expect_too_deep(const std::function<void()>& fn, const char* what) {
  try {
    fn();
    ADD_FAILURE() << what << ": a tree beyond the limit was taken";
  } catch (const ebics::ValueError& e) {
    EXPECT_STREQ(e.what(), "tree too deep") << what;
  }
}

}  // namespace

TEST(XmlDepth, DictionaryFormAtTheLimit) {
  for (std::size_t stack : kStacks) {
    const x::Element tree = chain(x::kMaxWalkDepth);
    on_stack(stack, [&] {
      x::Dict d = tree.to_dict();
      // Down the chain: each level holds its child, its attribute and its text.
      const std::vector<std::pair<std::string, x::DictValue>>* level = &d;
      std::size_t depth = 0;
      while (true) {
        ASSERT_EQ(level->front().first, "a");
        const x::DictValue& v = level->front().second;
        ASSERT_EQ(v.kind, x::DictValue::Kind::Map);
        const bool last = depth + 1 == x::kMaxWalkDepth;
        ASSERT_EQ(v.map.size(), last ? 1u : 3u);
        const std::size_t a = last ? 0 : 1;
        ASSERT_EQ(v.map[a].first, "@n");
        ASSERT_EQ(v.map[a].second.text, std::to_string(depth));
        ++depth;
        if (last) break;
        ASSERT_EQ(v.map[2].first, "#text");
        ASSERT_EQ(v.map[2].second.text, "t");
        level = &v.map;
      }
      EXPECT_EQ(depth, x::kMaxWalkDepth);
      // The dictionary is taken apart on this stack too.
    });
    const x::Element deeper = chain(x::kMaxWalkDepth + 1);
    on_stack(stack, [&] { expect_too_deep([&] { deeper.to_dict(); }, "to_dict"); });
  }
}

TEST(XmlDepth, IndentationAndRenderingAtTheLimit) {
  const std::string expected = pretty_chain(x::kMaxWalkDepth);
  x::RenderOptions bare;
  bare.xml_declaration = false;
  for (std::size_t stack : kStacks) {
    x::Element tree = bare_chain(x::kMaxWalkDepth);
    on_stack(stack, [&] {
      // Compared, not shown: the text is megabytes of blanks.
      x::prettify(tree);
      std::string out = tree.render(bare);
      EXPECT_TRUE(out == expected) << out.size() << " bytes instead of " << expected.size();
      // A second pass finds nothing to change.
      x::prettify(tree);
      EXPECT_TRUE(tree.render(bare) == expected);
    });
    const x::Element texts = chain(x::kMaxWalkDepth);
    on_stack(stack, [&] {
      std::vector<std::string> all = texts.itertext();
      ASSERT_EQ(all.size(), 2 * x::kMaxWalkDepth - 2);
      EXPECT_EQ(all.front(), "t");
      EXPECT_EQ(all.back(), "u");
      EXPECT_TRUE(texts.render(bare) == rendered_chain(x::kMaxWalkDepth));
    });
    x::Element deeper = bare_chain(x::kMaxWalkDepth + 1);
    on_stack(stack, [&] { expect_too_deep([&] { x::prettify(deeper); }, "prettify"); });
  }
}

TEST(XmlDepth, CanonicalFormAndCopyAtTheirLimit) {
  // libxml2 canonicalises and copies by recursion; their limit is what a
  // small stack holds.
  const std::string expected = c14n_chain(x::kMaxRecursiveWalkDepth);
  for (std::size_t stack : kStacks) {
    const x::Element tree = chain(x::kMaxRecursiveWalkDepth);
    on_stack(stack, [&] {
      EXPECT_EQ(tree.c14n(), expected);
      EXPECT_EQ(tree.c14n(true), expected);
      x::Element copy = tree.deep_copy();
      EXPECT_EQ(copy.c14n(), expected);
      // Below the top the canonical form of a subtree goes the same way.
      const std::size_t second = expected.find("<a n=\"1\">");
      EXPECT_EQ(tree.child(0).c14n(true), expected.substr(second, expected.size() - second - 5));
    });
    const x::Element deeper = chain(x::kMaxRecursiveWalkDepth + 1);
    on_stack(stack, [&] {
      expect_too_deep([&] { deeper.c14n(); }, "c14n");
      expect_too_deep([&] { deeper.child(0).c14n(true); }, "c14n of a subtree");
      expect_too_deep([&] { deeper.deep_copy(); }, "deep_copy");
    });
  }
}

TEST(XmlDepth, ParsingAtTheParsersLimit) {
  // The parser stops after 256 levels by itself; a document at its limit
  // and one far beyond it take little stack.
  auto nested = [](std::size_t depth) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += "<a>";
    for (std::size_t i = 0; i < depth; ++i) s += "</a>";
    return s;
  };
  for (std::size_t stack : kStacks) {
    on_stack(stack, [&] {
      x::Element doc = x::parse(nested(257));
      EXPECT_EQ(doc.c14n(), nested(257));
      EXPECT_THROW(x::parse(nested(258)), ebics::XMLSyntaxError);
      EXPECT_THROW(x::parse(nested(100000)), ebics::XMLSyntaxError);
    });
  }
}
