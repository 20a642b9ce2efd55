// /samlreq over real sockets: the refusals in their order, and the redirect read back as an identity provider
// reads it (query decoded, Base64, raw inflate, XML).
#include "signon/saml_server.hpp"

#include "support/base64.hpp"

#include <boost/url/parse.hpp>

#include <zlib.h>

#include <cctype>
#include <chrono>
#include <ctime>
#include <regex>

namespace bx::signon::saml_testing {
namespace {

namespace bhttp = boost::beast::http;

// RFC 1951 without a zlib header, as the HTTP-Redirect binding sends it; empty when it is not that.
std::string RawInflate(std::string_view bytes) {
  // Zeroed, so zlib takes its default allocators and starts with no input; inflateInit2 reads
  // these fields before the input is set below.
  z_stream stream{};
  // Negative window bits mean raw deflate with no header or checksum, and 15 is the largest window
  // (32 KiB). A positive 15 would demand a zlib header and reject the binding's bytes.
  if (inflateInit2(&stream, -15) != Z_OK) return {};
  std::string out;
  char buffer[4096];
  // zlib's next_in is a non-const pointer by default, hence the const_cast; inflate reads the
  // input and does not write to it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  int status = Z_OK;
  // A pass hands inflate a fresh 4096-byte buffer and goes on while it reports Z_OK, so 10000
  // bytes of text come out as 4096, 4096 and 1808. Input that breaks off early ends the loop too:
  // with no progress possible, inflate answers Z_BUF_ERROR instead of Z_OK.
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    status = inflate(&stream, Z_NO_FLUSH);
    // avail_out is the space left unused, so the difference is what this pass wrote: with 700
    // left, 3396 bytes are appended.
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  inflateEnd(&stream);
  // Text gathered before an error or a premature end is dropped, so a caller cannot take half a
  // request for a whole one.
  return status == Z_STREAM_END ? out : std::string();
}

// A Location header taken apart by ReadRedirect. The query is held twice: raw, to check escaping
// and what it starts with, and decoded, to check what a receiver gets.
struct Redirect {
  std::string without_query;  // scheme, authority and path
  std::string raw_query;
  std::string fragment;
  // A vector of pairs and not a map, so that tests can see the order of the parameters and a
  // repeated key.
  std::vector<std::pair<std::string, std::string>> params;  // decoded, in order
  std::string request;                                       // the inflated SAMLRequest
  std::string relay_state;
};

// Uses EXPECT and not ASSERT because gtest's fatal assertions need a function returning void. A
// location that does not parse records a failure and gives an empty Redirect, so callers must not
// index params before checking its size.
Redirect ReadRedirect(const std::string& location) {
  Redirect read;
  auto url = boost::urls::parse_uri(location);
  EXPECT_TRUE(url) << location;
  if (!url) return read;
  read.without_query = std::string(url->scheme()) + "://" + std::string(url->encoded_authority()) +
                       std::string(url->encoded_path());
  read.raw_query = std::string(url->encoded_query());
  read.fragment = std::string(url->encoded_fragment());
  for (auto param : url->params()) read.params.emplace_back(param.key, param.value);
  for (const auto& [key, value] : read.params) {
    if (key == "SAMLRequest") {
      // SAMLRequest is in standard Base64, unlike the RelayState, which uses the sign-on alphabet.
      // The value here has already been percent-decoded.
      support::Base64Decoded decoded = support::Base64Decode(value, support::kBase64Std);
      EXPECT_FALSE(decoded.error) << value;
      read.request = RawInflate(decoded.bytes);
    }
    if (key == "RelayState") read.relay_state = value;
  }
  return read;
}

// Gives the epoch when fewer than seven numbers are read, which then fails a comparison with the
// current time. The count does not cover the closing Z, since sscanf counts conversions and not
// literal text, so the caller checks the shape with a regex first.
std::chrono::system_clock::time_point ParseInstant(const std::string& text) {
  std::tm utc{};
  int millis = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &utc.tm_year, &utc.tm_mon, &utc.tm_mday,
                  &utc.tm_hour, &utc.tm_min, &utc.tm_sec, &millis) != 7) {
    return {};
  }
  // std::tm counts years from 1900 and months from 0: 2026-03 is read as 2026 and 3 and must
  // become 126 and 2.
  utc.tm_year -= 1900;
  utc.tm_mon -= 1;
  // timegm takes the fields as UTC; mktime would read them in the machine's local zone and shift
  // the result. The milliseconds are added afterwards because std::tm has no place for them.
  return std::chrono::system_clock::from_time_t(timegm(&utc)) + std::chrono::milliseconds(millis);
}

// Has a server running with business tier ID "bt1" before a test body starts, but pushes no
// provider settings; a test that needs a provider calls PushOk itself.
class SamlRequestTest : public SamlServer {
 protected:
  void SetUp() override {
    SamlServer::SetUp();
    Start();
  }
  // The state goes into the query without escaping, so it must be text that is already URL-safe.
  testkit::HttpAnswer Login(const std::string& state) { return Get("/brindlex/samlreq?state=" + state); }
  // A refusal has status 200 and a general JSON error; the code and the message are looked for in
  // the log line, which ends with the route as its detail.
  void ExpectRefused(const testkit::HttpAnswer& answer, const char* code, const std::string& message) {
    ExpectError(answer, code, message, "/brindlex/samlreq");
  }
  // On a wrong status the body and log are printed and reading goes on, so a missing Location
  // shows up as a second failure in ReadRedirect.
  Redirect ExpectRedirect(const testkit::HttpAnswer& answer) {
    EXPECT_EQ(answer.status, 302u) << answer.body << log_.text();
    return ReadRedirect(std::string(answer.headers[bhttp::field::location]));
  }
};

// The table follows the order of the checks. Its cases start from a good login and a good provider
// and spoil one thing, so a given code also shows that the checks with lower codes let the request
// pass.
TEST_F(SamlRequestTest, RefusalsOfTheLoginState) {
  // Has no AcsUrl member and is still a good provider. It is stored under kProviderA, which
  // LoginBlob picks by default, so the cases that spoil the login state rest on it.
  json::object noAcs = GoodProvider();
  json::object signing = GoodProvider();
  signing["SignRequests"] = true;
  signing["IdpMetadata"] = MetadataFixture("idp.xml");
  json::object noEntity = GoodProvider();
  // Blanks alone count as no entity ID, giving smlreq012.
  noEntity["IdpEntityId"] = "  ";
  json::object badSso = GoodProvider();
  badSso["SsoUrl"] = "/sso";
  json::object badAcs = GoodProvider();
  // A complete URL with a host, refused for its scheme.
  badAcs["AcsUrl"] = "ftp://app.example/brindlex/samlacs";
  const std::string kNoEntity = "0a8c4c36-3c1f-4f05-9a7e-4bd9f7c1a010";
  const std::string kBadSso = "0a8c4c36-3c1f-4f05-9a7e-4bd9f7c1a011";
  const std::string kBadAcs = "0a8c4c36-3c1f-4f05-9a7e-4bd9f7c1a012";
  const std::string kSigning = "0a8c4c36-3c1f-4f05-9a7e-4bd9f7c1a013";
  // The same UUID as kProviderA but with braces, and so a different key: the lookup goes by the
  // text as it was sent.
  const std::string kBraced = "{0a8c4c36-3c1f-4f05-9a7e-4bd9f7c1a001}";
  PushOk(json::object{{kProviderA, noAcs}, {kNoEntity, noEntity}, {kBadSso, badSso}, {kBadAcs, badAcs},
                      {kSigning, signing}, {kBraced, GoodProvider()}});

  struct Case {
    const char* name;
    std::string query;
    const char* code;
    std::string message;
  };
  // The edits are laid over LoginBlob's good members, and a null edit removes its member:
  // {"PrvPk", nullptr} makes a login without PrvPk.
  auto state = [](json::object edits) { return "?state=" + LoginBlob(edits); };
  std::string upper = kProviderA;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Some neighbours differ in a small way. "%zz" is no valid escape and counts as missing (004),
  // while "a%2Bb" decodes to "a+b", whose "+" is outside the URL-safe alphabet (005). The capital
  // PrvPk passes the UUID check but matches no key (009). The braced one is paired with a bad
  // BaseUrl, so reaching 010 shows that it passed both 008 and 009.
  const Case cases[] = {
      {"no state", "", "smlreq004", "Missing state query variable."},
      {"an empty state", "?state=", "smlreq004", "Missing state query variable."},
      {"a state that does not decode", "?state=%zz", "smlreq004", "Missing state query variable."},
      {"a state that is not a blob", "?state=a%2Bb", "smlreq005",
       "The encrypted SAML state is not valid URL-safe Base64."},
      {"a state sealed under another id", "?state=" + testkit::SealBtBlob("{}", "other", "fixed-iv-16bytes"),
       "smlreq005", "The encrypted SAML state has invalid padding."},
      {"a blank authToken", state({{"authToken", " \t"}}), "smlreq006", "authToken is required."},
      {"no authToken", state({{"authToken", nullptr}}), "smlreq006", "authToken is required."},
      {"a numeric authToken", state({{"authToken", 7}}), "smlreq006", "authToken is required."},
      {"no PrvPk", state({{"PrvPk", nullptr}}), "smlreq007", "PrvPk is required."},
      {"a PrvPk that is no UUID", state({{"PrvPk", "provider-a"}}), "smlreq008", "PrvPk is invalid."},
      {"a PrvPk in capitals", state({{"PrvPk", upper}}), "smlreq009",
       "The selected SAML provider is not configured."},
      {"an unknown PrvPk", state({{"PrvPk", "0a8c4c36-3c1f-4f05-9a7e-4bd9f7c1a099"}}), "smlreq009",
       "The selected SAML provider is not configured."},
      {"a PrvPk in braces, stored braced", state({{"PrvPk", kBraced}, {"BaseUrl", "mailto:x@y"}}), "smlreq010",
       "BaseUrl is missing or invalid."},
      {"no BaseUrl", state({{"BaseUrl", nullptr}}), "smlreq010", "BaseUrl is missing or invalid."},
      {"a BaseUrl without host", state({{"BaseUrl", "https:///brindlex/"}}), "smlreq010",
       "BaseUrl is missing or invalid."},
      {"an AuthnRequestId without hyphens", state({{"AuthnRequestId", "id-6f1c2b9e4d3a4e8f9b210c7d5e4f3a21"}}),
       "smlreq011", "AuthnRequestId is missing or invalid."},
      {"an AuthnRequestId with blanks", state({{"AuthnRequestId", std::string(" ") + kRequestId + " "}}),
       "smlreq011", "AuthnRequestId is missing or invalid."},
      {"an AuthnRequestId with a line feed", state({{"AuthnRequestId", std::string(kRequestId) + "\n"}}),
       "smlreq011", "AuthnRequestId is missing or invalid."},
      {"no AuthnRequestId", state({{"AuthnRequestId", nullptr}}), "smlreq011",
       "AuthnRequestId is missing or invalid."},
      {"a provider without IdP entity ID", state({{"PrvPk", kNoEntity}}), "smlreq012",
       "The selected SAML provider has no IdP entity ID."},
      {"a provider without a valid SSO URL", state({{"PrvPk", kBadSso}}), "smlreq013",
       "The selected SAML provider has no valid SSO URL."},
      {"a provider with a bad ACS URL", state({{"PrvPk", kBadAcs}}), "smlreq014",
       "The SAML assertion consumer service URL is invalid."},
      {"a provider that wants signed requests", state({{"PrvPk", kSigning}}), "smlreq018",
       "SAML AuthnRequest signing is not supported because service provider signing credentials are not "
       "configured."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRefused(Get("/brindlex/samlreq" + c.query), c.code, c.message);
  }
  // The braced key passes the UUID check and finds its own entry.
  EXPECT_EQ(Login(LoginBlob({{"PrvPk", kBraced}})).status, 302u);
  // The blob's text never reaches the log.
  EXPECT_FALSE(log_.Contains("auth-token-1"));
  // This is the text of BtOwn, the extra member LoginBlob puts in beside the ones the checks here
  // are about.
  EXPECT_FALSE(log_.Contains("kept as it is"));
}

// No PushOk comes first, so the login finds no settings. It is refused at once, and the fake
// business tier sees a single request for them.
TEST_F(SamlRequestTest, BeforeAnySettingsOneSetupRequestThenRefused) {
  ExpectRefused(Login(LoginBlob()), "smlreq003", "SAML provider configuration is not initialized.");
  EXPECT_EQ(SetupRequests(), 1u);
}

TEST_F(SamlRequestTest, TheRedirectAndItsRequest) {
  PushOk(json::object{{kProviderA, GoodProvider()}});
  const std::string login = LoginBlob();
  // The two clock readings enclose the request, so the issue time can be checked against them
  // further down.
  const auto before = std::chrono::system_clock::now();
  testkit::HttpAnswer answer = Login(login);
  const auto after = std::chrono::system_clock::now();
  Redirect redirect = ExpectRedirect(answer);
  EXPECT_EQ(answer.body, "");

  EXPECT_EQ(redirect.without_query, "https://idp.example/sso");
  // Fatal, because the next lines index params[0] and params[1].
  ASSERT_EQ(redirect.params.size(), 2u) << redirect.raw_query;
  EXPECT_EQ(redirect.params[0].first, "SAMLRequest");
  EXPECT_EQ(redirect.params[1].first, "RelayState");
  // The RelayState goes out as it was made: URL-safe Base64 needs no escaping.
  EXPECT_NE(redirect.raw_query.find("&RelayState=" + redirect.relay_state), std::string::npos);
  // Standard Base64's "+", "/" and "=" are escaped in the query, or an IdP would read "+" as a blank.
  const std::size_t value = redirect.raw_query.find("SAMLRequest=") + 12;
  // The 12 added above is the length of "SAMLRequest=", and the value runs up to the next "&". It
  // has to come from the raw query, since params holds it with the escapes already undone.
  const std::string raw = redirect.raw_query.substr(value, redirect.raw_query.find('&', value) - value);
  EXPECT_EQ(raw.find_first_of("+/="), std::string::npos) << raw;

  ParsedXml parsed = ParseSamlXml(redirect.request);
  ASSERT_EQ(parsed.error, SamlXmlError::none) << redirect.request;
  // The nodes below belong to parsed.doc, so parsed must stay alive while they are used.
  xmlNode* root = xmlDocGetRootElement(parsed.doc.get());
  ASSERT_TRUE(IsElement(root, kSamlProtocolNs, "AuthnRequest"));
  EXPECT_EQ(GetAttribute(root, "ID"), kRequestId);
  EXPECT_EQ(GetAttribute(root, "Version"), "2.0");
  EXPECT_EQ(GetAttribute(root, "Destination"), "https://idp.example/sso");
  EXPECT_EQ(GetAttribute(root, "AssertionConsumerServiceURL"), "https://app.example/brindlex/samlacs");
  EXPECT_EQ(GetAttribute(root, "ProtocolBinding"), "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST");
  for (const char* absent : {"ForceAuthn", "IsPassive", "Consent"}) EXPECT_FALSE(GetAttribute(root, absent));
  xmlNode* issuer = FirstChildElement(root, kSamlAssertionNs, "Issuer");
  ASSERT_TRUE(issuer);
  EXPECT_EQ(NodeText(issuer), "https://app.example/brindlex/bt1");
  EXPECT_EQ(GetAttribute(issuer, "Format"), "urn:oasis:names:tc:SAML:2.0:nameid-format:entity");
  xmlNode* policy = FirstChildElement(root, kSamlProtocolNs, "NameIDPolicy");
  ASSERT_TRUE(policy);
  EXPECT_EQ(GetAttribute(policy, "Format"), "urn:oasis:names:tc:SAML:2.0:nameid-format:transient");
  EXPECT_EQ(GetAttribute(policy, "AllowCreate"), "true");
  // The Issuer and the NameIDPolicy, and no further element.
  EXPECT_EQ(ElementChildren(root).size(), 2u);

  // The issue time is the redirect's own, in UTC with three decimals.
  const std::string instant = GetAttribute(root, "IssueInstant").value_or("");
  // Fatal and ahead of ParseInstant, which does not itself notice a missing Z.
  ASSERT_TRUE(std::regex_match(instant, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << instant;
  const auto issued = ParseInstant(instant);
  // The instant carries whole milliseconds, so the lower bound is cut to the same step. A request
  // begun at .1237 s may be stamped .123, which would otherwise look too early. The upper bound
  // needs no cut, since cutting moves the stamp only backwards.
  EXPECT_GE(issued, std::chrono::time_point_cast<std::chrono::milliseconds>(before));
  EXPECT_LE(issued, after);
  EXPECT_LE(after - before, std::chrono::seconds(1));

  // The whole text, as an identity provider receives it.
  EXPECT_EQ(redirect.request,
            "<samlp:AuthnRequest xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\" "
            "xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\" ID=\"" +
                std::string(kRequestId) + "\" Version=\"2.0\" IssueInstant=\"" + instant +
                "\" Destination=\"https://idp.example/sso\" "
                "AssertionConsumerServiceURL=\"https://app.example/brindlex/samlacs\" "
                "ProtocolBinding=\"urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST\">"
                "<saml:Issuer Format=\"urn:oasis:names:tc:SAML:2.0:nameid-format:entity\">"
                "https://app.example/brindlex/bt1</saml:Issuer>"
                "<samlp:NameIDPolicy Format=\"urn:oasis:names:tc:SAML:2.0:nameid-format:transient\" "
                "AllowCreate=\"true\"/></samlp:AuthnRequest>");

  // The RelayState opens with this start's SAML key to the login state exactly as sent.
  support::Base64Decoded sealed = support::Base64Decode(redirect.relay_state, support::kBase64SignOn);
  ASSERT_FALSE(sealed.error);
  // Opened twice, in two ways: directly with the key, to show that the sealed text is the login
  // blob itself, and then through recoverSamlRelayState, which must arrive at the same blob.
  Opened<std::string> opened = Decrypt(sealed.bytes, state_->mSamlKey);
  ASSERT_FALSE(opened.error);
  EXPECT_EQ(opened.value, login);
  Opened<LoginState> recovered = recoverSamlRelayState(*state_, redirect.relay_state);
  ASSERT_FALSE(recovered.error) << *recovered.error;
  EXPECT_EQ(recovered.value.blob, login);
}

// Sealing one login twice must give different texts that both open to the same blob. The request
// ID stays equal because it is taken from the login's AuthnRequestId and not made afresh per
// redirect.
TEST_F(SamlRequestTest, OneStateTwiceGivesTwoRelayStatesAndOneId) {
  PushOk(json::object{{kProviderA, GoodProvider()}});
  const std::string login = LoginBlob();
  Redirect first = ExpectRedirect(Login(login));
  Redirect second = ExpectRedirect(Login(login));
  EXPECT_NE(first.relay_state, second.relay_state);
  for (const Redirect* redirect : {&first, &second}) {
    Opened<LoginState> recovered = recoverSamlRelayState(*state_, redirect->relay_state);
    ASSERT_FALSE(recovered.error);
    EXPECT_EQ(recovered.value.blob, login);
    ParsedXml parsed = ParseSamlXml(redirect->request);
    ASSERT_EQ(parsed.error, SamlXmlError::none);
    EXPECT_EQ(GetAttribute(xmlDocGetRootElement(parsed.doc.get()), "ID"), kRequestId);
  }
}

// The request's parameters are appended to the provider's own query, and the fragment stays at the
// end. Destination keeps that query and fragment but has none of the added parameters.
TEST_F(SamlRequestTest, TheSsoUrlsOwnQueryAndFragmentAndTheAcsUrl) {
  struct Case {
    const char* name;
    const char* ssoUrl;
    const char* acsUrl;
    const char* baseUrl;
    const char* without_query;
    const char* query_start;  // what the query begins with
    const char* fragment;
    const char* destination;
    const char* acs;
    const char* issuer;
  };
  // The second case has blanks trimmed and the scheme put in lower case, while "tenant=a%20b&x"
  // stays as written; its BaseUrl lacks the closing slash and still gives ".../brindlex/bt1". In
  // the last, "/x/../brindlex/" is resolved to "/brindlex/", and the issuer follows BaseUrl
  // although the ACS URL comes from the provider.
  const Case cases[] = {
      {"no query", "https://idp.example/sso", "", kBaseUrl, "https://idp.example/sso", "SAMLRequest=", "",
       "https://idp.example/sso", "https://app.example/brindlex/samlacs", "https://app.example/brindlex/bt1"},
      {"its own query", " HTTPS://idp.example/sso?tenant=a%20b&x ", "", "https://app.example/brindlex",
       "https://idp.example/sso", "tenant=a%20b&x&SAMLRequest=", "", "https://idp.example/sso?tenant=a%20b&x",
       "https://app.example/brindlex/samlacs", "https://app.example/brindlex/bt1"},
      {"a fragment", "https://idp.example/sso#top", "", kBaseUrl, "https://idp.example/sso", "SAMLRequest=",
       "top", "https://idp.example/sso#top", "https://app.example/brindlex/samlacs",
       "https://app.example/brindlex/bt1"},
      {"the provider's own ACS URL", "http://idp.example:8080/sso", "https://acs.example/brindlex/samlacs",
       "http://app.example:8081/x/../brindlex/", "http://idp.example:8080/sso", "SAMLRequest=", "",
       "http://idp.example:8080/sso", "https://acs.example/brindlex/samlacs", "http://app.example:8081/brindlex/bt1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::object provider = GoodProvider();
    provider["SsoUrl"] = c.ssoUrl;
    provider["AcsUrl"] = c.acsUrl;
    // Pushed again under the same key in each round, so a login must be answered from the newest
    // settings and not from those of the case before.
    PushOk(json::object{{kProviderA, provider}});
    Redirect redirect = ExpectRedirect(Login(LoginBlob({{"BaseUrl", c.baseUrl}})));
    EXPECT_EQ(redirect.without_query, c.without_query);
    // rfind with position 0 can match only at the start, so this asks whether the query begins
    // with query_start.
    EXPECT_EQ(redirect.raw_query.rfind(c.query_start, 0), 0u) << redirect.raw_query;
    EXPECT_EQ(redirect.fragment, c.fragment);
    EXPECT_FALSE(redirect.relay_state.empty());
    // An unsigned redirect must not carry the binding's signature parameters.
    for (const auto& [key, value] : redirect.params) {
      EXPECT_NE(key, "SigAlg");
      EXPECT_NE(key, "Signature");
    }
    ParsedXml parsed = ParseSamlXml(redirect.request);
    ASSERT_EQ(parsed.error, SamlXmlError::none) << redirect.request;
    xmlNode* root = xmlDocGetRootElement(parsed.doc.get());
    EXPECT_EQ(GetAttribute(root, "Destination"), c.destination);
    EXPECT_EQ(GetAttribute(root, "AssertionConsumerServiceURL"), c.acs);
    EXPECT_EQ(NodeText(FirstChildElement(root, kSamlAssertionNs, "Issuer")), c.issuer);
  }
}

TEST_F(SamlRequestTest, NoBusinessTierId) {
  // SetUp has already started a server with an ID, so that one is closed first. TearDown waits
  // until its Serve has finished, which must happen before the server is destroyed. gtest calls
  // TearDown again after the test, for the server started here.
  TearDown();
  server_.reset();
  state_.reset();
  Start("");
  ExpectRefused(Login(LoginBlob()), "smlreq002", "The business tier ID is not configured.");
  // Without an ID the refusal comes before the business tier is asked for settings, unlike the
  // login before any settings, which sends one request.
  EXPECT_EQ(SetupRequests(), 0u);
}

}  // namespace
}  // namespace bx::signon::saml_testing
