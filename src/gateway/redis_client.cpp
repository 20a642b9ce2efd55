/*
 * Sends commands to a Redis server over a pool of pipelined connections that reconnect by
 * themselves, and hands the reply or failure back to the waiting coroutine. Execute formats a
 * command, picks a connection and posts to its strand; there the command waits in unsent, goes out
 * in a batch, moves to inflight and is matched to its reply by order alone. Per connection, Run
 * connects, reads and retries while Watch enforces the time limits, and either drops a connection
 * by closing its socket. All connections share one Health, and their coroutines keep both alive
 * after the client is gone.
 */
#include "gateway/redis_client.hpp"

#include "support/log.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include <hiredis/hiredis.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <charconv>
#include <deque>
#include <tuple>

namespace bx::gateway {

namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

// How often the watchdog looks at the oldest command and a connection attempt: a tenth of the limits, so a
// command fails at most that much later than its limit.
constexpr std::chrono::milliseconds kWatchdogTick{100};
// After closing a socket its write, if one runs, ends with an error within one turn of the loop; this is how
// often the reconnection looks before it opens the next socket.
constexpr std::chrono::milliseconds kWriteDrainPoll{1};

// Copies the whole reply tree, nested arrays by recursion, so that ReadReplies can free the
// hiredis object straight afterwards. raw must not be null.
RedisReply Convert(const redisReply* raw) {
  RedisReply reply;
  switch (raw->type) {
    case REDIS_REPLY_STRING:
      reply.type = RedisReply::Type::string;
      break;
    case REDIS_REPLY_ARRAY:
      reply.type = RedisReply::Type::array;
      break;
    case REDIS_REPLY_INTEGER:
      reply.type = RedisReply::Type::integer;
      break;
    case REDIS_REPLY_STATUS:
      reply.type = RedisReply::Type::status;
      break;
    case REDIS_REPLY_ERROR:
      reply.type = RedisReply::Type::error;
      break;
    // A null reply lands here, and so does any type not listed above.
    default:
      reply.type = RedisReply::Type::nil;
      break;
  }
  // Copied by length and not up to a zero byte, since a value may hold binary data.
  if (raw->str) reply.str.assign(raw->str, raw->len);
  reply.integer = raw->integer;
  for (std::size_t i = 0; i < raw->elements; ++i) reply.elements.push_back(Convert(raw->element[i]));
  return reply;
}

// Builds the length-prefixed wire form, so blanks, line breaks and zero bytes in an argument
// cannot split a command: {"SELECT", "3"} becomes "*2\r\n$6\r\nSELECT\r\n$1\r\n3\r\n". An empty
// result means failure, which Execute reports to the requester instead of sending anything. argv
// borrows from args and holds no copies.
std::string Format(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  for (const std::string& arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  char* command = nullptr;
  const int length = redisFormatCommandArgv(&command, static_cast<int>(args.size()), argv.data(), lengths.data());
  if (length < 0 || !command) return {};
  std::string text(command, static_cast<std::size_t>(length));
  redisFreeCommand(command);
  return text;
}

struct ReaderDeleter {
  void operator()(redisReader* reader) const { redisReaderFree(reader); }
};
using Reader = std::unique_ptr<redisReader, ReaderDeleter>;

// The waiting requester: its completion runs on the requester's own executor, never on the connection's.
struct Completion {
  virtual ~Completion() = default;
  // Hides the handler's type, which differs between requesters, so that one queue can hold them
  // all. To be called once at most, because CompletionOf moves its handler away.
  virtual void Complete(RedisResult result) = 0;
};

template <class Handler>
struct CompletionOf final : Completion {
  explicit CompletionOf(Handler handler) : handler(std::move(handler)) {}
  void Complete(RedisResult result) override {
    // The executor is taken first because the next statement moves the handler. Posting instead of
    // calling keeps the requester from resuming in the middle of FailAll or ReadReplies while they
    // work on the queues.
    auto executor = asio::get_associated_executor(handler);
    asio::post(executor, asio::append(std::move(handler), std::move(result)));
  }
  Handler handler;
};

// A command and its requester, owned by one queue at a time. The deadline is set in Submit and
// moves along from unsent to inflight, so time spent waiting for a write counts against the limit
// too.
struct Pending {
  std::string command;
  std::unique_ptr<Completion> done;
  Clock::time_point deadline;
};

}  // namespace

// What the connections share: whether any is up, and the outage's two log lines.
struct RedisClient::Health {
  explicit Health(std::string where) : where(std::move(where)) {}

  // Called once per successful greeting. The exchange lets one connection alone report the
  // recovery, however many come back together; a first start without a failed attempt logs
  // nothing.
  void Up() {
    up.fetch_add(1, std::memory_order_acq_rel);
    if (outage.exchange(false, std::memory_order_acq_rel))
      support::StdLog().Println("grant store:", where, "answers again");
  }
  // A connection that was up and broke, or an attempt that failed.
  void Down(bool was_up, const std::string& why) {
    // fetch_sub gives the count before the subtraction, hence the -1. With two connections up,
    // losing one leaves 1 and logs nothing; losing the second leaves 0 and logs the outage once,
    // and later failed attempts find outage already set.
    const int left = was_up ? up.fetch_sub(1, std::memory_order_acq_rel) - 1 : up.load(std::memory_order_acquire);
    if (left == 0 && !outage.exchange(true, std::memory_order_acq_rel))
      support::StdLog().Println("grant store:", where, "cannot be reached:", why);
  }

  const std::string where;  // host:port, never the password
  // Connections that have been greeted and counted by Up, across the whole pool.
  std::atomic<int> up{0};
  // Set while an outage has been logged and its end has not.
  std::atomic<bool> outage{false};
  // Commands ended by Fail. An error reply from the server is a delivered reply and does not
  // count.
  std::atomic<std::uint64_t> failures{0};
};

// One connection and its pipeline. Everything but Submit's hand-over runs on the strand.
struct RedisClient::Connection : std::enable_shared_from_this<Connection> {
  // Members are initialised in the order of their declaration: context is read from executor
  // before strand moves it away, and the resolver, socket and timers need the finished strand.
  Connection(const RedisEndpoint& endpoint, asio::any_io_executor executor, std::shared_ptr<Health> health)
      : endpoint(endpoint),
        context(&asio::query(executor, asio::execution::context)),
        strand(asio::make_strand(std::move(executor))),
        resolver(strand),
        socket(strand),
        watchdog(strand),
        retry(strand),
        health(std::move(health)) {}

  // Separate from the constructor because shared_from_this needs an owning shared_ptr to exist
  // already. Each coroutine holds its own reference, so the connection lives until both loops have
  // ended.
  void Start() {
    asio::co_spawn(strand, Run(shared_from_this()), asio::detached);
    asio::co_spawn(strand, Watch(shared_from_this()), asio::detached);
  }

  void Stop() {
    // Posted, as the caller may be on any thread. stopped is set before anything is cancelled, so
    // each loop that wakes up sees it and leaves instead of retrying.
    asio::post(strand, [self = shared_from_this()] {
      self->stopped = true;
      self->Break("the client was stopped");
      self->watchdog.cancel();
      self->retry.cancel();
      self->resolver.cancel();
    });
  }

  // Must run on the strand, as it changes the queues. During an outage a command is refused at
  // once and not kept for later. All deadlines use the same timeout, so queue order is deadline
  // order, which lets Watch look at the front alone.
  void Submit(std::string command, std::unique_ptr<Completion> done) {
    if (!up) return Fail(*done, "not connected");
    if (unsent.size() + inflight.size() >= kRedisMaxQueued) return Fail(*done, "too many commands waiting");
    unsent.push_back({std::move(command), std::move(done), Clock::now() + kRedisCommandTimeout});
    StartWrite();
  }

  void Fail(Completion& done, const std::string& why) {
    health->failures.fetch_add(1, std::memory_order_relaxed);
    done.Complete({why, {}});
  }

  // Oldest first, so inflight goes before unsent. The server may have carried out an inflight
  // command although its requester is told of a failure; an unsent one never left this process.
  void FailAll(const std::string& why) {
    for (auto* queue : {&inflight, &unsent}) {
      while (!queue->empty()) {
        Pending pending = std::move(queue->front());
        queue->pop_front();
        Fail(*pending.done, why);
      }
    }
  }

  // Closes the socket: the read and the write end with an error, and the loop reconnects.
  void Break(const std::string& why) {
    // The first cause wins: the read and write errors that follow from closing would otherwise
    // hide it. While a host name is being resolved no socket is open and this does nothing, which
    // is why Stop and Watch cancel the resolver as well.
    if (!socket.is_open()) return;
    if (reason.empty()) reason = why;
    error_code ignored;
    socket.close(ignored);
  }

  void StartWrite() {
    // One write at a time, since two overlapping ones could mix their bytes. Commands that arrive
    // meanwhile collect in unsent: three submitted during a write leave together in the next one,
    // started by the completion below.
    if (writing || !up || unsent.empty()) return;
    writing = true;
    buffer.clear();
    while (!unsent.empty()) {
      buffer += unsent.front().command;
      unsent.front().command = {};
      // Moved before the write begins, because a reply can be read before the write's completion
      // has run, and ReadReplies must then find its command here.
      inflight.push_back(std::move(unsent.front()));
      unsent.pop_front();
    }
    // The captured self keeps buffer alive, and buffer stays untouched until writing is false
    // again. The strand also keeps this write and the running read from using the TLS stream at
    // the same time.
    auto written = asio::bind_executor(strand, [self = shared_from_this()](error_code ec, std::size_t) {
      self->writing = false;
      if (ec) return self->Break("write: " + ec.message());
      self->StartWrite();
    });
    if (secure)
      asio::async_write(*secure, asio::buffer(buffer), std::move(written));
    else
      asio::async_write(socket, asio::buffer(buffer), std::move(written));
  }

  // Reads replies until `count` have come (count 0: forever, each for the oldest command in flight).
  asio::awaitable<std::string> ReadReplies(redisReader* reader, std::size_t count, std::vector<RedisReply>* out) {
    // With out set, collects the greeting's replies and gives the empty text once count is
    // reached. With out null it returns on failure alone, with the cause as text.
    std::array<char, 16 * 1024> chunk;
    // Bytes read since the last finished reply. It goes back to zero at each reply, so a long run
    // of small replies does not add up to the limit.
    std::size_t unfinished = 0;
    for (;;) {
      for (;;) {
        void* raw = nullptr;
        if (redisReaderGetReply(reader, &raw) != REDIS_OK) co_return std::string("protocol: ") + reader->errstr;
        // Null without an error means the reader needs more bytes; until then one chunk may yield
        // many replies.
        if (!raw) break;
        RedisReply reply = Convert(static_cast<redisReply*>(raw));
        freeReplyObject(raw);
        unfinished = 0;
        if (out) {
          out->push_back(std::move(reply));
          if (out->size() == count) co_return std::string();
          continue;
        }
        // Replies are matched by position, so one too many means the pairing can no longer be
        // relied on and the connection has to go.
        if (inflight.empty()) co_return std::string("a reply to no command");
        Pending pending = std::move(inflight.front());
        inflight.pop_front();
        pending.done->Complete({std::nullopt, std::move(reply)});
      }
      // Not a conditional expression around co_await (GCC 12, as in Run).
      std::tuple<error_code, std::size_t> got;
      if (secure)
        got = co_await secure->async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      else
        got = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      auto [ec, n] = got;
      // After Break the read merely reports a cancelled operation; reason tells why the socket was
      // closed.
      if (ec) co_return reason.empty() ? "read: " + ec.message() : reason;
      unfinished += n;
      if (unfinished > kRedisMaxReplyBytes) co_return std::string("a reply beyond its limit");
      if (redisReaderFeed(reader, chunk.data(), n) != REDIS_OK) co_return std::string("protocol: ") + reader->errstr;
    }
  }

  // Connects and greets; the empty text on success.
  asio::awaitable<std::string> Connect(redisReader* reader) {
    // One time limit covers name resolution, connecting, TLS and the greeting together. Failure
    // exits leave connecting set, and Run clears it.
    connecting = true;
    connect_deadline = Clock::now() + kRedisConnectTimeout;
    // A cause left from the previous connection would otherwise be reported for this attempt.
    reason.clear();
    auto [resolve_ec, endpoints] = co_await resolver.async_resolve(endpoint.host, std::to_string(endpoint.port),
                                                                   asio::as_tuple(asio::use_awaitable));
    if (resolve_ec) co_return "resolve: " + resolve_ec.message();
    // Stop may have run while the name was being resolved, when there was no socket to close;
    // going on would open one after the stop.
    if (stopped) co_return std::string("the client was stopped");
    auto [connect_ec, ignored_endpoint] =
        co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
    if (connect_ec) co_return reason.empty() ? "connect: " + connect_ec.message() : reason;
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (endpoint.tls) {
      std::string refused = StartTls();
      if (!refused.empty()) co_return refused;
      auto [handshake_ec] =
          co_await secure->async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
      if (handshake_ec) {
        std::string why = reason.empty() ? "TLS handshake: " + handshake_ec.message() : reason;
        // The handshake error alone says little about a refused certificate; the verification
        // result adds the cause, such as an expired one.
        const long verified = SSL_get_verify_result(secure->native_handle());
        if (verified != X509_V_OK) why += std::string(": ") + X509_verify_cert_error_string(verified);
        co_return why;
      }
    }

    // AUTH and SELECT go out in one write, saving a round trip. With a password two replies are
    // awaited, without one a single reply. AUTH comes first, so its refusal is also the error
    // found first below.
    std::string greeting;
    std::size_t replies = 0;
    if (!endpoint.password.empty()) {
      greeting += Format({"AUTH", endpoint.password});
      ++replies;
    }
    greeting += Format({"SELECT", std::to_string(endpoint.db)});
    ++replies;
    std::tuple<error_code, std::size_t> sent;
    if (secure)
      sent = co_await asio::async_write(*secure, asio::buffer(greeting), asio::as_tuple(asio::use_awaitable));
    else
      sent = co_await asio::async_write(socket, asio::buffer(greeting), asio::as_tuple(asio::use_awaitable));
    auto [write_ec, written] = sent;
    if (write_ec) co_return reason.empty() ? "write: " + write_ec.message() : reason;
    std::vector<RedisReply> answers;
    std::string failure = co_await ReadReplies(reader, replies, &answers);
    if (!failure.empty()) co_return failure;
    for (const RedisReply& answer : answers) {
      // The server's own error text ("WRONGPASS ...", "ERR DB index is out of range") names no secret.
      if (answer.type == RedisReply::Type::error) co_return "refused: " + answer.str;
    }
    connecting = false;
    co_return std::string();
  }

  // A TLS stream over the connected socket, with the name it must prove; the empty text on success.
  std::string StartTls() {
    if (!endpoint.tls_context) return "TLS: no trusted roots";
    secure = std::make_unique<asio::ssl::stream<tcp::socket&>>(socket, *endpoint.tls_context);
    SSL* ssl = secure->native_handle();
    error_code parse_ec;
    asio::ip::make_address(endpoint.host, parse_ec);
    // An IP address is matched against the certificate's address entries and sent without a server
    // name, since that TLS extension carries host names only.
    const bool literal = !parse_ec;
    if (!literal) SSL_set_tlsext_host_name(ssl, endpoint.host.c_str());
    secure->set_verify_mode(asio::ssl::verify_peer);
    // verify_peer checks the chain alone; this ties the certificate to the host, without which one
    // issued for another host would pass.
    const bool named = literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), endpoint.host.c_str()) == 1
                               : SSL_set1_host(ssl, endpoint.host.c_str()) == 1;
    if (!named) return "TLS: cannot check the certificate against host " + endpoint.host;
    return {};
  }

  // One turn of the loop is one connection's life, from attempt to clean-up. The reader is new
  // each time, so half a reply from a dead connection cannot run into the next; Connect and
  // ReadReplies share it, so bytes read beyond the greeting are kept.
  static asio::awaitable<void> Run(std::shared_ptr<Connection> self) {
    std::chrono::milliseconds backoff = kRedisRetryFirst;
    while (!self->stopped) {
      Reader reader(redisReaderCreate());
      // Not a conditional expression around co_await: GCC 12 destroys its temporaries wrongly.
      std::string failure = "no memory for a reader";
      if (reader) failure = co_await self->Connect(reader.get());
      self->connecting = false;
      const bool connected = failure.empty();
      if (connected) {
        self->up = true;
        self->health->Up();
        backoff = kRedisRetryFirst;
        failure = co_await self->ReadReplies(reader.get(), 0, nullptr);
      }
      // The order matters: up goes first so that Submit refuses newcomers, closing the socket
      // makes a running write end, and then the queues are emptied. The TLS stream may be
      // destroyed only after that write has ended.
      self->up = false;
      self->Break(failure);
      self->FailAll(failure);
      // A write still running holds the old socket's buffer; the next socket waits until it has ended.
      while (self->writing) {
        self->retry.expires_after(kWriteDrainPoll);
        co_await self->retry.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      self->secure.reset();  // each connection's TLS session is its own
      if (self->stopped) break;
      self->health->Down(connected, failure);
      self->retry.expires_after(backoff);
      co_await self->retry.async_wait(asio::as_tuple(asio::use_awaitable));
      // The pause doubles with each failed attempt up to kRedisRetryMax; a successful greeting
      // sets it back to kRedisRetryFirst.
      backoff = std::min(2 * backoff, kRedisRetryMax);
    }
    self->FailAll("the client was stopped");
  }

  static asio::awaitable<void> Watch(std::shared_ptr<Connection> self) {
    while (!self->stopped) {
      self->watchdog.expires_after(kWatchdogTick);
      co_await self->watchdog.async_wait(asio::as_tuple(asio::use_awaitable));
      if (self->stopped) break;
      const auto now = Clock::now();
      if (self->connecting && now > self->connect_deadline) {
        self->Break("no answer within " + std::to_string(kRedisConnectTimeout.count()) + " ms");
        // Ends an attempt still resolving its host, which has no open socket for Break to close.
        self->resolver.cancel();
      }
      // inflight was filled from the front of unsent, so its front is the older. One late command
      // costs the whole connection: dropping it alone would give its late reply to the next
      // command.
      const Pending* oldest = !self->inflight.empty() ? &self->inflight.front()
                              : !self->unsent.empty() ? &self->unsent.front()
                                                      : nullptr;
      if (oldest && now > oldest->deadline)
        self->Break("a command had no answer within " + std::to_string(kRedisCommandTimeout.count()) + " ms");
    }
  }

  const RedisEndpoint endpoint;
  const asio::execution_context* context;  // the context whose thread runs this connection
  asio::strand<asio::any_io_executor> strand;
  tcp::resolver resolver;
  tcp::socket socket;
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> secure;  // over socket, for rediss:// only
  asio::steady_timer watchdog;
  asio::steady_timer retry;
  std::shared_ptr<Health> health;
  // Read from other threads to pick a connection; written on the strand.
  std::atomic<bool> up{false};
  // This and the members below belong to the strand and need no lock.
  bool stopped = false;
  bool connecting = false;
  bool writing = false;
  Clock::time_point connect_deadline;
  std::string reason;  // why the socket was closed, for the failures it causes
  std::string buffer;  // the write in progress
  // Accepted but not yet handed to a write.
  std::deque<Pending> unsent;
  // Handed to a write and waiting for a reply, in the order sent.
  std::deque<Pending> inflight;
};

ParsedRedisUrl ParseRedisUrl(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return {std::nullopt, "not a URL"};
  if (parsed->scheme() != "redis" && parsed->scheme() != "rediss")
    return {std::nullopt, "the scheme is not redis:// or rediss://"};
  if (parsed->has_userinfo())
    return {std::nullopt, "a user or password in the URL (the password belongs in grant_store_password_file)"};
  RedisEndpoint endpoint;
  endpoint.tls = parsed->scheme() == "rediss";
  endpoint.host = parsed->host_address();
  if (endpoint.host.empty()) return {std::nullopt, "no host"};
  if (parsed->has_port()) {
    const std::string_view port = parsed->port();
    unsigned value = 0;
    auto [end, status] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The end check refuses trailing text such as "63x", and "host:" with nothing after the colon
    // fails as an empty port.
    if (port.empty() || status != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
      return {std::nullopt, "the port is not a number from 1 to 65535"};
    endpoint.port = static_cast<std::uint16_t>(value);
  }
  std::string_view path = parsed->encoded_path();
  if (path.starts_with('/')) path.remove_prefix(1);
  if (!path.empty()) {
    int db = 0;
    auto [end, status] = std::from_chars(path.data(), path.data() + path.size(), db);
    if (status != std::errc() || end != path.data() + path.size() || db < 0)
      return {std::nullopt, "the path is not a database number"};
    endpoint.db = db;
  }
  if (parsed->has_query() || parsed->has_fragment()) return {std::nullopt, "a query or fragment in the URL"};
  return {std::move(endpoint), {}};
}

// Gives prefix plus the SHA-256 of text as 64 lowercase hex digits, so the key's length does not
// depend on text. The high half of a byte comes first: 0xA7 becomes "a7". An empty result means
// the digest failed.
std::string DigestKey(std::string_view prefix, std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
  std::string key(prefix);
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < size; ++i) {
    key.push_back(kHex[digest[i] >> 4]);
    key.push_back(kHex[digest[i] & 15]);
  }
  return key;
}

// Certificates from ca_file are added to the system roots, not used in their place. On failure the
// context is null and the text says why.
StoreTls MakeStoreTlsContext(const std::string& ca_file) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* ctx = context->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Without the system roots the pool starts empty, and only ca_file can make a chain trusted.
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) ERR_clear_error();
  if (!ca_file.empty() && SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr) != 1) {
    // Errors left in OpenSSL's per-thread queue would turn up as the cause of a later, unrelated
    // failure on this thread.
    ERR_clear_error();
    return {nullptr, ca_file + " holds no certificate that could be read"};
  }
  return {std::move(context), {}};
}

RedisClient::RedisClient(RedisEndpoint endpoint, std::vector<asio::any_io_executor> executors, std::size_t pool_size)
    : health_(std::make_shared<Health>(endpoint.host + ":" + std::to_string(endpoint.port))) {
  // Spreads the connections over the executors in turn: five over two use 0, 1, 0, 1, 0. executors
  // must not be empty. At least one connection is made, which Choose needs for its modulo.
  for (std::size_t i = 0; i < std::max<std::size_t>(pool_size, 1); ++i) {
    auto connection = std::make_shared<Connection>(endpoint, executors[i % executors.size()], health_);
    connection->Start();
    connections_.push_back(std::move(connection));
  }
}

// Does not wait: the stops are posted, and the loops end later on their own executors, so those
// must keep running for waiting requesters to get their failure.
RedisClient::~RedisClient() {
  for (auto& connection : connections_) connection->Stop();
}

// A snapshot; the connection may be gone by the time a command reaches it.
bool RedisClient::Reachable() const { return health_->up.load(std::memory_order_acquire) > 0; }

std::uint64_t RedisClient::failures() const { return health_->failures.load(std::memory_order_relaxed); }

// Prefers an open connection on the requester's own context, which spares a hop between threads.
// home is compared, not used. Otherwise the search starts one further each time: with four
// connections and start 5 it tries 1, 2, 3, 0.
std::shared_ptr<RedisClient::Connection> RedisClient::Choose(const asio::execution_context* home) {
  for (const auto& connection : connections_)
    if (connection->context == home && connection->up.load(std::memory_order_acquire)) return connection;
  // An open connection in turn; when none is open the first in turn refuses the command at once.
  const std::size_t start = next_.fetch_add(1, std::memory_order_relaxed);
  for (std::size_t i = 0; i < connections_.size(); ++i) {
    const auto& candidate = connections_[(start + i) % connections_.size()];
    if (candidate->up.load(std::memory_order_acquire)) return candidate;
  }
  return connections_[start % connections_.size()];
}

asio::awaitable<RedisResult> RedisClient::Execute(std::vector<std::string> args) {
  // Formatting happens at the call, while the choice of a connection waits until the result is
  // awaited, so the client must still exist then.
  std::string command = Format(args);
  return asio::async_initiate<const asio::use_awaitable_t<>, void(RedisResult)>(
      [this](auto handler, std::string command) {
        // Read before the handler is moved into done.
        const asio::execution_context* home =
            &asio::query(asio::get_associated_executor(handler), asio::execution::context);
        std::shared_ptr<Connection> connection = Choose(home);
        auto done = std::make_unique<CompletionOf<decltype(handler)>>(std::move(handler));
        // The hop to the strand is what lets Submit change the queues without a lock. The lambda
        // holds the connection, so it stays valid even if the client is destroyed in between.
        asio::post(connection->strand, [connection, command = std::move(command), done = std::move(done)]() mutable {
          if (command.empty()) return connection->Fail(*done, "the command could not be formatted");
          connection->Submit(std::move(command), std::move(done));
        });
      },
      asio::use_awaitable, std::move(command));
}

}  // namespace bx::gateway
