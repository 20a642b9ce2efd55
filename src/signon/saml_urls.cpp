/*
 * Parses, joins and compares the URLs of SAML sign-on. parseSamlHttpUrl is the gate for configured
 * ACS URLs and for the one derived from the base, and JoinUrlPath makes the derived ones.
 * samlMetadataUrls reduces a whole provider table to a single ACS URL and the base above it.
 * Failures come back as a text in the result's error, which has to be looked at before the value.
 */
#include "signon/saml_urls.hpp"

#include "http/form.hpp"
#include "http/router.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>

namespace bx::signon {

namespace urls = boost::urls;

namespace {

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
constexpr std::string_view kAcsSegment = "samlacs";

// The result is a view into the argument and lives no longer than its characters.
std::string_view Trim(std::string_view text) {
  const auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kWhiteSpace);
  return text.substr(first, last - first + 1);
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A path segment's characters, and "/" so that a segment's final "/" stays a separator.
constexpr urls::grammar::lut_chars kSegmentChars = urls::pchars + '/';

}  // namespace

bool IsBlank(std::string_view text) { return Trim(text).empty(); }

SamlUrlResult parseSamlHttpUrl(std::string_view text) {
  SamlUrlResult result;
  // parse_uri, not parse_absolute_uri: RFC 3986's absolute-URI has no fragment, and a fragment is allowed here.
  // Both require the scheme.
  auto parsed = urls::parse_uri(Trim(text));
  if (!parsed) {
    result.error = std::string(kInvalidHttpUrl);
    return result;
  }
  const std::string scheme = Lower(parsed->scheme());
  // The authority test refuses "http:/path", and the host test refuses an authority that has only
  // a port.
  if ((scheme != "http" && scheme != "https") || !parsed->has_authority() || parsed->encoded_host().empty()) {
    result.error = std::string(kInvalidHttpUrl);
    return result;
  }
  // The parsed view refers to the caller's text; this copy owns its characters. Only the scheme is
  // changed afterwards, so the host keeps its case.
  result.value.url = urls::url(*parsed);
  result.value.url.set_scheme(scheme);
  return result;
}

urls::url JoinUrlPath(urls::url_view base, std::string_view segment) {
  std::string path(base.encoded_path());
  path += '/';
  // "%" is not among the kept characters, so a segment is taken as unescaped text: "a b" becomes
  // "a%20b", and "a%20b" would become "a%2520b". A "?" is escaped too and cannot start a query.
  path += urls::encode(segment, kSegmentChars);
  urls::url joined(base);
  // The added "/" may double one already there: "/app/" and "samlacs" give "/app//samlacs",
  // cleaned to "/app/samlacs".
  joined.set_encoded_path(http::CleanPath(path));
  return joined;
}

SamlTextResult samlServiceProviderEntityIdValue(const SamlUrl* base, std::string_view btInstanceId) {
  SamlTextResult result;
  if (!base || btInstanceId.empty()) {
    result.error = std::string(kNoServiceProviderIdentity);
    return result;
  }
  result.text = std::string(JoinUrlPath(base->url, btInstanceId).buffer());
  return result;
}

SamlUrlResult samlAcsUrl(const samlProviderConfig& provider, const SamlUrl& base) {
  if (!IsBlank(provider.AcsUrl)) return parseSamlHttpUrl(provider.AcsUrl);
  return parseSamlHttpUrl(JoinUrlPath(base.url, kAcsSegment).buffer());
}

std::string SamlQueryValue(const http::Request& req, std::string_view name) {
  http::FormValues values;
  // A query that fails to parse gives the same empty text as a missing parameter, so callers
  // cannot tell the two apart.
  if (!http::ParseUrlEncoded(req.query, http::kMaxFormFields, values)) return {};
  return std::string(values.First(name).value_or(""));
}

SamlMetadataUrls samlMetadataUrls(const SamlProviderTable& providers, std::string_view Prefix) {
  SamlMetadataUrls result;
  bool found = false;
  for (const auto& [key, provider] : providers) {
    // Providers without an ACS URL of their own have no say in the agreement.
    if (IsBlank(provider.AcsUrl)) continue;
    SamlUrlResult acs = parseSamlHttpUrl(provider.AcsUrl);
    if (acs.error || acs.value.url.has_query() || acs.value.url.has_fragment()) {
      result.error = std::string(kInvalidMetadataAcsUrl);
      return result;
    }
    // The texts are compared, not their meaning, so two URLs that differ only in the host's case
    // are inconsistent. On this return result.acs still holds the earlier provider's URL.
    if (found && acs.value.text() != result.acs.text()) {
      result.error = std::string(kInconsistentMetadataAcsUrls);
      return result;
    }
    result.acs = std::move(acs.value);
    found = true;
  }
  if (!found) {
    result.error = std::string(kNoMetadataAcsUrl);
    return result;
  }
  // "/bt/" is cut to "/bt", and "/" to nothing, which makes the expected path "/samlacs".
  std::string_view prefix = Prefix;
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  // This is the decoded path, so an escaped spelling of the same characters matches as well.
  const std::string path = result.acs.url.path();
  if (path != std::string(prefix) + "/" + std::string(kAcsSegment)) {
    result.error = std::string(kInvalidMetadataAcsPath);
    return result;
  }
  result.base.url = result.acs.url;
  // Cutting the 7 characters of "samlacs" from "/bt/samlacs" leaves "/bt/", with its final slash.
  result.base.url.set_path(path.substr(0, path.size() - kAcsSegment.size()));
  return result;
}

}  // namespace bx::signon
