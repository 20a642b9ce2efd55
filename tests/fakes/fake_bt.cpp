/*
 * Serves scripted HTTP or TLS answers on real sockets. The constructor binds the port, spawns the
 * accept loop on the first shard and starts one thread per shard; the loop deals connections out
 * in turn, and each then lives as one coroutine that reads a request, records it, picks an answer
 * and writes it by hand. Answers, counters and records are shared between the test's threads and
 * the shards under one mutex, while a shard's sockets are touched by its own thread only. The
 * destructor stops all contexts and joins their threads before the state goes.
 */
#include "fakes/fake_bt.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <future>
#include <mutex>
#include <stdexcept>

namespace bx::testkit {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;

// Errors come back as the first element of the result instead of being thrown, so a closed
// connection is an ordinary return in the coroutines below.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Far above any envelope a test posts; the fake must not be the one that refuses a large request.
constexpr std::uint64_t kFakeRequestLimit = 256ull * 1024 * 1024;
// Room in the read buffer: Beast reads at most what the buffer has room for (and at most 64 KiB), so a buffer
// left at its first small size took a 270 KB chunk document in 512-byte reads.
constexpr std::size_t kFakeReadRoom = 128 * 1024;
// Deeper than any real document; Boost.JSON's default of 32 could reject a legitimate nested Document.
constexpr std::size_t kFakeJsonDepth = 512;

// For {"o":{"i":{"params":{"requestedDocumentID":"A"}}}} this gives "A". The member directly under
// "i" counts only when "params" has none; a value that is not a string gives an empty id. The
// lookup passes null along, so any missing level ends there too.
std::string DocumentId(const json::value& envelope) {
  auto member = [](const json::value* v, std::string_view key) -> const json::value* {
    if (!v || !v->is_object()) return nullptr;
    return v->as_object().if_contains(key);
  };
  const json::value* inner = member(member(&envelope, "o"), "i");
  const json::value* id = member(member(inner, "params"), "requestedDocumentID");
  if (!id) id = member(inner, "requestedDocumentID");
  return id && id->is_string() ? std::string(id->as_string()) : std::string();
}

}  // namespace

// One io_context and its one thread; the connections it serves and their sockets belong to it alone.
struct Shard {
  // Before the context: destroying the context ends the coroutines, which still touch it.
  std::map<std::size_t, tcp::socket*> open;
  asio::io_context ioc{1};
  // Keeps the context running while it serves no connection; the destructor stops it.
  asio::executor_work_guard<asio::io_context::executor_type> guard{ioc.get_executor()};
  std::thread thread;
};

// Everything the coroutines use. The mutex guards the answers, the responder, the records and the
// counters; it is never held across a co_await.
struct FakeBt::State {
  mutable std::mutex mutex;
  std::map<std::string, FakeAnswer> answers;
  FakeAnswer default_answer;
  std::shared_ptr<const Responder> responder;
  std::vector<ReceivedRequest> received;
  std::size_t accepted = 0;
  std::size_t requests = 0;
  bool keep_records = true;
  std::optional<asio::ssl::context> tls;
  // Each shard's thread serialises its own handlers (and a posted CloseConnections); with one shard, the
  // default, every handler runs on one thread. Declared after the members above: their destruction ends
  // the connection coroutines, which still touch them. The acceptor lives on the first shard.
  std::vector<std::unique_ptr<Shard>> shards;
  std::size_t next_shard = 0;  // touched by the accept loop only
  // Declared after the shards so that it is destroyed before the context it was made from.
  std::optional<tcp::acceptor> acceptor;

  // The caller must hold the mutex. The answer is a copy, so a later SetAnswer does not alter one
  // already being sent.
  FakeAnswer AnswerFor(const std::string& document_id) {
    auto it = answers.find(document_id);
    return it == answers.end() ? default_answer : it->second;
  }

  // Reads and writes go through stream; socket is the TCP socket beneath it (the same object for
  // plain HTTP), registered so that CloseConnections can reach it.
  template <class Stream>
  asio::awaitable<void> Serve(Stream& stream, tcp::socket& socket, std::size_t id, Shard& shard) {
    shard.open[id] = &socket;
    struct Forget {
      Shard& shard;
      std::size_t id;
      // Runs on every way out of the coroutine, also when the context destroys it suspended;
      // otherwise the map would keep a pointer to a socket that is gone.
      ~Forget() { shard.open.erase(id); }
    } forget{shard, id};

    // Outlives the loop's turns because a read may already take in the start of the next request;
    // the parser, in contrast, serves one message only.
    beast::flat_buffer buffer;
    buffer.reserve(kFakeReadRoom);
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(kFakeRequestLimit);
      auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, use_tuple);
      // The client's ordinary close between two requests ends up here as well.
      if (ec) co_return;
      auto& request = parser.get();

      ReceivedRequest record;
      record.method = std::string(request.method_string());
      record.target = std::string(request.target());
      if (auto f = request.find(bhttp::field::content_type); f != request.end()) record.content_type = f->value();
      if (auto f = request.find(bhttp::field::content_length); f != request.end())
        record.content_length = std::stoull(std::string(f->value()));
      record.chunked = request.chunked();
      record.body = std::move(request.body());
      json::parse_options options;
      options.max_depth = kFakeJsonDepth;
      boost::system::error_code json_ec;
      record.envelope = json::parse(record.body, json_ec, {}, options);
      // A body that is not JSON is still recorded and answered: its document id is empty, so
      // without a responder it normally gets the default answer.
      if (json_ec) record.envelope = nullptr;
      record.document_id = DocumentId(record.envelope);
      record.connection = id;

      std::shared_ptr<const Responder> compute;
      {
        std::lock_guard lock(mutex);
        // Holding a share of the responder lets it run without the lock: it may call SetAnswer
        // itself, and SetResponder may replace it meanwhile without destroying it.
        compute = responder;
      }
      std::optional<FakeAnswer> computed;
      if (compute) computed = (*compute)(record);
      FakeAnswer answer;
      {
        std::lock_guard lock(mutex);
        answer = computed ? std::move(*computed) : AnswerFor(record.document_id);
        ++requests;
        // Recorded before any byte of the answer goes out, so a client that has its answer will
        // find the request in Received(). Dropped requests are recorded and counted too.
        if (keep_records) received.push_back(std::move(record));
      }
      if (answer.delay.count() > 0) {
        asio::steady_timer timer(shard.ioc, answer.delay);
        // Suspends this connection only; the shard's thread goes on serving its others.
        co_await timer.async_wait(use_tuple);
      }
      // Returning destroys the socket with the coroutine that owns it, which closes the
      // connection.
      if (answer.drop) co_return;

      const bool keep_alive = request.keep_alive();
      std::string head = answer.send_continue ? "HTTP/1.1 100 Continue\r\n\r\n" : "";
      head += "HTTP/1.1 " + std::to_string(answer.status) + " " +
              std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(answer.status))) + "\r\n";
      if (!answer.content_type.empty()) head += "Content-Type: " + answer.content_type + "\r\n";
      if (!keep_alive) head += "Connection: close\r\n";

      if (!answer.chunks.empty()) {
        head += "Transfer-Encoding: chunked\r\n\r\n";
        auto [hec, hn] = co_await asio::async_write(stream, asio::buffer(head), use_tuple);
        if (hec) co_return;
        for (const auto& chunk : answer.chunks) {
          char size[32];
          // The size line is hexadecimal, as chunked encoding wants it: a chunk of 270 bytes is
          // announced as "10e".
          std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
          std::string piece = size + chunk + "\r\n";
          auto [cec, cn] = co_await asio::async_write(stream, asio::buffer(piece), use_tuple);
          if (cec) co_return;
          if (answer.chunk_delay.count() > 0) {
            asio::steady_timer timer(shard.ioc, answer.chunk_delay);
            co_await timer.async_wait(use_tuple);
          }
        }
        auto [lec, ln] = co_await asio::async_write(stream, asio::buffer(std::string_view("0\r\n\r\n")), use_tuple);
        if (lec) co_return;
      } else {
        // The full size even with cut_body: a body of 101 bytes is announced as 101, 50 bytes
        // follow, and the connection closes.
        head += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n\r\n";
        // Head and body in one gather write: a chunk answer is 270 KB, not worth a copy.
        const std::size_t sent = answer.cut_body ? answer.body.size() / 2 : answer.body.size();
        const std::array pieces{asio::buffer(head), asio::buffer(answer.body.data(), sent)};
        auto [wec, wn] = co_await asio::async_write(stream, pieces, use_tuple);
        if (wec || answer.cut_body) co_return;
      }
      // With close_after the head carried no "Connection: close", so the client learns of it only
      // from the closed socket.
      if (!keep_alive || answer.close_after) co_return;
    }
  }

  asio::awaitable<void> ServePlain(tcp::socket socket, std::size_t id, Shard& shard) {
    co_await Serve(socket, socket, id, shard);
  }

  asio::awaitable<void> ServeTls(tcp::socket socket, std::size_t id, Shard& shard) {
    // The stream takes the socket over, hence next_layer() below as the socket to register.
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
    if (ec) co_return;
    co_await Serve(stream, stream.next_layer(), id, shard);
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      // With three shards, connections go to shards 0, 1, 2, 0 and so on. The socket is created on
      // the shard's context, so its operations complete on that shard's thread, though this loop
      // runs on the first.
      Shard& shard = *shards[next_shard];
      next_shard = (next_shard + 1) % shards.size();
      auto [ec, socket] = co_await acceptor->async_accept(shard.ioc, use_tuple);
      if (ec) {
        if (!acceptor->is_open() || ec == asio::error::operation_aborted) co_return;
        // Other errors concern a single connection attempt, and the listener carries on.
        continue;
      }
      // An answer's last partial segment must not wait for the client's delayed acknowledgement (Nagle): one
      // connection posting chunk after chunk stalled for milliseconds on it.
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::size_t id;
      {
        std::lock_guard lock(mutex);
        // Numbered from 1, and counted before the TLS handshake, so a failed handshake counts as
        // accepted.
        id = ++accepted;
      }
      if (tls)
        asio::co_spawn(shard.ioc, ServeTls(std::move(socket), id, shard), asio::detached);
      else
        asio::co_spawn(shard.ioc, ServePlain(std::move(socket), id, shard), asio::detached);
    }
  }
};

FakeBt::FakeBt(FakeBtOptions options) : options_(std::move(options)), state_(std::make_shared<State>()) {
  state_->keep_records = options_.record;
  if (options_.tls) {
    state_->tls.emplace(asio::ssl::context::tls_server);
    state_->tls->use_certificate_chain_file(options_.tls->cert_chain.string());
    state_->tls->use_private_key_file(options_.tls->key.string(), asio::ssl::context::pem);
  }
  // Zero or a negative number of threads still gives one shard, which the acceptor needs.
  for (int i = 0; i < std::max(1, options_.threads); ++i) state_->shards.push_back(std::make_unique<Shard>());
  tcp::endpoint endpoint(asio::ip::make_address(options_.address), options_.port);
  state_->acceptor.emplace(state_->shards.front()->ioc);
  state_->acceptor->open(endpoint.protocol());
  state_->acceptor->set_option(asio::socket_base::reuse_address(true));
  state_->acceptor->bind(endpoint);
  state_->acceptor->listen(asio::socket_base::max_listen_connections);
  // Read back after the bind, because port 0 lets the system choose.
  port_ = state_->acceptor->local_endpoint().port();
  asio::co_spawn(state_->shards.front()->ioc, state_->Accept(), asio::detached);
  // Started last, when shards and acceptor are complete: the threads read them without a lock. A
  // setup call that throws earlier leaves no thread to join.
  for (auto& shard : state_->shards) shard->thread = std::thread([ioc = &shard->ioc] { ioc->run(); });
}

FakeBt::~FakeBt() {
  // All are told to stop before the first join. Coroutines still suspended are not finished; they
  // are destroyed with their contexts.
  for (auto& shard : state_->shards) shard->ioc.stop();
  for (auto& shard : state_->shards) shard->thread.join();
}

void FakeBt::SetAnswer(const std::string& document_id, FakeAnswer answer) {
  std::lock_guard lock(state_->mutex);
  state_->answers[document_id] = std::move(answer);
}

void FakeBt::SetDefaultAnswer(FakeAnswer answer) {
  std::lock_guard lock(state_->mutex);
  state_->default_answer = std::move(answer);
}

void FakeBt::SetResponder(Responder responder) {
  std::lock_guard lock(state_->mutex);
  // An empty function becomes a null pointer, which Serve checks; calling an empty std::function
  // would throw.
  state_->responder = responder ? std::make_shared<const Responder>(std::move(responder)) : nullptr;
}

std::string FakeBt::Url(std::string_view path, std::string_view host) const {
  std::string h = host.empty() ? options_.address : std::string(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return std::string(options_.tls ? "https" : "http") + "://" + h + ":" + std::to_string(port_) + std::string(path);
}

std::vector<ReceivedRequest> FakeBt::Received() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

std::size_t FakeBt::connections_accepted() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

// Each shard closes its own sockets on its own thread, one shard after another, and the call
// returns when the last is done. It must not be called from a responder: that would wait for the
// very thread it blocks.
void FakeBt::CloseConnections() {
  for (auto& shard : state_->shards) {
    std::promise<void> done;
    asio::post(shard->ioc, [shard = shard.get(), &done] {
      for (auto& [id, socket] : shard->open) {
        boost::system::error_code ignored;
        socket->shutdown(tcp::socket::shutdown_both, ignored);
        // The pending read or write fails, and its coroutine erases the map entry when it resumes,
        // after this loop, not during it.
        socket->close(ignored);
      }
      done.set_value();
    });
    done.get_future().wait();
  }
}

std::size_t FakeBt::requests_received() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

// The guard keeps run() from returning while no coroutine has been handed over yet.
IoThreads::IoThreads(int threads) : guard_(asio::make_work_guard(context_)) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
}

IoThreads::~IoThreads() {
  guard_.reset();
  // Without the stop, the joins would wait for whatever work is still pending.
  context_.stop();
  for (auto& t : threads_) t.join();
}

}  // namespace bx::testkit
