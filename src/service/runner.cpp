/*
 * Runs the web server as a service body that is driven by control requests. runService sets up the
 * event log and the body, and Dispatch then connects two threads: a watcher turns signals into
 * requests on a ControlQueue, while the calling thread works through them in BxHttpSrv::Execute.
 * Status changes flow the other way, to systemd and into a shared copy that the watcher attaches
 * to each request. The signals must be blocked before any other thread starts, or the default
 * action could end the process.
 */
#include "service/runner.hpp"

#include "support/log.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <future>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <thread>
#include <unistd.h>

namespace bx::service {

void ControlQueue::Push(ControlRequest request) {
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  ready_.notify_one();
}

// Blocks until a request is there; the predicate covers both a spurious wake-up and a request
// pushed before the wait began.
ControlRequest ControlQueue::Pop() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return !requests_.empty(); });
  ControlRequest request = requests_.front();
  requests_.pop_front();
  return request;
}

// stopDone_ starts as true, so a service that never got as far as a Stop counts as finished.
BxHttpSrv::BxHttpSrv(WebServerFactory newServer, std::shared_ptr<EventLog> elog, std::chrono::milliseconds stopWait)
    : newServer_(std::move(newServer)),
      elog_(std::move(elog)),
      stopWait_(stopWait),
      stopDone_(std::make_shared<std::atomic<bool>>(true)) {}

bool BxHttpSrv::stopFinished() const { return stopDone_->load(); }

ExecuteResult BxHttpSrv::Execute(const std::vector<std::string>&, ControlQueue& requests,
                                 const StatusReports& changes) {
  changes({kStartPending, 0});
  changes({kRunning, kAcceptStop | kAcceptShutdown});
  std::shared_ptr<WebServer> server = newServer_();
  server->Start();

  for (;;) {
    ControlRequest request = requests.Pop();
    switch (request.command) {
      case kControlInterrogate:
        changes(request.current);
        break;
      case kControlStop:
      case kControlShutdown: {
        changes({kStopPending, 0});
        // Set before the thread exists, so the flag cannot overwrite the thread's own true. The
        // thread may outlive this object, which is why it holds the flag and the promise through
        // shared pointers and does not touch members.
        stopDone_->store(false);
        auto finished = std::make_shared<std::promise<void>>();
        std::future<void> stopped = finished->get_future();
        // The task owns the server, so a Stop that outlasts the wait never sees it destroyed, and it is
        // destroyed before the task reports, so nothing of it runs once the process may end.
        std::thread([server = std::move(server), finished, done = stopDone_]() mutable {
          server->Stop();
          server.reset();
          // Stored before the promise is set: once wait_for reports ready, stopFinished already
          // returns true.
          done->store(true);
          finished->set_value();
        }).detach();
        if (stopped.wait_for(stopWait_) != std::future_status::ready)
          support::StdLog().Println("the web server did not stop within", stopWait_.count(), "ms");
        changes({kStopped, 0});
        return {false, 0};
      }
      default:
        // A request that came from a signal is named by the signal's number, so SIGHUP appears as
        // #1; others show their command. The loop goes on and the server keeps running.
        elog_->Error(1, "unexpected control request #" +
                            std::to_string(request.signal != 0 ? static_cast<std::uint32_t>(request.signal)
                                                               : request.command));
        break;
    }
  }
}

namespace {

// systemd learns the state from READY=1 and STOPPING=1; STATUS= is what `systemctl status` shows.
void NotifySystemd(const Status& status) {
  const char* text = nullptr;
  switch (status.state) {
    case kStartPending: text = "STATUS=start pending"; break;
    case kRunning: text = "READY=1\nSTATUS=running"; break;
    case kStopPending: text = "STOPPING=1\nSTATUS=stop pending"; break;
    case kStopped: text = "STATUS=stopped"; break;
    default: return;
  }
  // The 0 keeps NOTIFY_SOCKET in the environment, which later status reports need. Without that
  // variable the call does nothing.
  sd_notify(0, text);
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Blocked in this thread and so in every thread started after it: only the signalfd receives them.
Error BlockServiceSignals(sigset_t& signals) {
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, SIGTERM);
  if (int rc = pthread_sigmask(SIG_BLOCK, &signals, nullptr); rc != 0)
    return std::string("cannot block signals: ") + std::strerror(rc);
  return std::nullopt;
}

}  // namespace

Error Dispatch(std::string_view name, BxHttpSrv& service, bool isDebug) {
  sigset_t signals;
  if (Error e = BlockServiceSignals(signals)) return e;
  Fd signalFd{::signalfd(-1, &signals, SFD_CLOEXEC)};
  if (signalFd.fd < 0) return std::string("signalfd: ") + std::strerror(errno);
  Fd quitFd{::eventfd(0, EFD_CLOEXEC)};
  if (quitFd.fd < 0) return std::string("eventfd: ") + std::strerror(errno);

  // Execute reports from the calling thread while the watcher reads the last status, so both go
  // through this mutex.
  std::mutex statusMutex;
  Status last;
  StatusReports changes = [&](const Status& status) {
    {
      std::lock_guard lock(statusMutex);
      last = status;
    }
    if (!isDebug) NotifySystemd(status);
  };

  ControlQueue requests;
  std::thread watcher([&] {
    pollfd fds[2] = {{signalFd.fd, POLLIN, 0}, {quitFd.fd, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The quit descriptor is checked first, so a signal that arrives together with it is no
      // longer queued after Execute has returned.
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      signalfd_siginfo info{};
      if (::read(signalFd.fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
      ControlRequest request;
      request.signal = static_cast<int>(info.ssi_signo);
      {
        std::lock_guard lock(statusMutex);
        request.current = last;
      }
      // systemd sends SIGTERM for stop and at shutdown; in a console all three end the run.
      if (isDebug || request.signal == SIGTERM) request.command = kControlStop;
      requests.Push(request);
    }
  });

  ExecuteResult result = service.Execute({std::string(name)}, requests, changes);

  // An eventfd takes a write of exactly eight bytes; any value above zero makes it readable and
  // ends the watcher's poll.
  std::uint64_t one = 1;
  ssize_t ignored = ::write(quitFd.fd, &one, sizeof one);
  (void)ignored;
  // The watcher uses the queue, the mutex and the descriptors of this frame, so it must have ended
  // before they are destroyed.
  watcher.join();

  if (result.exitCode != 0) return "exit code " + std::to_string(result.exitCode);
  return std::nullopt;
}

bool runService(std::string_view name, bool isDebug, RunnerOptions options) {
  std::shared_ptr<EventLog> elog = options.elog;
  if (!elog) elog = isDebug ? NewConsoleLog(std::string(name)) : NewSyslog(std::string(name));
  const std::string service(name);
  // Held from before the first event, so a stop signal right after it is a request, not the end.
  sigset_t signals;
  // The result is not used here, because Dispatch blocks the same signals again and reports a
  // failure. Blocking them twice changes nothing.
  BlockServiceSignals(signals);
  elog->Info(1, "starting " + service + " service");

  BxHttpSrv body(std::move(options.newServer), elog, options.stopWait);
  if (Error e = Dispatch(name, body, isDebug)) {
    elog->Error(1, service + " service failed: " + *e);
  } else {
    elog->Info(1, service + " service stopped");
  }
  elog->Close();
  // False means that a detached Stop is still running, so the caller must leave the process
  // without running static destructors.
  return body.stopFinished();
}

}  // namespace bx::service
