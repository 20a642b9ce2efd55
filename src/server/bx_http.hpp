// BxHttp: the web server object. Start runs the start-up on a task of its own and returns at once;
// Stop closes the listener, every connection and the information log.
#pragma once

#include "http/server.hpp"
#include "server/instance.hpp"
#include "support/log_writer.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace bx::server {

namespace asio = boost::asio;

// Waits (bounded) for the state of every stopped start to be released by the requests that still held it, so
// nothing that holds I/O objects of the runtime (grant store, business-tier client) outlives its io_context,
// and then stops the runtime. Called once, at process end.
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
  // The bound port of the running start, 0 when none listens (tests listen on port 0).
  std::uint16_t port() const;

  // Called when start-up cannot continue (settings); the default ends the process with status 1.
  std::function<void(const std::string& reason)> on_fatal;

 private:
  explicit BxHttp(std::string rootPath) : rootPath_(std::move(rootPath)) {}
  void StartTask(std::uint64_t generation);

  std::atomic<bool> started_{false};
  std::string rootPath_;
  // Held by the start task for all of its run and by Stop, so a Stop never lands between two steps of a start:
  // it waits for the start to finish and then undoes all of it.
  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;  // bumped by Start and Stop, so a start task outlived by Stop creates nothing
  std::shared_ptr<support::LogWriter> infoWriter_;
  std::shared_ptr<const Instance> instance_;  // the running start's state
  std::shared_ptr<http::Server> s_;
  std::shared_ptr<http::Server> admin_;  // the admin listener, when admin_listen names one
  std::thread startThread_;
};

}  // namespace bx::server
