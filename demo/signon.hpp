// Single sign-on in the demonstration: the identity providers it names, the provider settings it seals and
// pushes to the server once asked ("OidInfoRequest"), the login state blobs it hands to the page, and the
// logins the providers confirm ("OidLoginResult", "SAMLLoginResult").
//
// A login: the page asks for a login state blob ("SignOnStart"); the answer's session token becomes the
// browser's HttpOnly cookie at once, but names no user yet. The browser goes through the provider, the server
// posts the verified identity with that same blob, and the demonstration gives the waiting session its user.
// Back on the start page, the page asks "WhoAmI" with the cookie as after any sign-in.
#pragma once

#include "jdoc.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace bx::demo {

struct SignOnProvider {
  std::string key;   // the provider key (PrvPk); a SAML one must be a UUID
  std::string kind;  // "openid" or "saml"
  std::string name;  // what the page shows: "Sign in with <name>"
  json::object settings;  // the provider's entry of ProviderInfo, as the server reads it
};

struct SignOnConfig {
  std::string server;          // the server's prefix URL, where settings are pushed ("http://host:port/brindlex/")
  std::string bt_instance_id;  // the server's bt_instance_id: the key of every sealed blob
  std::vector<std::string> base_urls;  // prefixes a browser may reach the server by; the page names one
  std::vector<SignOnProvider> providers;
};

// The file that scripts/run.sh and the browser tests write:
//   { "server": URL, "bt_instance_id": ID, "base_urls": [URL...],
//     "openid": [{"key", "name", "ProviderUrl", "ClientId", "ClientSecret"}],
//     "saml": [{"key", "name", "IdpMetadata", ...the other SAML provider settings}] }
// Throws std::runtime_error when it cannot be read.
SignOnConfig ReadSignOnConfig(const std::filesystem::path& file);

// Pushes the sealed provider settings to the server's /oidinfo and /samlinfo on a thread of its own, so that the
// answer to "OidInfoRequest" is not held up: the server reads the settings while it waits for that answer.
class SettingsPusher {
 public:
  explicit SettingsPusher(const SignOnConfig& config);
  ~SettingsPusher();
  SettingsPusher(const SettingsPusher&) = delete;
  SettingsPusher& operator=(const SettingsPusher&) = delete;

  // Asks for one push carrying this start's setup key; asks made while one is pending merge into it.
  void Push(const std::string& setup_key);

 private:
  void Run();
  void PushOnce(const std::string& setup_key);

  const SignOnConfig& config_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<std::string> pending_;
  bool stopping_ = false;
  std::thread thread_;
};

// Logins started and not yet confirmed. Beyond this many the oldest is dropped: every click on "Sign in with"
// makes one, and nothing else ends one that the user abandons.
inline constexpr std::size_t kMaxPendingLogins = 1000;
// As long as the server lets an OpenID Connect login take; a confirmation later than this finds nothing.
inline constexpr std::chrono::minutes kLoginLifetime{15};

class SignOnLogins {
 public:
  explicit SignOnLogins(const SignOnConfig& config) : config_(config) {}

  const SignOnConfig& config() const { return config_; }
  const SignOnProvider* Find(const std::string& key) const;

  struct Started {
    std::string blob;           // the login state blob for /oidreq or /samlreq
    std::string session_token;  // the waiting session, user-less until the provider confirms
  };
  // None when the base URL is not one of the configured ones.
  std::optional<Started> Start(const SignOnProvider& provider, const std::string& base_url);

  // The waiting session of the login whose blob this is, now done; none when there is none or it is too old.
  std::optional<std::string> Finish(const std::string& blob, const std::string& kind);

 private:
  struct Pending {
    std::string session_token;
    std::string kind;
    std::chrono::steady_clock::time_point started;
  };
  const SignOnConfig& config_;
  std::map<std::string, Pending> pending_;  // blob text -> login
  std::deque<std::string> order_;
};

// The JSON text of a sign-on result's RecordPK (standard Base32 of JSON); none when it is not that.
std::optional<json::object> OpenSignOnResult(const std::string& record_pk);

}  // namespace bx::demo
