// The one place that sets libxml2 and xmlsec up and parses XML from outside: no network, no file, no DTD, no
// entity declarations. Only the SAML files of signon include libxml2's and xmlsec's headers.
#pragma once

#include <libxml/tree.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bx::signon {

inline constexpr std::string_view kSamlMetadataNs = "urn:oasis:names:tc:SAML:2.0:metadata";
inline constexpr std::string_view kSamlProtocolNs = "urn:oasis:names:tc:SAML:2.0:protocol";
inline constexpr std::string_view kSamlAssertionNs = "urn:oasis:names:tc:SAML:2.0:assertion";
inline constexpr std::string_view kXmlDsigNs = "http://www.w3.org/2000/09/xmldsig#";
inline constexpr std::string_view kXmlEncNs = "http://www.w3.org/2001/04/xmlenc#";
inline constexpr std::string_view kSamlHttpPostBinding = "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST";
inline constexpr std::string_view kSamlHttpRedirectBinding = "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect";
inline constexpr std::string_view kSamlTransientNameId = "urn:oasis:names:tc:SAML:2.0:nameid-format:transient";
inline constexpr std::string_view kSamlEntityNameId = "urn:oasis:names:tc:SAML:2.0:nameid-format:entity";

// Sets libxml2 and xmlsec up for the whole process; the start task calls it before the listener opens (later
// calls only repeat the calling thread's silent error handlers). The error is one line fit to end start-up.
std::optional<std::string> InitSamlXml();

struct XmlDocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using XmlDocPtr = std::unique_ptr<xmlDoc, XmlDocFree>;

struct XmlCharFree {
  void operator()(xmlChar* text) const { xmlFree(text); }
};
using XmlCharPtr = std::unique_ptr<xmlChar, XmlCharFree>;

enum class SamlXmlError {
  none,
  not_well_formed,  // any parse error, libxml2's depth and size limits included
  doctype,          // a document type declaration, stopped before anything in it was read
};

// "not well-formed XML" or "a document type declaration is not allowed".
std::string_view SamlXmlErrorText(SamlXmlError error);

struct ParsedXml {
  XmlDocPtr doc;  // set exactly when error is none; it has a root element
  SamlXmlError error = SamlXmlError::none;
};

// A fresh parser per document, XML_PARSE_NONET only: libxml2's limits (depth 256, 10 MB per text node) hold.
ParsedXml ParseSamlXml(std::string_view bytes);

// Element tests by namespace URI and local name, never by prefix.
bool IsElement(const xmlNode* node, std::string_view ns, std::string_view local);
xmlNode* FirstChildElement(const xmlNode* parent, std::string_view ns, std::string_view local);
std::vector<xmlNode*> ChildElements(const xmlNode* parent, std::string_view ns, std::string_view local);
// Every matching element below the node at any depth, in document order; the node itself is not included.
std::vector<xmlNode*> DescendantElements(const xmlNode* node, std::string_view ns, std::string_view local);
// The element children of the node, whatever their names.
std::vector<xmlNode*> ElementChildren(const xmlNode* parent);

// An attribute without a namespace (xmlGetProp ignores namespaces, so "x:Destination" would answer for
// "Destination"); none when absent.
std::optional<std::string> GetAttribute(const xmlNode* node, std::string_view name);
// All text and CDATA below the node, comments and processing instructions skipped.
std::string NodeText(const xmlNode* node);

// A document written without a declaration and without indentation, or with the UTF-8 declaration and two
// blanks per level; none when libxml2 cannot write it.
std::optional<std::string> WriteXmlCompact(xmlDoc* doc);
std::optional<std::string> WriteXmlIndented(xmlDoc* doc);

// Text for libxml2, which copies it; it must end in a NUL, as a std::string's does.
inline const xmlChar* XmlChars(const std::string& text) { return reinterpret_cast<const xmlChar*>(text.c_str()); }
inline const xmlChar* XmlChars(const char* text) { return reinterpret_cast<const xmlChar*>(text); }

// libxml2's text as a view, empty for null.
inline std::string_view XmlView(const xmlChar* text) {
  return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

}  // namespace bx::signon
