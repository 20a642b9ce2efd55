// An identity provider's metadata document as the provider settings carry it, read into its record. A first
// line "entity: <ID>" gives the entity ID to pick from a federation file; without it a fixed one is asked for.
#include "fuzz_input.hpp"

#include "signon/saml_providers.hpp"
#include "signon/saml_xml.hpp"

#include <string>

namespace {

using namespace bx::signon;

bool SameRecord(const SamlIdpMetadata& a, const SamlIdpMetadata& b) {
  if (a.entityID != b.entityID || a.IDPSSODescriptors.size() != b.IDPSSODescriptors.size()) return false;
  for (std::size_t at = 0; at < a.IDPSSODescriptors.size(); ++at) {
    const SamlIdpSsoDescriptor& x = a.IDPSSODescriptors[at];
    const SamlIdpSsoDescriptor& y = b.IDPSSODescriptors[at];
    if (x.protocolSupportEnumeration != y.protocolSupportEnumeration ||
        x.KeyDescriptors.size() != y.KeyDescriptors.size() ||
        x.SingleSignOnServices.size() != y.SingleSignOnServices.size())
      return false;
    for (std::size_t key = 0; key < x.KeyDescriptors.size(); ++key)
      if (x.KeyDescriptors[key].use != y.KeyDescriptors[key].use ||
          x.KeyDescriptors[key].X509Certificates != y.KeyDescriptors[key].X509Certificates)
        return false;
    for (std::size_t sso = 0; sso < x.SingleSignOnServices.size(); ++sso)
      if (x.SingleSignOnServices[sso].Binding != y.SingleSignOnServices[sso].Binding ||
          x.SingleSignOnServices[sso].Location != y.SingleSignOnServices[sso].Location)
        return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bx;
  fuzz::QuietLogs();
  static const bool ready = !signon::InitSamlXml();
  fuzz::Require(ready, "libxml2 and xmlsec set up");
  std::string_view document = fuzz::Text(data, size);
  std::string_view entity = "https://idp-b.example/";
  if (document.starts_with("entity: ")) {
    const std::size_t newline = document.find('\n');
    entity = document.substr(8, newline == std::string_view::npos ? std::string_view::npos : newline - 8);
    document.remove_prefix(newline == std::string_view::npos ? document.size() : newline + 1);
  }
  const signon::IdpMetadataResult result = signon::ParseIdpMetadata(document, entity);
  if (!result.error) {
    // The entity read is the one its own ID picks: asking for it by that ID gives the same record.
    const signon::IdpMetadataResult again = signon::ParseIdpMetadata(document, result.metadata.entityID);
    fuzz::Require(!again.error && SameRecord(result.metadata, again.metadata),
                  "the record read is the one its entity ID names");
  } else {
    fuzz::Require(!result.error->empty(), "a refusal says why");
  }
  return 0;
}
