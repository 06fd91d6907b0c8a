/*
 * Exercises the XML layer from parsing to output: canonical forms, refusal of dangerous or
 * malformed input, path and XPath lookup, tree edits, rendering, dictionary form, indentation and
 * the element builder. Most tests parse or build a small tree, change it through element handles
 * and compare the rendered text exactly, so attribute order and the placement of namespace
 * declarations are part of what is fixed. Canonical forms are also compared with the external
 * xmllint program where it is installed. Handles are expected to keep their document alive, which
 * is why many tests let the original root go out of scope before using a child. The constants at
 * the top are read-only and shared by all tests.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "ebics/error.hpp"
#include "ebics/xml.hpp"

namespace x = ebics::xml;

namespace {

const std::string kData = std::string(EBICS_TEST_DATA) + "/xml/";
const char* kCorpus[] = {"w3c-3.1-pi-comments.xml", "w3c-3.2-whitespace.xml",
                         "w3c-3.3-tags.xml",        "w3c-3.4-characters.xml",
                         "w3c-3.6-latin1.xml",      "ebics-request.xml",
                         "ebics-response.xml",      "hpb-order-data.xml",
                         "nested-namespaces.xml",   "pain-001.xml"};

// A missing file gives an empty string, which the parser then refuses as a syntax error, so a
// wrong data path fails loudly in the tests that parse the corpus.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Asks the shell to run the program with its output discarded; only exit status 0 counts as
// installed.
bool have_xmllint() { return std::system("xmllint --version >/dev/null 2>&1") == 0; }

// Collects the standard output of a command. The exit status is ignored, so a command that fails
// shows up as missing or different text in the comparison that uses it.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  // pclose waits for the child process; without it each call would leave a finished process and an
  // open stream behind.
  pclose(p);
  return out;
}

const std::string H004 = "urn:org:ebics:H004";
const std::string DS = "http://www.w3.org/2000/09/xmldsig#";
// Has to stay below H004 and DS: objects at namespace scope in one source file are initialised in
// order of definition, so higher up it would copy strings that are not yet constructed.
const x::PrefixMap kTable = {
    {"H000", "http://www.ebics.org/H000"}, {"S001", "http://www.ebics.org/S001"}, {"ds", DS}, {"H004", H004}};

// Leaves out the XML declaration, so expected strings can start at the element itself.
x::RenderOptions plain_options() {
  x::RenderOptions o;
  o.xml_declaration = false;
  return o;
}
const x::RenderOptions kPlain = plain_options();

}  // namespace

// --- canonical form against xmllint --------------------------------------

TEST(XmlC14N, WholeDocumentsEqualXmllint) {
  if (!have_xmllint()) GTEST_SKIP() << "xmllint is not installed";
  for (const char* name : kCorpus) {
    std::string path = kData + name;
    x::Element root = x::parse(slurp(path));
    x::C14NOptions inc;
    // xmllint writes comments in its canonical output, so they must be switched on here for the
    // two texts to match.
    inc.with_comments = true;
    EXPECT_EQ(root.canonicalize_document(inc), run("xmllint --c14n " + path)) << name;
    x::C14NOptions exc = inc;
    exc.exclusive = true;
    EXPECT_EQ(root.canonicalize_document(exc), run("xmllint --exc-c14n " + path)) << name;
  }
}

TEST(XmlC14N, RootSubtreeIsDocumentWithoutOutsideNodes) {
  // The root element's canonical form leaves out comments and PIs around it.
  x::Element root = x::parse(slurp(kData + "w3c-3.1-pi-comments.xml"));
  // The two flags of c14n are exclusive form and comments, both off by default. The comment kept
  // by the second call is the one inside the root; those around it stay out in either case.
  EXPECT_EQ(root.c14n(), "<doc>Hello, world!</doc>");
  EXPECT_EQ(root.c14n(false, true), "<doc>Hello, world!<!-- Comment 1 --></doc>");
  x::Element req = x::parse(slurp(kData + "ebics-request.xml"));
  EXPECT_EQ(req.canonicalize(), req.canonicalize_document());
}

TEST(XmlC14N, SubtreeTakesNamespacesInScope) {
  x::Element root = x::parse(slurp(kData + "ebics-request.xml"));
  x::Element header = root.find("header");
  ASSERT_TRUE(header);
  std::string c = header.c14n();
  // rfind with start position 0 can match only at the very beginning, so a result of 0 means that
  // the text starts with the given string. The ds declaration appears although the header tag does
  // not use it, because the inclusive form writes all namespaces in scope on the apex.
  EXPECT_EQ(c.rfind("<header xmlns=\"urn:org:ebics:H004\" xmlns:ds=\"" + DS + "\" authenticate=\"true\">", 0),
            0u);
  // Exclusive: only what the subtree uses.
  EXPECT_EQ(header.c14n(true).rfind("<header xmlns=\"urn:org:ebics:H004\" authenticate=\"true\">", 0), 0u);
  x::Element si = root.find("*/SignedInfo");
  EXPECT_EQ(si.c14n(true).rfind("<ds:SignedInfo xmlns:ds=\"" + DS + "\">", 0), 0u);
}

TEST(XmlC14N, EmptyDefaultDeclarationIsRemovedEverywhere) {
  x::Element root = x::parse(R"(<a xmlns="urn:a"><b xmlns=""><c> xmlns="" </c></b><!-- xmlns="" --></a>)");
  x::Element b = root.child(0);
  // As the apex of a subset, b needs no undeclaration of its own.
  EXPECT_EQ(b.canonicalize(), "<b><c> xmlns=\"\" </c></b>");
  // c14n drops the characters xmlns="" with the blank before them wherever they occur in the
  // output, even in text and comments, whereas canonicalize keeps them. The text of c therefore
  // shrinks to the single blank that followed them.
  EXPECT_EQ(b.c14n(), "<b><c> </c></b>");
  EXPECT_EQ(root.canonicalize(), "<a xmlns=\"urn:a\"><b xmlns=\"\"><c> xmlns=\"\" </c></b></a>");
  EXPECT_EQ(root.c14n(false, true), "<a xmlns=\"urn:a\"><b><c> </c></b><!-- --></a>");
}

TEST(XmlC14N, EntityReferencesAreRefused) {
  x::Element root = x::parse("<!DOCTYPE a [<!ENTITY e \"v\">]><a>&e;</a>");
  // The parser leaves the reference in the tree as a node of its own instead of replacing it by
  // its value, so there is no defined canonical text for it and the call throws.
  EXPECT_THROW(root.c14n(), ebics::ValueError);
}

// --- parsing safety --------------------------------------------------------

TEST(XmlParse, ExternalEntitiesAreNotRead) {
  std::string secret = testing::TempDir() + "/xml_secret.txt";
  {
    // The inner block closes the stream, which puts the marker on disk before any document is
    // parsed. With an unflushed file the search for the marker would prove nothing.
    std::ofstream f(secret);
    f << "TOP-SECRET-MARKER";
  }
  // The documents try different routes to outside content: a general entity by URL and by plain
  // path, a parameter entity, an external document type and a network address.
  const std::string docs[] = {
      "<!DOCTYPE a [<!ENTITY s SYSTEM \"file://" + secret + "\">]><a>&s;</a>",
      "<!DOCTYPE a [<!ENTITY s SYSTEM \"" + secret + "\">]><a><b>&s;</b></a>",
      "<!DOCTYPE a [<!ENTITY % p SYSTEM \"file://" + secret + "\"> %p;]><a/>",
      "<!DOCTYPE a SYSTEM \"file://" + secret + "\"><a/>",
      "<!DOCTYPE a [<!ENTITY s SYSTEM \"http://127.0.0.1:9/x\">]><a>&s;</a>",
  };
  for (const auto& d : docs) {
    try {
      x::Element root = x::parse(d);
      EXPECT_EQ(root.render().find("TOP-SECRET-MARKER"), std::string::npos) << d;
      for (auto& t : root.itertext()) EXPECT_EQ(t.find("TOP-SECRET"), std::string::npos);
    } catch (const ebics::XMLSyntaxError&) {
      // refusing the document is as good as not reading the file
    }
  }
}

TEST(XmlParse, EntityBombStaysSmall) {
  std::string d = "<!DOCTYPE b [<!ENTITY l0 \"lollollollollollollollollollol\">";
  // Each level refers ten times to the one below, so l12 stands for 10 to the power of 12 copies
  // of l0. The test accepts a refusal, or a tree that keeps the reference and renders to under
  // 1000 bytes.
  for (int i = 1; i <= 12; ++i) {
    d += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) d += "&l" + std::to_string(i - 1) + ";";
    d += "\">";
  }
  d += "]><b>&l12;</b>";
  try {
    x::Element root = x::parse(d);
    EXPECT_LT(root.render().size(), 1000u);
  } catch (const ebics::XMLSyntaxError&) {
  }
}

TEST(XmlParse, MalformedAndOversizedInput) {
  for (const char* bad :
       {"", "<a>", "<a></b>", "<a b='1' b='2'/>", "text", "<a/><b/>", "<a>&undefined;</a>"}) {
    EXPECT_THROW(x::parse(bad), ebics::XMLSyntaxError) << bad;
  }
  try {
    x::parse("<a>\n<b></c></a>");
    FAIL();
  } catch (const ebics::XMLSyntaxError& e) {
    EXPECT_NE(std::string(e.what()).find("line 2"), std::string::npos) << e.what();
    EXPECT_EQ(e.line(), 2);
  }
  x::ParseOptions small;
  // The input is 3 + 10 + 4 = 17 bytes long, above the limit of 10. This is reported as
  // ValueError, the type used for refused caller data, even though the document is well formed.
  small.max_size = 10;
  EXPECT_THROW(x::parse("<a>0123456789</a>", small), ebics::ValueError);
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "<a>";
  EXPECT_THROW(x::parse(deep), ebics::XMLSyntaxError);
}

TEST(XmlParse, AttributeFloodIsRefusedBeforeParsing) {
  std::string d = "<r";
  for (int i = 0; i < 50000; ++i) d += " a" + std::to_string(i) + "=''";
  d += "/>";
  try {
    x::parse(d);
    FAIL();
  } catch (const ebics::XMLSyntaxError& e) {
    EXPECT_NE(std::string(e.what()).find("more than 256 attributes"), std::string::npos) << e.what();
    EXPECT_EQ(e.line(), 1);
  }
}

TEST(XmlParse, SubtreesMovedBetweenParsedDocumentsOwnTheirNames) {
  // Short texts are kept in the node, blank ones up to 60 bytes in the
  // document's dictionary: a moved node must not free or extend those.
  const std::string blank(30, ' ');
  x::Element dst = x::parse("<r><s> </s></r>");
  // Declared outside the block so that it outlives src, the document whose memory its strings
  // first belonged to.
  x::Element b;
  {
    x::Element src = x::parse("<a><b k='v'> <c>t</c>" + blank + "</b>" + blank + "</a>");
    b = src.child(0);
    dst.append(b);
  }
  b.set_tag("bb");
  b.set("k", "w");
  b.child(0).set_text("u");
  x::Element loose = b.child(0);
  b.remove(loose);
  // Gives up the last named handle on the target document; b and loose must go on working alone,
  // each as the top of its own tree.
  dst = x::Element();
  x::RenderOptions bare;
  bare.xml_declaration = false;
  // Rendering an element includes its tail, so the 30 blanks after the end tag of b travelled with
  // it through both moves.
  EXPECT_EQ(b.render(bare), "<bb k=\"w\"> </bb>" + blank);
  EXPECT_EQ(loose.render(bare), "<c>u</c>" + blank);
  loose.set_tail(std::string("x"));
  b.set_tail(std::nullopt);
  EXPECT_EQ(loose.render(bare), "<c>u</c>x");
}

TEST(XmlParse, DocumentKeepsCommentsAndWhitespace) {
  x::Element root = x::parse("<?xml version='1.0'?><!--before--><a> <!--in--><?p d?></a>");
  EXPECT_EQ(root.text(), " ");
  // Comments and processing instructions count as children and take up index positions, so code
  // that expects only elements has to check kind().
  ASSERT_EQ(root.size(), 2u);
  EXPECT_EQ(root.child(0).kind(), x::NodeKind::Comment);
  EXPECT_EQ(root.child(0).text(), "in");
  EXPECT_EQ(root.child(1).kind(), x::NodeKind::ProcessingInstruction);
  // The comment before the root is still in the document and reachable as a sibling, but rendering
  // the root element leaves it out.
  EXPECT_EQ(root.previous().kind(), x::NodeKind::Comment);
  EXPECT_EQ(root.render(), "<?xml version='1.0' encoding='utf-8'?>\n<a> <!--in--><?p d?></a>");
}

// --- caller data is checked ------------------------------------------------

TEST(XmlNames, RefusedNamesAndCharacters) {
  for (const char* tag : {"", "a b", "1a", "a:b", "{urn:x}", "{urn:x", "a<b", "a\"b", "{urn:x}a:b"})
    EXPECT_THROW(x::make_element(tag), ebics::ValueError) << tag;
  x::Element e = x::make_element("a");
  for (const char* name : {"", "a b", "x=\"1\" y", "a>", "{urn:x}1"})
    EXPECT_THROW(e.set(name, "v"), ebics::ValueError) << name;
  // In order: a control character, an embedded zero byte, a byte that never occurs in UTF-8, an
  // encoded surrogate, the noncharacter U+FFFE and an overlong form of the slash. The second
  // string needs its explicit length, or it would end at the zero byte.
  for (std::string bad :
       {std::string("a\x01"), std::string("a\0b", 3), std::string("\xff"), std::string("\xed\xa0\x80"),
        std::string("\xef\xbf\xbe"), std::string("\xc0\xaf")}) {
    EXPECT_THROW(e.set_text(bad), ebics::ValueError);
    EXPECT_THROW(e.set("k", bad), ebics::ValueError);
    EXPECT_THROW(e.set_tail(bad), ebics::ValueError);
  }
  EXPECT_THROW(x::make_element("a", {}, {{std::string("p q"), "urn:x"}}), ebics::ValueError);
  EXPECT_THROW(x::make_element("{urn:x y}a"), ebics::ValueError);
  // Good data passes and markup characters are escaped.
  e.set_text("a<b & \"c\" \xc3\xa4\t\n\r");
  e.set("k", "<\"&'>");
  // The carriage return is written as a character reference because a parser turns a literal one
  // into a line feed. Attribute values are quoted with double quotes, so only that kind is escaped
  // there, and in text neither kind is.
  EXPECT_EQ(e.render(kPlain), "<a k=\"&lt;&quot;&amp;'&gt;\">a&lt;b &amp; \"c\" \xc3\xa4\t\n&#13;</a>");
}

// --- element paths -----------------------------------------------------------

TEST(XmlPath, Rewriting) {
  const std::pair<const char*, const char*> cases[] = {
      {"*/TransactionID", ".//{*}TransactionID"},
      {"*/AuthenticationPubKeyInfo/*/Modulus", ".//{*}AuthenticationPubKeyInfo/.//{*}Modulus"},
      {"header/mutable/ReturnCode", "{*}header/{*}mutable/{*}ReturnCode"},
      {"AuthSignature", "{*}AuthSignature"},
      {".//Item", ".//{*}Item"},
      {"ds:SignedInfo", "ds:SignedInfo"},
      {"{urn:x}a/b", "{urn:x}a/{*}b"},
      {"a[@k='v']", "{*}a[@k='v']"},
      {"a[@k='x:y']", "a[@k='x:y']"},
      {"*", "./"},
      {"", ""},
      {"..", "{*}.."},
      {"*[1]", "{*}*[1]"},
  };
  for (auto& [in, out] : cases) EXPECT_EQ(x::Element::prepare_path(in), out) << in;
}

TEST(XmlPath, SearchesInAnyNamespace) {
  x::Element r = x::parse(slurp(kData + "ebics-response.xml"));
  EXPECT_EQ(r.find("*/TransactionID").text(), "0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(r.find("header/mutable/ReturnCode").text(), "000000");
  EXPECT_EQ(r.find("header/mutable/ReportText").text(), "[EBICS_OK] OK");
  EXPECT_EQ(r.find("*/SegmentNumber").get("lastSegment"), "true");
  EXPECT_EQ(r.find("*/OrderData").text(), "b3JkZXItZGF0YQ==");
  EXPECT_EQ(r.find("AuthSignature").find("SignedInfo").tag(), "{" + DS + "}SignedInfo");
  EXPECT_EQ(r.find("*/DigestValue").text(), "ZGlnZXN0");
  EXPECT_EQ(r.findall("*/ReturnCode").size(), 2u);
  // A search without a result returns an empty handle that converts to false, not an exception; it
  // has to be tested before use.
  EXPECT_FALSE(r.find("*/Nothing"));
  EXPECT_TRUE(r.findall("Nothing").empty());
  // A "*" step also covers zero levels: a direct child is found.
  EXPECT_EQ(r.find("*/header").tag(), "{" + H004 + "}header");
  // Prefixed steps need the prefix map.
  x::PrefixMap ns = {{"ds", DS}};
  EXPECT_TRUE(r.find("AuthSignature/ds:SignedInfo", &ns));
  // A prefix without a mapping is an error in the path itself, while a mapping to the wrong
  // namespace is a valid search that finds nothing.
  EXPECT_THROW(r.find("AuthSignature/ds:SignedInfo"), ebics::XMLSyntaxError);
  x::PrefixMap wrong = {{"ds", "urn:wrong"}};
  EXPECT_FALSE(r.find("AuthSignature/ds:SignedInfo", &wrong));

  x::Element hpb = x::parse(slurp(kData + "hpb-order-data.xml"));
  EXPECT_EQ(hpb.find("*/AuthenticationPubKeyInfo/*/Modulus").text(), "AJ2/0JzfsG6bU8lE");
  EXPECT_EQ(hpb.find("*/EncryptionPubKeyInfo/*/Exponent").text(), "AQAB");
  EXPECT_EQ(hpb.find("*/EncryptionPubKeyInfo/EncryptionVersion").text(), "E002");
}

TEST(XmlPath, EnginePredicatesAndErrors) {
  x::Element r = x::parse("<r><a k='1'>x</a><a k='2'><b>y</b></a><a>z</a><c xmlns='urn:c'><a>w</a></c></r>");
  // Joins the texts of the matches in order. The second a has no text before its child b, so it
  // appears as a dash.
  auto texts = [](const std::vector<x::Element>& v) {
    std::string s;
    for (auto& e : v) s += e.text().value_or("-") + ",";
    return s;
  };
  EXPECT_EQ(texts(r.select_all("a")), "x,-,z,");  // plain names: no namespace only
  EXPECT_EQ(texts(r.select_all(".//a")), "x,-,z,");
  EXPECT_EQ(texts(r.select_all(".//{*}a")), "x,-,z,w,");
  EXPECT_EQ(texts(r.select_all("{urn:c}c/{urn:c}a")), "w,");
  EXPECT_EQ(texts(r.select_all("a[@k]")), "x,-,");
  EXPECT_EQ(texts(r.select_all("a[@k='2']")), "-,");
  EXPECT_EQ(texts(r.select_all("a[b]")), "-,");
  EXPECT_EQ(texts(r.select_all("a[b='y']")), "-,");
  EXPECT_EQ(texts(r.select_all("a[.='z']")), "z,");
  EXPECT_EQ(texts(r.select_all("a[2]")), "-,");
  // Three a elements without a namespace are children of r, so last() selects the third and
  // last()-1 the second. Positions start at 1, which is why a[0] is among the refused paths below.
  EXPECT_EQ(texts(r.select_all("a[last()]")), "z,");
  EXPECT_EQ(texts(r.select_all("a[last()-1]")), "-,");
  EXPECT_EQ(texts(r.select_all("a/b/..")), "-,");
  EXPECT_EQ(texts(r.select_all("./a/.")), "x,-,z,");
  EXPECT_EQ(r.select_all("*").size(), 4u);
  EXPECT_EQ(r.select_all("a/").size(), 1u);  // trailing "/" means all children
  for (const char* bad : {"", "/a", "a[0]", "a[-2]", "a[", "//", "a[foo()]", "a[@k=]"})
    EXPECT_THROW(r.select_all(bad), ebics::XMLSyntaxError) << bad;
}

TEST(XmlXPath, AuthenticatedElementsInDocumentOrder) {
  x::Element r = x::parse(slurp(kData + "ebics-response.xml"));
  // The expression starts with // and so searches the whole document, whichever element it is
  // called on. That is how the call on body also finds header, which lies outside it.
  auto els = r.find("body").xpath_elements("//*[@authenticate='true']");
  ASSERT_EQ(els.size(), 4u);
  EXPECT_EQ(els[0].local_name(), "header");
  EXPECT_EQ(els[3].local_name(), "TimestampBankParameter");
  auto n = r.xpath("count(//*)");
  EXPECT_EQ(n.kind, x::Element::XPathResult::Kind::Number);
  // In XPath, string() of a node set takes its first node in document order, so this reads one of
  // the two ReturnCode elements only.
  auto s = r.xpath("string(//*[local-name()='ReturnCode'])");
  EXPECT_EQ(s.string, "000000");
  x::PrefixMap ns = {{"e", H004}};
  auto t = r.xpath("//e:TransactionID/text()", &ns);
  ASSERT_EQ(t.items.size(), 1u);
  EXPECT_EQ(t.items[0].value, "0123456789ABCDEF0123456789ABCDEF");
  EXPECT_THROW(r.xpath("//*["), ebics::XMLSyntaxError);
}

// --- tree changes and handles ------------------------------------------------

TEST(XmlTree, HandlesShareNodesAndKeepDocumentsAlive) {
  x::Element child;
  {
    x::Element root = x::parse("<a><b>1</b><c/></a>");
    child = root.child(0);
    // Two handles are equal when they refer to the same node, even if they were obtained by
    // separate calls.
    EXPECT_EQ(root.child(0), child);
    EXPECT_EQ(child.parent(), root);
  }
  EXPECT_EQ(child.text(), "1");
  EXPECT_EQ(child.parent().tag(), "a");  // the document lives on
}

TEST(XmlTree, MovedSubtreeDropsRedundantDeclarations) {
  x::Element root =
      x::make_element("{" + H004 + "}root", {}, {{std::nullopt, H004}, {std::string("ds"), DS}});
  // Every element is built with its own copies of the declarations. Appending must drop the copies
  // already in scope at the new place, otherwise each level would repeat them in the output.
  x::Element child = x::make_element("{" + DS + "}Sig", {}, {{std::nullopt, H004}, {std::string("ds"), DS}});
  x::Element leaf = x::make_element("{" + H004 + "}leaf", {}, {{std::nullopt, H004}});
  child.append(leaf);
  root.append(child);
  const x::RenderOptions& plain = kPlain;
  EXPECT_EQ(root.render(plain),
            "<root xmlns=\"urn:org:ebics:H004\" xmlns:ds=\"" + DS + "\"><ds:Sig><leaf/></ds:Sig></root>");
  // A subtree rendered alone carries the declarations in scope.
  EXPECT_EQ(child.render(plain),
            "<ds:Sig xmlns:ds=\"" + DS + "\" xmlns=\"urn:org:ebics:H004\"><leaf/></ds:Sig>");
}

TEST(XmlTree, RemovedElementKeepsItsNamespaceAndTail) {
  x::Element root = x::parse("<a xmlns='urn:a'><b k='1'>t</b>tail<c/></a>");
  x::Element b = root.child(0);
  root.remove(b);
  EXPECT_EQ(root.render(kPlain), "<a xmlns=\"urn:a\"><c/></a>");
  EXPECT_EQ(b.tag(), "{urn:a}b");
  // The tail belongs to the element before it, so removing b takes the text tail out of the parent
  // as well.
  EXPECT_EQ(b.tail(), "tail");
  EXPECT_FALSE(b.parent());
  // Once detached, b no longer sees the default declaration of its former parent. Its namespace is
  // kept by declaring it on b under a generated prefix, ns0.
  EXPECT_EQ(b.render(kPlain), "<ns0:b xmlns:ns0=\"urn:a\" k=\"1\">t</ns0:b>tail");
  EXPECT_THROW(root.remove(b), ebics::ValueError);
  // Appending an element to itself, or an ancestor to its own descendant as below, would close the
  // tree into a cycle; both are refused.
  EXPECT_THROW(b.append(b), ebics::ValueError);
  x::Element c = root.child(0);
  EXPECT_THROW(c.append(root), ebics::ValueError);
}

TEST(XmlTree, TextTailInsertClear) {
  x::Element a = x::make_element("a");
  EXPECT_FALSE(a.text());
  a.set_text("x");
  x::Element b = a.append("b");
  b.set_tail("y");
  // Position 0 is the first child, which still comes after the text of a, so the result reads x,
  // then c, then b.
  x::Element c = a.insert(0, "c");
  EXPECT_EQ(a.render(kPlain), "<a>x<c/><b/>y</a>");
  a.set_text(std::nullopt);
  EXPECT_EQ(a.render(kPlain), "<a><c/><b/>y</a>");
  a.set_text("");
  // An empty string is a text that is present, unlike std::nullopt, which removes it.
  EXPECT_EQ(a.text(), "");
  // Negative positions count from the end, and a position outside the range gives an empty handle
  // instead of throwing.
  EXPECT_EQ(a.child(-1), b);
  EXPECT_FALSE(a.child(5));
  EXPECT_EQ(a.index_of(b), 1);
  a.set("k", "v");
  a.set_tail("t");
  // clear removes the text, children and attributes of the element and its own tail, so a caller
  // that needs the tail must save it first.
  a.clear();
  EXPECT_EQ(a.render(kPlain), "<a/>");
  EXPECT_FALSE(a.get("k"));
  EXPECT_FALSE(a.tail());
  EXPECT_EQ(b.tail(), "y");  // removed children stay usable
}

TEST(XmlTree, AppendTagUsesParentNamespacesInScope) {
  x::Element r = x::parse("<a xmlns='urn:u'><b/></a>");
  x::Element foo = r.append("Foo");
  // The new node has no namespace of its own although the parent has a default one. It is rendered
  // without an empty declaration, so the written text, when parsed again, places Foo in urn:u.
  EXPECT_EQ(foo.tag(), "Foo");
  EXPECT_EQ(r.render(kPlain), "<a xmlns=\"urn:u\"><b/><Foo/></a>");
  x::Element q = r.append("{urn:q}Q");
  EXPECT_EQ(q.tag(), "{urn:q}Q");
}

TEST(XmlTree, AttributesAndNamespaces) {
  x::Element r = x::parse("<a xmlns:p='urn:p' p:k='1' k='2'/>");
  EXPECT_EQ(r.get("k"), "2");
  EXPECT_EQ(r.get("{urn:p}k"), "1");
  // Attributes are looked up by plain name or by {namespace}name; the prefixed spelling from the
  // source text is not a key.
  EXPECT_FALSE(r.get("p:k"));
  EXPECT_FALSE(r.get("missing"));
  r.set("{urn:p}n", "3");
  // No prefix for urn:new is in scope, so one is generated and declared on this element. New
  // attributes go to the end, which keeps the order of the existing ones.
  r.set("{urn:new}m", "4");
  EXPECT_EQ(r.render(kPlain),
            "<a xmlns:p=\"urn:p\" xmlns:ns0=\"urn:new\" p:k=\"1\" k=\"2\" p:n=\"3\" ns0:m=\"4\"/>");
  x::Attributes want = {{"{urn:p}k", "1"}, {"k", "2"}, {"{urn:p}n", "3"}, {"{urn:new}m", "4"}};
  EXPECT_EQ(r.attributes(), want);
  EXPECT_TRUE(r.remove_attribute("k"));
  EXPECT_FALSE(r.remove_attribute("k"));
  x::NamespaceMap ns = {{std::string("p"), "urn:p"}, {std::string("ns0"), "urn:new"}};
  EXPECT_EQ(r.nsmap(), ns);
}

TEST(XmlRender, EncodingsAndOptions) {
  x::Element r = x::parse("<a>\xc3\xa4\xe2\x82\xac</a>");
  EXPECT_EQ(r.render(), "<?xml version='1.0' encoding='utf-8'?>\n<a>\xc3\xa4\xe2\x82\xac</a>");
  x::RenderOptions latin;
  latin.encoding = "iso-8859-1";
  // The a with diaeresis exists in Latin-1 as the byte E4. The euro sign, U+20AC, does not, so it
  // is written as a reference with its decimal value 8364 instead of failing.
  EXPECT_EQ(r.render(latin), "<?xml version='1.0' encoding='iso-8859-1'?>\n<a>\xe4&#8364;</a>");
  latin.encoding = "no-such-encoding";
  EXPECT_THROW(r.render(latin), ebics::KeyError);
  x::RenderOptions sa;
  sa.standalone = true;
  sa.xml_declaration = true;
  EXPECT_EQ(r.render(sa).substr(0, 55), "<?xml version='1.0' encoding='utf-8' standalone='yes'?>");
}

// --- dictionary form and indentation ----------------------------------------

namespace {
// Declared ahead because the two functions call each other: a map shows its values, and a value
// can be a map again.
std::string show(const x::DictValue& v);
std::string show_map(const std::vector<std::pair<std::string, x::DictValue>>& m) {
  // The string starts with a brace, so a size above 1 means that an entry has already been written
  // and a separator is needed.
  std::string s = "{";
  for (auto& [k, v] : m) s += (s.size() > 1 ? ", " : "") + k + ": " + show(v);
  return s + "}";
}
std::string show(const x::DictValue& v) {
  if (v.kind == x::DictValue::Kind::None) return "None";
  if (v.kind == x::DictValue::Kind::Text) return "'" + v.text + "'";
  return show_map(v.map);
}
}  // namespace

TEST(XmlDict, Table) {
  struct Case {
    const char* xml;
    const char* plain;
    const char* consistent;
  };
  // The plain form collapses an element without attributes and children to its text or None; the
  // consistent form always gives a map. Namespaces are dropped from the keys, so p:b and q:b
  // collide and the last one wins, just like two b elements. Only text before the first child is
  // kept, which loses the z in the mixed content row.
  const Case cases[] = {
      {"<a/>", "{a: None}", "{a: {}}"},
      {"<a>  x  </a>", "{a: 'x'}", "{a: {#text: 'x'}}"},
      {"<a k='1'>x</a>", "{a: {@k: '1', #text: 'x'}}", "{a: {@k: '1', #text: 'x'}}"},
      {"<a> \n </a>", "{a: None}", "{a: {}}"},
      {"<a>\xc2\xa0x\xe2\x80\x83</a>", "{a: 'x'}", "{a: {#text: 'x'}}"},  // Unicode blanks
      {"<a>\xc2\xa0</a>", "{a: None}", "{a: {}}"},
      {"<a><b>1</b><b>2</b></a>", "{a: {b: '2'}}", "{a: {b: {#text: '2'}}}"},
      {"<a xmlns:p='urn:p' xmlns:q='urn:q'><p:b>1</p:b><q:b>2</q:b></a>", "{a: {b: '2'}}",
       "{a: {b: {#text: '2'}}}"},
      {"<a xmlns:p='urn:p' p:k='1' xmlns='urn:d'/>", "{a: {@k: '1'}}", "{a: {@k: '1'}}"},
      {"<a>x<b>y</b>z</a>", "{a: {b: 'y', #text: 'x'}}", "{a: {b: {#text: 'y'}, #text: 'x'}}"},
      {"<r:a xmlns:r='urn:r'><!--c--><b/></r:a>", "{a: {b: None}}", "{a: {b: {}}}"},
  };
  for (auto& c : cases) {
    x::Element e = x::parse(c.xml);
    EXPECT_EQ(show_map(e.to_dict()), c.plain) << c.xml;
    EXPECT_EQ(show_map(e.to_dict(true)), c.consistent) << c.xml;
  }
}

TEST(XmlPrettify, Table) {
  struct Case {
    const char* xml;
    int level;
    const char* out;
  };
  // Each level indents by two blanks. In the last row, level 1 puts the child at four blanks and
  // the closing tag at two, and the tail leads back to level 1. Only blank text is replaced: keep
  // and tail stay, so no line break is added next to them.
  const Case cases[] = {
      {"<a><b><c/></b><d/></a>", 0, "<a>\n  <b>\n    <c/>\n  </b>\n  <d/>\n</a>\n"},
      {"<a/>", 0, "<a/>"},
      {"<a/>", 2, "<a/>\n    "},
      {"<a>keep<b/></a>", 0, "<a>keep<b/>\n</a>\n"},
      {"<a><!--c--><b>t</b>tail</a>", 0, "<a>\n  <!--c-->\n  <b>t</b>tail</a>\n"},
      {"<a>\n\t<b/>  </a>", 1, "<a>\n    <b/>\n  </a>\n  "},
  };
  for (auto& c : cases) {
    x::Element e = x::parse(c.xml);
    x::prettify(e, c.level);
    EXPECT_EQ(e.render(kPlain), c.out) << c.xml;
    // The second run has to recognise the whitespace of the first as its own and replace it with
    // the same; otherwise repeated calls would keep adding to it.
    std::string once = e.render();
    x::prettify(e, c.level);
    EXPECT_EQ(e.render(), once) << "second run changes nothing: " << c.xml;
  }
}

// --- builder ---------------------------------------------------------------

TEST(XmlBuilder, EbicsDocumentCarriesDeclarationsOnRootOnly) {
  // H004 serves as the default namespace and ds keeps its prefix, so the unprefixed names below
  // all belong to H004. Elements are built from the inside out, and the inner declarations
  // disappear as each one is placed in its parent.
  x::ElementMaker E(kTable, {"H004", "ds"});
  x::Element si = E("ds:SignedInfo", {E("ds:CanonicalizationMethod", {}, {{"Algorithm", "c14n"}}),
                                      E("ds:Reference", {E("ds:DigestValue", {"ZGln"})}, {{"URI", "#x"}})});
  x::Element doc =
      E("ebicsRequest",
        {E("header",
           {E("static", {E("HostID", {"HOST"}),
                         x::Map{{"DateRange", x::Map{{"Start", "2026-01-01"}, {"End", "2026-01-31"}}}}}),
            E("mutable")},
           {{"authenticate", "true"}}),
         E("AuthSignature", {si}), E("body")},
        {{"Version", "H004"}, {"Revision", "1"}});
  EXPECT_EQ(
      doc.render(),
      "<?xml version='1.0' encoding='utf-8'?>\n"
      "<ebicsRequest xmlns=\"urn:org:ebics:H004\" xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" "
      "Version=\"H004\" Revision=\"1\"><header authenticate=\"true\"><static><HostID>HOST</HostID>"
      "<DateRange><Start>2026-01-01</Start><End>2026-01-31</End></DateRange></static><mutable/></header>"
      "<AuthSignature><ds:SignedInfo><ds:CanonicalizationMethod Algorithm=\"c14n\"/><ds:Reference URI=\"#x\">"
      "<ds:DigestValue>ZGln</ds:DigestValue></ds:Reference></ds:SignedInfo></AuthSignature><body/></"
      "ebicsRequest>");
  EXPECT_EQ(doc.find("*/DigestValue").text(), "ZGln");
  EXPECT_EQ(
      doc.find("header").c14n().rfind(
          "<header xmlns=\"urn:org:ebics:H004\" xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" authenticate",
          0),
      0u);
}

TEST(XmlBuilder, PrefixRules) {
  x::ElementMaker E(kTable, {"H004"});
  x::Element before = E("a");
  EXPECT_EQ(E("H004:b").render(kPlain), "<b xmlns=\"urn:org:ebics:H004\"/>");
  ASSERT_TRUE(E.declared());
  EXPECT_EQ(E.declared()->size(), 1u);
  // The first use of ds adds it to the maker's declarations for all elements made from then on.
  // Elements made earlier are not touched: before still has one declaration, after has two.
  x::Element sig = E("ds:Sig");
  EXPECT_EQ(E.declared()->size(), 2u);
  x::Element after = E("c");
  EXPECT_EQ(before.nsmap().size(), 1u);
  EXPECT_EQ(after.nsmap().size(), 2u);
  try {
    E("xx:y");
    FAIL();
  } catch (const ebics::ValueError& e) {
    EXPECT_STREQ(e.what(), "Unknown namespace \"xx\"");
  }
  EXPECT_EQ(E("d").tag(), "{urn:org:ebics:H004}d");  // still usable
  EXPECT_THROW(E("{urn:x}e"), ebics::ValueError);    // "{urn" counts as the prefix
  EXPECT_THROW(E("ds:bad name"), ebics::ValueError);
  // None of the refused names may leave a trace in the maker, so the count is the same as before
  // the failures.
  EXPECT_EQ(E.declared()->size(), 2u);

  x::ElementMaker sepa("urn:iso:std:iso:20022:tech:xsd:pain.001.003.03");
  EXPECT_THROW(sepa("ds:x"), ebics::ValueError);
  EXPECT_THROW(x::ElementMaker(kTable, {"nope"}), ebics::KeyError);
  // A maker without any namespace builds plain names, and a name with a prefix has nothing to
  // resolve it.
  x::ElementMaker plain;
  EXPECT_EQ(plain("a", {"t"}).render(kPlain), "<a>t</a>");
  EXPECT_THROW(plain("p:a"), ebics::ValueError);
}

TEST(XmlBuilder, ChildrenAndMappings) {
  x::ElementMaker E("urn:d");
  const x::RenderOptions& plain = kPlain;
  x::Element b1 = E("b"), b2 = E("c");
  // Nested lists are flattened in order and null entries skipped, so a caller can pass optional
  // children without filtering them first.
  EXPECT_EQ(E("a", {x::List{b1, x::List{b2, nullptr}, x::List{}}}).render(plain),
            "<a xmlns=\"urn:d\"><b/><c/></a>");
  EXPECT_EQ(E("a", {nullptr}).render(plain), "<a xmlns=\"urn:d\"/>");
  // An empty string still creates a text node, which forces a separate end tag; null, one line
  // above, leaves the element truly empty.
  EXPECT_EQ(E("a", {""}).render(plain), "<a xmlns=\"urn:d\"></a>");
  // Text after a child becomes its tail, and further text is added to that: y and z end up
  // together as yz behind b.
  EXPECT_EQ(E("a", {"x", E("b"), "y", "z"}).render(plain), "<a xmlns=\"urn:d\">x<b/>yz</a>");
  // A key with @ is an attribute and #text is the text; other keys become child elements. A null
  // value makes an empty element, an empty list makes none, and a list of two makes two elements
  // of the same name. Order is kept as given, so End stays before Start.
  x::Map m = {{"@k", 5},
              {"#text", "t"},
              {"n", nullptr},
              {"e", x::List{}},
              {"l", x::List{"1", "2"}},
              {"deep", x::Map{{"x", x::Map{{"y", "z"}}}}},
              {"End", "2"},
              {"Start", "1"}};
  EXPECT_EQ(E("a", {m}).render(plain),
            "<a xmlns=\"urn:d\" k=\"5\">t<n/><l>1</l><l>2</l><deep><x><y>z</y></x></deep><End>2</End>"
            "<Start>1</Start></a>");
  // A bare number is refused as a child although it is accepted as a value inside a mapping, as
  // with @k above.
  EXPECT_THROW(E("a", {5}), ebics::TypeError);
  EXPECT_THROW(E("a", {x::Map{{"@k", x::Map{}}}}), ebics::TypeError);
  EXPECT_THROW(E("a", {x::Map{{"bad key", "v"}}}), ebics::ValueError);
  EXPECT_THROW(E("a", {x::Map{{"@bad key", "v"}}}), ebics::ValueError);
  EXPECT_THROW(E("a", {"\x01"}), ebics::ValueError);
  auto flat = E.flatten({x::List{"a", x::List{nullptr, "b"}}, nullptr, 0});
  // Of the nested input only the nulls vanish. The 0 stays an integer entry and must not be
  // mistaken for a null pointer.
  ASSERT_EQ(flat.size(), 3u);
  EXPECT_EQ(flat[1].text(), "b");
  EXPECT_EQ(flat[2].kind(), x::Value::Kind::Integer);
  // This value has 31 digits, far beyond a 64-bit integer, so it can only come out unchanged if
  // the digits never pass through a machine number.
  const std::string big = "1267650600228229401496703205376";
  EXPECT_EQ(E("a", {x::Map{{"@n", x::Value::decimal(big)}, {"#text", x::Value::decimal("-" + big)}}})
                .render(plain),
            "<a xmlns=\"urn:d\" n=\"" + big + "\">-" + big + "</a>");
  for (const char* bad : {"", "-", "1e5", "12a"}) EXPECT_THROW(x::Value::decimal(bad), ebics::ValueError) << bad;
}

TEST(XmlTree, HandlesSurviveMovesBetweenDocuments) {
  x::Element grandchild, moved, replaced, cleared;
  x::Element target = x::make_element("{urn:t}t", {}, {{std::nullopt, "urn:t"}});
  {
    x::Element src =
        x::parse("<a xmlns='urn:a' xmlns:p='urn:p'><b p:k='1'><c>t</c>tail</b><d/><e><f/></e></a>");
    grandchild = src.find("*/c");
    moved = src.child(0);
    replaced = src.child(1);
    cleared = src.find("*/f");
    target.append(moved);
    // Position 0 is now d, because appending b to the target has already taken it out of src.
    src.replace(0, x::make_element("{urn:a}n"));  // d is replaced and lives on alone
    src.clear();
  }
  EXPECT_EQ(grandchild.parent(), moved);
  EXPECT_EQ(moved.parent(), target);
  EXPECT_EQ(moved.get("{urn:p}k"), "1");
  // The default namespace of the target is urn:t, so b cannot keep its unprefixed name and gets
  // the generated prefix ns0 for urn:a. Its child c shares that declaration.
  EXPECT_EQ(target.render(kPlain),
            "<t xmlns=\"urn:t\"><ns0:b xmlns:ns0=\"urn:a\" xmlns:p=\"urn:p\" "
            "p:k=\"1\"><ns0:c>t</ns0:c>tail</ns0:b></t>");
  EXPECT_FALSE(replaced.parent());
  EXPECT_EQ(replaced.tag(), "{urn:a}d");
  // clear detached e, not f, so f still has its parent and the two live on together outside the
  // old tree.
  EXPECT_EQ(cleared.parent().tag(), "{urn:a}e");
  // Moving back and forth between documents keeps every handle usable.
  for (int i = 0; i < 3; ++i) {
    // The temporary document ends with each pass, after the node has moved back. Anything in the
    // node that still pointed into it would break the next pass.
    x::Element other = x::make_element("o");
    other.append(moved);
    target.insert(0, moved);
  }
  EXPECT_EQ(grandchild.text(), "t");
  EXPECT_EQ(target.find("*/c"), grandchild);
}

TEST(XmlTree, MovedNodeOutlivesTheRemovedSubtreeItCameFrom) {
  // x's handle is the last owner of the removed r's document; moving x out
  // must not free r's namespace declarations while y still refers to them.
  x::Element moved;
  {
    x::Element doc = x::parse("<a xmlns='urn:a' xmlns:p='urn:p'><r><x><y><p:z/></y></x></r></a>");
    x::Element r = doc.child(0);
    moved = r.child(0);
    doc.remove(r);
  }
  x::Element target = x::make_element("t");
  target.append(moved);
  EXPECT_EQ(target.render(kPlain),
            "<t><ns0:x xmlns:ns0=\"urn:a\" xmlns:p=\"urn:p\"><ns0:y><p:z/></ns0:y></ns0:x></t>");
  EXPECT_EQ(moved.find("*/z").tag(), "{urn:p}z");
}

TEST(XmlBuilder, HeaderExampleWorks) {
  // The usage example at the top of xml.hpp, kept compiling and true.
  x::ElementMaker E(
      x::PrefixMap{{"H004", "urn:org:ebics:H004"}, {"ds", "http://www.w3.org/2000/09/xmldsig#"}},
      {"H004", "ds"});
  x::Element doc =
      E("ebicsRequest",
        {E("header",
           {E("static", {E("HostID", {"HOST"}),
                         x::Map{{"DateRange", x::Map{{"Start", "2026-01-01"}, {"End", "2026-01-31"}}}}}),
            E("mutable")},
           {{"authenticate", "true"}}),
         E("AuthSignature"), E("body")},
        {{"Version", "H004"}, {"Revision", "1"}});
  std::string digest_input;
  // Only header has the attribute, so the joined text equals its canonical form. Indentation adds
  // whitespace that becomes part of that form, so the digest input is collected before prettify
  // runs.
  for (auto& e : doc.xpath_elements("//*[@authenticate='true']")) digest_input += e.c14n();
  EXPECT_EQ(digest_input, doc.find("header").c14n());
  doc.find("AuthSignature").clear();
  x::prettify(doc);
  std::string bytes = doc.render();
  EXPECT_EQ(bytes.substr(0, 39), "<?xml version='1.0' encoding='utf-8'?>\n");
  // DateRange lies three levels below the root and Start four, which gives six and eight blanks.
  EXPECT_NE(bytes.find("\n      <DateRange>\n        <Start>2026-01-01</Start>"), std::string::npos);
}

TEST(XmlC14N, SubtreeInheritsXmlAttributesOfAncestors) {
  // Canonical XML 1.0 of a document subset carries xml:lang and xml:space
  // of the apex's ancestors onto the apex (the exclusive form does not).
  x::Element r = x::parse("<a xml:lang='de' xml:space='preserve'><b xml:lang='en'><c/></b><d/></a>");
  // The nearest ancestor decides for each attribute separately: the language en comes from b and
  // hides de, while xml:space is found only on a.
  EXPECT_EQ(r.find("*/c").c14n(), "<c xml:lang=\"en\" xml:space=\"preserve\"></c>");
  EXPECT_EQ(r.find("d").c14n(), "<d xml:lang=\"de\" xml:space=\"preserve\"></d>");
  EXPECT_EQ(r.find("d").c14n(true), "<d></d>");
}
