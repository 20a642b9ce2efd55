#include "server/bx_http.hpp"

#include "bt/bt_client.hpp"
#include "bt/settings.hpp"
#include "gateway/grant_store.hpp"
#include "server/admin.hpp"
#include "server/logos.hpp"
#include "server/routes.hpp"
#include "server/shared_state.hpp"
#include "server/static_resource.hpp"
#include "server/tls_config.hpp"
#include "signon/oidc_provider.hpp"
#include "signon/setup_request.hpp"
#include "signon/shared_settings.hpp"
#include "signon/saml_xml.hpp"
#include "signon/state_protection.hpp"
#include "support/blocking_pool.hpp"
#include "support/log.hpp"
#include "support/program_path.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

namespace bx::server {

namespace {

using support::DebugLog;
using support::StdLog;

// Requests that still ran when their start was stopped have had their connections closed; what they hold is
// released as soon as they notice. A second covers that many times over.
constexpr std::chrono::seconds kReleaseWait{1};
constexpr std::chrono::milliseconds kReleasePoll{10};

void defaultFatal(const std::string&) {
  // The reason is already on standard error and in the log; the process must not serve anything.
  std::_Exit(1);
}

// The states of stopped starts, watched until their last request lets go of them.
std::mutex retiredMutex;
std::vector<std::weak_ptr<const Instance>> retired;

void Retire(std::weak_ptr<const Instance> state) {
  std::lock_guard lock(retiredMutex);
  std::erase_if(retired, [](const auto& old) { return old.expired(); });
  retired.push_back(std::move(state));
}

}  // namespace

std::unique_ptr<BxHttp> BxHttp::NewBxHttp(const std::string& argv0) {
  // An error in making the path absolute is ignored: the root is then beside the path as given.
  auto absolute = support::ProgramPath(argv0);
  std::filesystem::path program = absolute ? *absolute : argv0;
  std::unique_ptr<BxHttp> server(new BxHttp((program.parent_path() / "bxhttp").string()));
  server->on_fatal = defaultFatal;
  return server;
}

BxHttp::~BxHttp() {
  if (startThread_.joinable()) startThread_.join();
}

void BxHttp::Start() {
  if (started_.exchange(true)) return;
  if (startThread_.joinable()) startThread_.join();  // the task of an earlier Start has ended
  std::lock_guard lock(mutex_);
  ++generation_;
  startThread_ = std::thread([this, generation = generation_] { StartTask(generation); });
}

std::uint16_t BxHttp::port() const {
  std::lock_guard lock(mutex_);
  return s_ ? s_->port() : 0;
}

void BxHttp::StartTask(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (generation != generation_) return;  // stopped before this task began

  auto state = std::make_shared<Instance>();
  state->cipherSuiteLookup = makeCipherSuiteLookup();
  state->Prefix = "/brindlex";
  signon::MakeSetupKey(*state);
  signon::MakeSignOnKeys(*state);
  state->jwtSrv = gateway::JwtService::NewJwtService(http::Runtime().get_executor());

  auto writer = support::LogWriter::NewLogWriter((std::filesystem::path(rootPath_) / "logs").string(), "log", true,
                                                 "Brindlex HTTP Server");
  infoWriter_ = writer;
  StdLog().SetOutput(writer);

  // One line in the log and on standard error, then the start ends.
  auto cannotContinue = [&](const std::string& what, const std::string& fatal) {
    const std::string line = "start-up cannot continue: " + what + fatal;
    StdLog().Println(line);
    std::fprintf(stderr, "%s\n", line.c_str());
    writer->Close();
    on_fatal(fatal);
  };

  bt::Settings& settings = state->settings;
  if (auto fatal = bt::LoadConfig(rootPath_, settings)) {
    return cannotContinue(
        "settings file " + (std::filesystem::path(rootPath_) / bt::kSettingsFolder / bt::kSettingsFile).string() +
            ": ",
        *fatal);
  }
  if (auto fatal = MakeSharedState(*state)) return cannotContinue("", *fatal);

  bt::MakeBtClient(*state);
  if (auto fatal = signon::InitSamlXml()) return cannotContinue("", *fatal);
  signon::MakeOidcClient(*state);
  signon::StartSettingsShare(*state);
  setupLogos(rootPath_);
  state->rs.Open(rootPath_);
  state->js_handlers.root_path = rootPath_;
  std::thread([root = rootPath_] { makeAndPurgeTempRpt(root); }).detach();
  http::Router router = MakeRouteTable(state->Prefix);

  DebugLog().SetOutput(settings.Debug ? writer : nullptr);
  DebugLog().Println("Starting listener");

  if (settings.Tls) {
    if (settings.CrtFile.empty() || settings.KeyFile.empty()) {
      StdLog().Println("Unable to read certificate cert_file_path", "aswre5");
      return;
    }
    DebugLog().Println("crtFile:", settings.CrtFile);
    DebugLog().Println("keyFile:", settings.KeyFile);
    auto keyPair = LoadKeyPair(settings.CrtFile, settings.KeyFile);
    if (!keyPair) {
      StdLog().Println(keyPair.error);
      return;
    }
    StdLog().Println("TLS cert loaded from files Cert:", settings.CrtFile, "Key:", settings.KeyFile);
    std::string error;
    state->tls = tlsConfig(*keyPair.pair, state->cipherSuiteLookup, settings.AddtlCipherSuite, &error);
    if (!state->tls) {
      StdLog().Println(error);
      return;
    }
  } else {
    StdLog().Println("HTTP: communication with browsers are NOT encrypted", "Port:", settings.ListenPort);
  }

  instance_ = state;
  s_ = std::make_shared<http::Server>(std::move(router), state->tls, http::Limits{}, state);
  if (state->tls) StdLog().Println("HTTP: communication with browsers are encrypted with TLS 1.2");
  if (auto ec = s_->Listen(settings.ListenPort)) {
    StdLog().Println("listen tcp " + settings.ListenPort + ": " + ec.message());
    return;
  }
  auto server = s_;
  asio::co_spawn(http::Runtime(), server->Serve(), [](std::exception_ptr, boost::system::error_code ec) {
    StdLog().Println(ec == asio::error::operation_aborted ? std::string("http: Server closed") : ec.message());
  });

  if (!settings.AdminListen.empty()) {
    http::Limits adminLimits;
    adminLimits.counted = false;
    admin_ = std::make_shared<http::Server>(MakeAdminRouter(), nullptr, adminLimits, state);
    // The public listener serves on without it: the load balancer then sees a node that is not ready.
    if (auto ec = admin_->Listen(settings.AdminListen)) {
      StdLog().Println("admin: listen tcp " + settings.AdminListen + ": " + ec.message());
      admin_.reset();
      return;
    }
    StdLog().Println("admin: health and metrics on", settings.AdminListen);
    asio::co_spawn(http::Runtime(), admin_->Serve(), asio::detached);
  }
}

void ReleaseProcessWide() {
  const auto until = std::chrono::steady_clock::now() + kReleaseWait;
  for (;;) {
    {
      std::lock_guard lock(retiredMutex);
      std::erase_if(retired, [](const auto& old) { return old.expired(); });
      if (retired.empty()) break;
    }
    if (std::chrono::steady_clock::now() >= until) {
      StdLog().Println("http: requests of a stopped server still run at process end");
      break;
    }
    std::this_thread::sleep_for(kReleasePoll);
  }
  // Work not yet started fails to its requests while their contexts still run; running work ends first.
  support::ShutdownBlockingWork();
  http::ShutdownRuntime();
}

void BxHttp::Stop() {
  StdLog().Println("Closing BX Http");
  {
    std::lock_guard lock(mutex_);
    ++generation_;  // a start task that has not begun yet creates nothing
    if (s_) s_->Close();
    s_.reset();
    if (admin_) admin_->Close();
    admin_.reset();
    if (instance_) Retire(instance_);
    instance_.reset();
    StdLog().Println("BX Http is closed");
    if (infoWriter_) infoWriter_->Close();
    StdLog().SetOutput(support::StderrSink());
    DebugLog().SetOutput(nullptr);
    infoWriter_.reset();
  }
  started_ = false;
}

}  // namespace bx::server
