// The safe XML parser and its helpers: what it refuses (DOCTYPE, entities, depth), that it never reads a file
// or prints, and the namespace-aware element, attribute and text helpers.
#include "signon/saml_xml.hpp"

#include "fakes/testkit.hpp"

#include <libxml/parser.h>
#include <xmlsec/crypto.h>
#include <xmlsec/keys.h>
#include <xmlsec/templates.h>
#include <xmlsec/xmldsig.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fcntl.h>
#include <unistd.h>

namespace bx::signon {
namespace {

// Parses documents held in strings with ParseSamlXml, checks the error and the tree, and reads or
// writes that tree with the helpers. Two tests go past this parser and call libxml2 and xmlsec
// directly, to show that files stay closed to them as well. That protection is set up for the
// whole process by InitSamlXml, so it has to run once before the first test. The nodes that the
// helpers return belong to the parsed document, which each test keeps alive while it uses them.
class SamlXmlTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_FALSE(InitSamlXml()); }
};

// Nested(2) gives "<a><a></a></a>". The depths used here, 200 and 300, lie on either side of
// libxml2's default limit of 256 levels.
std::string Nested(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "<a>";
  for (int i = 0; i < depth; ++i) text += "</a>";
  return text;
}

TEST_F(SamlXmlTest, ParseRefusals) {
  const std::filesystem::path secret = std::filesystem::path(testing::TempDir()) / "bx_saml_xml_secret.txt";
  testkit::WriteFile(secret, "SECRET-7f3k");
  // The file exists and is readable, so a refusal cannot be explained by a missing file.
  const std::string external = "<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + secret.string() + "\">]><r>&x;</r>";
  struct Case {
    const char* name;
    std::string input;
    SamlXmlError expected;
  };
  // The declaration itself is refused, whatever it contains, so even an empty DOCTYPE fails. The
  // expansion row would grow to only 10 times 10 = 100 characters, which shows that no size limit
  // is behind its refusal. An entity used without a DOCTYPE is plain malformed XML.
  const Case cases[] = {
      {"plain document", "<r a=\"1\">t</r>", SamlXmlError::none},
      {"with a declaration", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r/>", SamlXmlError::none},
      {"empty input", "", SamlXmlError::not_well_formed},
      {"text only", "hello", SamlXmlError::not_well_formed},
      {"unclosed element", "<r><a></r>", SamlXmlError::not_well_formed},
      {"two roots", "<r/><r/>", SamlXmlError::not_well_formed},
      {"undeclared entity", "<r>&x;</r>", SamlXmlError::not_well_formed},
      {"undeclared prefix", "<x:r/>", SamlXmlError::not_well_formed},
      {"internal entity", "<!DOCTYPE r [<!ENTITY x \"y\">]><r>&x;</r>", SamlXmlError::doctype},
      {"entity expansion bomb",
       "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]><r>&b;</r>",
       SamlXmlError::doctype},
      {"external entity", external, SamlXmlError::doctype},
      {"external DTD", "<!DOCTYPE r SYSTEM \"http://127.0.0.1:9/x.dtd\"><r/>", SamlXmlError::doctype},
      {"empty DOCTYPE", "<!DOCTYPE r><r/>", SamlXmlError::doctype},
      {"200 nested elements", Nested(200), SamlXmlError::none},
      {"300 nested elements", Nested(300), SamlXmlError::not_well_formed},
  };
  for (const Case& c : cases) {
    ParsedXml parsed = ParseSamlXml(c.input);
    EXPECT_EQ(parsed.error, c.expected) << c.name;
    // A document comes back exactly when there is no error, so callers never get a partly read
    // tree along with a refusal.
    EXPECT_EQ(parsed.doc != nullptr, c.expected == SamlXmlError::none) << c.name;
    if (parsed.doc) {
      EXPECT_NE(xmlDocGetRootElement(parsed.doc.get()), nullptr) << c.name;
    }
  }
  std::filesystem::remove(secret);
}

// Behind the DOCTYPE stop: even a parse that asks for entity substitution and DTD loading gets nothing from a
// file once the server's loader is in place.
TEST_F(SamlXmlTest, TheEntityLoaderRefusesFiles) {
  const std::filesystem::path secret = std::filesystem::path(testing::TempDir()) / "bx_saml_loader_secret.txt";
  testkit::WriteFile(secret, "SECRET-9q2m");
  const std::string text = "<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + secret.string() + "\">]><r>&x;</r>";
  // Calls libxml2 directly because ParseSamlXml would stop at the DOCTYPE and never reach the
  // loader.
  XmlDocPtr doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                              XML_PARSE_NOENT | XML_PARSE_DTDLOAD));
  // Both outcomes are fine, no document at all or one in which the entity stayed empty. What
  // counts is that the file's text is not in it.
  if (doc && xmlDocGetRootElement(doc.get())) {
    EXPECT_EQ(NodeText(xmlDocGetRootElement(doc.get())).find("SECRET"), std::string::npos);
  }
  // Nor is a whole document read from a file or by URL, which xmlsec's own loader would still allow.
  const std::filesystem::path document = std::filesystem::path(testing::TempDir()) / "bx_saml_loader_doc.xml";
  testkit::WriteFile(document, "<r>SECRET-9q2m</r>");
  // The wrapper frees the document if one is returned against expectation. The plain path and the
  // file URL are tried separately, as they are two ways to name the same file.
  EXPECT_EQ(XmlDocPtr(xmlReadFile(document.c_str(), nullptr, 0)), nullptr);
  EXPECT_EQ(XmlDocPtr(xmlReadFile(("file://" + document.string()).c_str(), nullptr, 0)), nullptr);
  std::filesystem::remove(document);
  std::filesystem::remove(secret);
}

TEST_F(SamlXmlTest, RefusedDocumentsPrintNothing) {
  std::fflush(stderr);
  const std::filesystem::path captured = std::filesystem::path(testing::TempDir()) / "bx_saml_xml_stderr.txt";
  // Keeps a copy of the real stderr, without which descriptor 2 could not be put back after the
  // parses.
  const int saved = dup(2);
  const int file = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  dup2(file, 2);
  close(file);
  // These are EXPECT checks because an ASSERT would leave the function at once, with descriptor 2
  // still pointing at the file for the tests that follow.
  EXPECT_EQ(ParseSamlXml("<r><a></r>").error, SamlXmlError::not_well_formed);
  EXPECT_EQ(ParseSamlXml("<!DOCTYPE r [<!ENTITY x \"y\">]><r>&x;</r>").error, SamlXmlError::doctype);
  EXPECT_EQ(ParseSamlXml(Nested(300)).error, SamlXmlError::not_well_formed);
  // Must come before the restore, or buffered text would miss the captured file and the test would
  // pass wrongly.
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  EXPECT_EQ(testkit::ReadFile(captured), "");
  std::filesystem::remove(captured);
}

TEST_F(SamlXmlTest, ElementsByNamespaceNotPrefix) {
  // The root has four children with the same local name: one in a foreign namespace, one in none,
  // and two in the metadata namespace, written once with a prefix and once with a default xmlns.
  // Only the last two may match the metadata lookup.
  ParsedXml parsed = ParseSamlXml(
      "<md:EntityDescriptor xmlns:md=\"urn:oasis:names:tc:SAML:2.0:metadata\" xmlns:x=\"urn:other\">"
      "<x:IDPSSODescriptor/><IDPSSODescriptor/>"
      "<md:IDPSSODescriptor n=\"1\"/><IDPSSODescriptor xmlns=\"urn:oasis:names:tc:SAML:2.0:metadata\" n=\"2\">"
      "<md:EntityDescriptor n=\"deep\"/></IDPSSODescriptor></md:EntityDescriptor>");
  ASSERT_EQ(parsed.error, SamlXmlError::none);
  xmlNode* root = xmlDocGetRootElement(parsed.doc.get());
  EXPECT_TRUE(IsElement(root, kSamlMetadataNs, "EntityDescriptor"));
  EXPECT_FALSE(IsElement(root, kSamlProtocolNs, "EntityDescriptor"));
  // An empty namespace argument means an element without a namespace, not one in any namespace.
  EXPECT_FALSE(IsElement(root, "", "EntityDescriptor"));
  auto children = ChildElements(root, kSamlMetadataNs, "IDPSSODescriptor");
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(GetAttribute(children[0], "n"), "1");
  EXPECT_EQ(GetAttribute(children[1], "n"), "2");
  EXPECT_EQ(FirstChildElement(root, kSamlMetadataNs, "IDPSSODescriptor"), children[0]);
  EXPECT_EQ(FirstChildElement(root, kSamlMetadataNs, "Nothing"), nullptr);
  EXPECT_EQ(ChildElements(root, "", "IDPSSODescriptor").size(), 1u);
  EXPECT_EQ(ElementChildren(root).size(), 4u);
  // The search goes below the direct children and leaves out its starting point: the root has the
  // same name but is not in the result.
  auto deep = DescendantElements(root, kSamlMetadataNs, "EntityDescriptor");
  ASSERT_EQ(deep.size(), 1u);
  EXPECT_EQ(GetAttribute(deep[0], "n"), "deep");
}

TEST_F(SamlXmlTest, AttributesWithoutNamespaceOnly) {
  // A namespaced x:Destination must not answer for Destination. An attribute that is present but
  // empty gives "", while a missing one gives nullopt, so callers can tell them apart. Values
  // arrive decoded, with "&#x41;" as "A".
  ParsedXml parsed = ParseSamlXml(
      "<r xmlns:x=\"urn:x\" x:Destination=\"namespaced\" Empty=\"\" Escaped=\"a&amp;b&#x41;\"/>");
  ASSERT_EQ(parsed.error, SamlXmlError::none);
  xmlNode* root = xmlDocGetRootElement(parsed.doc.get());
  EXPECT_EQ(GetAttribute(root, "Destination"), std::nullopt);
  EXPECT_EQ(GetAttribute(root, "Empty"), "");
  EXPECT_EQ(GetAttribute(root, "Escaped"), "a&bA");
  EXPECT_EQ(GetAttribute(root, "Missing"), std::nullopt);
}

TEST_F(SamlXmlTest, TextJoinsTextAndCdataAndSkipsComments) {
  ParsedXml parsed = ParseSamlXml("<r>ab<!-- c --><![CDATA[<d>]]><?pi x?><e>f</e>&lt;</r>");
  ASSERT_EQ(parsed.error, SamlXmlError::none);
  // Only the element's own text counts: "ab", the CDATA "<d>" and the decoded "<". The "f" belongs
  // to the child element, and the comment splits the text without ending it.
  EXPECT_EQ(NodeText(xmlDocGetRootElement(parsed.doc.get())), "ab<d>f<");
}

TEST_F(SamlXmlTest, WritersKeepTheTree) {
  ParsedXml parsed = ParseSamlXml("<r xmlns=\"urn:r\" a=\"&quot;x&lt;\"><c>t</c><d/></r>");
  ASSERT_EQ(parsed.error, SamlXmlError::none);
  // The compact form adds neither a declaration nor white space, so this input comes back byte for
  // byte. The indented form adds both but leaves an element that holds only text on one line.
  EXPECT_EQ(WriteXmlCompact(parsed.doc.get()), "<r xmlns=\"urn:r\" a=\"&quot;x&lt;\"><c>t</c><d/></r>");
  EXPECT_EQ(WriteXmlIndented(parsed.doc.get()),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r xmlns=\"urn:r\" a=\"&quot;x&lt;\">\n  <c>t</c>\n  <d/>\n"
            "</r>\n");
}

// Signs a small document with an HMAC key and one reference; xmlsec's result.
int SignWithReference(const std::string& uri) {
  ParsedXml parsed = ParseSamlXml("<r><d>text</d></r>");
  // Each failed step of the preparation has its own code from -100 to -105, so a failure shows
  // which step it was.
  if (!parsed.doc) return -100;
  xmlNode* root = xmlDocGetRootElement(parsed.doc.get());
  xmlNode* signature = xmlSecTmplSignatureCreate(parsed.doc.get(), xmlSecTransformExclC14NId,
                                                 xmlSecTransformHmacSha256Id, nullptr);
  // Once added, the signature node belongs to the document and is freed with it. It must be in the
  // tree before signing, since the empty reference covers the document that contains it.
  if (!signature || !xmlAddChild(root, signature)) return -101;
  xmlNode* reference =
      xmlSecTmplSignatureAddReference(signature, xmlSecTransformSha256Id, nullptr, XmlChars(uri), nullptr);
  if (!reference) return -102;
  // An empty URI means the whole document, signature included. The enveloped transform takes the
  // signature out of the digested data, as its own value could not be part of what it signs.
  if (uri.empty() && !xmlSecTmplReferenceAddTransform(reference, xmlSecTransformEnvelopedId)) return -103;
  std::unique_ptr<xmlSecDSigCtx, decltype(&xmlSecDSigCtxDestroy)> context(xmlSecDSigCtxCreate(nullptr),
                                                                         xmlSecDSigCtxDestroy);
  if (!context) return -104;
  const std::string key(32, 'k');
  // The context takes over the key and frees it when it is destroyed.
  context->signKey =
      xmlSecKeyReadMemory(xmlSecKeyDataHmacId, reinterpret_cast<const xmlSecByte*>(key.data()), key.size());
  if (!context->signKey) return -105;
  // The reference is opened and digested only here, so this is the call that a forbidden URI makes
  // fail.
  return xmlSecDSigCtxSign(context.get(), signature);
}

TEST_F(SamlXmlTest, XmlSecReadsNoFileByReference) {
  const std::filesystem::path secret = std::filesystem::path(testing::TempDir()) / "bx_saml_xmlsec_secret.txt";
  testkit::WriteFile(secret, "SECRET-4h8w");
  // The same signing works for a reference into the document itself, so the refusal is the file's.
  EXPECT_EQ(SignWithReference(""), 0);
  // The file URL and the bare path are tried separately, because a URI without a scheme could also
  // be taken for a file name.
  EXPECT_LT(SignWithReference("file://" + secret.string()), 0);
  EXPECT_LT(SignWithReference(secret.string()), 0);
  std::filesystem::remove(secret);
}

}  // namespace
}  // namespace bx::signon
