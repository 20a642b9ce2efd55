// The pieces of an OpenID Connect login that need no peer: the sealed login header and its age, the
// authorisation URL, the credential escaping, the joined URLs and the login result's layout.
#include "signon/oauth2_client.hpp"
#include "signon/oidc_state.hpp"
#include "signon/openid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace bx::signon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// The opening time is passed in as an argument, so the table steps through the lifetime without
// sleeping. It pins both edges: a state is accepted up to and including 15 minutes after sealing,
// and a limited lead is tolerated for a clock that runs behind the sealing one, with 4 minutes
// accepted and 6 refused.
TEST(OidcStateTest, TheLoginHeaderOpensWithinItsLifetimeOnly) {
  const Clock::time_point sealed = Clock::time_point(1767225600s);
  OidcLogin login = NewOidcLogin();
  // 32 bytes make 43 characters of unpadded base64 (256 bits / 6, rounded up), which is also the
  // shortest verifier RFC 7636 allows; 16 bytes make the nonce's 22.
  ASSERT_EQ(login.verifier.size(), 43u);
  ASSERT_EQ(login.nonce.size(), 22u);
  // The blob holds a dot on purpose: dots also separate the header's fields, so the blob must come
  // back whole and not be split at its own dot.
  const std::string plaintext = MakeOidcStatePlaintext(login, "blob.text-_", sealed);
  struct Row {
    const char* name;
    Clock::duration age;
    bool ok;
  };
  const Row rows[] = {
      {"fresh", 0s, true},
      {"14 minutes", 14min, true},
      {"15 minutes", 15min, true},
      {"16 minutes", 16min, false},
      {"4 minutes ahead", -4min, true},
      {"6 minutes ahead", -6min, false},
  };
  for (const Row& row : rows) {
    // A negative age puts the opening before the sealing, as when two machines' clocks disagree.
    OpenedOidcState opened = OpenOidcStatePlaintext(plaintext, sealed + row.age);
    EXPECT_EQ(opened.error.empty(), row.ok) << row.name << ": " << opened.error;
    if (row.ok) {
      EXPECT_EQ(opened.blob, "blob.text-_") << row.name;
      EXPECT_EQ(opened.login.nonce, login.nonce);
      EXPECT_EQ(opened.login.verifier, login.verifier);
    } else {
      // A state from too far ahead reports the same error as one that is too old.
      EXPECT_EQ(opened.error, "The OpenID Connect login state has expired") << row.name;
    }
  }
}

TEST(OidcStateTest, APlaintextWithoutTheHeaderIsRefusedWithItsOwnCause) {
  // In order: nothing at all, text without the prefix, a time that is no number, an empty field
  // between two dots, and another prefix. The fourth carries time 1, long past its lifetime at
  // this clock, yet the missing header is reported and not the expiry. The last is complete and
  // opened at its own time, so its prefix alone causes the refusal.
  for (const char* plaintext : {"", "eyJhbGciOi", "bxoidc1.notanumber.n.v\nblob", "bxoidc1.1..v\nblob",
                                "bxoidc2.1767225600.n.v\nblob"}) {
    OpenedOidcState opened = OpenOidcStatePlaintext(plaintext, Clock::time_point(1767225600s));
    EXPECT_EQ(opened.error, "The OpenID Connect login state has no login header") << plaintext;
  }
}

TEST(OidcStateTest, EachLoginHasItsOwnNonceAndVerifierAndTheChallengeIsS256) {
  // One set takes both kinds of value, so a nonce equal to some verifier would fail as well as a
  // plain repeat.
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    OidcLogin login = NewOidcLogin();
    EXPECT_TRUE(seen.insert(login.nonce).second);
    EXPECT_TRUE(seen.insert(login.verifier).second);
  }
  // RFC 7636 appendix B.
  EXPECT_EQ(CodeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// The parameters are sorted by name and form-encoded, so the client id's blank becomes + and its
// ampersand %26. The scope is present although the config here sets none.
TEST(AuthCodeUrlTest, TheParametersComeInOrderAndJoinAnExistingQuery) {
  OAuth2Config config;
  config.ClientID = "client id&1";
  config.AuthURL = "https://idp.test/auth";
  EXPECT_EQ(AuthCodeURL(config, "https://bx.test/brindlex/oidrsp", "st-_", "ch", "no"),
            "https://idp.test/auth?client_id=client+id%261&code_challenge=ch&code_challenge_method=S256&nonce=no"
            "&redirect_uri=https%3A%2F%2Fbx.test%2Fbrindlex%2Foidrsp&response_type=code"
            "&scope=openid+profile+email&state=st-_");
  config.AuthURL = "https://idp.test/auth?tenant=a";
  // rfind with position 0 can only match at the start, which makes this a prefix test: the
  // existing query stays first and client_id follows after an ampersand, not a second question
  // mark.
  EXPECT_EQ(AuthCodeURL(config, "r", "s", "c", "n").rfind("https://idp.test/auth?tenant=a&client_id=", 0), 0u);
}

// Unlike the query encoding of AuthCodeURL, a blank becomes %20 here and not +. The last case is
// one two-byte UTF-8 character, escaped byte by byte with upper-case hex digits.
TEST(CredentialEscapeTest, EveryByteOutsideTheUnreservedSetIsEscaped) {
  EXPECT_EQ(CredentialEscape("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(CredentialEscape("s%+: /"), "s%25%2B%3A%20%2F");
  EXPECT_EQ(CredentialEscape("\xc3\xa9"), "%C3%A9");
}

TEST(JoinBaseUrlTest, ExactlyOneSlashAndNoQueryOrFragment) {
  struct Row {
    const char* base;
    const char* relative;
    const char* joined;  // null: refused
  };
  // Trailing slashes collapse to one and dot segments are resolved before joining:
  // /a/./b/../brindlex/ becomes /a/brindlex/. The refused bases have a query, a fragment, no
  // scheme, or a scheme other than http and https.
  const Row rows[] = {
      {"https://bx.test/brindlex/", "oidrsp", "https://bx.test/brindlex/oidrsp"},
      {"https://bx.test/brindlex", "oidrsp", "https://bx.test/brindlex/oidrsp"},
      {"https://bx.test:8443/brindlex//", "rs/index.htm", "https://bx.test:8443/brindlex/rs/index.htm"},
      {"http://127.0.0.1:9/a/./b/../brindlex/", "oidrsp", "http://127.0.0.1:9/a/brindlex/oidrsp"},
      {"https://bx.test", "oidrsp", "https://bx.test/oidrsp"},
      {"https://bx.test/brindlex/?x=1", "oidrsp", nullptr},
      {"https://bx.test/brindlex/#f", "oidrsp", nullptr},
      {"/brindlex/", "oidrsp", nullptr},
      {"javascript:alert(1)", "oidrsp", nullptr},
      {"ftp://bx.test/brindlex/", "oidrsp", nullptr},
      {"", "oidrsp", nullptr},
  };
  for (const Row& row : rows) {
    auto joined = JoinBaseUrl(row.base, row.relative);
    if (row.joined) {
      // This has to be an ASSERT, because the next line dereferences the result.
      ASSERT_TRUE(joined) << row.base;
      EXPECT_EQ(*joined, row.joined);
    } else {
      EXPECT_FALSE(joined) << row.base;
    }
  }
}

TEST(LoginResultTest, MembersInOrderWithFourBlanksAndTheClaimsAsIssued) {
  LoginClaims claims;
  claims.token.access_token = "*REDACTED*";
  claims.token.token_type = "Bearer";
  // Zero stands for no stated lifetime: the text below has no expires_in member, and its expiry is
  // the year 1 zero time.
  claims.token.expires_in = 0;
  // The trailing zero in 1.50 shows whether the number's own text survives; reading it as a double
  // and printing it again would lose that.
  claims.id_token_payload = R"({"sub":"u","n":1.50})";
  claims.user_info = UserInfo{"u", "", "u@x.test", true};
  LoginResultText result = WriteLoginResult(claims, "", "blob", Clock::time_point(1767225600s));
  ASSERT_EQ(result.error, "");
  EXPECT_EQ(result.text,
            "{\n"
            "    \"claims\": {\n"
            "        \"OAuth2Token\": {\n"
            "            \"access_token\": \"*REDACTED*\",\n"
            "            \"token_type\": \"Bearer\",\n"
            "            \"expiry\": \"0001-01-01T00:00:00Z\"\n"
            "        },\n"
            "        \"IDTokenClaims\": {\n"
            "            \"sub\": \"u\",\n"
            "            \"n\": 1.50\n"
            "        },\n"
            "        \"UserInfo\": {\n"
            "            \"sub\": \"u\",\n"
            "            \"profile\": \"\",\n"
            "            \"email\": \"u@x.test\",\n"
            "            \"email_verified\": true\n"
            "        }\n"
            "    },\n"
            "    \"error\": \"\",\n"
            "    \"state\": \"blob\"\n"
            "}");
  // An expires_in no provider sends is passed on as it came, its expiry dated a century ahead.
  claims.token.expires_in = INT64_MAX;
  // Adding this many seconds to the clock would overflow, so the expiry cannot be the plain sum.
  // The clock stands at the start of 2026, and a century on gives a year beginning with 212.
  LoginResultText far = WriteLoginResult(claims, "", "blob", Clock::time_point(1767225600s));
  EXPECT_NE(far.text.find("\"expires_in\": 9223372036854775807"), std::string::npos) << far.text;
  EXPECT_NE(far.text.find("\"expiry\": \"212"), std::string::npos) << far.text;

  // Without claims the member is left out altogether instead of written as null. No expiry is
  // written either, so the current time can be passed without making the text vary.
  LoginResultText failed = WriteLoginResult(std::nullopt, "access_denied", "blob", Clock::now());
  EXPECT_EQ(failed.text, "{\n    \"error\": \"access_denied\",\n    \"state\": \"blob\"\n}");
}

}  // namespace
}  // namespace bx::signon
