// The SAML fixtures of tests/data/saml: their keys, their instant and settings, and responses signed at test
// time by the xmlsec1 program from the same template, for flows whose times must be fresh.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

namespace bx::signon::testing {

inline const std::filesystem::path kSamlData = std::filesystem::path(BX_TEST_DATA) / "saml";

// The instant the committed responses were issued at, and what they were made for.
inline constexpr std::chrono::sys_seconds kFixtureInstant{std::chrono::sys_days{std::chrono::January / 1 / 2026}};
inline constexpr const char* kFixtureIdp = "https://idp.example/";
inline constexpr const char* kFixtureAcs = "https://sp.example/brindlex/samlacs";
inline constexpr const char* kFixtureEntityId = "https://sp.example/brindlex/bt1";
inline constexpr const char* kFixtureRequestId = "id-6c1b2f4e-8a7d-4e3b-9c2a-1f0e5d4c3b2a";

std::string FixtureResponse(const std::string& name);  // responses/<name>.xml
std::string CertificateDer(const std::string& name);   // <name>.crt as DER bytes
std::string CertificatePem(const std::string& name);

// xs:dateTime in UTC with seconds.
std::string XsTime(std::chrono::system_clock::time_point when);

// The template filled with the values (the fixture's own for every name not given), its assertion signed
// (sign_assertion) or its response signed, by xmlsec1 with the key of that name. edit, when given, changes the
// template before it is filled.
enum class SignWhat { response, assertion };
std::string SignedResponse(const std::map<std::string, std::string>& values, SignWhat what = SignWhat::assertion,
                           const std::string& key = "rsa",
                           const std::function<std::string(std::string)>& edit = {});

}  // namespace bx::signon::testing
