// BxHttp: the web server object. Start runs the start-up on a task of its own and returns at once;
// Stop closes the listener, every connection and the information log.
#pragma once

#include "bt/js_handlers.hpp"
#include "http/server.hpp"
#include "support/log_writer.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace bx::server {

namespace asio = boost::asio;

using bt::Prefix;

// Releases the process-wide objects that hold I/O objects of the runtime (grant store, business-tier client)
// and then stops the runtime, so nothing outlives the io_context it was made on. Called once, at process end.
void ReleaseProcessWide();

class BxHttp {
 public:
  // argv0: the first command-line element; the root is the folder "bxhttp" beside it.
  static std::unique_ptr<BxHttp> NewBxHttp(const std::string& argv0);

  ~BxHttp();
  void Start();
  void Stop();

  const std::string& rootPath() const { return rootPath_; }
  bool started() const { return started_; }

  // Called when start-up cannot continue (settings); the default ends the process with status 1.
  std::function<void(const std::string& reason)> on_fatal;

 private:
  explicit BxHttp(std::string rootPath) : rootPath_(std::move(rootPath)) {}
  void StartTask(std::uint64_t generation);

  std::atomic<bool> started_{false};
  std::shared_ptr<support::LogWriter> infoWriter_;
  std::string rootPath_;
  std::shared_ptr<http::Server> s_;
  std::mutex mutex_;           // guards s_, infoWriter_ and generation_ between the start task and Stop
  std::uint64_t generation_ = 0;  // bumped by Start and Stop, so a start task outlived by Stop creates nothing
  std::thread startThread_;
};

}  // namespace bx::server
