/*
 * Prepares an identity provider's metadata and certificates, and judges a SAML response against
 * them at a given time. ValidateSamlResponse parses the XML once, registers the IDs, verifies the
 * signature and then checks times, conditions and issuer in that same tree. Only a response that
 * passes all of it yields the node pointers that samlResponseFields and
 * samlAttributeStatementResults read. Those pointers lead into the tree owned by the result's doc,
 * so the result must outlive their use.
 */
#include "signon/saml_validation.hpp"

#include "signon/saml_urls.hpp"
#include "support/ascii.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

namespace bx::signon {

namespace {

using namespace std::chrono_literals;

constexpr support::Base64Form kSamlResponseBase64{support::Base64Alphabet::standard, true, true, false};

// A fixed set of six characters, independent of the locale and well defined for bytes above 127,
// unlike std::isspace on a plain char.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// The whole of the bytes must be one certificate.
bool ParsesAsX509(std::string_view der) {
  const unsigned char* at = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 moves the pointer past what it has read, so bytes after the certificate leave it
  // short of the end and the comparison below fails.
  std::unique_ptr<X509, X509Free> certificate(d2i_X509(nullptr, &at, static_cast<long>(der.size())));
  return certificate && at == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
}

SamlValidation Refuse(std::string error) { return {std::nullopt, std::move(error)}; }

// Absent and malformed both give none. A caller for whom absence is acceptable has to ask
// GetAttribute first, as the Conditions checks do.
std::optional<SamlClock::time_point> TimeAttribute(const xmlNode* node, std::string_view name) {
  std::optional<std::string> text = GetAttribute(node, name);
  if (!text) return std::nullopt;
  return ParseXsDateTime(*text);
}

// Neither later than now + skew, nor earlier than now - age - skew.
std::optional<std::string> CheckIssueInstant(const xmlNode* node, SamlClock::time_point now,
                                             SamlClock::time_point& earliest) {
  std::optional<SamlClock::time_point> instant = TimeAttribute(node, "IssueInstant");
  if (!instant) return "missing or malformed IssueInstant";
  // With a skew and an age of 180 s each and now at 10:00:00, instants from 09:54:00 to 10:03:00
  // pass, both ends included.
  if (*instant > now + kSamlClockSkew) return "issued in the future";
  if (*instant < now - kSamlResponseMaxAge - kSamlClockSkew) return "issued too long ago";
  // Keeps the minimum over the calls for the Response and the Assertion; the caller starts it at
  // the latest possible time.
  earliest = std::min(earliest, *instant);
  return std::nullopt;
}

}  // namespace

ValidationMetadataResult samlValidationMetadata(const samlProviderConfig* provider) {
  ValidationMetadataResult result;
  // Moves the result out, so each use must be returned at once. The metadata filled in so far goes
  // with it, and callers have to look at the error first.
  auto fail = [&result](std::string_view error) {
    result.error = std::string(error);
    return std::move(result);
  };
  if (!provider || IsBlank(provider->IdpEntityId)) return fail("missing IdP entity ID");
  if (provider->idpMetadata) {
    // Works on a copy, so the descriptors and keys changed below leave the provider's
    // configuration as it was.
    result.metadata = *provider->idpMetadata;
    // The comparison is exact: surrounding blanks or another letter case count as a mismatch.
    if (IsBlank(result.metadata.entityID) || result.metadata.entityID != provider->IdpEntityId)
      return fail("IdP metadata entity ID does not match provider configuration");
  } else {
    result.metadata.entityID = provider->IdpEntityId;
  }
  // The SSO URL must be valid even when the metadata brings descriptors of its own.
  if (parseSamlHttpUrl(provider->SsoUrl).error) return fail("invalid IdP SSO URL");
  // Without descriptors there would be nowhere to attach the configured certificates, so one is
  // made from the SSO URL.
  if (result.metadata.IDPSSODescriptors.empty()) {
    SamlIdpSsoDescriptor descriptor;
    descriptor.protocolSupportEnumeration = std::string(kSamlProtocolEnumeration);
    descriptor.SingleSignOnServices.push_back({std::string(kSamlHttpRedirectBinding), provider->SsoUrl});
    result.metadata.IDPSSODescriptors.push_back(std::move(descriptor));
  }
  std::vector<std::string> configured;
  for (const std::string& certificate : provider->SigningCertificates) {
    if (IsBlank(certificate)) continue;
    NormalizedCertificate normalized = normalizeSamlCertificate(certificate);
    // One bad certificate fails the whole provider instead of being dropped, so a typing error
    // does not silently shrink the set of keys.
    if (normalized.error) return fail("invalid configured IdP signing certificate");
    configured.push_back(std::move(normalized.base64Der));
  }
  if (!configured.empty()) {
    // Configured certificates replace the keys of every descriptor and are not added to them: with
    // one configured and two in the metadata, only the configured one counts. Without any
    // configured, the metadata's own must pass, and a descriptor made above has none, so that case
    // ends as not configured.
    for (SamlIdpSsoDescriptor& descriptor : result.metadata.IDPSSODescriptors)
      descriptor.KeyDescriptors = {SamlKeyDescriptor{"signing", configured}};
  } else if (auto error = validateSamlMetadataSigningCertificates(result.metadata)) {
    return fail(*error);
  }
  return result;
}

// Accepts PEM or bare Base64. Both are reduced to DER and encoded again in one form, so the same
// certificate gives the same text however it was written.
NormalizedCertificate normalizeSamlCertificate(std::string_view text) {
  text = Trim(text);
  NormalizedCertificate result;
  std::string der;
  if (text.find("-----BEGIN") != std::string_view::npos) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    const bool read = bio && PEM_read_bio(bio.get(), &name, &header, &data, &length) == 1;
    // The type is copied before its buffer is freed. The three buffers are freed on failure as
    // well, where OPENSSL_free ignores those still null.
    const std::string type = name ? name : "";
    if (read) der.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    // What follows the first PEM block is collected so that a chain or a second certificate is
    // refused, not silently cut to its first entry.
    std::string rest;
    if (read) {
      char buffer[256];
      int got = 0;
      while ((got = BIO_read(bio.get(), buffer, sizeof buffer)) > 0) rest.append(buffer, static_cast<std::size_t>(got));
    }
    // The block's type matters too: a private key or a request is well-formed PEM but no
    // certificate.
    if (!read || type != "CERTIFICATE" || !Trim(rest).empty()) {
      result.error = "invalid PEM certificate";
      return result;
    }
  } else {
    std::string compact;
    for (char c : text)
      if (!IsSpace(c)) compact.push_back(c);
    support::Base64Decoded decoded = support::Base64Decode(compact, support::kBase64Std);
    if (decoded.error) {
      result.error = "invalid Base64 certificate";
      return result;
    }
    der = std::move(decoded.bytes);
  }
  // Both branches meet here, since well-formed PEM or Base64 can still carry bytes that are no
  // certificate.
  if (!ParsesAsX509(der)) {
    result.error = "invalid X.509 certificate";
    return result;
  }
  result.base64Der = support::Base64Encode(der, support::kBase64Std);
  return result;
}

std::optional<std::string> validateSamlMetadataSigningCertificates(const SamlIdpMetadata& metadata) {
  bool any = false;
  for (const SamlIdpSsoDescriptor& descriptor : metadata.IDPSSODescriptors) {
    for (const SamlKeyDescriptor& key : descriptor.KeyDescriptors) {
      // In SAML metadata a key without a use serves signing and encryption alike, so it counts;
      // one marked for encryption only does not.
      if (key.use != "signing" && !key.use.empty()) continue;
      for (const std::string& certificate : key.X509Certificates) {
        if (IsBlank(certificate)) continue;
        // A single unreadable signing certificate refuses the metadata, even when others are good.
        if (normalizeSamlCertificate(certificate).error) return "invalid IdP metadata signing certificate";
        any = true;
      }
    }
  }
  if (!any) return "IdP signing certificate is not configured";
  return std::nullopt;
}

// Gives DER bytes, the form in which KeysToTry compares certificates and xmlsec loads them.
std::vector<std::string> SamlSigningCertificates(const SamlIdpMetadata& metadata) {
  std::vector<std::string> trusted;
  for (const SamlIdpSsoDescriptor& descriptor : metadata.IDPSSODescriptors) {
    for (const SamlKeyDescriptor& key : descriptor.KeyDescriptors) {
      if (key.use != "signing" && !key.use.empty()) continue;
      for (const std::string& certificate : key.X509Certificates) {
        if (IsBlank(certificate)) continue;
        NormalizedCertificate normalized = normalizeSamlCertificate(certificate);
        // Unreadable certificates are left out without a report;
        // validateSamlMetadataSigningCertificates is the one that reports them. If none remain,
        // signature validation ends with "no trusted certificate".
        if (normalized.error) continue;
        std::string der = support::Base64Decode(normalized.base64Der).bytes;
        // A certificate repeated across descriptors is kept once, at its first place, so that it
        // is not tried twice.
        if (std::find(trusted.begin(), trusted.end(), der) == trusted.end()) trusted.push_back(std::move(der));
      }
    }
  }
  return trusted;
}

// Nothing is inflated here: the HTTP-POST binding carries a response as plain Base64, while
// DEFLATE belongs to the redirect binding.
support::Base64Decoded DecodeSamlResponse(std::string_view text) {
  return support::Base64Decode(text, kSamlResponseBase64);
}

// The time is a parameter, so all the checks of one response are made against the same instant.
SamlValidation ValidateSamlResponse(std::string_view xml, const SamlValidationSettings& settings,
                                    SamlClock::time_point now) {
  ParsedXml parsed = ParseSamlXml(xml);
  if (parsed.error != SamlXmlError::none) return Refuse(std::string(SamlXmlErrorText(parsed.error)));
  ValidatedSamlResponse validated;
  validated.doc = std::move(parsed.doc);
  xmlNode* response = xmlDocGetRootElement(validated.doc.get());
  if (!IsElement(response, kSamlProtocolNs, "Response") || GetAttribute(response, "Version") != "2.0" ||
      GetAttribute(response, "ID").value_or("").empty())
    return Refuse("not a SAML 2.0 Response");

  // Must come before the signature check, which can resolve "#ID" only through the IDs registered
  // here.
  if (auto refused = RegisterSamlIds(validated.doc.get())) return Refuse(*refused);

  const xmlNode* status = FirstChildElement(response, kSamlProtocolNs, "Status");
  const xmlNode* statusCode = FirstChildElement(status, kSamlProtocolNs, "StatusCode");
  // Success has to be the value of the top-level StatusCode; codes nested inside it are not read.
  if (ChildElements(response, kSamlProtocolNs, "Status").size() != 1 ||
      GetAttribute(statusCode, "Value") != kSamlStatusSuccess)
    return Refuse("status is not success");

  // Only direct children of the Response count. With exactly one, the assertion verified below and
  // the one read later are the same node.
  const std::vector<xmlNode*> assertions = ChildElements(response, kSamlAssertionNs, "Assertion");
  if (assertions.size() != 1) return Refuse("not exactly one assertion");
  if (FirstChildElement(response, kSamlAssertionNs, "EncryptedAssertion")) return Refuse("encrypted assertion");
  xmlNode* assertion = assertions.front();
  validated.assertionId = GetAttribute(assertion, "ID").value_or("");
  if (GetAttribute(assertion, "Version") != "2.0" || validated.assertionId.empty())
    return Refuse("not a SAML 2.0 Assertion");

  // Only the root and its one assertion can vouch; what is read below is what one of them covers.
  const SamlValidationContext context{settings.trustedCertificates};
  const samlSignatureVerifier verifier;
  if (samlElementHasSignature(response)) {
    if (auto refused = verifier.VerifySignature(context, response)) return Refuse(*refused);
    // VerifySignature on a Response has also checked the assertion's own signature if there is
    // one, so its presence is enough here.
    validated.assertionSigned = samlElementHasSignature(assertion);
  } else if (samlElementHasSignature(assertion)) {
    if (auto refused = verifier.VerifySignature(context, assertion)) return Refuse(*refused);
    validated.assertionSigned = true;
  } else {
    return Refuse("neither the response nor the assertion is signed");
  }

  SamlClock::time_point earliest = SamlClock::time_point::max();
  if (auto refused = CheckIssueInstant(response, now, earliest)) return Refuse(*refused);
  if (auto refused = CheckIssueInstant(assertion, now, earliest)) return Refuse(*refused);
  // With both instants at 10:00:00 this gives 10:06:01. The age check still accepts 10:06:00
  // itself, and the extra second puts the expiry after that last moment.
  validated.expires = earliest + kSamlResponseMaxAge + kSamlClockSkew + 1s;

  const std::vector<xmlNode*> conditions = ChildElements(assertion, kSamlAssertionNs, "Conditions");
  if (conditions.size() > 1) return Refuse("more than one Conditions");
  if (!conditions.empty()) {
    const xmlNode* condition = conditions.front();
    // Each bound is optional, but one that is present and does not parse is refused like one that
    // is not met.
    if (GetAttribute(condition, "NotBefore")) {
      std::optional<SamlClock::time_point> notBefore = TimeAttribute(condition, "NotBefore");
      // The skew widens the window at its start: a NotBefore of 10:00:00 is met from 09:57:00 on.
      if (!notBefore || now < *notBefore - kSamlClockSkew) return Refuse("conditions not yet valid");
    }
    if (GetAttribute(condition, "NotOnOrAfter")) {
      std::optional<SamlClock::time_point> notOnOrAfter = TimeAttribute(condition, "NotOnOrAfter");
      if (!notOnOrAfter || now >= *notOnOrAfter + kSamlClockSkew) return Refuse("conditions expired");
      // No extra second is needed here because the bound is exclusive: a NotOnOrAfter of 10:01:00
      // is refused from 10:04:00 on, which is the expiry itself.
      validated.expires = std::min(validated.expires, *notOnOrAfter + kSamlClockSkew);
    }
  }

  const std::vector<xmlNode*> issuers = ChildElements(assertion, kSamlAssertionNs, "Issuer");
  // Blanks around the issuer's text are dropped, but the configured entity ID is compared as it
  // stands.
  if (issuers.size() != 1 || Trim(NodeText(issuers.front())) != settings.idpEntityId)
    return Refuse("assertion issuer is not the IdP");

  // The pointers are set only after the last check. Moving the result afterwards hands over the
  // tree's owner and leaves the nodes where they are, so they stay valid.
  validated.response = response;
  validated.assertion = assertion;
  return {std::move(validated), {}};
}

SamlResponseFields samlResponseFields(const ValidatedSamlResponse& validated) {
  SamlResponseFields fields;
  const xmlNode* response = validated.response;
  if (!IsElement(response, kSamlProtocolNs, "Response")) {
    fields.error = "invalid SAML response correlation";
    return fields;
  }
  fields.InResponseTo = GetAttribute(response, "InResponseTo").value_or("");
  fields.Destination = GetAttribute(response, "Destination").value_or("");
  fields.Issuer = std::string(Trim(NodeText(FirstChildElement(response, kSamlAssertionNs, "Issuer"))));
  // A response without InResponseTo answers no request of ours and cannot be matched to a login.
  // The other fields stay filled in beside the error.
  if (fields.InResponseTo.empty()) fields.error = "invalid SAML response correlation";
  return fields;
}

// Keeps the document's structure and order: attributes with the same name are not merged, and one
// without values stays, with an empty list.
std::vector<samlAttributeStatementResult> samlAttributeStatementResults(const xmlNode* assertion) {
  std::vector<samlAttributeStatementResult> statements;
  for (const xmlNode* statement : ChildElements(assertion, kSamlAssertionNs, "AttributeStatement")) {
    samlAttributeStatementResult& result = statements.emplace_back();
    for (const xmlNode* attribute : ChildElements(statement, kSamlAssertionNs, "Attribute")) {
      samlAttributeResult& read = result.attributes.emplace_back();
      read.friendlyName = GetAttribute(attribute, "FriendlyName").value_or("");
      read.name = GetAttribute(attribute, "Name").value_or("");
      read.nameFormat = GetAttribute(attribute, "NameFormat").value_or("");
      for (const xmlNode* value : ChildElements(attribute, kSamlAssertionNs, "AttributeValue")) {
        samlAttributeValueResult& out = read.values.emplace_back();
        // Reads xsi:type as written, so "xs:string" keeps its prefix and is not resolved to a
        // namespace. libxml2 allocates the text, and the pointer frees it after the copy below.
        XmlCharPtr type(xmlGetNsProp(value, reinterpret_cast<const xmlChar*>("type"),
                                     reinterpret_cast<const xmlChar*>(kXmlSchemaInstanceNs.data())));
        out.type = std::string(XmlView(type.get()));
        out.value = NodeText(value);
      }
    }
  }
  return statements;
}

}  // namespace bx::signon
