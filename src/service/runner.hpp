// The service runner: the service body BxHttpSrv, the one dispatcher that turns signals into control
// requests and reports the service's status (to systemd through sd_notify), and runService around them.
#pragma once

#include "service/event_log.hpp"
#include "service/service_manager.hpp"

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace bx::service {

// How long the runner waits for the web server's Stop (closing connections, flushing the log) before it
// reports stopped anyway: a few seconds, well below the 10 s that the "stop" command waits.
inline constexpr std::chrono::milliseconds kStopWait{5'000};

// Accepted controls, as bits.
inline constexpr std::uint32_t kAcceptStop = 1;
inline constexpr std::uint32_t kAcceptShutdown = 4;

// The part of a service status that the runner sets; the rest stays 0.
struct Status {
  std::uint32_t state = 0;
  std::uint32_t accepts = 0;
  bool operator==(const Status&) const = default;
};

struct ControlRequest {
  std::uint32_t command = 0;  // a ServiceControl, or 0 for a signal that stands for no control
  int signal = 0;             // the signal that brought the request
  Status current;             // the last status reported
};

class ControlQueue {
 public:
  void Push(ControlRequest request);
  ControlRequest Pop();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<ControlRequest> requests_;
};

using StatusReports = std::function<void(const Status&)>;

// What the runner needs of the web server: Start returns at once, Stop returns when it is closed.
class WebServer {
 public:
  virtual ~WebServer() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

using WebServerFactory = std::function<std::unique_ptr<WebServer>()>;

// The real web server, rooted beside the program that argv0 names.
WebServerFactory BxHttpFactory(std::string argv0);

struct ExecuteResult {
  bool serviceSpecific = false;
  std::uint32_t exitCode = 0;
};

class BxHttpSrv {
 public:
  BxHttpSrv(WebServerFactory newServer, std::shared_ptr<EventLog> elog, std::chrono::milliseconds stopWait);

  ExecuteResult Execute(const std::vector<std::string>& args, ControlQueue& requests, const StatusReports& changes);

  // False while a Stop that outlasted the stop wait is still running.
  bool stopFinished() const;

 private:
  WebServerFactory newServer_;
  std::shared_ptr<EventLog> elog_;
  std::chrono::milliseconds stopWait_;
  std::shared_ptr<std::atomic<bool>> stopDone_;
};

// Runs Execute with the arguments [name] until it returns. Under debugging SIGINT, SIGHUP and SIGTERM are
// stop requests; under systemd SIGTERM is, and SIGINT and SIGHUP are passed on as requests of no control.
// Status reports go to systemd unless debugging. Blocks those signals in the calling thread, so it must
// be called before any other thread exists. An error only when Execute returns a non-zero exit code.
Error Dispatch(std::string_view name, BxHttpSrv& service, bool isDebug);

struct RunnerOptions {
  WebServerFactory newServer;
  std::shared_ptr<EventLog> elog;  // none: the console when debugging, syslog otherwise
  std::chrono::milliseconds stopWait = kStopWait;
};

// Returns false when the web server had not finished stopping within the stop wait (the caller then
// leaves the process without running static destructors under the still-running Stop).
bool runService(std::string_view name, bool isDebug, RunnerOptions options);

}  // namespace bx::service
