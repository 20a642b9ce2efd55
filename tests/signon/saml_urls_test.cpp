// The URL rules of SAML sign-on, one table each: absolute HTTP URLs, the path join, the entity ID, the ACS URL
// of a login and the metadata's ACS URL.
#include "signon/saml_urls.hpp"

#include <gtest/gtest.h>

namespace bx::signon {
namespace {

// Runs tables of inputs through the URL functions and compares either the exact resulting text or
// the refusal, which a row marks with a null expected text. Url turns a literal into the parsed
// form that the join and entity ID tests need, using the same parser that the first table checks,
// so a parser failure shows up further down as well. The entity ID and the default ACS URL are
// joins onto a base URL. The metadata test goes the other way: it recovers that base from the
// providers' ACS URLs and feeds it back into the entity ID. The tests share no state and can run
// in any order.
constexpr const char* kRefused = nullptr;

// A fatal ASSERT cannot be used in a function that returns a value, so a refused text is recorded
// as a failure and the caller still goes on with whatever value the result holds.
SamlUrl Url(const char* text) {
  SamlUrlResult parsed = parseSamlHttpUrl(text);
  EXPECT_FALSE(parsed.error) << text;
  return parsed.value;
}

TEST(SamlUrls, AbsoluteHttpUrls) {
  struct Case {
    const char* input;
    const char* text;  // kRefused: "invalid absolute HTTP URL"
  };
  const Case cases[] = {
      {"https://h/brindlex/", "https://h/brindlex/"},
      {" \t https://h/x \r\n", "https://h/x"},
      {"HTTPS://Host.Example/A", "https://Host.Example/A"},
      {"HtTp://h:8080", "http://h:8080"},
      {"https://h/p?q=1&r#frag", "https://h/p?q=1&r#frag"},
      {"https://h/%7e%2F", "https://h/%7e%2F"},
      {"https://user@h/", "https://user@h/"},
      {"https://[::1]:8443/", "https://[::1]:8443/"},
      {"", kRefused},
      {"   ", kRefused},
      {"ftp://h/", kRefused},
      {"mailto:a@h", kRefused},
      {"https:/h/p", kRefused},
      {"https:///p", kRefused},
      {"https://", kRefused},
      {"https://:443/", kRefused},
      {"/brindlex/", kRefused},
      {"h/brindlex", kRefused},
      {"https://h/a b", kRefused},
      {"https://h/a\"b", kRefused},
  };
  for (const Case& c : cases) {
    SamlUrlResult parsed = parseSamlHttpUrl(c.input);
    // A refused row has no text to compare, so it must end here, before its null pointer reaches
    // the string comparison below.
    if (!c.text) {
      ASSERT_TRUE(parsed.error) << c.input;
      EXPECT_EQ(*parsed.error, "invalid absolute HTTP URL");
      continue;
    }
    ASSERT_FALSE(parsed.error) << c.input;
    EXPECT_EQ(parsed.value.text(), c.text) << c.input;
  }
}

TEST(SamlUrls, JoinUrlPath) {
  struct Case {
    const char* base;
    const char* segment;
    const char* joined;
  };
  // The join works on path segments and then resolves dots: "/a/./b/../brindlex/" plus "samlacs"
  // gives "/a/brindlex/samlacs", and "../samlacs" climbs out of the base's last segment. Trailing
  // slashes of the base shrink to one, but a slash ending the segment is kept. The base's query
  // and fragment move behind the new path. A "%" in the segment is encoded as "%25", while the
  // base's existing "%20" is not encoded a second time.
  const Case cases[] = {
      {"https://h/brindlex", "bt1", "https://h/brindlex/bt1"},
      {"https://h/brindlex/", "bt1", "https://h/brindlex/bt1"},
      {"https://h/brindlex//", "bt1", "https://h/brindlex/bt1"},
      {"https://h", "samlacs", "https://h/samlacs"},
      {"https://h/", "samlacs", "https://h/samlacs"},
      {"https://h/a/./b/../brindlex/", "samlacs", "https://h/a/brindlex/samlacs"},
      {"https://h/brindlex/", "../samlacs", "https://h/samlacs"},
      {"https://h/brindlex/", "samlacs/", "https://h/brindlex/samlacs/"},
      {"https://h/brindlex?x=1#f", "samlacs", "https://h/brindlex/samlacs?x=1#f"},
      {"https://h/brindlex/", "a b%?#", "https://h/brindlex/a%20b%25%3F%23"},
      {"https://h/br%20x/", "bt1", "https://h/br%20x/bt1"},
      {"https://h/brindlex/", "3F2504E0-4F89-11D3-9A0C-0305E82C3301", "https://h/brindlex/3F2504E0-4F89-11D3-9A0C-0305E82C3301"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JoinUrlPath(Url(c.base).url, c.segment).buffer(), c.joined) << c.base << " + " << c.segment;
  }
}

TEST(SamlUrls, EntityIdAndAcsUrlOfALogin) {
  const SamlUrl base = Url("https://app.example/brindlex/");
  SamlTextResult entity = samlServiceProviderEntityIdValue(&base, "bt1");
  ASSERT_FALSE(entity.error);
  EXPECT_EQ(entity.text, "https://app.example/brindlex/bt1");
  // Both parts are required: a null base and an empty second argument end in the same error, never
  // in an ID made of the remaining half.
  for (SamlTextResult refused : {samlServiceProviderEntityIdValue(nullptr, "bt1"),
                                 samlServiceProviderEntityIdValue(&base, "")}) {
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(*refused.error, "SAML service provider identity is unavailable");
  }

  struct Case {
    const char* AcsUrl;
    const char* acs;  // kRefused: an error
  };
  // A blank AcsUrl falls back to the base joined with "samlacs". One that is set is used after the
  // usual URL clean-up with no rule on its path or query, unlike in the metadata test below. A bad
  // value is an error and does not fall back to the default.
  const Case cases[] = {
      {"", "https://app.example/brindlex/samlacs"},
      {" \t", "https://app.example/brindlex/samlacs"},
      {" HTTPS://acs.example/brindlex/samlacs ", "https://acs.example/brindlex/samlacs"},
      {"https://acs.example/anything?x", "https://acs.example/anything?x"},
      {"ftp://acs.example/brindlex/samlacs", kRefused},
      {"samlacs", kRefused},
  };
  for (const Case& c : cases) {
    samlProviderConfig provider;
    provider.AcsUrl = c.AcsUrl;
    SamlUrlResult acs = samlAcsUrl(provider, base);
    if (!c.acs) {
      EXPECT_TRUE(acs.error) << c.AcsUrl;
      continue;
    }
    ASSERT_FALSE(acs.error) << c.AcsUrl;
    EXPECT_EQ(acs.value.text(), c.acs) << c.AcsUrl;
  }
}

TEST(SamlUrls, MetadataAcsUrl) {
  struct Case {
    const char* name;
    std::vector<const char*> AcsUrls;  // one provider each
    const char* prefix;
    const char* acs;  // with base and entity ID below, or none for the error
    const char* base;
    const char* error;
  };
  const Case cases[] = {
      {"one", {"https://h/brindlex/samlacs"}, "/brindlex", "https://h/brindlex/samlacs", "https://h/brindlex/",
       nullptr},
      {"the same twice, written apart", {"https://h/brindlex/samlacs", " HTTPS://h/brindlex/samlacs"}, "/brindlex",
       "https://h/brindlex/samlacs", "https://h/brindlex/", nullptr},
      {"blank ones are skipped", {"", "https://h:1/brindlex/samlacs", "  "}, "/brindlex",
       "https://h:1/brindlex/samlacs", "https://h:1/brindlex/", nullptr},
      {"a prefix with its final slash", {"https://h/brindlex/samlacs"}, "/brindlex/", "https://h/brindlex/samlacs",
       "https://h/brindlex/", nullptr},
      {"different ones", {"https://h/brindlex/samlacs", "https://g/brindlex/samlacs"}, "/brindlex", nullptr,
       nullptr, "inconsistent SAML metadata ACS URLs"},
      {"a query", {"https://h/brindlex/samlacs?x=1"}, "/brindlex", nullptr, nullptr,
       "invalid SAML metadata ACS URL"},
      {"an empty query", {"https://h/brindlex/samlacs?"}, "/brindlex", nullptr, nullptr,
       "invalid SAML metadata ACS URL"},
      {"a fragment", {"https://h/brindlex/samlacs#x"}, "/brindlex", nullptr, nullptr,
       "invalid SAML metadata ACS URL"},
      {"not a URL", {"https://h/brindlex/samlacs", "samlacs"}, "/brindlex", nullptr, nullptr,
       "invalid SAML metadata ACS URL"},
      {"a slash after samlacs", {"https://h/brindlex/samlacs/"}, "/brindlex", nullptr, nullptr,
       "SAML metadata ACS path is invalid"},
      {"another prefix", {"https://h/other/samlacs"}, "/brindlex", nullptr, nullptr,
       "SAML metadata ACS path is invalid"},
      {"no prefix", {"https://h/samlacs"}, "/brindlex", nullptr, nullptr, "SAML metadata ACS path is invalid"},
      {"none", {"", " "}, "/brindlex", nullptr, nullptr, "SAML metadata ACS URL is unavailable"},
      {"no providers", {}, "/brindlex", nullptr, nullptr, "SAML metadata ACS URL is unavailable"},
  };
  for (const Case& c : cases) {
    SamlProviderTable table;
    // Counts up through 'a', 'b', 'c' so that each provider of a row gets a table key of its own.
    char key = 'a';
    for (const char* acs : c.AcsUrls) {
      samlProviderConfig provider;
      provider.AcsUrl = acs;
      table.emplace(std::string(1, key++), provider);
    }
    SamlMetadataUrls urls = samlMetadataUrls(table, c.prefix);
    if (c.error) {
      ASSERT_TRUE(urls.error) << c.name;
      EXPECT_EQ(*urls.error, c.error) << c.name;
      continue;
    }
    // The streamed text is evaluated only when the assertion fails, so the error is not
    // dereferenced on success.
    ASSERT_FALSE(urls.error) << c.name << ": " << *urls.error;
    EXPECT_EQ(urls.acs.text(), c.acs) << c.name;
    EXPECT_EQ(urls.base.text(), c.base) << c.name;
    SamlTextResult entity = samlServiceProviderEntityIdValue(&urls.base, "bt1");
    ASSERT_FALSE(entity.error);
    EXPECT_EQ(entity.text, std::string(c.base) + "bt1") << c.name;
  }
}

}  // namespace
}  // namespace bx::signon
