#include "signon.hpp"

#include "fakes/seal_blob.hpp"
#include "support/base32.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace bx::demo {

namespace {

namespace beast = boost::beast;
namespace asio = boost::asio;

// The server answers a push once it has asked the provider for discovery; a hung server ends the push.
constexpr std::chrono::seconds kPushTimeout{30};
// The server answers a push with nothing or with one short error object.
constexpr std::uint64_t kPushAnswerLimit = 64 * 1024;

std::string TextOf(const json::object& object, std::string_view key) {
  const json::value* v = object.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

struct HttpUrl {
  std::string host;
  std::string port;
  std::string path;
};

// Only what the configuration names: plain http, a host, an optional port and a path.
std::optional<HttpUrl> ParseHttpUrl(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  url.remove_prefix(kScheme.size());
  const std::size_t slash = std::min(url.find('/'), url.size());
  std::string_view authority = url.substr(0, slash);
  HttpUrl out{std::string(authority), "80", slash < url.size() ? std::string(url.substr(slash)) : "/"};
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    out.host = std::string(authority.substr(0, colon));
    out.port = std::string(authority.substr(colon + 1));
  }
  if (out.host.empty()) return std::nullopt;
  return out;
}

// One GET; gives the status and body, or throws.
std::pair<unsigned, std::string> Get(const HttpUrl& url, const std::string& target) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(kPushTimeout);
  stream.connect(asio::ip::tcp::resolver(io).resolve(url.host, url.port));
  beast::http::request<beast::http::empty_body> request(beast::http::verb::get, target, 11);
  request.set(beast::http::field::host, url.host + ":" + url.port);
  beast::http::write(stream, request);
  beast::flat_buffer buffer;
  beast::http::response_parser<beast::http::string_body> parser;
  parser.body_limit(kPushAnswerLimit);
  beast::http::read(stream, buffer, parser);
  beast::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  return {parser.get().result_int(), std::move(parser.get().body())};
}

}  // namespace

SignOnConfig ReadSignOnConfig(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::stringstream text;
  text << in.rdbuf();
  const json::object root = json::parse(text.str()).as_object();
  SignOnConfig config;
  config.server = TextOf(root, "server");
  config.bt_instance_id = TextOf(root, "bt_instance_id");
  if (!ParseHttpUrl(config.server)) throw std::runtime_error(file.string() + ": server is not an http URL");
  if (config.bt_instance_id.empty()) throw std::runtime_error(file.string() + ": bt_instance_id is empty");
  if (const json::value* bases = root.if_contains("base_urls"))
    for (const auto& base : bases->as_array()) config.base_urls.emplace_back(base.as_string());
  for (const char* kind : {"openid", "saml"}) {
    const json::value* list = root.if_contains(kind);
    if (!list) continue;
    for (const auto& entry : list->as_array()) {
      json::object settings = entry.as_object();
      SignOnProvider provider{TextOf(settings, "key"), kind, TextOf(settings, "name"), {}};
      settings.erase("key");
      settings.erase("name");
      provider.settings = std::move(settings);
      config.providers.push_back(std::move(provider));
    }
  }
  return config;
}

SettingsPusher::SettingsPusher(const SignOnConfig& config) : config_(config), thread_([this] { Run(); }) {}

SettingsPusher::~SettingsPusher() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void SettingsPusher::Push(const std::string& setup_key) {
  {
    std::lock_guard lock(mutex_);
    pending_ = setup_key;
  }
  wake_.notify_one();
}

void SettingsPusher::Run() {
  for (;;) {
    std::string key;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || pending_; });
      if (stopping_) return;
      key = std::move(*pending_);
      pending_.reset();
    }
    PushOnce(key);
  }
}

void SettingsPusher::PushOnce(const std::string& setup_key) {
  const std::optional<HttpUrl> server = ParseHttpUrl(config_.server);
  if (!server) return;
  std::string base = server->path;
  if (!base.ends_with('/')) base += '/';
  for (const char* kind : {"openid", "saml"}) {
    json::object providers;
    for (const auto& p : config_.providers)
      if (p.kind == kind) providers[p.key] = p.settings;
    if (providers.empty()) continue;
    // RecordPk carries back the setup key the server sent, which proves these settings answer its request.
    json::object settings{{"BtInstanceId", config_.bt_instance_id}, {"RecordPk", setup_key},
                          {"ProviderInfo", std::move(providers)}};
    if (std::string_view(kind) == "openid") settings["UseOpenId"] = true;
    const std::string route = std::string_view(kind) == "openid" ? "oidinfo" : "samlinfo";
    try {
      const std::string blob = testkit::SealBtBlob(json::serialize(settings), config_.bt_instance_id);
      auto [status, body] = Get(*server, base + route + "?info=" + blob);
      // The server answers an accepted push with an empty body, a refused one with its error object.
      if (status == 200 && body.empty())
        std::cerr << "bx_demo_bt: " << kind << " provider settings pushed" << std::endl;
      else
        std::cerr << "bx_demo_bt: " << route << " refused the settings (" << status << "): " << body << std::endl;
    } catch (const std::exception& e) {
      std::cerr << "bx_demo_bt: pushing " << kind << " provider settings failed: " << e.what() << std::endl;
    }
  }
}

const SignOnProvider* SignOnLogins::Find(const std::string& key) const {
  for (const auto& p : config_.providers)
    if (p.key == key) return &p;
  return nullptr;
}

std::optional<SignOnLogins::Started> SignOnLogins::Start(const SignOnProvider& provider,
                                                        const std::string& base_url) {
  // The server sends the browser back to this prefix, so only the ones the providers know are taken.
  if (std::find(config_.base_urls.begin(), config_.base_urls.end(), base_url) == config_.base_urls.end())
    return std::nullopt;
  // The service provider's entity ID is made from the prefix, and the identity provider knows the one of the
  // consumer URL: a SAML login works only from the address the consumer is on.
  const std::string acs = TextOf(provider.settings, "AcsUrl");
  if (provider.kind == "saml" && !acs.empty() && acs != base_url + "samlacs") return std::nullopt;
  json::object login{{"PrvPk", provider.key}, {"BaseUrl", base_url}};
  if (provider.kind == "saml") {
    // SAML also wants a token of the business tier's own and the ID of the request the response must answer.
    login["authToken"] = RandomHex(16);
    login["AuthnRequestId"] = "id-" + RandomGuid();
  }
  Started started{testkit::SealBtBlob(json::serialize(login), config_.bt_instance_id), RandomHex(24)};

  const auto now = std::chrono::steady_clock::now();
  while (!order_.empty() && (order_.size() >= kMaxPendingLogins ||
                             now - pending_.at(order_.front()).started > kLoginLifetime)) {
    pending_.erase(order_.front());
    order_.pop_front();
  }
  pending_[started.blob] = Pending{started.session_token, provider.kind, now};
  order_.push_back(started.blob);
  return started;
}

std::optional<std::string> SignOnLogins::Finish(const std::string& blob, const std::string& kind) {
  auto found = pending_.find(blob);
  if (found == pending_.end() || found->second.kind != kind) return std::nullopt;
  // Once only: a second result for the same login finds nothing.
  Pending login = std::move(found->second);
  pending_.erase(found);
  std::erase(order_, blob);
  if (std::chrono::steady_clock::now() - login.started > kLoginLifetime) return std::nullopt;
  return login.session_token;
}

std::optional<json::object> OpenSignOnResult(const std::string& record_pk) {
  std::optional<std::string> text = support::Base32Decode(record_pk);
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  json::value value = json::parse(*text, ec);
  if (ec || !value.is_object()) return std::nullopt;
  return std::move(value.as_object());
}

}  // namespace bx::demo
