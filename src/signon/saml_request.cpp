/*
 * Starts a login at an identity provider: it opens the sealed state from the query, checks it and
 * the chosen provider's settings, and answers with a redirect that carries a SAML AuthnRequest.
 * Initiate makes its checks in a fixed order, each with its own smlreq code, then has
 * MakeAuthnRequest write the XML and SamlRedirectUrl pack it into the query. The state text
 * travels along as RelayState, sealed under mSamlKey.
 */
#include "signon/saml_request.hpp"

#include "bt/catch_all.hpp"
#include "bt/envelope.hpp"
#include "signon/saml_xml.hpp"
#include "signon/setup_request.hpp"
#include "signon/state.hpp"
#include "signon/state_protection.hpp"
#include "support/base64.hpp"
#include "support/guid.hpp"

#include <zlib.h>

#include <climits>
#include <cstdio>
#include <ctime>
#include <regex>

namespace bx::signon {

namespace asio = boost::asio;
namespace cloud = support::cloud;

namespace {

// The redirect binding's DEFLATE is raw (RFC 1951): a zlib header makes identity providers' inflate fail.
constexpr int kRawDeflateWindowBits = -15;
constexpr int kDeflateMemLevel = 8;

// An error from GetString is dropped, so callers must judge the value itself, as Initiate does
// with its blank and format checks.
std::string Text(const cloud::Object& object, const char* name) {
  return cloud::GetString(object, {name}).value;
}

std::optional<std::string> RawDeflate(std::string_view bytes) {
  // zlib counts its input in an unsigned int, so a longer text would be cut short by the cast to
  // avail_in below.
  if (bytes.size() > static_cast<std::size_t>(UINT_MAX)) return std::nullopt;
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kRawDeflateWindowBits, kDeflateMemLevel,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  // deflateBound gives the worst-case size for this initialized stream, so a single deflate call
  // with Z_FINISH has room to finish. The unused tail is cut off afterwards by total_out.
  std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  // Runs before the status test, so zlib's memory is released on failure too.
  deflateEnd(&stream);
  if (status != Z_STREAM_END) return std::nullopt;
  return out;
}

// Standard Base64 in a query value: only "+", "/" and "=" need escaping.
std::string QueryEscapeBase64(std::string_view text) {
  // "a+b/" becomes "a%2Bb%2F". A bare plus would be read as a space by form-style query decoders.
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    if (c == '+') {
      out += "%2B";
    } else if (c == '/') {
      out += "%2F";
    } else if (c == '=') {
      out += "%3D";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

asio::awaitable<void> Initiate(http::Request& req, http::Response& resp) {
  const SignonState& state = State(req);
  // Only writes the answer; each use must be followed by co_return, or later steps would go on and
  // write to the same response.
  auto refuse = [&](std::string_view code, std::string_view message) {
    sendSamlRequestError(resp, req, code, message);
  };

  if (state.settings.BtInstanceId.empty()) {
    refuse("smlreq002", "The business tier ID is not configured.");
    co_return;
  }
  // The acquire load pairs with the release store in InstallSamlSettings. The wait is entered only
  // while the flag is still false.
  if (!state.samlSetupComplete.load(std::memory_order_acquire) &&
      !co_await WaitForSetup(state, state.samlSetupComplete)) {
    refuse("smlreq003", "SAML provider configuration is not initialized.");
    co_return;
  }
  const std::string stateText = SamlQueryValue(req, "state");
  if (stateText.empty()) {
    refuse("smlreq004", "Missing state query variable.");
    co_return;
  }
  Opened<cloud::Object> login = unpackageSamlStateMap(state, stateText);
  if (login.error) {
    refuse("smlreq005", *login.error);
    co_return;
  }
  // Only the presence of authToken is checked here; its value travels on inside stateText.
  if (IsBlank(Text(login.value, "authToken"))) {
    refuse("smlreq006", "authToken is required.");
    co_return;
  }
  const std::string PrvPk = Text(login.value, "PrvPk");
  if (IsBlank(PrvPk)) {
    refuse("smlreq007", "PrvPk is required.");
    co_return;
  }
  if (!support::ParseGuid(PrvPk)) {
    refuse("smlreq008", "PrvPk is invalid.");
    co_return;
  }
  // The key as written: a braced or upper-case form of a lower-case key is another key.
  const auto providers = state.samlProviders.load(std::memory_order_acquire);
  auto found = providers->find(PrvPk);
  if (found == providers->end()) {
    refuse("smlreq009", "The selected SAML provider is not configured.");
    co_return;
  }
  const samlProviderConfig& provider = found->second;
  SamlUrlResult base = parseSamlHttpUrl(Text(login.value, "BaseUrl"));
  if (base.error) {
    refuse("smlreq010", "BaseUrl is missing or invalid.");
    co_return;
  }
  const std::string AuthnRequestId = Text(login.value, "AuthnRequestId");
  if (!std::regex_match(AuthnRequestId, samlAuthnRequestIdPattern)) {
    refuse("smlreq011", "AuthnRequestId is missing or invalid.");
    co_return;
  }
  if (IsBlank(provider.IdpEntityId)) {
    refuse("smlreq012", "The selected SAML provider has no IdP entity ID.");
    co_return;
  }
  SamlUrlResult sso = parseSamlHttpUrl(provider.SsoUrl);
  if (sso.error) {
    refuse("smlreq013", "The selected SAML provider has no valid SSO URL.");
    co_return;
  }
  SamlUrlResult acs = samlAcsUrl(provider, base.value);
  if (acs.error) {
    refuse("smlreq014", "The SAML assertion consumer service URL is invalid.");
    co_return;
  }
  SamlTextResult entityId = samlServiceProviderEntityIdValue(&base.value, state.settings.BtInstanceId);
  if (entityId.error) {
    refuse("smlreq015", "Unable to construct the SAML service provider entity ID.");
    co_return;
  }
  // Parsed again because the request carries the URL's own text form as Issuer.
  SamlUrlResult entity = parseSamlHttpUrl(entityId.text);
  if (entity.error) {
    refuse("smlreq016", "The SAML service provider entity ID is invalid.");
    co_return;
  }
  // makeSamlProviderConfig rejects metadata it cannot parse, so this guards that rule against a
  // table entry built in some other way.
  if (!provider.IdpMetadata.empty() && !provider.idpMetadata) {
    refuse("smlreq017", "The selected SAML provider metadata is invalid.");
    co_return;
  }
  // Refused outright, so a provider set to signed requests is not sent an unsigned one.
  if (provider.SignRequests) {
    refuse("smlreq018",
           "SAML AuthnRequest signing is not supported because service provider signing credentials are not "
           "configured.");
    co_return;
  }
  // Seals the state text as it arrived, not the opened map. The URL alphabet without padding used
  // for the result needs no query escaping, which SamlRedirectUrl relies on.
  Opened<std::string> sealed = Encrypt(stateText, state.mSamlKey);
  if (sealed.error) {
    refuse("smlreq019", "Unable to protect the SAML RelayState.");
    co_return;
  }
  const std::string relayState = support::Base64Encode(sealed.value, support::kBase64RawUrl);
  // Built with its final ID and issue time, so nothing generated has to be replaced.
  std::optional<std::string> request = MakeAuthnRequest(AuthnRequestFields{
      AuthnRequestId, std::chrono::system_clock::now(), sso.value.text(), acs.value.text(), entity.value.text()});
  if (!request) {
    refuse("smlreq020", "Unable to construct the SAML authentication request.");
    co_return;
  }
  std::optional<std::string> redirect = SamlRedirectUrl(sso.value, *request, relayState);
  if (!redirect) {
    refuse("smlreq021", "Unable to encode the SAML authentication request.");
    co_return;
  }
  // The assembled address must pass the same URL check as its parts before it goes into the
  // redirect.
  SamlUrlResult location = parseSamlHttpUrl(*redirect);
  if (location.error) {
    refuse("smlreq022", "The SAML provider redirect URL is invalid.");
    co_return;
  }
  resp.Redirect(http::bhttp::status::found, location.value.text());
}

}  // namespace

std::string SamlInstant(std::chrono::system_clock::time_point when) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  long fraction = static_cast<long>(millis % 1000);
  // Division rounds toward zero, so times before 1970 need a borrow: -1 ms gives 0 seconds and -1,
  // corrected to -1 seconds and 999, which prints as 1969-12-31T23:59:59.999Z.
  if (fraction < 0) {
    fraction += 1000;
    --seconds;
  }
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
  return text;
}

std::optional<std::string> MakeAuthnRequest(const AuthnRequestFields& fields) {
  XmlDocPtr doc(xmlNewDoc(XmlChars("1.0")));
  if (!doc) return std::nullopt;
  xmlNode* root = xmlNewDocNode(doc.get(), nullptr, XmlChars("AuthnRequest"), nullptr);
  if (!root) return std::nullopt;
  // From here the document owns the root and all that is added beneath it, so each early return
  // frees the whole tree through XmlDocPtr.
  xmlDocSetRootElement(doc.get(), root);
  xmlNs* samlp = xmlNewNs(root, XmlChars(std::string(kSamlProtocolNs)), XmlChars("samlp"));
  xmlNs* saml = xmlNewNs(root, XmlChars(std::string(kSamlAssertionNs)), XmlChars("saml"));
  if (!samlp || !saml) return std::nullopt;
  // The namespace is declared on the root itself, so it can be assigned only once the node exists.
  xmlSetNs(root, samlp);
  const std::pair<const char*, std::string> attributes[] = {
      {"ID", fields.ID},
      {"Version", "2.0"},
      {"IssueInstant", SamlInstant(fields.IssueInstant)},
      {"Destination", fields.Destination},
      {"AssertionConsumerServiceURL", fields.AssertionConsumerServiceURL},
      {"ProtocolBinding", std::string(kSamlHttpPostBinding)},
  };
  for (const auto& [name, value] : attributes) {
    if (!xmlSetProp(root, XmlChars(name), XmlChars(value))) return std::nullopt;
  }
  // xmlNewTextChild escapes the text, whereas xmlNewChild would take an ampersand in the entity ID
  // for the start of an entity reference.
  xmlNode* issuer = xmlNewTextChild(root, saml, XmlChars("Issuer"), XmlChars(fields.Issuer));
  if (!issuer || !xmlSetProp(issuer, XmlChars("Format"), XmlChars(std::string(kSamlEntityNameId)))) {
    return std::nullopt;
  }
  xmlNode* policy = xmlNewChild(root, samlp, XmlChars("NameIDPolicy"), nullptr);
  if (!policy || !xmlSetProp(policy, XmlChars("Format"), XmlChars(std::string(kSamlTransientNameId))) ||
      !xmlSetProp(policy, XmlChars("AllowCreate"), XmlChars("true"))) {
    return std::nullopt;
  }
  return WriteXmlCompact(doc.get());
}

std::optional<std::string> SamlRedirectUrl(const SamlUrl& ssoUrl, std::string_view authnRequest,
                                           std::string_view relayState) {
  std::optional<std::string> compressed = RawDeflate(authnRequest);
  if (!compressed) return std::nullopt;
  // The provider's own parameters are kept, in their escaped form so they are not escaped twice:
  // "tenant=7" becomes "tenant=7&SAMLRequest=...&RelayState=...".
  std::string query(ssoUrl.url.encoded_query());
  if (!query.empty()) query += '&';
  query += "SAMLRequest=";
  query += QueryEscapeBase64(support::Base64Encode(*compressed, support::kBase64Std));
  query += "&RelayState=";
  // Appended unchanged, so the caller must pass a value that is already valid in a query.
  query.append(relayState);
  boost::urls::url redirect = ssoUrl.url;
  try {
    redirect.set_encoded_query(query);
  } catch (const std::exception&) {
    // Boost.URL throws on a query that is not valid escaped text; a RelayState not of our making could be one.
    return std::nullopt;
  }
  return std::string(redirect.buffer());
}

void sendSamlRequestError(http::Response& resp, const http::Request& req, std::string_view code,
                          std::string_view message) {
  bt::AnswerError(resp, code, message, req.path);
}

// The exception text is ignored and the client gets the fixed smlreq001 message. req and resp are
// held by reference and must outlive the coroutine.
asio::awaitable<void> SamlInitiate(http::Request& req, http::Response& resp) {
  co_await bt::CatchAll(Initiate(req, resp), [&req, &resp](std::string_view) {
    sendSamlRequestError(resp, req, "smlreq001", "Unable to generate the SAML authentication request.");
  });
}

}  // namespace bx::signon
