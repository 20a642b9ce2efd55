/*
 * Supplies tests with SAML data in two ways: it reads committed responses and certificates from
 * the data directory, and it makes newly signed responses from templates. For the second, a map of
 * values fills a signature block and a response template, the result goes to a temporary file, and
 * the xmlsec1 program signs it into another file that is read back. The readers work without
 * xmlsec1, while signing throws when the program fails.
 */
#include "signon/saml_fixtures.hpp"

#include "fakes/testkit.hpp"
#include "support/base64.hpp"

#include <cstdlib>
#include <ctime>
#include <stdexcept>

namespace bx::signon::testing {

namespace {

// Names are taken in map order, so a placeholder inside an inserted value is filled too if its
// name sorts later. Each search resumes at the start of the inserted text, so a value must not
// contain its own placeholder.
std::string Fill(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values) {
    const std::string placeholder = "{{" + name + "}}";
    for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at))
      text.replace(at, placeholder.size(), value);
  }
  return text;
}

std::string Quote(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

}  // namespace

std::string FixtureResponse(const std::string& name) {
  return testkit::ReadFile(kSamlData / "responses" / (name + ".xml"));
}

std::string CertificatePem(const std::string& name) { return testkit::ReadFile(kSamlData / (name + ".crt")); }

std::string CertificateDer(const std::string& name) {
  std::string pem = CertificatePem(name);
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  const std::size_t from = pem.find(begin) + begin.size();
  std::string body;
  for (char c : pem.substr(from, pem.find(end) - from))
    if (c != '\n' && c != '\r') body.push_back(c);
  return support::Base64Decode(body).bytes;
}

// The machine's time zone plays no part: kFixtureInstant gives 2026-01-01T00:00:00Z, 20 characters
// that fit the buffer with their terminator.
std::string XsTime(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string SignedResponse(const std::map<std::string, std::string>& values, SignWhat what, const std::string& key,
                           const std::function<std::string(std::string)>& edit) {
  using std::chrono::seconds;
  const auto T = kFixtureInstant;
  std::map<std::string, std::string> all = {
      {"RESPONSE_ID", "_resp1"},
      {"ASSERTION_ID", "_assert1"},
      {"RESPONSE_INSTANT", XsTime(T)},
      {"ASSERTION_INSTANT", XsTime(T)},
      {"ACS", kFixtureAcs},
      {"AUDIENCE", kFixtureEntityId},
      {"IN_RESPONSE_TO", kFixtureRequestId},
      {"ISSUER", kFixtureIdp},
      {"NAME_ID", "alice@example.com"},
      {"NOT_BEFORE", XsTime(T - seconds(60))},
      {"NOT_ON_OR_AFTER", XsTime(T + seconds(300))},
      {"CONFIRM_NOT_ON_OR_AFTER", XsTime(T + seconds(300))},
  };
  for (const auto& [name, value] : values) all[name] = value;
  // Built after the caller's values are merged, so the signature points at a changed ID too; by
  // default this is #_assert1.
  const std::string reference = "#" + all[what == SignWhat::response ? "RESPONSE_ID" : "ASSERTION_ID"];
  const std::string signature = Fill(testkit::ReadFile(kSamlData / "signature.xml.in"),
                                     {{"C14N", "http://www.w3.org/2001/10/xml-exc-c14n#"},
                                      {"SIGNATURE_METHOD", "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"},
                                      {"DIGEST_METHOD", "http://www.w3.org/2001/04/xmlenc#sha256"},
                                      {"REFERENCE", reference}});
  // Set after the merge, so the what argument alone decides where the signature goes. The other
  // place is filled with an empty text, which leaves no placeholder behind.
  all["RESPONSE_SIGNATURE"] = what == SignWhat::response ? signature : "";
  all["ASSERTION_SIGNATURE"] = what == SignWhat::assertion ? signature : "";

  testkit::TempDir dir;
  const auto input = dir.path() / "in.xml", output = dir.path() / "out.xml";
  std::string text = testkit::ReadFile(kSamlData / "response.xml.in");
  // The edit sees the placeholders, not their values, and runs before signing, so it does not
  // break the signature.
  if (edit) text = edit(std::move(text));
  testkit::WriteFile(input, Fill(std::move(text), all));
  // The template's ID attributes must be named to xmlsec1 as XML IDs, or it could not resolve the
  // # reference to the element to sign.
  const std::string command = "xmlsec1 --sign --privkey-pem " + Quote(kSamlData / (key + ".key")) + "," +
                              Quote(kSamlData / (key + ".crt")) +
                              " --id-attr:ID urn:oasis:names:tc:SAML:2.0:protocol:Response"
                              " --id-attr:ID urn:oasis:names:tc:SAML:2.0:assertion:Assertion --output " +
                              Quote(output) + " " + Quote(input) + " 2>/dev/null";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("xmlsec1 could not sign the response");
  return testkit::ReadFile(output);
}

}  // namespace bx::signon::testing
