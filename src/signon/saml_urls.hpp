// The URL rules of SAML sign-on: what counts as an absolute HTTP URL, the one path join, the service provider's
// entity ID and the assertion consumer service (ACS) URL. What goes out is a URL's text as made here, so what
// is sent is what the consumer later compares.
#pragma once

#include "signon/saml_providers.hpp"

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace bx::signon {

inline constexpr std::string_view kInvalidHttpUrl = "invalid absolute HTTP URL";
inline constexpr std::string_view kNoServiceProviderIdentity = "SAML service provider identity is unavailable";
inline constexpr std::string_view kInvalidMetadataAcsUrl = "invalid SAML metadata ACS URL";
inline constexpr std::string_view kInconsistentMetadataAcsUrls = "inconsistent SAML metadata ACS URLs";
inline constexpr std::string_view kNoMetadataAcsUrl = "SAML metadata ACS URL is unavailable";
inline constexpr std::string_view kInvalidMetadataAcsPath = "SAML metadata ACS path is invalid";

// A URL with its text: the input without surrounding white space, the scheme lower-cased, nothing re-encoded.
struct SamlUrl {
  boost::urls::url url;
  std::string text() const { return std::string(url.buffer()); }
};

struct SamlUrlResult {
  SamlUrl value;
  std::optional<std::string> error;
};

struct SamlTextResult {
  std::string text;
  std::optional<std::string> error;
};

// True for empty text and white space only.
bool IsBlank(std::string_view text);

// http or https in any case, a non-empty host; a query and a fragment are allowed. A text that would need
// escaping to parse (a raw blank inside) is refused.
SamlUrlResult parseSamlHttpUrl(std::string_view text);

// The base's encoded path, "/", and the segment with bytes outside the path characters percent-encoded, all
// cleaned (one "/", "." and ".." resolved); the segment's final "/", the base's query and fragment are kept.
boost::urls::url JoinUrlPath(boost::urls::url_view base, std::string_view segment);

// The base URL's text joined with BtInstanceId; an error when either is missing. Callers check the result
// again with parseSamlHttpUrl.
SamlTextResult samlServiceProviderEntityIdValue(const SamlUrl* base, std::string_view btInstanceId);

// The provider's AcsUrl when it is not blank, else the base joined with "samlacs"; either checked with
// parseSamlHttpUrl.
SamlUrlResult samlAcsUrl(const samlProviderConfig& provider, const SamlUrl& base);

struct SamlMetadataUrls {
  SamlUrl acs;
  SamlUrl base;  // the ACS URL's path without its final "samlacs"
  std::optional<std::string> error;
};

// The first value of a query parameter of the SAML routes: "+" is a blank, escapes are decoded, a value that
// does not decode counts as absent; absent is the empty text.
std::string SamlQueryValue(const http::Request& req, std::string_view name);

// The one ACS URL that every provider giving one agrees on, under Prefix + "/samlacs".
SamlMetadataUrls samlMetadataUrls(const SamlProviderTable& providers, std::string_view Prefix);

}  // namespace bx::signon
