#include "http/client.hpp"

#include "http/field_limited_parser.hpp"
#include "support/ascii.hpp"
#include "support/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/parse.hpp>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace bx::http {

namespace {

using namespace std::string_view_literals;

namespace beast = boost::beast;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kUserAgent = "bx_http";
// Far above real answers (nginx refuses upstream headers above 4-8 KiB); bounds a header that never ends.
constexpr std::uint32_t kAnswerHeaderLimit = 64 * 1024;
// The parser bounds the header but not a chunk line or the trailer, which it gathers in the read buffer; so the
// buffer holds an answer header and one read at most (Beast reads 64 KiB at a time); beyond, buffer_overflow.
constexpr std::size_t kAnswerReadBuffer = kAnswerHeaderLimit + 64 * 1024;
// Room kept in the read buffer: Beast reads no more than the room there is (and 64 KiB at most), and the
// buffer, left to grow by itself, stays at 512 bytes; a 270 KB file chunk took 540 reads.
constexpr std::size_t kAnswerReadRoom = 64 * 1024;
// A request head to the business tier (start line, Host, User-Agent, Content-Type, Content-Length) fits.
constexpr std::size_t kHeadReserve = 256;

struct Target {
  bool tls = false;
  bool host_is_ip = false;
  std::string host;         // a DNS name or an address without brackets
  std::uint16_t port = 0;
  std::string host_header;  // as the Host field carries it
  std::string path_and_query;
  std::string key;          // scheme+host+port: the pool's key
  std::string display;      // for error texts: no query, which may carry parameters that are nobody's business
};

std::optional<Target> ParseTarget(std::string_view url, std::string& error) {
  auto parsed = urls::parse_absolute_uri(url);
  if (!parsed) {
    error = "invalid URL: " + parsed.error().message();
    return std::nullopt;
  }
  const urls::url_view& u = *parsed;
  Target t;
  if (u.scheme_id() == urls::scheme::https) {
    t.tls = true;
  } else if (u.scheme_id() != urls::scheme::http) {
    error = "unsupported protocol scheme \"" + std::string(u.scheme()) + "\"";
    return std::nullopt;
  }
  if (u.has_userinfo()) {
    // Credentials in a URL would end up in logs and error texts; nothing here needs them.
    error = "URLs with user information are not supported";
    return std::nullopt;
  }
  switch (u.host_type()) {
    case urls::host_type::ipv4:
      t.host = u.host_ipv4_address().to_string();
      t.host_is_ip = true;
      break;
    case urls::host_type::ipv6:
      t.host = u.host_ipv6_address().to_string();
      t.host_is_ip = true;
      break;
    case urls::host_type::name:
      t.host = support::AsciiLower(u.host_name());
      break;
    default:
      break;
  }
  if (t.host.empty()) {
    error = "no host in URL";
    return std::nullopt;
  }
  const std::uint16_t default_port = t.tls ? 443 : 80;
  t.port = default_port;
  if (u.has_port() && !u.port().empty()) {
    t.port = u.port_number();
    if (t.port == 0) {
      error = "invalid port \"" + std::string(u.port()) + "\"";
      return std::nullopt;
    }
  }
  const std::string bracketed = u.host_type() == urls::host_type::ipv6 ? "[" + t.host + "]" : t.host;
  t.host_header = t.port == default_port ? bracketed : bracketed + ":" + std::to_string(t.port);
  t.path_and_query = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) t.path_and_query += "?" + std::string(u.encoded_query());
  const std::string scheme = t.tls ? "https" : "http";
  t.key = scheme + "://" + bracketed + ":" + std::to_string(t.port);
  t.display = scheme + "://" + t.host_header + std::string(u.encoded_path());
  return t;
}

// The URLs a process posts to are set at start-up (GetDocUrl and the identity providers'), so each thread
// keeps the last one parsed instead of parsing it for every request.
std::shared_ptr<const Target> ParsedTarget(std::string_view url, std::string& error) {
  thread_local std::string last_url;
  thread_local std::shared_ptr<const Target> last;
  if (last && url == last_url) return last;
  auto parsed = ParseTarget(url, error);
  if (!parsed) return nullptr;
  last = std::make_shared<const Target>(std::move(*parsed));
  last_url = url;
  return last;
}

// The deadline of a plain connection's exchanges. One timer per connection, armed lazily: an exchange moves the
// deadline (a clock read) and the timer only re-arms when it fires early, so back-to-back exchanges cost no timer
// work. On expiry it shuts the socket down, which ends the pending read or write on whatever thread runs it; the
// handler touches nothing but this state and the descriptor, so it needs no strand beside the exchange.
struct Watch : std::enable_shared_from_this<Watch> {
  explicit Watch(const asio::any_io_executor& executor) : timer(executor) {}

  std::mutex mutex;
  asio::steady_timer timer;
  int fd = -1;  // -1 once the socket is closed: a late expiry must not hit a reused descriptor
  bool active = false;
  bool fired = false;
  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point armed = Clock::time_point::max();  // max: no wait pending

  void Begin(Clock::time_point until) {
    std::lock_guard lock(mutex);
    deadline = until;
    active = true;
    fired = false;
    if (armed == Clock::time_point::max())
      Arm();
    else if (until < armed)
      timer.cancel();  // OnTimer arms again for the nearer deadline
  }

  // Whether the deadline passed during the exchange (the socket is then shut down).
  bool End() {
    std::lock_guard lock(mutex);
    active = false;
    return fired;
  }

  void Close() {
    std::lock_guard lock(mutex);
    fd = -1;
    active = false;
    if (armed != Clock::time_point::max()) timer.cancel();
  }

  void Arm() {
    armed = deadline;
    timer.expires_at(armed);
    timer.async_wait([self = shared_from_this()](const error_code&) { self->OnTimer(); });
  }

  void OnTimer() {
    std::lock_guard lock(mutex);
    armed = Clock::time_point::max();
    if (fd < 0 || !active) return;
    if (Clock::now() >= deadline) {
      fired = true;
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    Arm();
  }
};

// A plain connection lives on the context of the coroutine that opened it and is used straight from the
// exchange's coroutine. Beast's stream time-outs on a TLS stream run a timer beside each operation; on a
// multi-threaded io_context both must run on one strand, or an expiry can race the completion, so every
// operation on a TLS connection runs on its strand.
struct Connection {
  explicit Connection(const asio::any_io_executor& executor)
      : executor(executor), home(&asio::query(executor, asio::execution::context)) {}

  asio::any_io_executor executor;
  asio::execution_context* home;  // where its operations complete
  std::string key;
  std::optional<tcp::socket> plain;
  std::shared_ptr<Watch> watch;  // with plain
  std::optional<asio::strand<asio::any_io_executor>> strand;  // with secure
  std::unique_ptr<asio::ssl::stream<beast::tcp_stream>> secure;
  beast::flat_buffer buffer{kAnswerReadBuffer};
  Clock::time_point idle_since;

  int native_handle() { return secure ? secure->next_layer().socket().native_handle() : plain->native_handle(); }

  // An idle HTTP/1.1 connection has nothing to read: end of stream, a reset or stray bytes (a TLS alert,
  // a late answer) all mean it must not carry another request.
  bool LooksAlive() {
    if (buffer.size() != 0) return false;
    char byte;
    const ssize_t n = ::recv(native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  void ClosePlain() {
    if (watch) watch->Close();
    error_code ignored;
    if (plain) plain->close(ignored);
  }

  // Moves an idle plain connection to the caller's context. Used from there while its socket stays with its
  // old context, each completion would wake that context's thread and be handed back: a lock and two
  // wake-ups per read, which bound a file transfer to one core's worth of scheduling. False when the socket
  // could not be moved; it is closed then.
  bool MoveTo(const asio::any_io_executor& caller) {
    error_code ec;
    const tcp protocol = plain->local_endpoint(ec).protocol();
    if (ec) return false;
    watch->Close();  // a late expiry of the old watch finds no descriptor
    const int fd = plain->release(ec);
    if (ec) return false;
    plain.emplace(caller).assign(protocol, fd, ec);
    if (!ec) plain->non_blocking(true, ec);
    if (ec) {
      if (!plain->is_open()) ::close(fd);
      plain.reset();
      return false;
    }
    watch = std::make_shared<Watch>(caller);
    watch->fd = fd;
    executor = caller;
    home = &asio::query(caller, asio::execution::context);
    return true;
  }
};

// A peer's field too long for Beast to store (a trailer: the header limit bounds the header) is an error.
using Parser = FieldLimitedParser<false, bhttp::string_body>;

// Where the write and the read of one exchange ended.
struct Attempt {
  error_code ec;
  bool written = false;            // the whole request went out
  std::size_t bytes_written = 0;
  bool timed_out = false;          // the deadline shut the connection down
};

// What one exchange sends: the head and the body, written in one gather write.
struct OutboundRequest {
  bhttp::verb method;
  std::string head;
  std::string body;
};

// The head as Beast's serializer writes it for a request of these fields with prepare_payload, built straight
// into one string: the start line, the caller's Content-Type and fields in their order (without the ones the
// client sets), Host, User-Agent unless given, Content-Length (always for POST, PUT and OPTIONS, else for a
// body), the blank line. Beast's fields would have cost an allocation per field and a tree to search.
std::string RequestHead(bhttp::verb method, const Target& target, std::string_view content_type,
                        const bhttp::fields& headers, std::size_t body_size) {
  if (method == bhttp::verb::trace && body_size > 0) throw std::invalid_argument("invalid request body");
  std::string head;
  head.reserve(kHeadReserve);
  head.append(bhttp::to_string(method)).append(" "sv).append(target.path_and_query).append(" HTTP/1.1\r\n"sv);
  if (!content_type.empty()) head.append("Content-Type: "sv).append(content_type).append("\r\n"sv);
  bool user_agent = false;
  for (const auto& field : headers) {
    switch (field.name()) {
      case bhttp::field::host:
      case bhttp::field::content_length:
      case bhttp::field::transfer_encoding:
      case bhttp::field::connection:
        continue;
      case bhttp::field::content_type:
        if (!content_type.empty()) continue;
        break;
      case bhttp::field::user_agent:
        user_agent = true;
        break;
      default:
        break;
    }
    head.append(field.name_string()).append(": "sv).append(field.value()).append("\r\n"sv);
  }
  head.append("Host: "sv).append(target.host_header).append("\r\n"sv);
  if (!user_agent) head.append("User-Agent: "sv).append(kUserAgent).append("\r\n"sv);
  if (body_size > 0 || method == bhttp::verb::post || method == bhttp::verb::put || method == bhttp::verb::options) {
    char digits[24];
    head.append("Content-Length: "sv).append(digits, std::to_chars(digits, digits + sizeof digits, body_size).ptr);
    head.append("\r\n"sv);
  }
  head.append("\r\n"sv);
  return head;
}

// Interim answers (100 Continue, which some servers send unasked) are read past, each with a fresh parser.
template <class Stream>
asio::awaitable<Attempt> Exchange(Stream& stream, beast::flat_buffer& buffer, const OutboundRequest& request,
                                  std::optional<Parser>& parser, std::uint64_t body_limit) {
  Attempt attempt;
  // The head in one piece beside the body: one gather write, without Beast's serializer machinery.
  const std::array<asio::const_buffer, 2> pieces{asio::buffer(request.head), asio::buffer(request.body)};
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    // A request that the socket takes at once (nearly all) needs no trip through the reactor; the socket is
    // non-blocking for synchronous calls, so this never waits.
    std::size_t n = stream.send(pieces, 0, attempt.ec);
    if (attempt.ec == asio::error::would_block) {
      attempt.ec = {};
      n = 0;
    }
    attempt.bytes_written = n;
    if (!attempt.ec && n < asio::buffer_size(pieces)) {
      beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(pieces);
      rest.consume(n);
      std::size_t more = 0;
      std::tie(attempt.ec, more) = co_await asio::async_write(stream, rest, use_tuple);
      attempt.bytes_written += more;
    }
  } else {
    std::tie(attempt.ec, attempt.bytes_written) = co_await asio::async_write(stream, pieces, use_tuple);
  }
  if (!attempt.ec) {
    attempt.written = true;
    if (buffer.capacity() < kAnswerReadRoom) buffer.reserve(kAnswerReadRoom);
    for (;;) {
      parser.emplace();
      parser->header_limit(kAnswerHeaderLimit);
      parser->body_limit(body_limit);
      if (request.method == bhttp::verb::head) parser->skip(true);
      // Beast's async_read of a whole message, as a loop on the stream's reads: its layers of composed
      // operations cost more than the parse of a small answer. What the buffer holds is parsed first.
      parser->eager(true);
      for (;;) {
        if (buffer.size() != 0) {
          const std::size_t used = parser->put(buffer.data(), attempt.ec);
          buffer.consume(used);
          if (attempt.ec == bhttp::error::need_more)
            attempt.ec = {};
          else if (attempt.ec || parser->is_done())
            break;
          else if (used != 0)
            continue;
        }
        // A line that fills the buffer (it holds a head and more) never ends. Reads are sized as Beast sizes
        // them: the room the buffer has, at least 512 bytes, at most 64 KiB and what its limit leaves.
        if (buffer.size() >= buffer.max_size()) {
          attempt.ec = bhttp::error::buffer_overflow;
          break;
        }
        const std::size_t room = std::min(std::max<std::size_t>(512, buffer.capacity() - buffer.size()),
                                          std::min<std::size_t>(64 * 1024, buffer.max_size() - buffer.size()));
        std::size_t n = 0;
        std::tie(attempt.ec, n) = co_await stream.async_read_some(buffer.prepare(room), use_tuple);
        if (attempt.ec == asio::error::eof) {
          // An answer that ends with the connection; none at all is Beast's end of stream.
          if (!parser->got_some()) {
            attempt.ec = bhttp::error::end_of_stream;
          } else {
            attempt.ec = {};
            parser->put_eof(attempt.ec);
          }
          break;
        }
        if (attempt.ec) break;
        buffer.commit(n);
      }
      const unsigned status = parser->get().result_int();
      if (attempt.ec || status < 100 || status > 199 || status == 101) break;
    }
  }
  co_return attempt;
}

// On the connection's strand.
asio::awaitable<Attempt> TransactSecure(Connection& c, const OutboundRequest& request,
                                        std::optional<Parser>& parser, std::uint64_t body_limit,
                                        Clock::time_point deadline) {
  c.secure->next_layer().expires_at(deadline);
  Attempt attempt = co_await Exchange(*c.secure, c.buffer, request, parser, body_limit);
  c.secure->next_layer().expires_never();
  co_return attempt;
}

// Not a coroutine: a TLS exchange runs on the connection's strand, a plain one straight on the caller's
// coroutine, watched until Settle. Each coroutine between the caller and the socket cost a frame per exchange.
asio::awaitable<Attempt> Transact(Connection& c, const OutboundRequest& request,
                                  std::optional<Parser>& parser, std::uint64_t body_limit,
                                  Clock::time_point deadline) {
  if (c.secure)
    return asio::co_spawn(*c.strand, TransactSecure(c, request, parser, body_limit, deadline), asio::use_awaitable);
  c.watch->Begin(deadline);
  return Exchange(*c.plain, c.buffer, request, parser, body_limit);
}

// After each Transact: a plain exchange that the watch shut down at the deadline timed out, whatever the socket
// reported, and its connection carries nothing more.
void Settle(Connection& c, Attempt& attempt) {
  if (c.secure || !c.watch->End()) return;
  attempt.timed_out = true;
  if (attempt.ec) attempt.ec = beast::error::timeout;
}

// TLS connections end on their strand, where a time-out handler of their last operation may still be queued;
// a plain one has no operation left once its exchange is over.
void Dispose(std::unique_ptr<Connection> c) {
  if (!c) return;
  if (!c->secure) return c->ClosePlain();
  auto strand = *c->strand;
  asio::post(strand, [c = std::shared_ptr<Connection>(std::move(c))] {});
}

std::string Describe(const error_code& ec) {
  if (ec == beast::error::timeout) return "time limit exceeded";
  return ec.message();
}

}  // namespace

// Idle connections, one shard per event loop: each thread takes and gives back through its own shard, so the
// threads do not meet on one lock at every exchange (one lock for all was contended on most exchanges at
// 150k a second). A thread whose shard has none idle takes one from another shard, and the exchange brings it
// home. Idle connections are capped per host in each shard, as nginx caps them per worker.
struct Client::Pool {
  using List = std::deque<std::unique_ptr<Connection>>;
  struct alignas(64) Shard {
    std::mutex mutex;
    // Per key, oldest first: reuse takes the newest, the reaper closes from the front.
    std::unordered_map<std::string, List> idle;
    std::size_t idle_count = 0;
    std::shared_ptr<asio::steady_timer> reaper;  // set while a reaper runs
  };
  // Event loops beyond this many share shards.
  static constexpr std::size_t kShards = 64;

  explicit Pool(Limits l) : limits(l) {}

  Limits limits;
  std::array<std::atomic<const asio::execution_context*>, kShards> homes{};  // each shard's event loop
  std::array<Shard, kShards> shards;

  std::size_t ShardOf(const asio::execution_context* home) {
    for (std::size_t i = 0; i < kShards; ++i) {
      const asio::execution_context* owner = homes[i].load(std::memory_order_acquire);
      if (owner == nullptr && homes[i].compare_exchange_strong(owner, home)) return i;
      if (owner == home) return i;
    }
    return std::hash<const void*>{}(home) % kShards;
  }

  // The newest idle connection, preferring one at home on the caller's context: its completions then run
  // on the caller's own thread instead of waking another. The liveness check is a syscall, so it runs
  // outside the shard's lock.
  std::unique_ptr<Connection> Acquire(const std::string& key, const asio::execution_context* home) {
    for (;;) {
      std::unique_ptr<Connection> c = Take(key, home);
      if (!c) return nullptr;
      if (c->LooksAlive()) return c;
      Dispose(std::move(c));
    }
  }

  // The candidate Acquire checks next, or null when none is left.
  std::unique_ptr<Connection> Take(const std::string& key, const asio::execution_context* home) {
    const std::size_t own = ShardOf(home);
    if (auto c = TakeFrom(shards[own], key, home)) return c;
    for (std::size_t i = 0; i < kShards && homes[i].load(std::memory_order_acquire) != nullptr; ++i)
      if (i != own)
        if (auto c = TakeFrom(shards[i], key, home)) return c;
    return nullptr;
  }

  // Connections past the idle time are closed on the way.
  std::unique_ptr<Connection> TakeFrom(Shard& shard, const std::string& key, const asio::execution_context* home) {
    std::vector<std::unique_ptr<Connection>> dead;  // closed after the lock is released
    std::unique_ptr<Connection> found;
    {
      std::lock_guard lock(shard.mutex);
      auto it = shard.idle.find(key);
      if (it == shard.idle.end() || it->second.empty()) return nullptr;
      const auto now = Clock::now();
      auto& list = it->second;
      if (list.back()->home != home) {  // a shard shared by event loops
        auto same = std::find_if(list.rbegin(), list.rend(), [home](const auto& c) { return c->home == home; });
        if (same != list.rend()) {
          auto c = std::move(*same);
          list.erase(std::next(same).base());
          list.push_back(std::move(c));
        }
      }
      while (!list.empty() && !found) {
        auto c = std::move(list.back());
        list.pop_back();
        --shard.idle_count;
        if (now - c->idle_since < limits.idle_timeout)
          found = std::move(c);
        else
          dead.push_back(std::move(c));
      }
      // An emptied list stays for the release that follows (its entry, key and deque were four allocations);
      // the reaper removes it once it stays empty.
    }
    for (auto& c : dead) Dispose(std::move(c));
    return found;
  }

  void Release(std::unique_ptr<Connection> c, const std::shared_ptr<Pool>& self) {
    if (limits.max_idle_per_host == 0) return Dispose(std::move(c));
    c->idle_since = Clock::now();
    const std::size_t index = ShardOf(c->home);
    Shard& shard = shards[index];
    std::unique_ptr<Connection> surplus;
    std::shared_ptr<asio::steady_timer> start_reaper;
    auto executor = c->executor;
    {
      std::lock_guard lock(shard.mutex);
      auto& list = shard.idle[c->key];
      list.push_back(std::move(c));
      ++shard.idle_count;
      if (list.size() > limits.max_idle_per_host) {
        surplus = std::move(list.front());
        list.pop_front();
        --shard.idle_count;
      }
      if (!shard.reaper) {
        shard.reaper = std::make_shared<asio::steady_timer>(executor);
        start_reaper = shard.reaper;
      }
    }
    Dispose(std::move(surplus));
    if (start_reaper)
      asio::co_spawn(executor, Reap(std::weak_ptr<Pool>(self), index, start_reaper), asio::detached);
  }

  std::size_t IdleCount() {
    std::size_t count = 0;
    for (Shard& shard : shards) {
      std::lock_guard lock(shard.mutex);
      count += shard.idle_count;
    }
    return count;
  }

  // Closes a shard's idle connections as their time runs out; ends when none is left or the pool is gone. A
  // failure inside ends this reaper only: it is logged, and the next release starts a new one.
  static asio::awaitable<void> Reap(std::weak_ptr<Pool> weak, std::size_t index,
                                    std::shared_ptr<asio::steady_timer> timer) {
    try {
      co_await ReapLoop(weak, index, timer);
    } catch (const std::exception& failure) {
      ReaperFailed(weak, index, timer, failure.what());
    } catch (...) {
      ReaperFailed(weak, index, timer, "unknown failure");
    }
  }

  static void ReaperFailed(const std::weak_ptr<Pool>& weak, std::size_t index,
                           const std::shared_ptr<asio::steady_timer>& timer, const char* failure) {
    support::StdLog().Println("http client: idle connection reaper failure:", failure);
    if (auto pool = weak.lock()) {
      Shard& shard = pool->shards[index];
      std::lock_guard lock(shard.mutex);
      if (shard.reaper == timer) shard.reaper.reset();
    }
  }

  static asio::awaitable<void> ReapLoop(std::weak_ptr<Pool> weak, std::size_t index,
                                        std::shared_ptr<asio::steady_timer> timer) {
    // A shard whose one connection is busy most of the time has none idle at nearly every look; the reaper
    // then waits one idle time more before it ends, instead of ending and being started again (a timer and a
    // coroutine) by the next release.
    bool none_idle_before = false;
    for (;;) {
      Clock::time_point next;
      {
        auto pool = weak.lock();
        if (!pool) co_return;
        Shard& shard = pool->shards[index];
        std::vector<std::unique_ptr<Connection>> expired;
        std::lock_guard lock(shard.mutex);
        if (shard.reaper != timer) co_return;
        const auto now = Clock::now();
        next = Clock::time_point::max();
        for (auto it = shard.idle.begin(); it != shard.idle.end();) {
          auto& list = it->second;
          while (!list.empty() && now - list.front()->idle_since >= pool->limits.idle_timeout) {
            expired.push_back(std::move(list.front()));
            list.pop_front();
            --shard.idle_count;
          }
          if (list.empty()) {
            it = shard.idle.erase(it);
          } else {
            next = std::min(next, list.front()->idle_since + pool->limits.idle_timeout);
            ++it;
          }
        }
        for (auto& c : expired) Dispose(std::move(c));
        if (shard.idle_count == 0) {
          if (none_idle_before) {
            shard.reaper.reset();
            co_return;
          }
          next = now + pool->limits.idle_timeout;
        }
        none_idle_before = shard.idle_count == 0;
      }
      timer->expires_at(next);
      co_await timer->async_wait(use_tuple);
    }
  }

  void CloseAll() {
    for (Shard& shard : shards) {
      std::unordered_map<std::string, List> closing;
      std::shared_ptr<asio::steady_timer> timer;
      {
        std::lock_guard lock(shard.mutex);
        closing.swap(shard.idle);
        shard.idle_count = 0;
        timer.swap(shard.reaper);
      }
      if (timer) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
      for (auto& [key, list] : closing)
        for (auto& c : list) Dispose(std::move(c));
    }
  }
};

// A connected socket leaving the Beast stream that connected it.
struct Handover {
  tcp protocol = tcp::v4();
  int fd = -1;
};

struct ClientAccess {
  static asio::awaitable<std::unique_ptr<Connection>> Open(Client& client, const Target& target,
                                                           Clock::time_point deadline, ClientReply& reply,
                                                           const std::string& what) {
    auto executor = co_await asio::this_coro::executor;
    const auto connect_deadline = std::min(Clock::now() + client.limits_.connect_timeout, deadline);

    std::vector<tcp::endpoint> endpoints;
    if (target.host_is_ip) {
      endpoints.emplace_back(asio::ip::make_address(target.host), target.port);
    } else {
      // A stalled name server must not hold a request past the connect limit: the lookup shares it.
      auto resolver = std::make_shared<tcp::resolver>(executor);
      asio::steady_timer limit(executor, connect_deadline);
      limit.async_wait([weak = std::weak_ptr<tcp::resolver>(resolver)](const boost::system::error_code& e) {
        if (e) return;
        if (auto r = weak.lock()) r->cancel();
      });
      auto [ec, results] = co_await resolver->async_resolve(target.host, std::to_string(target.port), use_tuple);
      const bool expired = ec == asio::error::operation_aborted && Clock::now() >= connect_deadline;
      limit.cancel();
      if (ec) {
        reply.ec = expired ? boost::system::error_code(beast::error::timeout) : ec;
        reply.error_text =
            what + ": lookup " + target.host + ": " + (expired ? std::string("time limit exceeded") : Describe(ec));
        co_return nullptr;
      }
      for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }

    auto c = std::make_unique<Connection>(executor);
    c->key = target.key;
    c->strand.emplace(asio::make_strand(executor));
    // The connect runs on a Beast stream with its time-out; a plain connection then takes the socket over.
    std::unique_ptr<beast::tcp_stream> connecting;
    if (target.tls)
      c->secure = std::make_unique<asio::ssl::stream<beast::tcp_stream>>(*c->strand, *client.tls_);
    else
      connecting = std::make_unique<beast::tcp_stream>(*c->strand);
    beast::tcp_stream& stream = target.tls ? c->secure->next_layer() : *connecting;
    Handover handover;
    const bool established = co_await asio::co_spawn(
        *c->strand, Establish(client, *c, stream, target, endpoints, connect_deadline, reply, what, handover),
        asio::use_awaitable);
    if (!established || target.tls) {
      if (connecting) asio::post(*c->strand, [s = std::shared_ptr<beast::tcp_stream>(std::move(connecting))] {});
      if (!established) {
        Dispose(std::move(c));
        co_return nullptr;
      }
      co_return c;
    }
    asio::post(*c->strand, [s = std::shared_ptr<beast::tcp_stream>(std::move(connecting))] {});
    c->strand.reset();
    error_code ec;
    c->plain.emplace(executor).assign(handover.protocol, handover.fd, ec);
    // Synchronous calls then return would_block instead of waiting (the exchange writes that way first).
    if (!ec) c->plain->non_blocking(true, ec);
    if (ec) {
      if (!c->plain->is_open()) ::close(handover.fd);
      c->plain.reset();
      reply.ec = ec;
      reply.error_text = what + ": connect to " + target.host_header + ": " + Describe(ec);
      co_return nullptr;
    }
    c->watch = std::make_shared<Watch>(executor);
    c->watch->fd = handover.fd;
    co_return c;
  }

  // On the connection's strand: TCP connect and, for https, the TLS handshake with its checks.
  static asio::awaitable<bool> Establish(Client& client, Connection& connection, beast::tcp_stream& stream,
                                         const Target& target,
                                         const std::vector<tcp::endpoint>& endpoints,
                                         Clock::time_point connect_deadline, ClientReply& reply,
                                         const std::string& what, Handover& handover) {
    Connection* const c = &connection;
    const std::string& where = target.host_header;
    stream.expires_at(connect_deadline);
    auto [cec, endpoint] = co_await stream.async_connect(endpoints, use_tuple);
    if (cec) {
      reply.ec = cec;
      reply.error_text = what + ": connect to " + where + ": " + Describe(cec);
      co_return false;
    }
    client.connections_opened_.fetch_add(1);
    error_code ignored;
    stream.socket().set_option(tcp::no_delay(true), ignored);

    if (target.tls) {
      SSL* ssl = c->secure->native_handle();
      if (!target.host_is_ip) SSL_set_tlsext_host_name(ssl, target.host.c_str());
      if (client.verify_) {
        c->secure->set_verify_mode(asio::ssl::verify_peer);
        bool named = target.host_is_ip
                         ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str()) == 1
                         : SSL_set1_host(ssl, target.host.c_str()) == 1;
        if (!named) {
          reply.ec = asio::ssl::error::make_error_code(asio::ssl::error::unspecified_system_error);
          reply.error_text = what + ": cannot check the certificate against host " + target.host;
          co_return false;
        }
      } else {
        c->secure->set_verify_mode(asio::ssl::verify_none);
      }
      auto [hec] = co_await c->secure->async_handshake(asio::ssl::stream_base::client, use_tuple);
      if (hec) {
        reply.ec = hec;
        reply.error_text = what + ": TLS handshake with " + where + ": " + Describe(hec);
        const long verified = SSL_get_verify_result(ssl);
        if (verified != X509_V_OK) reply.error_text += std::string(": ") + X509_verify_cert_error_string(verified);
        co_return false;
      }
    }
    stream.expires_never();
    if (!target.tls) {
      // Handed over here, on the strand, where the connect's time-out handler may still be queued.
      error_code ec;
      handover.protocol = stream.socket().local_endpoint(ec).protocol();
      if (!ec) handover.fd = stream.socket().release(ec);
      if (ec) {
        reply.ec = ec;
        reply.error_text = what + ": connect to " + where + ": " + Describe(ec);
        co_return false;
      }
    }
    co_return true;
  }

  // The reply from how the exchange ended; the connection goes back to the pool when it can carry another.
  template <class What>
  static void Conclude(Client& client, std::unique_ptr<Connection> c, std::optional<Parser>& parser,
                       const Attempt& attempt, ClientReply& reply, const What& what) {
    if (attempt.written) client.requests_sent_.Add();
    if (attempt.ec) {
      reply.ec = attempt.ec;
      if (!attempt.written) {
        reply.error_text = what() + ": write request: " + Describe(attempt.ec);
      } else if (attempt.ec == bhttp::error::body_limit) {
        reply.body_too_large = true;
        reply.error_text = what() + ": answer body above the limit of " +
                           std::to_string(client.limits_.body_limit) + " bytes";
      } else {
        reply.answer_cut = parser && parser->is_header_done() && attempt.ec != beast::error::timeout;
        reply.error_text = what() + ": read answer: " + Describe(attempt.ec);
      }
      Dispose(std::move(c));
      return;
    }
    auto response = parser->release();
    const bool reusable =
        response.keep_alive() && !response.need_eof() && c->buffer.size() == 0 && !attempt.timed_out;
    reply.status = response.result_int();
    reply.body = std::move(response.body());
    reply.headers = std::move(static_cast<bhttp::fields&>(response.base()));
    if (reusable)
      client.pool_->Release(std::move(c), client.pool_);
    else
      Dispose(std::move(c));
  }

  // content_type, when given, comes first and in place of any in headers. Not a coroutine: the request is
  // checked and its head written here, so the exchange's frame holds none of what they needed.
  static asio::awaitable<ClientReply> Exchange(std::shared_ptr<Client> self, bhttp::verb method, std::string_view url,
                                               std::string_view content_type, const bhttp::fields& headers,
                                               std::string body) {
    ClientReply reply;
    std::string parse_error;
    std::shared_ptr<const Target> target = ParsedTarget(url, parse_error);
    if (!target) {
      reply.ec = std::make_error_code(std::errc::invalid_argument);
      reply.error_text = std::string(bhttp::to_string(method)) + ": " + parse_error;
      return Done(std::move(reply));
    }
    if (target->tls && !self->tls_) {
      reply.ec = std::make_error_code(std::errc::protocol_not_supported);
      reply.error_text = What(method, *target) + ": no TLS settings";
      return Done(std::move(reply));
    }
    try {
      // A string body always gets Content-Length, never chunked encoding.
      std::string head = RequestHead(method, *target, content_type, headers, body.size());
      return Run(std::move(self), std::move(target), OutboundRequest{method, std::move(head), std::move(body)});
    } catch (...) {
      return Fail(std::current_exception());  // thrown where the exchange is awaited, as from a coroutine
    }
  }

  static std::string What(bhttp::verb method, const Target& target) {
    return std::string(bhttp::to_string(method)) + " \"" + target.display + "\"";
  }
  static asio::awaitable<ClientReply> Done(ClientReply reply) { co_return reply; }
  static asio::awaitable<ClientReply> Fail(std::exception_ptr failure) {
    std::rethrow_exception(failure);
    co_return ClientReply();
  }

  static asio::awaitable<ClientReply> Run(std::shared_ptr<Client> self, std::shared_ptr<const Target> target,
                                          const OutboundRequest request) {
    Client& client = *self;
    ClientReply reply;
    // Only error texts need it, so it is made when one is written.
    const auto what = [&] { return What(request.method, *target); };
    const auto deadline = Clock::now() + client.limits_.exchange_timeout;
    const auto executor = co_await asio::this_coro::executor;
    auto c = client.pool_->Acquire(target->key, &asio::query(executor, asio::execution::context));
    if (c && c->plain && c->home != &asio::query(executor, asio::execution::context) && !c->MoveTo(executor)) {
      Dispose(std::move(c));
      c = nullptr;
    }
    const bool reused = c != nullptr;
    if (!c) {
      c = co_await Open(client, *target, deadline, reply, what());
      if (!c) co_return reply;
    }
    // Off the frame, as is the end below: Asio reuses only frames of up to 1,020 bytes, and a larger one
    // comes from malloc for every exchange.
    auto parser = std::make_unique<std::optional<Parser>>();
    const auto body_limit = client.limits_.body_limit;
    Attempt attempt = co_await Transact(*c, request, *parser, body_limit, deadline);
    Settle(*c, attempt);
    if (attempt.ec && reused && attempt.bytes_written == 0) {
      // The pooled connection died before it took any of the request: nothing reached the peer, so one
      // fresh connection may carry it. Once bytes are out, a failure is final.
      Dispose(std::move(c));
      c = co_await Open(client, *target, deadline, reply, what());
      if (!c) co_return reply;
      attempt = co_await Transact(*c, request, *parser, body_limit, deadline);
      Settle(*c, attempt);
    }
    Conclude(client, std::move(c), *parser, attempt, reply, what);
    co_return reply;
  }
};

std::shared_ptr<Client> Client::Make(std::shared_ptr<asio::ssl::context> tls, bool verify, Limits limits) {
  if (!tls) {
    tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
    error_code ignored;  // without system roots nothing verifies, which is the safe way to fail
    tls->set_default_verify_paths(ignored);
  }
  return std::shared_ptr<Client>(new Client(std::move(tls), verify, limits));
}

Client::Client(std::shared_ptr<asio::ssl::context> tls, bool verify, Limits limits)
    : tls_(std::move(tls)), verify_(verify), limits_(limits), pool_(std::make_shared<Pool>(limits)) {}

Client::~Client() { pool_->CloseAll(); }

asio::awaitable<ClientReply> Client::Post(std::string_view url, std::string body, std::string_view content_type) {
  // Not a coroutine itself: the request is built now, so a caller may pass temporaries to co_spawn.
  return ClientAccess::Exchange(shared_from_this(), bhttp::verb::post, url, content_type, bhttp::fields(),
                                std::move(body));
}

asio::awaitable<ClientReply> Client::Send(bhttp::verb method, std::string_view url, bhttp::fields headers,
                                          std::string body) {
  return ClientAccess::Exchange(shared_from_this(), method, url, {}, headers, std::move(body));
}

void Client::CloseIdle() { pool_->CloseAll(); }

std::size_t Client::idle_connections() const { return pool_->IdleCount(); }

}  // namespace bx::http
