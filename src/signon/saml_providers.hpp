// The SAML provider table that the business tier pushes to /samlinfo: one record per identity provider, built
// whole from a provider-settings blob and published by one atomic swap, so a request sees the old or the new
// table and never a mix.
#pragma once

#include "http/message.hpp"
#include "support/cloud_ezjson.hpp"

#include <boost/asio/awaitable.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bx::signon {

// What the server keeps of an identity provider's own metadata: a small immutable record, so no libxml2 tree
// outlives its parse or is shared between threads.
struct SamlKeyDescriptor {
  std::string use;                            // "signing", "encryption" or empty (both)
  std::vector<std::string> X509Certificates;  // the texts of ds:X509Certificate, as written
};

struct SamlEndpoint {
  std::string Binding;
  std::string Location;
};

struct SamlIdpSsoDescriptor {
  std::string protocolSupportEnumeration;
  std::vector<SamlKeyDescriptor> KeyDescriptors;
  std::vector<SamlEndpoint> SingleSignOnServices;
};

struct SamlIdpMetadata {
  std::string entityID;
  std::vector<SamlIdpSsoDescriptor> IDPSSODescriptors;
};

struct samlProviderConfig {
  std::string IdpMetadata;  // the metadata document as pushed; may be empty
  std::string IdpEntityId;
  std::string SsoUrl;
  std::string SloUrl;
  std::vector<std::string> SigningCertificates;  // PEM or Base64 DER, not checked here
  std::string ProviderPk;
  support::cloud::Object AttributeMappings;  // kept, not used
  std::string AcsUrl;                        // may be empty: then derived from the login's base URL
  bool SignRequests = false;
  bool RequireSignedAssertions = false;
  bool RequireEncryptedAssertions = false;
  bool UseFrontChannelLogout = false;
  std::optional<SamlIdpMetadata> idpMetadata;  // none when IdpMetadata is empty
};

// Keyed by the provider key exactly as the business tier wrote it; ordered, so walks are the same on every run.
using SamlProviderTable = std::map<std::string, samlProviderConfig, std::less<>>;

struct ProviderConfigResult {
  samlProviderConfig config;
  std::optional<std::string> error;
};

struct StringSliceResult {
  std::vector<std::string> values;
  std::optional<std::string> error;
};

struct IdpMetadataResult {
  SamlIdpMetadata metadata;
  std::optional<std::string> error;  // the text after "unable to parse IdpMetadata: "
};

// Missing or null: empty; not an array: "<name> must be an array"; an element not a text: "<name> must contain
// only strings".
StringSliceResult samlStringSlice(const support::cloud::Object& object, std::string_view name);

// Parses an IdP's metadata document; idpEntityId picks the entity of a federation file.
IdpMetadataResult ParseIdpMetadata(std::string_view document, std::string_view idpEntityId);

ProviderConfigResult makeSamlProviderConfig(std::string_view providerPk, const support::cloud::Object& provider);

// Route /samlinfo: installs the providers of a provider-settings blob (query parameter info).
boost::asio::awaitable<void> SetSamlServerInfo(http::Request& req, http::Response& resp);
struct SignonState;
// A blob that another node took, read from the shared store: installed by the same steps as a push to
// /samlinfo, each refusal a log line.
boost::asio::awaitable<void> SetSamlServerInfoFromStore(const SignonState& state, std::string blob);

}  // namespace bx::signon
