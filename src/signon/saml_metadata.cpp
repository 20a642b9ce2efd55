/*
 * Answers a GET with the service provider's SAML metadata, built afresh for each request from the
 * current provider table and the business tier instance ID. The handler waits for setup if needed,
 * derives the entity ID and the consumer URL, and hands both to a builder that makes the XML tree
 * and writes it out. Settings that are missing or unusable give a 503, a document that cannot be
 * built a 500.
 */
#include "signon/saml_metadata.hpp"

#include "bt/catch_all.hpp"
#include "signon/saml_urls.hpp"
#include "signon/saml_xml.hpp"
#include "signon/setup_request.hpp"
#include "signon/state.hpp"

namespace bx::signon {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

asio::awaitable<void> Metadata(http::Request& req, http::Response& resp) {
  const SignonState& state = State(req);
  // Everything but GET ends here, HEAD included; HTTP asks for the Allow header with a 405.
  if (req.method() != bhttp::verb::get) {
    resp.header.set(bhttp::field::allow, "GET");
    resp.PlainText(bhttp::status::method_not_allowed, "Method not allowed.");
    co_return;
  }
  if (state.settings.BtInstanceId.empty()) {
    resp.PlainText(bhttp::status::service_unavailable, kMetadataUnavailable);
    co_return;
  }
  // Once the flag is set the wait is skipped; otherwise the request is held until WaitForSetup
  // reports, and false gives the 503.
  if (!state.samlSetupComplete.load(std::memory_order_acquire) &&
      !co_await WaitForSetup(state, state.samlSetupComplete)) {
    resp.PlainText(bhttp::status::service_unavailable, kMetadataUnavailable);
    co_return;
  }
  // The shared pointer keeps this table alive while the URLs are derived from it, even if a new
  // one is stored meanwhile.
  const auto providers = state.samlProviders.load(std::memory_order_acquire);
  SamlMetadataUrls urls = samlMetadataUrls(*providers, state.Prefix);
  if (urls.error) {
    resp.PlainText(bhttp::status::service_unavailable, kMetadataUnavailable);
    co_return;
  }
  SamlTextResult entityId = samlServiceProviderEntityIdValue(&urls.base, state.settings.BtInstanceId);
  if (entityId.error) {
    resp.PlainText(bhttp::status::service_unavailable, kMetadataUnavailable);
    co_return;
  }
  // The published text is the parsed form, as in the assertion check, which compares the audience
  // character by character.
  SamlUrlResult entityUrl = parseSamlHttpUrl(entityId.text);
  if (entityUrl.error) {
    resp.PlainText(bhttp::status::service_unavailable, kMetadataUnavailable);
    co_return;
  }
  std::optional<std::string> document = SamlMetadataDocument(entityUrl.value.text(), urls.acs.text());
  if (!document) {
    resp.PlainText(bhttp::status::internal_server_error, kMetadataUnavailable);
    co_return;
  }
  resp.header.set(bhttp::field::content_type, kMetadataContentType);
  resp.header.set("X-Content-Type-Options", "nosniff");
  resp.set_status(bhttp::status::ok);
  resp.body = std::move(*document);
}

}  // namespace

std::optional<std::string> SamlMetadataDocument(std::string_view entityId, std::string_view acsUrl) {
  // libxml2 reads up to a terminating zero, which a string view does not promise, hence the
  // copies.
  const std::string entity(entityId);
  const std::string acs(acsUrl);
  XmlDocPtr doc(xmlNewDoc(XmlChars("1.0")));
  if (!doc) return std::nullopt;
  xmlNode* root = xmlNewDocNode(doc.get(), nullptr, XmlChars("EntityDescriptor"), nullptr);
  if (!root) return std::nullopt;
  // From here the root belongs to the document, so each early return below frees the whole tree
  // through doc.
  xmlDocSetRootElement(doc.get(), root);
  const std::string ns(kSamlMetadataNs);
  // A null prefix makes this the default namespace. xmlNewNs only declares it, so the root has to
  // be put into it by xmlSetNs; the children get md when they are created.
  xmlNs* md = xmlNewNs(root, XmlChars(ns), nullptr);
  if (!md) return std::nullopt;
  xmlSetNs(root, md);
  if (!xmlSetProp(root, XmlChars("entityID"), XmlChars(entity))) return std::nullopt;

  xmlNode* sp = xmlNewChild(root, md, XmlChars("SPSSODescriptor"), nullptr);
  if (!sp || !xmlSetProp(sp, XmlChars("protocolSupportEnumeration"), XmlChars(std::string(kSamlProtocolNs))) ||
      !xmlSetProp(sp, XmlChars("AuthnRequestsSigned"), XmlChars("false"))) {
    return std::nullopt;
  }
  // The metadata schema fixes the order: NameIDFormat has to come before AssertionConsumerService.
  if (!xmlNewTextChild(sp, md, XmlChars("NameIDFormat"), XmlChars(std::string(kSamlTransientNameId)))) return std::nullopt;
  xmlNode* service = xmlNewChild(sp, md, XmlChars("AssertionConsumerService"), nullptr);
  // The schema requires an index on this element, even with a single service.
  if (!service || !xmlSetProp(service, XmlChars("Binding"), XmlChars(std::string(kSamlHttpPostBinding))) ||
      !xmlSetProp(service, XmlChars("Location"), XmlChars(acs)) || !xmlSetProp(service, XmlChars("index"), XmlChars("1")) ||
      !xmlSetProp(service, XmlChars("isDefault"), XmlChars("true"))) {
    return std::nullopt;
  }
  return WriteXmlIndented(doc.get());
}

asio::awaitable<void> SamlMetadata(http::Request& req, http::Response& resp) {
  co_await bt::CatchAll(Metadata(req, resp), [&resp](std::string_view) {
    resp.PlainText(bhttp::status::internal_server_error, kMetadataUnavailable);
  });
}

}  // namespace bx::signon
