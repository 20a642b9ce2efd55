// bx_saml_bench: the SAML consumer's costs.
//
//   bx_saml_bench [--repeat N] [--values V]
//
// 1. One 4 KB response (tests/data/saml/responses/ok_assertion_signed.xml) validated N times in this process
//    (ValidateSamlResponse and the checks of steps 25 to 31, no replay cache), beside `xmlsec1 --verify
//    --repeat N` on the same file in the same run: both rates and their ratio.
// 2. A response of about 1.5 MB with V attribute values (default 5,000), signed now by xmlsec1: the time of
//    its validation and checks.
// 3. The real bx_http (build/src/bx_http, in a temporary root) with the fake business tier: providers pushed
//    to /samlinfo, a login through /samlreq, then that large response posted to /samlacs; the growth of the
//    bx_http process's VmHWM across the post.
#include "fakes/fake_bt.hpp"
#include "fakes/seal_blob.hpp"
#include "fakes/testkit.hpp"
#include "signon/saml_acs.hpp"
#include "signon/saml_fixtures.hpp"
#include "signon/saml_validation.hpp"
#include "support/base64.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using bx::testkit::FormEncode;

using namespace bx;
using namespace std::chrono_literals;
namespace json = boost::json;
using Steady = std::chrono::steady_clock;

// The pushed settings list the provider under this key and the login blob names it as PrvPk, so
// both sides must use the same one.
constexpr const char* kProvider = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Must equal the bt_instance_id spelled out in the configuration RealServer writes. It is also
// passed to the sealing of both blobs and ends the audience of the large response.
constexpr const char* kBtInstanceId = "bt1";

double Seconds(Steady::duration elapsed) { return std::chrono::duration<double>(elapsed).count(); }

// Reads one number from /proc/PID/status. For a line such as "VmHWM:    5120 kB" std::stol skips
// the blanks and stops at the unit, giving 5120. Gives 0 when the process is gone or has no such
// field.
long StatusKib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return 0;
}

// V values of 256 characters in attributes of 100 values each.
std::function<std::string(std::string)> ManyValues(int values) {
  // The count is captured by value because the returned function runs after this call has ended.
  return [values](std::string text) {
    std::string attributes;
    const std::string value(256, 'v');
    // Both loops advance the same counter, so it also names the attributes: 250 values give bulk0
    // and bulk100 with 100 values each and bulk200 with 50. With the default 5,000, the values and
    // their tags come to 5,000 * (256 + 43) = 1,495,000 bytes.
    for (int made = 0; made < values;) {
      attributes += "\n      <saml:Attribute Name=\"bulk" + std::to_string(made) + "\">";
      for (int i = 0; i < 100 && made < values; ++i, ++made)
        attributes += "<saml:AttributeValue>" + value + "</saml:AttributeValue>";
      attributes += "</saml:Attribute>";
    }
    const std::string end = "\n    </saml:AttributeStatement>";
    // The new attributes go in before the statement's closing tag. The search text includes the
    // line break and indentation, so the template must keep them exactly: without a match, insert
    // throws std::out_of_range.
    text.insert(text.find(end), attributes);
    return text;
  };
}

// The one certificate accepted here is "rsa", so each response validated with these settings has
// to be signed with that key.
signon::SamlValidationSettings FixtureSettings() {
  return {signon::testing::kFixtureIdp, {signon::testing::CertificateDer("rsa")}};
}

// The members are filled by position, so their order must follow the struct's declaration.
signon::SamlAssertionChecks FixtureChecks(signon::SamlClock::time_point now) {
  return {false, signon::testing::kFixtureEntityId, signon::testing::kFixtureAcs, signon::testing::kFixtureRequestId,
          signon::testing::kFixtureIdp, now};
}

// Validation and steps 25 to 31, as the consumer runs them; false when the response does not pass.
bool ValidateOnce(const std::string& xml, const signon::SamlValidationSettings& settings,
                  const signon::SamlAssertionChecks& checks) {
  // The same instant serves the validation and the later checks, so both judge the response by one
  // clock.
  signon::SamlValidation validation = signon::ValidateSamlResponse(xml, settings, checks.now);
  if (!validation.value) return false;
  signon::samlValidatedResult result;
  // CheckSamlAssertion returns something that tests true on failure, hence the negation. The
  // result it fills is not used.
  return !signon::CheckSamlAssertion(*validation.value, checks, result);
}

int InProcess(int repeat) {
  const std::string xml = signon::testing::FixtureResponse("ok_assertion_signed");
  const auto settings = FixtureSettings();
  const auto checks = FixtureChecks(signon::testing::kFixtureInstant);
  // These untimed runs warm up the process and also prove that the fixture passes, which is why
  // the timed loop below ignores its results.
  for (int i = 0; i < 20; ++i)
    if (!ValidateOnce(xml, settings, checks)) {
      std::fprintf(stderr, "the fixture does not validate\n");
      return 1;
    }
  const auto start = Steady::now();
  for (int i = 0; i < repeat; ++i) ValidateOnce(xml, settings, checks);
  const double ours = Seconds(Steady::now() - start);

  const auto data = signon::testing::kSamlData;
  // The ID attribute has to be declared to xmlsec1, as the file has no DTD to do it and the
  // signature's reference could not be resolved otherwise.
  const std::string command = "xmlsec1 --verify --pubkey-cert-pem '" + (data / "rsa.crt").string() +
                              "' --id-attr:ID urn:oasis:names:tc:SAML:2.0:assertion:Assertion --repeat " +
                              std::to_string(repeat) + " '" + (data / "responses" / "ok_assertion_signed.xml").string() +
                              "' >/dev/null 2>&1";
  // This time includes starting the shell and xmlsec1, a fixed cost that weighs less the larger
  // the repeat count is.
  const auto programStart = Steady::now();
  const int status = std::system(command.c_str());
  const double program = Seconds(Steady::now() - programStart);
  if (status != 0) {
    std::fprintf(stderr, "xmlsec1 --verify failed\n");
    return 1;
  }
  std::printf("4 KB response (%zu bytes), %d times:\n", xml.size(), repeat);
  std::printf("  bx_http validation and checks  %9.0f /s  (%.1f us each)\n", repeat / ours, 1e6 * ours / repeat);
  std::printf("  xmlsec1 --verify --repeat      %9.0f /s  (%.1f us each)\n", repeat / program,
              1e6 * program / repeat);
  // Above 1 means the in-process validation is faster: 0.4 s for xmlsec1 against 0.2 s here prints
  // 2.00x.
  std::printf("  ratio                          %9.2fx\n", program / ours);
  return 0;
}

int Large(int values) {
  // Signed once, outside the timed runs. No times are replaced, so the fixture's fixed instant
  // still suits the response.
  const std::string xml = signon::testing::SignedResponse({}, signon::testing::SignWhat::assertion, "rsa",
                                                          ManyValues(values));
  const auto settings = FixtureSettings();
  const auto checks = FixtureChecks(signon::testing::kFixtureInstant);
  std::vector<double> runs;
  for (int i = 0; i < 5; ++i) {
    const auto start = Steady::now();
    if (!ValidateOnce(xml, settings, checks)) {
      std::fprintf(stderr, "the large response does not validate\n");
      return 1;
    }
    runs.push_back(Seconds(Steady::now() - start));
  }
  // Sorted, the middle of the five runs is at index 2; another number of runs needs another index.
  std::sort(runs.begin(), runs.end());
  std::printf("large response (%zu bytes, %d attribute values): median %.1f ms, largest %.1f ms of 5\n", xml.size(),
              values, 1e3 * runs[2], 1e3 * runs.back());
  return 0;
}

int RealServer(int values) {
  testkit::FakeBt fake;
  // With claimsReceived true the server redirects the browser after the login, which is the 302
  // tested at the end.
  fake.SetAnswer("SAMLLoginResult", {.body = R"({"o":{"i":{"CustomObject":{"claimsReceived":true}}}})"});
  const unsigned short port = testkit::FreePort();
  testkit::ServerProcess server(R"({"locals":{"get_doc_url":")" + fake.Url() +
                                R"(","use_unencrypted_http":true,"bt_instance_id":"bt1","port":)" +
                                std::to_string(port) + "}}");
  server.Start();
  if (!server.WaitForPort(port)) {
    std::fprintf(stderr, "bx_http did not listen: %s\n", server.Stderr().c_str());
    return 1;
  }
  // The setup request carries the key the business tier must send back with its providers.
  testkit::HttpRequest(port, "GET", "/brindlex/samlmetadata");
  // Stays empty if no setup request arrived; if several did, the last one's key is used.
  std::string recordPk;
  for (const testkit::ReceivedRequest& received : fake.Received())
    if (received.document_id == "OidInfoRequest")
      recordPk = received.envelope.at("o").at("i").at("params").at("RecordPK").as_string().c_str();
  json::object provider{{"IdpEntityId", signon::testing::kFixtureIdp},
                        {"SsoUrl", "https://idp.example/sso"},
                        {"SigningCertificates", json::array{signon::testing::CertificatePem("rsa")}}};
  json::object settings{{"BtInstanceId", kBtInstanceId},
                        {"RecordPk", recordPk},
                        {"ProviderInfo", json::object{{kProvider, provider}}}};
  const auto pushed = testkit::HttpRequest(
      port, "GET", "/brindlex/samlinfo?info=" + testkit::SealBtBlob(json::serialize(settings), kBtInstanceId));
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/brindlex/";
  // The request id is the fixture's because the response below keeps the template's own, and the
  // two have to match.
  json::object login{{"authToken", "tok"},
                     {"PrvPk", kProvider},
                     {"BaseUrl", base},
                     {"AuthnRequestId", signon::testing::kFixtureRequestId}};
  const auto redirect = testkit::HttpRequest(
      port, "GET", "/brindlex/samlreq?state=" + testkit::SealBtBlob(json::serialize(login), kBtInstanceId));
  const std::string location(redirect.headers[boost::beast::http::field::location]);
  const std::size_t at = location.find("&RelayState=");
  if (pushed.status != 200 || redirect.status != 302 || at == std::string::npos) {
    std::fprintf(stderr, "the login could not be started (%u, %u)\n", pushed.status, redirect.status);
    return 1;
  }
  // Skips the 12 characters of "&RelayState=" and takes the rest of the address. The value is
  // still URL-encoded, so it goes into the form body as it is.
  const std::string relayState = location.substr(at + 12);

  // The server process judges by the real clock, so the fixture's fixed instant cannot be used
  // here.
  const auto now = std::chrono::system_clock::now();
  using signon::testing::XsTime;
  const std::string xml = signon::testing::SignedResponse(
      {{"RESPONSE_INSTANT", XsTime(now)},
       {"ASSERTION_INSTANT", XsTime(now)},
       {"NOT_BEFORE", XsTime(now - 60s)},
       {"NOT_ON_OR_AFTER", XsTime(now + 300s)},
       {"CONFIRM_NOT_ON_OR_AFTER", XsTime(now + 300s)},
       {"ACS", base + "samlacs"},
       {"AUDIENCE", base + kBtInstanceId}},
      signon::testing::SignWhat::assertion, "rsa", ManyValues(values));
  // Base64 may contain "+", which a form would decode as a blank, so it has to be encoded.
  const std::string body = "SAMLResponse=" + FormEncode(support::Base64Encode(xml)) + "&RelayState=" + relayState;

  // VmHWM is the peak resident size and does not fall by itself, so the difference shows only how
  // far the post raised the peak above that of start-up and the earlier requests.
  const long before = StatusKib(server.pid(), "VmHWM");
  const auto start = Steady::now();
  const auto answer = testkit::HttpRequest(port, "POST", "/brindlex/samlacs",
                                           {{"Content-Type", "application/x-www-form-urlencoded"}}, body);
  const double took = Seconds(Steady::now() - start);
  // Read while the server still runs, as its /proc entry goes away with it.
  const long after = StatusKib(server.pid(), "VmHWM");
  std::printf("bx_http process, one post of %zu bytes (response %zu bytes): status %u in %.1f ms; "
              "VmHWM %ld KiB before, %ld KiB after, growth %.1f MiB\n",
              body.size(), xml.size(), answer.status, 1e3 * took, before, after, (after - before) / 1024.0);
  return answer.status == 302 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = 2000, values = 5000;
  // Arguments are taken in pairs: a last name without a value is ignored, and so is an unknown
  // name with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--repeat") repeat = std::atoi(argv[i + 1]);
    if (name == "--values") values = std::atoi(argv[i + 1]);
  }
  // The XML set-up comes before the first validation in this process; the server process does not
  // share it.
  if (auto error = signon::InitSamlXml()) {
    std::fprintf(stderr, "%s\n", error->c_str());
    return 1;
  }
  if (int failed = InProcess(repeat)) return failed;
  if (int failed = Large(values)) return failed;
  return RealServer(values);
}
