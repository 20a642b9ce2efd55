/*
 * Decides whether the XML signature on a Response or Assertion vouches for that very element.
 * RegisterSamlIds has to run on the parsed tree first, because xmlsec resolves a Reference such as
 * "#_r1" through the document's ID table. VerifySignature then takes the element through its form
 * check, the choice of certificates and one xmlsec run per certificate, and for a Response repeats
 * this for its signed assertions. Throughout, an empty optional means accepted and a text is the
 * reason for refusal.
 */
#include "signon/saml_signature.hpp"

#include "support/base64.hpp"

#include <libxml/valid.h>
#include <xmlsec/crypto.h>
#include <xmlsec/keys.h>
#include <xmlsec/transforms.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmlsec.h>

#include <algorithm>
#include <memory>

namespace bx::signon {

namespace {

// The comparison is exact, byte for byte. Callers pass a missing Algorithm as the empty text,
// which is in none of the lists, so absent and unknown algorithms are refused alike.
template <std::size_t N>
bool Listed(const std::array<std::string_view, N>& list, std::string_view uri) {
  return std::find(list.begin(), list.end(), uri) != list.end();
}

// The transform ids of the lists above, in xmlsec's terms.
void EnableTransforms(xmlSecDSigCtxPtr ctx) {
  // Canonicalization is used in two places, on SignedInfo and as a step of a Reference, so these
  // ids go into both enabled lists below.
  const xmlSecTransformId canonicalizations[] = {xmlSecTransformExclC14NId, xmlSecTransformInclC14NId,
                                                 xmlSecTransformInclC14N11Id};
  const xmlSecTransformId signatures[] = {xmlSecTransformRsaSha256Id,   xmlSecTransformRsaSha384Id,
                                          xmlSecTransformRsaSha512Id,   xmlSecTransformEcdsaSha256Id,
                                          xmlSecTransformEcdsaSha384Id, xmlSecTransformEcdsaSha512Id};
  const xmlSecTransformId digests[] = {xmlSecTransformSha256Id, xmlSecTransformSha384Id, xmlSecTransformSha512Id};
  // xmlsec allows every transform while an enabled list is empty; the first id added turns it into
  // an allow list. Both lists must therefore be filled before the verify call.
  xmlSecDSigCtxEnableReferenceTransform(ctx, xmlSecTransformEnvelopedId);
  for (xmlSecTransformId id : canonicalizations) {
    xmlSecDSigCtxEnableReferenceTransform(ctx, id);
    xmlSecDSigCtxEnableSignatureTransform(ctx, id);
  }
  for (xmlSecTransformId id : digests) xmlSecDSigCtxEnableReferenceTransform(ctx, id);
  for (xmlSecTransformId id : signatures) xmlSecDSigCtxEnableSignatureTransform(ctx, id);
}

// Destroying the context also destroys its signKey, so the key loaded below needs no owner of its
// own.
struct DSigCtxFree {
  void operator()(xmlSecDSigCtx* ctx) const { xmlSecDSigCtxDestroy(ctx); }
};

// A context holds the state and result of one verification, so each certificate tried gets a new
// one. False covers a key that does not load as well as a signature that does not match.
bool VerifyWithCertificate(xmlNode* signature, const std::string& der) {
  std::unique_ptr<xmlSecDSigCtx, DSigCtxFree> ctx(xmlSecDSigCtxCreate(nullptr));
  if (!ctx) return false;
  ctx->flags |= XMLSEC_DSIG_FLAGS_IGNORE_MANIFESTS;
  // Only references into the same document are resolved; a file or network URI is refused by
  // xmlsec itself, in addition to the URI check in CheckShape.
  ctx->enabledReferenceUris = xmlSecTransformUriTypeSameDocument;
  // With signKey set beforehand, xmlsec does not look for a key in KeyInfo.
  ctx->signKey = xmlSecCryptoAppKeyLoadMemory(reinterpret_cast<const xmlSecByte*>(der.data()), der.size(),
                                              xmlSecKeyDataFormatCertDer, nullptr, nullptr, nullptr);
  if (!ctx->signKey) return false;
  EnableTransforms(ctx.get());
  // A negative return means that processing failed. A wrong digest or signature value still
  // returns 0 and shows only in the status, so both have to be tested.
  if (xmlSecDSigCtxVerify(ctx.get(), signature) < 0) return false;
  return ctx->status == xmlSecDSigStatusSucceeded;
}

std::optional<std::string> Attribute(const xmlNode* node, std::string_view name) { return GetAttribute(node, name); }

// xs:ID is an NCName; an ID outside its ASCII part could make "#" + ID read as an XPointer expression.
bool PlainId(std::string_view id) {
  if (id.empty()) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  // A digit, "-" or "." may follow but not lead: "_a1" passes, "1a" does not.
  if (!letter(id.front())) return false;
  return std::all_of(id.begin(), id.end(),
                     [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; });
}

// Certificates in XML are commonly broken over several lines, so the blanks go before decoding.
std::string WithoutWhiteSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') out.push_back(c);
  return out;
}

// The signature's form before anything is computed: one Reference to the vouching element's own ID, the
// enveloped transform and at most one listed canonicalization, listed algorithms.
std::optional<std::string> CheckShape(const xmlNode* signature, const xmlNode* element) {
  const std::vector<xmlNode*> signedInfos = ChildElements(signature, kXmlDsigNs, "SignedInfo");
  // With two SignedInfo elements, the one read here need not be the one that xmlsec computes over.
  if (signedInfos.size() != 1) return "signature without exactly one SignedInfo";
  const xmlNode* signedInfo = signedInfos.front();
  const xmlNode* c14n = FirstChildElement(signedInfo, kXmlDsigNs, "CanonicalizationMethod");
  if (!c14n || !Listed(kSamlCanonicalizations, Attribute(c14n, "Algorithm").value_or("")))
    return "canonicalization not accepted";
  const xmlNode* method = FirstChildElement(signedInfo, kXmlDsigNs, "SignatureMethod");
  if (!method || !Listed(kSamlSignatureMethods, Attribute(method, "Algorithm").value_or("")))
    return "signature method not accepted";
  const std::vector<xmlNode*> references = ChildElements(signedInfo, kXmlDsigNs, "Reference");
  if (references.size() != 1) return "signature without exactly one reference";
  const xmlNode* reference = references.front();

  const std::string id = Attribute(element, "ID").value_or("");
  if (!PlainId(id)) return "signed element's ID is not a plain name";
  // An absent URI differs from any text and is refused, and so is the empty URI, which means the
  // whole document. For an element with ID "_r1" only "#_r1" passes.
  if (Attribute(reference, "URI") != "#" + id) return "reference is not to the signed element";

  const xmlNode* transforms = FirstChildElement(reference, kXmlDsigNs, "Transforms");
  const std::vector<xmlNode*> steps =
      transforms ? ChildElements(transforms, kXmlDsigNs, "Transform") : std::vector<xmlNode*>{};
  // Equal counts mean that Transforms holds nothing but Transform elements. Enveloped plus one
  // canonicalization gives 2 and 2; a foreign element beside them would give 3 and 2.
  if (!transforms || ElementChildren(transforms).size() != steps.size() || steps.empty() || steps.size() > 2)
    return "transforms not accepted";
  // The enveloped transform comes first because it takes the signature out of the node set, which
  // must happen before canonicalization turns the nodes into bytes.
  if (Attribute(steps[0], "Algorithm") != kEnvelopedSignature) return "transforms not accepted";
  if (steps.size() == 2 && !Listed(kSamlCanonicalizations, Attribute(steps[1], "Algorithm").value_or("")))
    return "transforms not accepted";
  const xmlNode* digest = FirstChildElement(reference, kXmlDsigNs, "DigestMethod");
  if (!digest || !Listed(kSamlDigestMethods, Attribute(digest, "Algorithm").value_or("")))
    return "digest method not accepted";
  return std::nullopt;
}

// A certificate in KeyInfo equal to a trusted one narrows the trial to it; KeyInfo never adds a key.
std::vector<const std::string*> KeysToTry(const SamlValidationContext& context, const xmlNode* signature) {
  // The pointers refer to the strings in context.trustedCertificates, so the context must outlive
  // the result.
  std::vector<const std::string*> keys;
  if (const xmlNode* keyInfo = FirstChildElement(signature, kXmlDsigNs, "KeyInfo")) {
    for (const xmlNode* data : ChildElements(keyInfo, kXmlDsigNs, "X509Data")) {
      for (const xmlNode* certificate : ChildElements(data, kXmlDsigNs, "X509Certificate")) {
        support::Base64Decoded der = support::Base64Decode(WithoutWhiteSpace(NodeText(certificate)));
        // A certificate that does not decode is passed over, not refused: KeyInfo is only a hint,
        // and the full list below still applies.
        if (der.error) continue;
        for (const std::string& trusted : context.trustedCertificates)
          if (trusted == der.bytes) return {&trusted};
      }
    }
  }
  for (const std::string& trusted : context.trustedCertificates) keys.push_back(&trusted);
  return keys;
}

// The cheap checks of form come before any cryptography. One certificate that verifies is enough,
// so during a key change the old and the new one can both be configured.
std::optional<std::string> ValidateOwnSignature(const SamlValidationContext& context, xmlNode* element) {
  const std::vector<xmlNode*> signatures = ChildElements(element, kXmlDsigNs, "Signature");
  if (signatures.empty()) return "element is not signed";
  if (signatures.size() > 1) return "element has more than one signature";
  xmlNode* signature = signatures.front();
  if (auto refused = CheckShape(signature, element)) return refused;
  if (context.trustedCertificates.empty()) return "no trusted certificate";
  for (const std::string* key : KeysToTry(context, signature))
    if (VerifyWithCertificate(signature, *key)) return std::nullopt;
  return "signature does not verify with a trusted certificate";
}

// Walks the siblings in a loop and the children by recursion, so the stack depth follows the
// nesting of the elements and not their number.
std::optional<std::string> RegisterIds(xmlDoc* doc, xmlNode* node) {
  for (xmlNode* child = node; child; child = child->next) {
    if (child->type != XML_ELEMENT_NODE) continue;
    for (xmlAttr* attribute = child->properties; attribute; attribute = attribute->next) {
      if (attribute->ns || XmlView(attribute->name) != "ID") continue;
      XmlCharPtr value(xmlNodeListGetString(doc, attribute->children, 1));
      if (!value || !*value.get()) continue;
      // The lookup comes before the registration, since a repeated ID would leave open which
      // element "#ID" means.
      if (xmlGetID(doc, value.get())) return "an ID is used twice";
      if (!xmlAddID(nullptr, doc, value.get(), attribute)) return "an ID cannot be registered";
    }
    if (auto refused = RegisterIds(doc, child->children)) return refused;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> RegisterSamlIds(xmlDoc* doc) {
  // A second call on the same tree is refused too, once the first has registered an ID.
  if (doc->ids) return "the document declares IDs of its own";
  return RegisterIds(doc, xmlDocGetRootElement(doc));
}

// Looks at direct children only, so a Response whose assertion alone is signed counts as unsigned
// here.
bool samlElementHasSignature(const xmlNode* element) {
  return FirstChildElement(element, kXmlDsigNs, "Signature") != nullptr;
}

std::optional<std::string> samlSignatureVerifier::VerifySignature(const SamlValidationContext& context,
                                                                  xmlNode* element) const {
  if (auto refused = ValidateOwnSignature(context, element)) return refused;
  // An Assertion is done at this point; only a Response goes on to the assertions inside it.
  if (!IsElement(element, kSamlProtocolNs, "Response")) return std::nullopt;
  for (xmlNode* assertion : ChildElements(element, kSamlAssertionNs, "Assertion")) {
    if (samlElementHasSignature(assertion)) {
      // A valid Response signature does not excuse a bad one on the assertion: where both exist,
      // both must verify.
      if (auto refused = validateNestedSamlSignature(context, assertion)) return refused;
    } else if (requireSignedAssertions) {
      return "SAML assertion signature is required";
    }
  }
  return std::nullopt;
}

// Takes the same path as the outer signature, so the Reference must name the assertion's own ID;
// one naming the Response is refused.
std::optional<std::string> validateNestedSamlSignature(const SamlValidationContext& context, xmlNode* assertion) {
  return ValidateOwnSignature(context, assertion);
}

}  // namespace bx::signon
