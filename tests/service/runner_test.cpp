// The service body and the dispatcher with a fake web server: status sequence, controls and signals.
#include "fakes/testkit.hpp"
#include "fakes/child.hpp"
#include "service/runner.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <algorithm>
#include <thread>
#include <unistd.h>

namespace bx::service {
namespace {

// Events the runner reports, kept for the test; a waiter can block until a given event arrived.
class RecordingLog final : public EventLog {
 public:
  void Info(int id, std::string_view message) override { Add("info(" + std::to_string(id) + "): " + std::string(message)); }
  void Error(int id, std::string_view message) override { Add("error(" + std::to_string(id) + "): " + std::string(message)); }
  void Close() override { Add("close"); }
  // Waits with no time limit for an event equal to the whole string. The list is never emptied, so
  // an event that arrived before the call counts as well and cannot be missed.
  void WaitFor(const std::string& event) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
  }
  // Hands out a copy made under the lock, so the caller can compare it while other threads still
  // add events.
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  void Add(std::string event) {
    {
      // The inner block drops the lock before the notify, so a woken waiter can take the mutex at
      // once.
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// A web server that records its calls; onStart runs on a thread started by Start (so it shares the
// signal mask the dispatcher set), and Stop can be held until the test releases it.
struct FakeServerState {
  // Atomic because a stop that outlasts its wait still changes them while the test thread reads
  // them.
  std::atomic<int> starts{0}, stops{0}, destroyed{0};
  std::function<void()> onStart;
  // Read without the mutex in Stop, so set it before the service runs.
  bool holdStop = false;
  std::mutex mutex;
  std::condition_variable released;
  // Guarded by mutex and never set back, so a Release that comes before Stop starts to wait is not
  // lost.
  bool release = false;
  // Whoever sets onStart must join this thread before the state goes away: destroying a joinable
  // std::thread ends the process.
  std::thread script;
  void Release() {
    {
      std::lock_guard lock(mutex);
      release = true;
    }
    released.notify_all();
  }
};

// Keeps nothing of its own but the shared state, so the test can still read the counts after the
// server is destroyed.
class FakeServer final : public WebServer {
 public:
  explicit FakeServer(std::shared_ptr<FakeServerState> state) : state_(std::move(state)) {}
  ~FakeServer() override { ++state_->destroyed; }
  void Start() override {
    ++state_->starts;
    if (state_->onStart) state_->script = std::thread(state_->onStart);
  }
  void Stop() override {
    if (state_->holdStop) {
      std::unique_lock lock(state_->mutex);
      state_->released.wait(lock, [&] { return state_->release; });
    }
    // Counted only once the hold is over, so a held Stop leaves stops at 0.
    ++state_->stops;
  }

 private:
  std::shared_ptr<FakeServerState> state_;
};

WebServerFactory FakeFactory(std::shared_ptr<FakeServerState> state) {
  return [state] { return std::make_unique<FakeServer>(state); };
}

TEST(BxHttpSrvExecute, AnswersControlsAndReportsTheStatusSequence) {
  // An interrogate request brings along the status to report, and the expected list has this same
  // value between {4, 5} and {3, 0}.
  const Status interrogated{kRunning, kAcceptStop | kAcceptShutdown};
  // An unexpected request is reported by its control number or, when the control is 0, by its
  // signal number: pause gives #2 and SIGHUP gives #1. Neither adds a status or ends the run.
  struct Case {
    const char* name;
    std::vector<ControlRequest> requests;
    std::vector<Status> statuses;
    std::vector<std::string> events;
  } cases[] = {
      {"stop", {{kControlStop, 0, {}}}, {{2, 0}, {4, 5}, {3, 0}, {1, 0}}, {}},
      {"shutdown behaves as stop", {{kControlShutdown, 0, {}}}, {{2, 0}, {4, 5}, {3, 0}, {1, 0}}, {}},
      {"interrogate repeats the current status",
       {{kControlInterrogate, 0, interrogated}, {kControlStop, 0, {}}},
       {{2, 0}, {4, 5}, interrogated, {3, 0}, {1, 0}},
       {}},
      {"anything else is an error event",
       {{kControlPause, 0, {}}, {0, SIGHUP, {}}, {kControlStop, 0, {}}},
       {{2, 0}, {4, 5}, {3, 0}, {1, 0}},
       {"error(1): unexpected control request #2", "error(1): unexpected control request #1"}},
  };
  for (const auto& c : cases) {
    auto server = std::make_shared<FakeServerState>();
    auto log = std::make_shared<RecordingLog>();
    BxHttpSrv body(FakeFactory(server), log, kStopWait);
    ControlQueue queue;
    // Everything is queued before Execute starts, so one thread is enough. Each list has to end
    // with stop or shutdown, as the other requests leave the service running.
    for (const auto& r : c.requests) queue.Push(r);
    std::vector<Status> statuses;
    ExecuteResult result = body.Execute({"bx_http"}, queue, [&](const Status& s) { statuses.push_back(s); });
    EXPECT_FALSE(result.serviceSpecific) << c.name;
    EXPECT_EQ(result.exitCode, 0u) << c.name;
    EXPECT_EQ(statuses, c.statuses) << c.name;
    EXPECT_EQ(log->events(), c.events) << c.name;
    EXPECT_EQ(server->starts, 1) << c.name;
    EXPECT_EQ(server->stops, 1) << c.name;
    EXPECT_EQ(server->destroyed, 1) << c.name << ": nothing of the server may outlive the stop";
    EXPECT_TRUE(body.stopFinished()) << c.name;
  }
}

TEST(BxHttpSrvExecute, ReportsStoppedWhenStopOutlastsTheWait) {
  auto server = std::make_shared<FakeServerState>();
  server->holdStop = true;
  auto log = std::make_shared<RecordingLog>();
  // Stop is held, so a wait of 1 ms is sure to run out and Execute has to return without it.
  BxHttpSrv body(FakeFactory(server), log, std::chrono::milliseconds(1));
  ControlQueue queue;
  queue.Push({kControlStop, 0, {}});
  std::vector<Status> statuses;
  body.Execute({"bx_http"}, queue, [&](const Status& s) { statuses.push_back(s); });
  EXPECT_EQ(statuses.back(), (Status{kStopped, 0}));
  EXPECT_FALSE(body.stopFinished());
  // The server must stay alive here because its Stop is still running.
  EXPECT_EQ(server->destroyed, 0);

  // Has to come before the loop below, which would otherwise spin forever on a Stop that nobody
  // lets go.
  server->Release();
  while (!body.stopFinished()) std::this_thread::yield();
  // stopFinished turns true only after the server is stopped and destroyed, so both counts are
  // checked without a further wait.
  EXPECT_EQ(server->stops, 1);
  EXPECT_EQ(server->destroyed, 1);
}

struct DispatchRun {
  std::vector<std::string> events;
  std::vector<std::string> notifications;
  int starts = 0, stops = 0;
};

// Runs the service with a fake server whose start-up thread plays `script` (signals to this process).
DispatchRun RunWithSignals(bool isDebug, std::function<void(RecordingLog&)> script) {
  // Declared before the socket, so the folder is removed only after the socket object is gone.
  testkit::TempDir temp;
  testkit::NotifySocket notify(temp.path() / "notify");
  ::setenv("NOTIFY_SOCKET", (temp.path() / "notify").c_str(), 1);
  auto server = std::make_shared<FakeServerState>();
  auto log = std::make_shared<RecordingLog>();
  // The closure owns a copy of the log pointer, so the log lives as long as the script thread may
  // use it.
  server->onStart = [script, log] { script(*log); };
  bool clean = runService("bx_http", isDebug, {FakeFactory(server), log, kStopWait});
  // runService can return while the script is still coming back from its last kill, so the thread
  // is joined before the results are read.
  if (server->script.joinable()) server->script.join();
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_TRUE(clean);
  return {log->events(), notify.Pending(), server->starts, server->stops};
}

TEST(Dispatch, UnderSystemdOnlySigtermStops) {
  DispatchRun run = RunWithSignals(false, [](RecordingLog& log) {
    ::kill(::getpid(), SIGINT);
    // Each signal waits for the report of the one before. Sent together, they could be taken in
    // another order, or SIGTERM could end the run before the others were reported.
    log.WaitFor("error(1): unexpected control request #2");
    ::kill(::getpid(), SIGHUP);
    log.WaitFor("error(1): unexpected control request #1");
    ::kill(::getpid(), SIGTERM);
  });
  EXPECT_EQ(run.events, (std::vector<std::string>{"info(1): starting bx_http service",
                                                  "error(1): unexpected control request #2",
                                                  "error(1): unexpected control request #1",
                                                  "info(1): bx_http service stopped", "close"}));
  // The two refused signals leave no trace here: systemd hears only of the start and the stop.
  EXPECT_EQ(run.notifications, (std::vector<std::string>{"STATUS=start pending", "READY=1\nSTATUS=running",
                                                         "STOPPING=1\nSTATUS=stop pending", "STATUS=stopped"}));
  EXPECT_EQ(run.starts, 1);
  EXPECT_EQ(run.stops, 1);
}

TEST(Dispatch, InAConsoleEveryConsoleSignalStops) {
  for (int signal : {SIGINT, SIGHUP, SIGTERM}) {
    DispatchRun run = RunWithSignals(true, [signal](RecordingLog&) { ::kill(::getpid(), signal); });
    // SIGINT and SIGHUP, which are error events under systemd, end this run with no error event.
    EXPECT_EQ(run.events, (std::vector<std::string>{"info(1): starting bx_http service",
                                                    "info(1): bx_http service stopped", "close"}))
        << signal;
    // NOTIFY_SOCKET is set for this run too, so the empty list comes from the debug flag and not
    // from a missing variable.
    EXPECT_EQ(run.notifications, std::vector<std::string>{}) << "a console run tells systemd nothing";
    EXPECT_EQ(run.stops, 1) << signal;
  }
}

}  // namespace
}  // namespace bx::service
