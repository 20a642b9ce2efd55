// A SAML response's XML (after its Base64) checked against the fixtures' trusted certificates at the instant
// the fixtures were signed for. A response that passes must hold a signature by a trusted key over what was
// read: with only a stranger's certificate trusted, the same bytes fail.
#include "fuzz_input.hpp"

#include "signon/saml_validation.hpp"
#include "signon/saml_xml.hpp"
#include "support/base64.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using namespace bx;
using namespace bx::signon;

const std::filesystem::path kSamlData = std::filesystem::path(BX_TEST_DATA) / "saml";

// 2026-01-01 00:00:00 UTC; the committed responses are issued at that instant.
const SamlClock::time_point kFixtureInstant{std::chrono::seconds(1767225600)};

std::string ReadData(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fuzz::Require(in.good() || in.eof(), "the SAML fixtures are readable");
  return bytes;
}

std::string CertificateDer(const char* name) {
  const NormalizedCertificate certificate = normalizeSamlCertificate(ReadData(kSamlData / (std::string(name) + ".crt")));
  fuzz::Require(!certificate.error, "the fixture certificate is readable");
  return support::Base64Decode(certificate.base64Der).bytes;
}

struct Trust {
  SamlValidationSettings fixture;
  SamlValidationSettings stranger;
};

// Once per process: the settings, and proof that they are the ones the fixtures need, so a target that
// refuses everything (a wrong clock or key) is a finding rather than a quiet pass.
const Trust& Settings() {
  static const Trust trust = [] {
    fuzz::Require(!InitSamlXml(), "libxml2 and xmlsec set up");
    Trust made{{"https://idp.example/", {CertificateDer("rsa"), CertificateDer("p256")}},
               {"https://idp.example/", {CertificateDer("stranger")}}};
    std::string good = ReadData(kSamlData / "responses" / "ok_assertion_signed.xml");
    fuzz::Require(ValidateSamlResponse(good, made.fixture, kFixtureInstant).value.has_value(),
                  "the valid fixture passes");
    const std::size_t name = good.find("alice@example.com</saml:NameID>");
    fuzz::Require(name != std::string::npos, "the valid fixture names alice");
    good[name] = 'm';
    fuzz::Require(!ValidateSamlResponse(good, made.fixture, kFixtureInstant).value.has_value(),
                  "a one-byte change of the NameID fails");
    return made;
  }();
  return trust;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::QuietLogs();
  const Trust& trust = Settings();
  const std::string_view xml = fuzz::Text(data, size);
  const SamlValidation validation = ValidateSamlResponse(xml, trust.fixture, kFixtureInstant);
  if (!validation.value) {
    fuzz::Require(!validation.error.empty(), "a refusal says why");
    return 0;
  }
  const ValidatedSamlResponse& kept = *validation.value;
  fuzz::Require(kept.response == xmlDocGetRootElement(kept.doc.get()), "the response read is the root");
  fuzz::Require(IsElement(kept.assertion, kSamlAssertionNs, "Assertion") && kept.assertion->parent == kept.response,
                "the assertion read is the response's own child");
  fuzz::Require(GetAttribute(kept.assertion, "ID") == kept.assertionId, "the assertion ID is the one read");
  fuzz::Require(kept.expires > kFixtureInstant, "a passing assertion has not expired");
  fuzz::Require(!ValidateSamlResponse(xml, trust.stranger, kFixtureInstant).value.has_value(),
                "a response passes only with a trusted key's signature");
  return 0;
}
