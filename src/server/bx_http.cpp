#include "server/bx_http.hpp"

#include "bt/bt_client.hpp"
#include "bt/js_handlers.hpp"
#include "bt/settings.hpp"
#include "gateway/grant_store.hpp"
#include "server/logos.hpp"
#include "server/routes.hpp"
#include "server/static_resource.hpp"
#include "server/tls_config.hpp"
#include "signon/setup_request.hpp"
#include "support/blocking_pool.hpp"
#include "support/log.hpp"
#include "support/program_path.hpp"

#include <boost/asio/co_spawn.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace bx::server {

namespace {

using support::DebugLog;
using support::StdLog;

void defaultFatal(const std::string&) {
  // The reason is already on standard error and in the log; the process must not serve anything.
  std::_Exit(1);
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

void BxHttp::StartTask(std::uint64_t generation) {
  cipherSuiteLookup = makeCipherSuiteLookup();
  Prefix = "/brindlex";
  if (signon::encryptKey.empty()) signon::MakeSetupKey();
  if (!gateway::jwtSrv) gateway::jwtSrv = gateway::JwtService::NewJwtService(http::Runtime().get_executor());

  auto writer = support::LogWriter::NewLogWriter((std::filesystem::path(rootPath_) / "logs").string(), "log", true,
                                                 "Brindlex HTTP Server");
  {
    std::lock_guard lock(mutex_);
    if (generation != generation_) {
      writer->Close();
      return;
    }
    infoWriter_ = writer;
  }
  StdLog().SetOutput(writer);

  if (auto fatal = bt::LoadConfig(rootPath_)) {
    std::string line = "start-up cannot continue: settings file " +
                       (std::filesystem::path(rootPath_) / bt::kSettingsFolder / bt::kSettingsFile).string() + ": " +
                       *fatal;
    StdLog().Println(line);
    std::fprintf(stderr, "%s\n", line.c_str());
    writer->Close();
    on_fatal(*fatal);
    return;
  }

  bt::MakeBtClient();
  setupLogos(rootPath_);
  OpenResourceFolder(rootPath_);
  bt::js_handlers = bt::MakeJSHandlers(rootPath_);
  std::thread([root = rootPath_] { makeAndPurgeTempRpt(root); }).detach();
  http::Router router = MakeRouteTable();

  if (bt::Debug) DebugLog().SetOutput(writer);
  DebugLog().Println("Starting listener");

  std::shared_ptr<asio::ssl::context> tls;
  if (bt::Tls) {
    if (bt::CrtFile.empty() || bt::KeyFile.empty()) {
      StdLog().Println("Unable to read certificate cert_file_path", "aswre5");
      return;
    }
    DebugLog().Println("crtFile:", bt::CrtFile);
    DebugLog().Println("keyFile:", bt::KeyFile);
    auto keyPair = LoadKeyPair(bt::CrtFile, bt::KeyFile);
    if (!keyPair) {
      StdLog().Println(keyPair.error);
      return;
    }
    StdLog().Println("TLS cert loaded from files Cert:", bt::CrtFile, "Key:", bt::KeyFile);
    std::string error;
    tls = tlsConfig(*keyPair.pair, &error);
    if (!tls) {
      StdLog().Println(error);
      return;
    }
  } else {
    StdLog().Println("HTTP: communication with browsers are NOT encrypted", "Port:", bt::ListenPort);
  }

  auto server = std::make_shared<http::Server>(std::move(router), tls);
  {
    std::lock_guard lock(mutex_);
    if (generation != generation_) return;  // stopped meanwhile
    s_ = server;
  }
  if (tls) StdLog().Println("HTTP: communication with browsers are encrypted with TLS 1.2");
  if (auto ec = server->Listen(bt::ListenPort)) {
    StdLog().Println("listen tcp " + bt::ListenPort + ": " + ec.message());
    return;
  }
  asio::co_spawn(http::Runtime(), server->Serve(), [](std::exception_ptr, boost::system::error_code ec) {
    StdLog().Println(ec == asio::error::operation_aborted ? std::string("http: Server closed") : ec.message());
  });
}

void ReleaseProcessWide() {
  gateway::jwtSrv.reset();
  bt::BtClient.reset();
  // Work not yet started fails to its requests while their contexts still run; running work ends first.
  support::ShutdownBlockingWork();
  http::ShutdownRuntime();
}

void BxHttp::Stop() {
  StdLog().Println("Closing BX Http");
  std::shared_ptr<http::Server> server;
  std::shared_ptr<support::LogWriter> writer;
  {
    std::lock_guard lock(mutex_);
    ++generation_;  // a start task still running creates nothing more
    server = std::move(s_);
    writer = infoWriter_;
  }
  if (server) server->Close();
  StdLog().Println("BX Http is closed");
  if (writer) writer->Close();
  StdLog().SetOutput(support::StderrSink());
  {
    std::lock_guard lock(mutex_);
    infoWriter_.reset();
  }
  started_ = false;
}

}  // namespace bx::server
