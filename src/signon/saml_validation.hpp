// Validation of a SAML response against the provider's validation metadata: the trusted signing certificates,
// and the document, its signatures, its times and its issuer, in one parse that keeps its tree for the reads
// that follow. A pure function of the bytes, the settings and the time.
#pragma once

#include "signon/saml_providers.hpp"
#include "signon/saml_signature.hpp"
#include "signon/saml_time.hpp"
#include "signon/saml_xml.hpp"
#include "support/base64.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bx::signon {

inline constexpr std::string_view kSamlStatusSuccess = "urn:oasis:names:tc:SAML:2.0:status:Success";
inline constexpr std::string_view kSamlProtocolEnumeration = "urn:oasis:names:tc:SAML:2.0:protocol";
inline constexpr std::string_view kXmlSchemaInstanceNs = "http://www.w3.org/2001/XMLSchema-instance";

struct ValidationMetadataResult {
  SamlIdpMetadata metadata;
  std::optional<std::string> error;
};

// The IdP description a response is checked against, built per response from a copy of the provider's
// record. Its failures all become "smlacs024".
ValidationMetadataResult samlValidationMetadata(const samlProviderConfig* provider);

struct NormalizedCertificate {
  std::string base64Der;  // standard Base64 of the DER bytes, no line breaks
  std::optional<std::string> error;
};

// A PEM "CERTIFICATE" block or Base64 DER, parsed as X.509 (OpenSSL), written again as Base64 DER.
NormalizedCertificate normalizeSamlCertificate(std::string_view text);

// Every signing certificate of the metadata must be readable, and there must be one.
std::optional<std::string> validateSamlMetadataSigningCertificates(const SamlIdpMetadata& metadata);

// The DER bytes of the metadata's signing certificates (use "signing" or none), in order.
std::vector<std::string> SamlSigningCertificates(const SamlIdpMetadata& metadata);

struct SamlValidationSettings {
  std::string idpEntityId;                       // the validation metadata's entity ID
  std::vector<std::string> trustedCertificates;  // DER
};

// The tree that validation kept, and the two elements the signature check vouched for.
struct ValidatedSamlResponse {
  XmlDocPtr doc;
  xmlNode* response = nullptr;
  xmlNode* assertion = nullptr;
  bool assertionSigned = false;  // the assertion's own signature verified
  std::string assertionId;
  // The first moment at which the assertion could no longer pass: the replay cache keeps it until then.
  SamlClock::time_point expires{};
};

struct SamlValidation {
  std::optional<ValidatedSamlResponse> value;
  std::string error;  // why, when value is none; never shown or logged
};

// SAMLResponse as standard Base64 with padding; CR and LF skipped, since IdPs wrap lines at 76 columns.
support::Base64Decoded DecodeSamlResponse(std::string_view text);

// The document, its IDs, its status, its one assertion, its signatures, its times and the assertion's issuer.
SamlValidation ValidateSamlResponse(std::string_view xml, const SamlValidationSettings& settings,
                                    SamlClock::time_point now);

struct SamlResponseFields {
  std::string InResponseTo;
  std::string Destination;
  std::string Issuer;  // trimmed
  std::optional<std::string> error;
};

// Read from the validated response's root; "invalid SAML response correlation" without an InResponseTo.
SamlResponseFields samlResponseFields(const ValidatedSamlResponse& validated);

struct samlAttributeValueResult {
  std::string type;  // xsi:type as written; left out of the JSON when empty
  std::string value;
};

struct samlAttributeResult {
  std::string friendlyName;  // left out when empty
  std::string name;
  std::string nameFormat;  // left out when empty
  std::vector<samlAttributeValueResult> values;
};

struct samlAttributeStatementResult {
  std::vector<samlAttributeResult> attributes;
};

// The assertion's AttributeStatement children, their Attribute children and those's AttributeValue children,
// in order; an EncryptedAttribute is left out (the server has no key).
std::vector<samlAttributeStatementResult> samlAttributeStatementResults(const xmlNode* assertion);

}  // namespace bx::signon
