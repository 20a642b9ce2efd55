#include "http/server.hpp"

#include "http/connection.hpp"
#include "support/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <optional>
#include <thread>
#include <vector>

#include <sched.h>
#include <vector>

namespace bx::http {

namespace {

using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// After a failed accept for lack of descriptors or memory, wait before the next try, doubling up to a second,
// so a full process does not spin (Go's net/http does the same).
constexpr std::chrono::milliseconds kAcceptRetryFirst{5};
constexpr std::chrono::milliseconds kAcceptRetryMax{1000};

// The cores this process may run on (its affinity mask, as taskset or a container sets it), at least one.
unsigned UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// A failure that escapes an operation (a completion handler that throws) ends only that operation: it is
// logged once and the thread runs the context on, as run() allows after a throw.
void RunContext(asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& failure) {
      support::StdLog().Println("http: failure escaped an operation:", failure.what());
    } catch (...) {
      support::StdLog().Println("http: failure escaped an operation:", "unknown failure");
    }
  }
}

// An io_context whose services can be shut down ahead of its destruction.
class RuntimeContext : public asio::io_context {
 public:
  using asio::io_context::io_context;
  void ShutdownServices() { shutdown(); }
};

// One io_context per core, each run by its own thread. A connection stays on the context that accepted it,
// so its completions run on the thread that waits in epoll for them: one io_context shared by all threads
// handed every completion to another thread through the scheduler's lock and a futex wake-up, which cost
// more than the request itself.
class RuntimeThreads {
 public:
  // OpenSSL is set up first so its exit-time clean-up runs after these threads are gone; otherwise the
  // threads' OpenSSL state would outlive it.
  RuntimeThreads() {
    OPENSSL_init_ssl(0, nullptr);
    const unsigned count = UsableCores();
    // Posts from other threads (closing, the outbound client) still reach a context, so it keeps its lock.
    for (unsigned i = 0; i < count; ++i) contexts_.push_back(std::make_unique<RuntimeContext>(1));
  }
  // A handler still queued on one context may own objects of another (a connection holds its server, whose
  // acceptor lives on the first context): every context drops its handlers before any context is destroyed.
  ~RuntimeThreads() {
    Shutdown();
    for (auto& context : contexts_) context->ShutdownServices();
  }

  asio::io_context& Get() {
    if (!running_.load(std::memory_order_acquire)) Start();
    return *contexts_.front();
  }

  // The context for the next connection, in turn.
  asio::io_context& Next() {
    if (!running_.load(std::memory_order_acquire)) Start();
    return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
  }

  std::size_t Size() const { return contexts_.size(); }

  void Shutdown() {
    std::lock_guard lock(mutex_);
    if (!running_.load(std::memory_order_relaxed)) return;
    guards_.clear();
    for (auto& context : contexts_) context->stop();
    for (std::thread& thread : threads_) {
      // A runtime thread that shuts the runtime down cannot wait for itself.
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
      } else {
        thread.join();
      }
    }
    threads_.clear();
    running_.store(false, std::memory_order_release);
  }

 private:
  void Start() {
    std::lock_guard lock(mutex_);
    if (running_.load(std::memory_order_relaxed)) return;
    for (auto& context : contexts_) {
      context->restart();
      guards_.emplace_back(context->get_executor());
      threads_.emplace_back([context = context.get()] { RunContext(*context); });
    }
    running_.store(true, std::memory_order_release);
  }

  std::vector<std::unique_ptr<RuntimeContext>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
  std::mutex mutex_;
  std::atomic<bool> running_{false};
};

RuntimeThreads& Threads() {
  static RuntimeThreads threads;
  return threads;
}

bool IsTemporary(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         (ec.category() == boost::system::system_category() && ec.value() == ENFILE);
}

asio::awaitable<error_code> AcceptLoop(std::shared_ptr<detail::ServerState> state) {
  auto retry = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kAcceptRetryFirst);
  for (;;) {
    error_code ec;
    // A connection needs no strand: its context has one thread.
    ServerSocket socket(Threads().Next());
    co_await state->acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      retry = kAcceptRetryFirst;
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      detail::StartConnection(state, std::move(socket));
      continue;
    }
    if (ec == asio::error::connection_aborted) continue;
    if (IsTemporary(ec) && state->acceptor.is_open()) {
      support::StdLog().Println("http: Accept error:", ec.message() + "; retrying in",
                                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(retry).count()) +
                                    "ms");
      asio::steady_timer pause(state->acceptor.get_executor(), retry);
      error_code ignored;
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      retry = std::min<std::chrono::steady_clock::duration>(2 * retry, kAcceptRetryMax);
      continue;
    }
    co_return ec;
  }
}

// "host:port", "[v6]:port" or ":port"; the port is decimal, 0 to 65535.
bool SplitAddress(std::string_view address, std::string& host, std::uint16_t& port) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host_part = address.substr(0, colon);
  std::string_view port_part = address.substr(colon + 1);
  if (host_part.size() >= 2 && host_part.front() == '[' && host_part.back() == ']') {
    host_part = host_part.substr(1, host_part.size() - 2);
  }
  if (port_part.empty() || port_part.size() > 5) return false;
  unsigned value = 0;
  auto [end, status] = std::from_chars(port_part.data(), port_part.data() + port_part.size(), value);
  if (status != std::errc() || end != port_part.data() + port_part.size() || value > 65535) return false;
  host.assign(host_part);
  port = static_cast<std::uint16_t>(value);
  return true;
}

asio::awaitable<error_code> ServeState(std::shared_ptr<detail::ServerState> state) {
  if (!state->listening) co_return asio::error::not_connected;
  // The accept loop lives on the acceptor's strand, where Close also closes it.
  co_return co_await asio::co_spawn(state->acceptor.get_executor(), AcceptLoop(state), asio::use_awaitable);
}

}  // namespace

asio::io_context& Runtime() { return Threads().Get(); }

void ShutdownRuntime() { Threads().Shutdown(); }

asio::io_context& NextContext() { return Threads().Next(); }

std::size_t RuntimeSize() { return Threads().Size(); }

Server::Server(Router router, std::shared_ptr<asio::ssl::context> tls, Limits limits,
               std::shared_ptr<const AppState> app)
    : state_(std::make_shared<detail::ServerState>(Runtime(), std::move(router), std::move(tls), limits,
                                                   std::move(app))) {}

Server::~Server() { Close(); }

boost::system::error_code Server::Listen(const std::string& address) {
  auto& acceptor = state_->acceptor;
  if (state_->listening || acceptor.is_open()) return asio::error::already_open;
  std::string host;
  std::uint16_t port = 0;
  if (!SplitAddress(address.empty() ? std::string_view(":80") : std::string_view(address), host, port)) {
    return make_error_code(boost::system::errc::invalid_argument);
  }

  error_code ec;
  tcp::endpoint endpoint;
  bool dual_stack = false;
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), port);
    dual_stack = true;
  } else {
    asio::ip::address ip = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(state_->io);
      auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
      if (ec) return ec;
      if (results.empty()) return asio::error::host_not_found;
      endpoint = results.begin()->endpoint();
    } else {
      endpoint = tcp::endpoint(ip, port);
    }
  }

  acceptor.open(endpoint.protocol(), ec);
  if (ec && dual_stack) {
    // A host without IPv6 listens on every IPv4 address instead.
    endpoint = tcp::endpoint(tcp::v4(), port);
    dual_stack = false;
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return ec;
  error_code failure;
  if (dual_stack) acceptor.set_option(asio::ip::v6_only(false), failure);
  if (!failure) acceptor.set_option(tcp::acceptor::reuse_address(true), failure);
  if (!failure) acceptor.bind(endpoint, failure);
  if (!failure) acceptor.listen(tcp::acceptor::max_listen_connections, failure);
  if (failure) {
    acceptor.close(ec);
    return failure;
  }
  state_->bound_port = acceptor.local_endpoint(ec).port();
  state_->listening = true;
  return {};
}

std::uint16_t Server::port() const { return state_->bound_port; }

asio::awaitable<boost::system::error_code> Server::Serve() {
  // The coroutine holds the state, not the server: it may begin after the server is gone (a Stop right after the
  // start), and a member coroutine would then read a freed object.
  return ServeState(state_);
}

void Server::Close() {
  state_->CloseAll();
  asio::post(state_->acceptor.get_executor(), [state = state_] {
    error_code ignored;
    state->acceptor.close(ignored);
  });
}

}  // namespace bx::http
