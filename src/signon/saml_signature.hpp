// XML signatures of a SAML response, bound to the elements that are then read: the IDs of the one tree, the
// shape a signature must have before it is checked, the algorithms accepted, and the check itself (xmlsec, in
// place, with a trusted certificate's key and never one that KeyInfo names).
#pragma once

#include "signon/saml_xml.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bx::signon {

inline constexpr std::string_view kEnvelopedSignature = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";
// SHA-1 is refused (its collisions are practical), and so are DSA, HMAC and MD5.
inline constexpr std::array<std::string_view, 6> kSamlSignatureMethods = {
    "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256",   "http://www.w3.org/2001/04/xmldsig-more#rsa-sha384",
    "http://www.w3.org/2001/04/xmldsig-more#rsa-sha512",   "http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha256",
    "http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha384", "http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha512",
};
inline constexpr std::array<std::string_view, 3> kSamlDigestMethods = {
    "http://www.w3.org/2001/04/xmlenc#sha256",
    "http://www.w3.org/2001/04/xmldsig-more#sha384",
    "http://www.w3.org/2001/04/xmlenc#sha512",
};
// None "with comments": a comment would then be signed while the reader skips it. XPath, XSLT, XPointer and
// Base64 transforms are never accepted.
inline constexpr std::array<std::string_view, 3> kSamlCanonicalizations = {
    "http://www.w3.org/2001/10/xml-exc-c14n#",
    "http://www.w3.org/TR/2001/REC-xml-c14n-20010315",
    "http://www.w3.org/2006/12/xml-c14n11",
};

// What a signature may be checked against: the DER bytes of the validation metadata's signing certificates.
// The element's ID attribute is "ID", registered by RegisterSamlIds.
struct SamlValidationContext {
  std::vector<std::string> trustedCertificates;
};

// Registers every "ID" attribute without a namespace as the document's IDs. Refused: a document that already
// has IDs after parsing (xml:id), and a value seen twice. Nothing else is an ID.
std::optional<std::string> RegisterSamlIds(xmlDoc* doc);

// A direct child Signature in the XML-DSig namespace.
bool samlElementHasSignature(const xmlNode* element);

struct samlSignatureVerifier {
  // The ACS leaves this false and enforces signed assertions in its own step, so that the refusal has its own
  // code.
  bool requireSignedAssertions = false;

  // The element's own enveloped signature, then, for a Response, the signature of each direct child Assertion
  // that has one (and, with requireSignedAssertions, the absence of one).
  std::optional<std::string> VerifySignature(const SamlValidationContext& context, xmlNode* element) const;
};

// The assertion's own signature, checked in place: canonicalization in the one tree sees the namespaces in
// scope, as a detached copy carrying them would, without a second tree.
std::optional<std::string> validateNestedSamlSignature(const SamlValidationContext& context, xmlNode* assertion);

}  // namespace bx::signon
