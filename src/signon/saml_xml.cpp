#include "signon/saml_xml.hpp"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlsave.h>
#include <libxml/xmlIO.h>

#include <xmlsec/crypto.h>
#include <xmlsec/errors.h>
#include <xmlsec/io.h>
#include <xmlsec/xmlsec.h>

#include <climits>
#include <mutex>

namespace bx::signon {

namespace {

// Nothing in a SAML message or metadata file may make the server read a file or the network.
xmlParserInputPtr RefuseEveryUrl(const char*, const char*, xmlParserCtxtPtr) { return nullptr; }

// libxml2 and xmlsec print to standard error by default; a refused document is a value, not a log line.
void SilentGeneric(void*, const char*, ...) {}
void SilentStructured(void*, xmlErrorPtr) {}
void SilentXmlSec(const char*, int, const char*, const char*, const char*, int, const char*) {}

void SilenceThisThread() {
  xmlSetGenericErrorFunc(nullptr, SilentGeneric);
  xmlSetStructuredErrorFunc(nullptr, SilentStructured);
}

// Called for any DOCTYPE before its internal subset is read, so no entity is ever declared.
void StopAtDoctype(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* parser = static_cast<xmlParserCtxtPtr>(ctx);
  parser->_private = parser;  // marks the stop as ours
  xmlStopParser(parser);
}

struct ParserFree {
  void operator()(xmlParserCtxt* parser) const { xmlFreeParserCtxt(parser); }
};

std::once_flag initOnce;
std::optional<std::string> initError;

void InitOnce() {
  xmlInitParser();
  // Handlers are per thread: a thread takes the thread defaults when it first uses libxml2, which an I/O thread
  // does only in a SAML request, after this; the calling thread needs its own.
  xmlThrDefSetGenericErrorFunc(nullptr, SilentGeneric);
  xmlThrDefSetStructuredErrorFunc(nullptr, SilentStructured);
  SilenceThisThread();
  xmlSecErrorsSetCallback(SilentXmlSec);
  if (xmlSecInit() < 0) {
    initError = "xmlsec could not be initialised";
    return;
  }
  // xmlsec registers file and network readers for references by URI; a SAML signature refers only into its
  // own document, so none may be read.
  xmlSecIOCleanupCallbacks();
  if (xmlSecCheckVersion() != 1) {
    initError = "the xmlsec library loaded is not the one the server was built with";
    return;
  }
  if (xmlSecCryptoAppInit(nullptr) < 0) {
    initError = "xmlsec's OpenSSL engine could not be initialised";
    return;
  }
  if (xmlSecCryptoInit() < 0) {
    initError = "xmlsec's OpenSSL engine could not be initialised";
    return;
  }
  // Last: xmlSecInit installs a loader of its own that still lets a top-level document be read from a file.
  xmlSetExternalEntityLoader(RefuseEveryUrl);
}

bool NameIs(const xmlChar* name, std::string_view expected) { return XmlView(name) == expected; }

}  // namespace

std::optional<std::string> InitSamlXml() {
  std::call_once(initOnce, InitOnce);
  SilenceThisThread();
  if (initError) return "SAML XML set-up failed: " + *initError;
  return std::nullopt;
}

std::string_view SamlXmlErrorText(SamlXmlError error) {
  switch (error) {
    case SamlXmlError::none:
      return "";
    case SamlXmlError::not_well_formed:
      return "not well-formed XML";
    case SamlXmlError::doctype:
      return "a document type declaration is not allowed";
  }
  return "not well-formed XML";
}

ParsedXml ParseSamlXml(std::string_view bytes) {
  ParsedXml result;
  result.error = SamlXmlError::not_well_formed;
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return result;
  std::unique_ptr<xmlParserCtxt, ParserFree> parser(xmlNewParserCtxt());
  if (!parser || !parser->sax) return result;
  parser->sax->internalSubset = StopAtDoctype;
  // The context's own handler, so a thread that never ran InitSamlXml stays silent too.
  parser->sax->serror = SilentStructured;
  parser->sax->error = SilentGeneric;
  parser->sax->warning = SilentGeneric;
  parser->_private = nullptr;
  XmlDocPtr doc(xmlCtxtReadMemory(parser.get(), bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr,
                                  XML_PARSE_NONET));
  if (parser->_private == parser.get() || (doc && doc->intSubset)) {
    result.error = SamlXmlError::doctype;
    return result;
  }
  // A stopped parse still says wellFormed and gives a document without a root: all four are needed.
  if (!doc || !parser->wellFormed || parser->errNo != 0 || !xmlDocGetRootElement(doc.get())) return result;
  result.doc = std::move(doc);
  result.error = SamlXmlError::none;
  return result;
}

bool IsElement(const xmlNode* node, std::string_view ns, std::string_view local) {
  if (!node || node->type != XML_ELEMENT_NODE || !NameIs(node->name, local)) return false;
  const std::string_view uri = node->ns ? XmlView(node->ns->href) : std::string_view();
  return uri == ns;
}

xmlNode* FirstChildElement(const xmlNode* parent, std::string_view ns, std::string_view local) {
  if (!parent) return nullptr;
  for (xmlNode* child = parent->children; child; child = child->next) {
    if (IsElement(child, ns, local)) return child;
  }
  return nullptr;
}

std::vector<xmlNode*> ChildElements(const xmlNode* parent, std::string_view ns, std::string_view local) {
  std::vector<xmlNode*> found;
  if (!parent) return found;
  for (xmlNode* child = parent->children; child; child = child->next) {
    if (IsElement(child, ns, local)) found.push_back(child);
  }
  return found;
}

std::vector<xmlNode*> DescendantElements(const xmlNode* node, std::string_view ns, std::string_view local) {
  std::vector<xmlNode*> found;
  if (!node) return found;
  // Iterative, so the walk's depth is the document's (already bounded by the parser) without a deep stack.
  const xmlNode* at = node->children;
  while (at) {
    if (IsElement(at, ns, local)) found.push_back(const_cast<xmlNode*>(at));
    if (at->type == XML_ELEMENT_NODE && at->children) {
      at = at->children;
      continue;
    }
    while (at && at != node && !at->next) at = at->parent;
    if (!at || at == node) break;
    at = at->next;
  }
  return found;
}

std::vector<xmlNode*> ElementChildren(const xmlNode* parent) {
  std::vector<xmlNode*> found;
  if (!parent) return found;
  for (xmlNode* child = parent->children; child; child = child->next) {
    if (child->type == XML_ELEMENT_NODE) found.push_back(child);
  }
  return found;
}

std::optional<std::string> GetAttribute(const xmlNode* node, std::string_view name) {
  if (!node || node->type != XML_ELEMENT_NODE) return std::nullopt;
  const std::string key(name);
  XmlCharPtr value(xmlGetNoNsProp(node, reinterpret_cast<const xmlChar*>(key.c_str())));
  if (!value) return std::nullopt;
  return std::string(XmlView(value.get()));
}

std::string NodeText(const xmlNode* node) {
  if (!node) return {};
  XmlCharPtr text(xmlNodeGetContent(node));
  return std::string(XmlView(text.get()));
}

std::optional<std::string> WriteXmlCompact(xmlDoc* doc) {
  if (!doc) return std::nullopt;
  std::unique_ptr<xmlBuffer, decltype(&xmlBufferFree)> buffer(xmlBufferCreate(), xmlBufferFree);
  if (!buffer) return std::nullopt;
  xmlSaveCtxtPtr save = xmlSaveToBuffer(buffer.get(), "UTF-8", XML_SAVE_NO_DECL);
  if (!save) return std::nullopt;
  const long written = xmlSaveDoc(save, doc);
  if (xmlSaveClose(save) < 0 || written < 0) return std::nullopt;
  std::string text(XmlView(xmlBufferContent(buffer.get())));
  // The saver ends the document with a line break; the compact form has none.
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::optional<std::string> WriteXmlIndented(xmlDoc* doc) {
  if (!doc) return std::nullopt;
  xmlChar* memory = nullptr;
  int size = 0;
  xmlDocDumpFormatMemoryEnc(doc, &memory, &size, "UTF-8", 1);
  XmlCharPtr owned(memory);
  if (!memory || size <= 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(memory), static_cast<std::size_t>(size));
}

}  // namespace bx::signon
