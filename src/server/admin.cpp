/*
 * Serves the health, readiness and metrics pages for GET and HEAD. Readiness is judged from the
 * times of the last business tier answer and failure kept in the process metrics, so a check does
 * not wait for the tier. When those times are old, the check starts a detached probe whose outcome
 * later checks see, and probeStarted keeps it to one at a time. The metrics page adds figures of
 * the request's Instance to the common text.
 */
#include "server/admin.hpp"

#include "bt/bt_client.hpp"
#include "server/instance.hpp"
#include "support/blocking_pool.hpp"
#include "support/metrics.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>

namespace bx::server {

namespace {

namespace bhttp = http::bhttp;
namespace metrics = support::metrics;
using Clock = std::chrono::steady_clock;

std::int64_t Nanoseconds(std::chrono::steady_clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
}

// When the probe in flight began; 0 when none is. One probe at a time, whatever the number of checks.
std::atomic<std::int64_t> probeStarted{0};

// Each figure is a timestamp that stands by itself, so relaxed loads are enough.
bool AnsweredRecently() {
  const auto& figures = metrics::Process();
  const std::int64_t answer = figures.bt_last_answer_ns.load(std::memory_order_relaxed);
  const std::int64_t failure = figures.bt_last_failure_ns.load(std::memory_order_relaxed);
  const std::int64_t probe = probeStarted.load(std::memory_order_relaxed);
  // A raw tick count, compared with limits in nanoseconds, so this relies on a steady clock that
  // ticks in nanoseconds.
  const std::int64_t now = Clock::now().time_since_epoch().count();
  // A probe that hangs past its limit makes the process unready at once, even if an older answer
  // is still within the window.
  if (probe != 0 && now - probe > Nanoseconds(kReadyProbeLimit)) return false;
  // The latest exchange decides: an answer in the window that no failure has followed.
  return answer != 0 && answer >= failure && now - answer <= Nanoseconds(kReadyWindow);
}

// Any answer shows the business tier is there and within its time limit; what it says to a document that asks
// for nothing does not matter here. CountExchange records the outcome.
asio::awaitable<void> Probe(std::shared_ptr<const Instance> state) {
  std::string probe = "{}";
  co_await bt::PostDocument(*state, std::move(probe));
  // Cleared only after the call has returned; until then no check can start another probe.
  probeStarted.store(0, std::memory_order_relaxed);
}

// A failure counts as well as an answer, so a tier that is down is not probed again by every
// check.
bool ExchangedRecently() {
  const auto& figures = metrics::Process();
  const std::int64_t last = std::max(figures.bt_last_answer_ns.load(std::memory_order_relaxed),
                                     figures.bt_last_failure_ns.load(std::memory_order_relaxed));
  return last != 0 && Clock::now().time_since_epoch().count() - last <= Nanoseconds(kReadyProbeAfter);
}

// On false the 405 response is already filled in, with the Allow header HTTP requires for it, and
// the handler only has to return.
bool GetOrHead(const http::Request& req, http::Response& resp) {
  const auto method = req.header.method();
  if (method == bhttp::verb::get || method == bhttp::verb::head) return true;
  resp.header.set(bhttp::field::allow, "GET, HEAD");
  resp.PlainText(bhttp::status::method_not_allowed, "405 method not allowed");
  return false;
}

void NoStore(http::Response& resp) { resp.header.set(bhttp::field::cache_control, "no-store"); }

// Looks at no other service, so an outage of the business tier or grant store does not make the
// process look dead.
asio::awaitable<void> Healthz(http::Request& req, http::Response& resp) {
  if (!GetOrHead(req, resp)) co_return;
  NoStore(resp);
  resp.PlainText(bhttp::status::ok, "ok");
}

asio::awaitable<void> Readyz(http::Request& req, http::Response& resp) {
  if (!GetOrHead(req, resp)) co_return;
  NoStore(resp);
  const Instance& state = State(req);
  std::int64_t idle = 0;
  // The exchange succeeds only while probeStarted is 0, so of several checks at the same moment
  // one starts the probe and the others go on without it.
  if (!ExchangedRecently() && probeStarted.compare_exchange_strong(idle, Clock::now().time_since_epoch().count())) {
    // The probe can outlive this request, so it gets its own share of the instance.
    auto held = std::static_pointer_cast<const Instance>(state.shared_from_this());
    asio::co_spawn(co_await asio::this_coro::executor, Probe(std::move(held)), asio::detached);
  }
  std::string reasons;
  // The probe just started has usually not finished here: the first check after a start with no
  // exchange yet finds no answer time and reports 503, and a later one sees the result.
  if (!AnsweredRecently()) reasons += "the business tier has not answered within the last minute\n";
  if (state.grantStoreClient && !state.grantStoreClient->Reachable()) reasons += "the grant store cannot be reached\n";
  if (reasons.empty()) co_return resp.PlainText(bhttp::status::ok, "ready");
  // Removes the newline after the last reason; the return above ensures there is one.
  reasons.pop_back();
  resp.PlainText(bhttp::status::service_unavailable, reasons);
}

asio::awaitable<void> Metrics(http::Request& req, http::Response& resp) {
  if (!GetOrHead(req, resp)) co_return;
  NoStore(resp);
  const Instance& state = State(req);
  std::string text = metrics::RenderText();
  text +=
      "# HELP bx_http_bt_idle_connections Idle keep-alive connections to the business tier.\n"
      "# TYPE bx_http_bt_idle_connections gauge\n";
  // Reported as 0 when there is no client, so the series exists either way.
  text +=
      "bx_http_bt_idle_connections " + std::to_string(state.BtClient ? state.BtClient->idle_connections() : 0) + "\n";
  text +=
      "# HELP bx_http_blocking_pool_threads Threads of the blocking-work pool.\n"
      "# TYPE bx_http_blocking_pool_threads gauge\n";
  text += "bx_http_blocking_pool_threads " + std::to_string(support::kBlockingThreads) + "\n";
  // Without a grant store client these series are left out rather than shown as 0, which would
  // read as a store that is down.
  if (state.grantStoreClient) {
    const gateway::RedisClient& client = *state.grantStoreClient;
    text +=
        "# HELP bx_http_grant_store_up Whether the shared grant store answers (1) or not (0).\n"
        "# TYPE bx_http_grant_store_up gauge\n";
    text += std::string("bx_http_grant_store_up ") + (client.Reachable() ? "1" : "0") + "\n";
    text +=
        "# HELP bx_http_grant_store_pool_connections Connections of the grant store's pool.\n"
        "# TYPE bx_http_grant_store_pool_connections gauge\n";
    text += "bx_http_grant_store_pool_connections " + std::to_string(client.pool_size()) + "\n";
    text +=
        "# HELP bx_http_grant_store_command_failures_total Store commands that got no answer.\n"
        "# TYPE bx_http_grant_store_command_failures_total counter\n";
    text += "bx_http_grant_store_command_failures_total " + std::to_string(client.failures()) + "\n";
  }
  resp.set_status(bhttp::status::ok);
  resp.header.set(bhttp::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
  resp.body = std::move(text);
}

}  // namespace

// The handlers find their Instance through the request, so the router itself holds no state.
http::Router MakeAdminRouter() {
  http::Router router;
  router.Handle("/healthz", Healthz);
  router.Handle("/readyz", Readyz);
  router.Handle("/metrics", Metrics);
  return router;
}

}  // namespace bx::server
