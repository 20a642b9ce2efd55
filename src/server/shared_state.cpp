#include "server/shared_state.hpp"

#include "gateway/redis_grant_store.hpp"
#include "http/server.hpp"
#include "signon/shared_keys.hpp"
#include "signon/shared_settings.hpp"
#include "support/log.hpp"

namespace bx::server {

std::optional<std::string> MakeSharedState(Instance& state) {
  const bt::Settings& settings = state.settings;
  if (!settings.SignonKeyFile.empty()) {
    if (auto refused = signon::UseSignOnKeyFile(state, settings.SignonKeyFile)) return refused;
    support::StdLog().Println("sign-on keys derived from", settings.SignonKeyFile);
  }
  if (!settings.GrantStoreUrl.empty()) {
    std::vector<boost::asio::any_io_executor> executors;
    // One connection per context: a request's command and its reply then stay on the request's own thread.
    for (std::size_t i = 0; i < http::RuntimeSize(); ++i) executors.push_back(http::NextContext().get_executor());
    gateway::MadeGrantStore made = gateway::MakeGrantStore(settings.GrantStoreUrl, settings.GrantStorePasswordFile,
                                                           std::move(executors), http::Runtime().get_executor(),
                                                           settings.LocalCaCrtFile);
    if (!made.store) return made.error;
    state.jwtSrv = std::move(made.store);
    state.grantStoreClient = std::move(made.client);
    support::StdLog().Println("grant store: shared, at", settings.GrantStoreUrl);
    // The blobs' RecordPk is the setup key: another node can check it only with the same key file.
    if (!settings.SignonKeyFile.empty())
      state.settingsShare = std::make_shared<signon::SettingsShare>(state.grantStoreClient);
    else
      support::StdLog().Println("sign-on provider settings are not shared: signon_key_file is not set");
  }
  return std::nullopt;
}

}  // namespace bx::server
