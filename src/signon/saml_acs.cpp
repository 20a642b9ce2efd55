/*
 * Takes a posted SAML response to a redirect through one coroutine that stops at the first failed
 * check and answers it with a smlacs code. The RelayState is recovered first, because the provider
 * key, base URL and request ID in it decide what the assertion is compared with. Once the tree is
 * validated, the assertion checks fill the result and its expiry, the replay check records the
 * assertion until that expiry, and only then is the result posted to the business tier. The
 * redirect waits for an explicit acknowledgement. An exception on the way ends in one general
 * error answer.
 */
#include "signon/saml_acs.hpp"

#include "bt/bt_client.hpp"
#include "bt/catch_all.hpp"
#include "bt/envelope.hpp"
#include "http/form.hpp"
#include "signon/saml_urls.hpp"
#include "signon/shared_settings.hpp"
#include "signon/state_protection.hpp"
#include "support/base32.hpp"
#include "support/cloud_ezjson.hpp"
#include "support/guid.hpp"
#include "support/json_writer.hpp"

#include <boost/json/value.hpp>

#include <algorithm>
#include <regex>

namespace bx::signon {

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace cloud = support::cloud;

// A confirmation with another Method, or with none, is skipped and does not by itself refuse the
// assertion.
constexpr std::string_view kBearer = "urn:oasis:names:tc:SAML:2.0:cm:bearer";

constexpr SamlAcsFailure kUnexpected{"smlacs001", "Unable to validate the SAML response."};

// Any read error becomes an empty string, so a member that cannot be read meets the same blank,
// URL or pattern test in Consume as an empty one.
std::string StringMember(const cloud::Object& object, const char* name) {
  auto read = cloud::GetString(object, {name});
  return read.err ? std::string() : std::move(read.value);
}

// None stands for a missing attribute as well as for one that does not parse. A caller that must
// tell them apart looks at GetAttribute first, as ConfirmedUntil does for NotBefore.
std::optional<SamlClock::time_point> TimeAttribute(const xmlNode* node, std::string_view name) {
  std::optional<std::string> text = GetAttribute(node, name);
  if (!text) return std::nullopt;
  return ParseXsDateTime(*text);
}

// Every audience restriction must name this service provider, and there must be one.
bool AudienceHolds(const xmlNode* assertion, std::string_view entityId) {
  const xmlNode* conditions = FirstChildElement(assertion, kSamlAssertionNs, "Conditions");
  const std::vector<xmlNode*> restrictions = ChildElements(conditions, kSamlAssertionNs, "AudienceRestriction");
  // Without this test the loop below would run zero times and an assertion for nobody in
  // particular would pass.
  if (restrictions.empty()) return false;
  // Audiences inside one restriction are alternatives, while the restrictions all have to hold.
  // With {other, us} and {other} the first names us, the second does not, and the result is false.
  for (const xmlNode* restriction : restrictions) {
    bool named = false;
    for (const xmlNode* audience : ChildElements(restriction, kSamlAssertionNs, "Audience"))
      named = named || NodeText(audience) == entityId;
    if (!named) return false;
  }
  return true;
}

// A bearer confirmation for this request and this ACS, alive now; holder-of-key cannot be proved by a browser
// post, and the client's address is not checked since clients sit behind proxies. Gives the moment the last
// holding confirmation expires.
std::optional<SamlClock::time_point> ConfirmedUntil(const xmlNode* subject, const SamlAssertionChecks& checks) {
  // Stays none until some confirmation data passes every test; the caller takes none as a refusal.
  std::optional<SamlClock::time_point> until;
  for (const xmlNode* confirmation : ChildElements(subject, kSamlAssertionNs, "SubjectConfirmation")) {
    if (GetAttribute(confirmation, "Method") != kBearer) continue;
    for (const xmlNode* data : ChildElements(confirmation, kSamlAssertionNs, "SubjectConfirmationData")) {
      // An absent attribute is an empty optional and compares unequal to any text, so data without
      // InResponseTo or Recipient is skipped like data with a wrong one.
      if (GetAttribute(data, "InResponseTo") != checks.authnRequestId) continue;
      if (GetAttribute(data, "Recipient") != checks.acsUrl) continue;
      // The browser profile requires NotOnOrAfter on bearer data.
      std::optional<SamlClock::time_point> notOnOrAfter = TimeAttribute(data, "NotOnOrAfter");
      // The end is exclusive. If the skew were 60 seconds, a NotOnOrAfter of 12:00:00 would still
      // hold at 12:00:59 and fail at 12:01:00.
      if (!notOnOrAfter || checks.now >= *notOnOrAfter + kSamlClockSkew) continue;
      // NotBefore may be absent, but one that is present and unreadable must not count as absent,
      // hence the separate presence test before the parse.
      if (GetAttribute(data, "NotBefore")) {
        std::optional<SamlClock::time_point> notBefore = TimeAttribute(data, "NotBefore");
        if (!notBefore || *notBefore > checks.now + kSamlClockSkew) continue;
      }
      // The latest end wins, because the assertion can pass as long as one confirmation holds:
      // ends of 12:05 and 12:10 give 12:10. Taking the earlier one would let the replay entry
      // lapse while the assertion still passes. The min() start lets the first end found replace
      // it.
      until = std::max(until.value_or(SamlClock::time_point::min()), *notOnOrAfter + kSamlClockSkew);
    }
  }
  return until;
}

// Writes one array value, so the caller must have written its key already. Empty lists are still
// written, as in {"attributes":[]}, while friendlyName, nameFormat and type are left out when
// empty.
void WriteStatements(support::JsonWriter& writer, const std::vector<samlAttributeStatementResult>& statements) {
  writer.BeginArray();
  for (const samlAttributeStatementResult& statement : statements) {
    writer.BeginObject();
    writer.Key("attributes");
    writer.BeginArray();
    for (const samlAttributeResult& attribute : statement.attributes) {
      writer.BeginObject();
      if (!attribute.friendlyName.empty()) {
        writer.Key("friendlyName");
        writer.String(attribute.friendlyName);
      }
      writer.Key("name");
      writer.String(attribute.name);
      if (!attribute.nameFormat.empty()) {
        writer.Key("nameFormat");
        writer.String(attribute.nameFormat);
      }
      writer.Key("values");
      writer.BeginArray();
      for (const samlAttributeValueResult& value : attribute.values) {
        writer.BeginObject();
        if (!value.type.empty()) {
          writer.Key("type");
          writer.String(value.type);
        }
        writer.Key("value");
        writer.String(value.value);
        writer.EndObject();
      }
      writer.EndArray();
      writer.EndObject();
    }
    writer.EndArray();
    writer.EndObject();
  }
  writer.EndArray();
}

bool IsUrlEncodedForm(const http::Form& form) { return form.body_kind == http::FormBody::urlencoded; }

// Steps 1 to 35, with the replay check between 31 and 32; a failure raised on the way reaches the catch-all of
// SamlResponse.
asio::awaitable<void> Consume(http::Request& req, http::Response& resp) {
  const SignonState& state = State(req);
  // Returns nothing, so "co_return fail(...)" writes the error answer and ends the coroutine in
  // one statement.
  auto fail = [&](std::string_view code, std::string_view message) { sendSamlAcsError(resp, req, code, message); };

  if (req.method() != http::bhttp::verb::post) co_return fail("smlacs002", "The SAML response must use HTTP POST.");
  if (state.settings.BtInstanceId.empty()) co_return fail("smlacs003", "The business tier ID is not configured.");
  // A node that has not yet polled takes the settings that another node shared before it refuses.
  if (!state.samlSetupComplete.load() && state.settingsShare) co_await state.settingsShare->FetchAll(state);
  // The flag is read again because the fetch above may have set it while this coroutine was
  // suspended. Without a settings share this is simply the refusal.
  if (!state.samlSetupComplete.load())
    co_return fail("smlacs004", "SAML provider configuration is not initialized.");

  http::Form form = co_await http::ReadForm(req, http::FormLimits{.body_limit = kSamlAcsBodyLimit});
  if (!form.ok() || (IsUrlEncodedForm(form) && form.body.FirstBroken()))
    co_return fail("smlacs006", "The SAML response form is invalid or too large.");
  // Only a URL-encoded form has fields here; a multipart body counts as none.
  if (!IsUrlEncodedForm(form)) form.body.Clear();

  // Tested before SAMLResponse is counted; an artifact post would otherwise be answered as a
  // missing response, smlacs007.
  if (form.query.Count("SAMLart") > 0 || form.body.Count("SAMLart") > 0)
    co_return fail("smlacs032", "SAML artifact responses are not supported.");
  const std::optional<std::string_view> samlResponse = form.body.First("SAMLResponse");
  // First alone would quietly pick one of several fields. Two SAMLResponse fields are refused even
  // when they are equal, and RelayState below follows the same rule.
  if (form.body.Count("SAMLResponse") != 1 || !samlResponse || IsBlank(*samlResponse))
    co_return fail("smlacs007", "SAMLResponse is required exactly once.");
  if (samlResponse->size() > kSamlResponseLimit) co_return fail("smlacs008", "SAMLResponse is too large.");
  const std::optional<std::string_view> relayState = form.body.First("RelayState");
  if (form.body.Count("RelayState") != 1 || !relayState || IsBlank(*relayState))
    co_return fail("smlacs009", "RelayState is required exactly once.");
  if (relayState->size() > kSamlRelayStateLimit) co_return fail("smlacs010", "RelayState is too large.");

  Opened<LoginState> login = recoverSamlRelayState(state, *relayState);
  if (login.error) co_return fail("smlacs011", "RelayState is invalid.");
  // A reference into login, which therefore has to stay alive and unmoved while members are read
  // from it.
  const cloud::Object& blob = login.value.object;
  if (IsBlank(StringMember(blob, "authToken")))
    co_return fail("smlacs012", "RelayState does not contain an authentication token.");
  const std::string PrvPk = StringMember(blob, "PrvPk");
  if (IsBlank(PrvPk)) co_return fail("smlacs013", "RelayState does not contain a provider key.");
  // Only the form is tested here. The parsed value is dropped, and the text as it came is used for
  // the lookup and sent on as providerPk.
  if (!support::ParseGuid(PrvPk)) co_return fail("smlacs014", "RelayState contains an invalid provider key.");
  // One snapshot serves the whole request. The shared pointer keeps this table alive across the
  // suspensions below, so the provider reference stays valid even if new settings replace the
  // table meanwhile.
  const std::shared_ptr<const SamlProviderTable> providers = state.samlProviders.load();
  const auto found = providers->find(PrvPk);
  if (found == providers->end()) co_return fail("smlacs015", "The selected SAML provider is not configured.");
  const samlProviderConfig& provider = found->second;
  const SamlUrlResult baseUrl = parseSamlHttpUrl(StringMember(blob, "BaseUrl"));
  if (baseUrl.error) co_return fail("smlacs016", "RelayState contains an invalid Brindlex base URL.");
  const std::string AuthnRequestId = StringMember(blob, "AuthnRequestId");
  // regex_match needs the whole text to fit the pattern, not just a part. The ID is later compared
  // with InResponseTo on the response and on the confirmation data, which ties the answer to the
  // login that asked for it.
  if (!std::regex_match(AuthnRequestId, samlAuthnRequestIdPattern))
    co_return fail("smlacs017", "RelayState contains an invalid AuthnRequest ID.");
  // This is the issuer the response must name, and it goes into the replay check together with the
  // assertion ID, so a blank one cannot be worked with.
  if (IsBlank(provider.IdpEntityId))
    co_return fail("smlacs018", "The selected SAML provider has no IdP entity ID.");
  if (parseSamlHttpUrl(provider.SsoUrl).error)
    co_return fail("smlacs019", "The selected SAML provider has no valid SSO URL.");
  // The provider's setting decides, before the response is even decoded: a provider that insists
  // on encryption is refused outright instead of being served with a plain assertion.
  if (provider.RequireEncryptedAssertions)
    co_return fail("smlacs020", "Encrypted SAML assertions are not supported.");
  const SamlUrlResult acsUrl = samlAcsUrl(provider, baseUrl.value);
  if (acsUrl.error) co_return fail("smlacs021", "The SAML assertion consumer service URL is invalid.");
  const SamlTextResult entityIdText = samlServiceProviderEntityIdValue(&baseUrl.value, state.settings.BtInstanceId);
  if (entityIdText.error) co_return fail("smlacs022", "Unable to construct the SAML service provider entity ID.");
  // The parse brings the entity ID into the written form that the metadata route also publishes;
  // the audience is compared with it as exact text.
  const SamlUrlResult entityId = parseSamlHttpUrl(entityIdText.text);
  if (entityId.error) co_return fail("smlacs023", "The SAML service provider entity ID is invalid.");
  const ValidationMetadataResult metadata = samlValidationMetadata(&provider);
  if (metadata.error)
    co_return fail("smlacs024", "The selected SAML provider metadata or signing certificate is invalid.");

  // Decoded and parsed once; validation runs on this thread, as the relay decodes its bodies (a usual
  // response takes well under a millisecond).
  const SamlClock::time_point now = SamlNow();
  support::Base64Decoded xml = DecodeSamlResponse(*samlResponse);
  SamlValidation validation;
  if (!xml.error)
    validation = ValidateSamlResponse(
        xml.bytes, {metadata.metadata.entityID, SamlSigningCertificates(metadata.metadata)}, now);
  // Undecodable text and a failed validation share one code, so the answer does not tell which of
  // the two it was.
  if (xml.error || !validation.value) co_return fail("smlacs025", "The SAML response failed validation.");
  const ValidatedSamlResponse& validated = *validation.value;

  // Named strings are needed because SamlAssertionChecks holds only views; passing text() straight
  // into it would leave them pointing at destroyed temporaries.
  const std::string acsText = acsUrl.value.text(), entityText = entityId.value.text();
  samlValidatedResult result;
  SamlClock::time_point usableUntil;
  // The values are matched by position. Four neighbours are all string views, so a swapped pair
  // would still compile and compare the wrong texts.
  const SamlAssertionChecks checks{provider.RequireSignedAssertions, entityText, acsText, AuthnRequestId,
                                   provider.IdpEntityId, now};
  if (std::optional<SamlAcsFailure> refused = CheckSamlAssertion(validated, checks, result, &usableUntil))
    co_return fail(refused->code, refused->message);

  // Tested and recorded in one step; the entry stays even if the business tier then fails, since it may have
  // acted on the result. With a shared store the step is the store's, so it holds across every node.
  SamlReplayOutcome replay = SamlReplayOutcome::unreachable;
  // Both branches get the same issuer, assertion ID and end time. After usableUntil the assertion
  // fails the time checks anyway, so an entry has no use beyond it.
  if (state.grantStoreClient)
    replay = co_await UseSamlAssertionInStore(*state.grantStoreClient, provider.IdpEntityId, validated.assertionId,
                                              usableUntil, now);
  else
    replay = state.samlReplay->Use(provider.IdpEntityId, validated.assertionId, usableUntil, now);
  // Only first_use goes on. A full or unreachable record refuses the login too, since a use that
  // cannot be recorded could be repeated.
  switch (replay) {
    case SamlReplayOutcome::first_use:
      break;
    case SamlReplayOutcome::replayed:
      co_return fail("smlacs037", "The SAML assertion has already been used.");
    case SamlReplayOutcome::full:
      co_return fail("smlacs038", "Too many SAML logins at once; try again shortly.");
    case SamlReplayOutcome::unreachable:
      co_return fail("smlacs039", "The SAML assertion cannot be checked against earlier logins now.");
  }

  // CheckSamlAssertion has filled the other three members; state and providerPk come from the
  // RelayState and must be set before the result is posted.
  result.state = login.value.blob;
  result.providerPk = PrvPk;
  // The reference validated points into this value and must not be read from here on.
  validation.value.reset();  // the tree is not needed while the business tier answers
  // A value means failure and none means acknowledged. The text itself is dropped in favour of the
  // fixed message.
  if (co_await postSamlValidatedResult(state, result))
    co_return fail("smlacs029", "The Business Tier did not accept the validated SAML response.");

  // Built only after the acknowledgement, so the browser reaches the start page with
  // claimsRecvd=true only when the business tier has confirmed the claims.
  const std::string startPage = JoinUrlPath(baseUrl.value.url, "rs/index.htm").buffer();
  if (startPage.empty()) co_return fail("smlacs030", "Unable to construct the Brindlex callback URL.");
  const SamlUrlResult callback = parseSamlHttpUrl(startPage + "?claimsRecvd=true");
  if (callback.error) co_return fail("smlacs031", "The Brindlex callback URL is invalid.");
  resp.Redirect(http::bhttp::status::found, callback.value.text());
}

}  // namespace

// The first failed check decides the code. The result and usableUntil are written only after the
// last check, so a refusal leaves both as the caller passed them.
std::optional<SamlAcsFailure> CheckSamlAssertion(const ValidatedSamlResponse& validated,
                                                 const SamlAssertionChecks& checks, samlValidatedResult& result,
                                                 SamlClock::time_point* usableUntil) {
  const xmlNode* assertion = validated.assertion;
  if (checks.requireSignedAssertions && !validated.assertionSigned)
    return SamlAcsFailure{"smlacs026", "The SAML assertion must be signed."};
  if (!AudienceHolds(assertion, checks.entityId))
    return SamlAcsFailure{"smlacs033", "The SAML assertion audience is invalid."};
  const std::vector<xmlNode*> subjects = ChildElements(assertion, kSamlAssertionNs, "Subject");
  // No Subject and several Subjects both become null and end as smlacs034, so the code after that
  // refusal can rely on a subject being there.
  const xmlNode* subject = subjects.size() == 1 ? subjects.front() : nullptr;
  const std::optional<SamlClock::time_point> confirmedUntil = subject ? ConfirmedUntil(subject, checks) : std::nullopt;
  if (!confirmedUntil) return SamlAcsFailure{"smlacs034", "The SAML assertion subject confirmation is invalid."};
  // An EncryptedID counts as no name ID: the server has no key.
  const std::vector<xmlNode*> nameIds = ChildElements(subject, kSamlAssertionNs, "NameID");
  // The count is tested first, so front() is not called on an empty list.
  if (nameIds.size() != 1 || IsBlank(NodeText(nameIds.front())))
    return SamlAcsFailure{"smlacs027", "The validated SAML assertion has no Subject NameID."};
  const SamlResponseFields fields = samlResponseFields(validated);
  // ConfirmedUntil has matched the ID on the confirmation data; this matches it on the response
  // itself, and both have to agree.
  if (fields.error || fields.InResponseTo != checks.authnRequestId)
    return SamlAcsFailure{"smlacs028", "The validated SAML response has an invalid InResponseTo value."};
  if (fields.Destination != checks.acsUrl)
    return SamlAcsFailure{"smlacs035", "The validated SAML response has an invalid destination."};
  if (fields.Issuer != checks.idpEntityId)
    return SamlAcsFailure{"smlacs036", "The validated SAML response has an invalid issuer."};
  // The assertion stops passing when either limit is reached: 12:03 for the validated response and
  // 12:10 for the confirmation give 12:03.
  if (usableUntil) *usableUntil = std::min(validated.expires, *confirmedUntil);
  result.inResponseTo = fields.InResponseTo;
  result.nameID = NodeText(nameIds.front());
  result.attributeStatements = samlAttributeStatementResults(assertion);
  return std::nullopt;
}

// A written result holds at least its braces and keys, so the caller can take an empty text as a
// failure to write.
std::string WriteSamlValidatedResult(const samlValidatedResult& result) {
  support::JsonWriter writer;
  writer.BeginObject();
  writer.Key("state");
  writer.String(result.state);
  writer.Key("providerPk");
  writer.String(result.providerPk);
  writer.Key("inResponseTo");
  writer.String(result.inResponseTo);
  writer.Key("nameID");
  writer.String(result.nameID);
  writer.Key("attributeStatements");
  WriteStatements(writer, result.attributeStatements);
  writer.EndObject();
  return writer.take();
}

// The result is nested three deep: its JSON becomes the RecordPK text, that sits in the params of
// a jParameterList, and the list goes into the envelope that is posted. Returns none only when the
// reply carries a true claimsReceived.
asio::awaitable<std::optional<std::string>> postSamlValidatedResult(const SignonState& state,
                                                                    const samlValidatedResult& result) {
  const std::string text = WriteSamlValidatedResult(result);
  if (text.empty()) co_return "unable to serialize validated SAML result";
  json::object params{{"sessionToken", ""},
                      {"requestedDocumentID", "SAMLLoginResult"},
                      {"RecordPK", support::Base32Encode(text)}};
  json::object list{{"T>", "jParameterList"}, {"params", std::move(params)}};
  std::optional<json::object> envelope = bt::Combine_oi(json::object{}, std::move(list));
  std::string document = envelope ? support::WriteJson(*envelope) : std::string();
  if (document.empty()) co_return "unable to serialize SAML result document";

  http::ClientReply reply = co_await bt::PostDocument(state, std::move(document));
  // An oversized answer may also set ec, but it did arrive, so it passes here and is judged by its
  // status first and its size after that.
  if (reply.ec && !reply.body_too_large) co_return "unable to send validated SAML result to Business Tier";
  if (reply.status < 200 || reply.status > 299) co_return "Business Tier rejected validated SAML result";
  // The pooled client reads under its own larger bound; an answer above this one is cut and so not JSON.
  if (reply.body_too_large || reply.body.size() > kSamlLoginResultAnswerLimit)
    co_return "Business Tier returned an invalid response";
  bt::DecodedObject decoded = bt::DecodeObject(reply.body);
  if (!decoded.object) co_return "Business Tier returned an invalid response";
  bt::OiParts parts = bt::Split_oi(*decoded.object);
  if (!parts.i) co_return "Business Tier response document is missing";
  const json::value* custom = parts.i->if_contains("CustomObject");
  const json::value* received =
      custom && custom->is_object() ? custom->get_object().if_contains("claimsReceived") : nullptr;
  // Only the JSON boolean true counts. A missing member, the text "true" or the number 1 is taken
  // as no acknowledgement.
  if (!received || !received->is_bool() || !received->get_bool())
    co_return "Business Tier did not acknowledge the validated SAML result";
  co_return std::nullopt;
}

void sendSamlAcsError(http::Response& resp, const http::Request& req, std::string_view code,
                      std::string_view message) {
  bt::AnswerError(resp, code, message, req.path);
}

asio::awaitable<void> SamlResponse(http::Request& req, http::Response& resp) {
  // Consume is a lazy coroutine: its body starts when it is awaited inside CatchAll, so its
  // exceptions surface there. The handler ignores the exception's text and sends only the fixed
  // message.
  co_await bt::CatchAll(Consume(req, resp), [&](std::string_view) {
    sendSamlAcsError(resp, req, kUnexpected.code, kUnexpected.message);
  });
}

}  // namespace bx::signon
