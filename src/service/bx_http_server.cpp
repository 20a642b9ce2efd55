// The real web server behind the runner's WebServer interface.
#include "service/runner.hpp"

#include "server/bx_http.hpp"

namespace bx::service {

namespace {

class BxHttpServer final : public WebServer {
 public:
  explicit BxHttpServer(const std::string& argv0) : server_(server::BxHttp::NewBxHttp(argv0)) {}
  void Start() override { server_->Start(); }
  void Stop() override { server_->Stop(); }

 private:
  std::unique_ptr<server::BxHttp> server_;
};

}  // namespace

WebServerFactory BxHttpFactory(std::string argv0) {
  return [argv0 = std::move(argv0)]() -> std::unique_ptr<WebServer> { return std::make_unique<BxHttpServer>(argv0); };
}

}  // namespace bx::service
