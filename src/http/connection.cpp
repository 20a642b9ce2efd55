#include "http/connection.hpp"

#include "http/field_limited_parser.hpp"
#include "http/http_date.hpp"
#include "http/request_line.hpp"
#include "http/tls_socket.hpp"
#include "support/log.hpp"

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bx::http::detail {

namespace {

using namespace std::string_view_literals;

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Counts one answered request in its route's figures when it goes out of scope.
struct AnswerCount {
  support::metrics::RouteStats* stats;
  const Response& response;
  const bool& sent;  // an answer that never went out (a connection cut first) is not counted
  Clock::time_point began;
  ~AnswerCount() {
    if (stats && sent) stats->Record(response.header.result_int(), Clock::now() - began);
  }
};

support::metrics::RouteStats* UnmatchedStats() {
  static support::metrics::RouteStats* const stats = support::metrics::RouteStatsFor("");
  return stats;
}

using error_code = boost::system::error_code;

// Fields above the limit: 431 in the header, 400 in a trailer.
using RequestParser = FieldLimitedParser<true, bhttp::buffer_body>;

// The first read of a request: a browser's header with its cookies fits.
constexpr std::size_t kReadChunk = 4096;
// Reads of a request body: big enough that a large upload costs few system calls.
constexpr std::size_t kBodyReadChunk = 64 * 1024;
// A buffered body of unknown size (chunked) starts here and doubles.
constexpr std::size_t kBodyGrowStart = 16 * 1024;
// One sendfile call at most; then other connections get the thread (nginx sendfile_max_chunk).
constexpr std::size_t kSendfileChunk = 2 * 1024 * 1024;
// File reads for TLS, which cannot use sendfile.
constexpr std::size_t kFileChunk = 64 * 1024;
// Under TLS, pieces up to this much are copied into one write so a small answer is one TLS record.
constexpr std::size_t kTlsCoalesce = 16 * 1024;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Freed read buffers of the first read's size each thread keeps for its next connections' requests; a bound
// on what idle connections leave behind: 64 KiB a thread.
constexpr std::size_t kSpareReadBuffers = 16;

// A connection gives its read buffer back between requests, so an idle one holds none, and the next request's
// first read takes one again: a malloc and a free of 4 KiB, past the allocator's per-thread cache, per request.
// Each thread keeps a few such buffers instead. The list is trivially destructible, so it stays usable while
// the thread's other objects are destroyed; its guard frees the buffers when the thread ends and closes it.
struct SpareReadBuffers {
  void* buffers[kSpareReadBuffers];
  std::size_t count;
  bool closed;
};
thread_local SpareReadBuffers spare_read_buffers{};

struct SpareReadBuffersGuard {
  ~SpareReadBuffersGuard() {
    SpareReadBuffers& spares = spare_read_buffers;
    while (spares.count > 0)
      std::allocator<char>().deallocate(static_cast<char*>(spares.buffers[--spares.count]), kReadChunk);
    spares.closed = true;
  }
};

SpareReadBuffers& ThreadSpareReadBuffers() {
  thread_local SpareReadBuffersGuard guard;
  (void)guard;
  return spare_read_buffers;
}

template <class T>
struct ReadBufferAllocator {
  using value_type = T;
  using is_always_equal = std::true_type;

  ReadBufferAllocator() = default;
  template <class U>
  ReadBufferAllocator(const ReadBufferAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    SpareReadBuffers& spares = ThreadSpareReadBuffers();
    if (n * sizeof(T) == kReadChunk && !spares.closed && spares.count > 0)
      return static_cast<T*>(spares.buffers[--spares.count]);
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    SpareReadBuffers& spares = ThreadSpareReadBuffers();
    if (n * sizeof(T) == kReadChunk && !spares.closed && spares.count < kSpareReadBuffers) {
      spares.buffers[spares.count++] = p;
      return;
    }
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const ReadBufferAllocator<U>&) const noexcept {
    return true;
  }
};
using ReadBuffer = beast::basic_flat_buffer<ReadBufferAllocator<char>>;

// For the two operations that wait as long as a connection idles (its deadline and its parked wait): memory
// of their own size. Asio's per-thread cache hands an operation any freed block large enough, and a 280-byte
// frame's block held that way by each of 10k idle connections adds up.
template <class T>
struct ExactSizeAllocator {
  using value_type = T;

  ExactSizeAllocator() = default;
  template <class U>
  ExactSizeAllocator(const ExactSizeAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
  template <class U>
  bool operator==(const ExactSizeAllocator<U>&) const noexcept {
    return true;
  }
};

enum class Outcome { keep_alive, close, abort };
enum class BodyMode { length, chunked, until_close };

struct Framing {
  bool close = false;  // the connection ends after this answer
  bool body = true;    // the answer carries body bytes (not HEAD, 1xx, 204 or 304)
};

auto Await(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

asio::const_buffer Piece(std::string_view text) { return asio::const_buffer(text.data(), text.size()); }

void AppendNumber(std::string& out, std::uint64_t value, int base = 10) {
  char digits[24];
  char* end = std::to_chars(digits, digits + sizeof digits, value, base).ptr;
  out.append(digits, end);
}

void AppendDate(std::string& out) {
  // The text changes once a second; each thread keeps its own.
  thread_local std::time_t cached = -1;
  thread_local char text[40];
  thread_local int length = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached) {
    length = static_cast<int>(FormatHttpDate(now, text));
    cached = now;
  }
  out.append("Date: "sv).append(text, static_cast<std::size_t>(length)).append("\r\n"sv);
}

// The status line and the handler's fields; the core writes the framing fields (Content-Length,
// Transfer-Encoding, Connection) itself.
Framing SerializeHeader(const bhttp::response_header<>& header, BodyMode mode, std::uint64_t length, bool close,
                        bool http10, bool head, std::string& out) {
  out.clear();
  out.append("HTTP/1.1 "sv);
  AppendNumber(out, header.result_int());
  out.push_back(' ');
  out.append(header.reason());
  out.append("\r\n"sv);
  bool has_date = false;
  std::string_view declared_length;
  for (const auto& field : header) {
    switch (field.name()) {
      case bhttp::field::content_length:
        declared_length = field.value();
        continue;
      case bhttp::field::transfer_encoding:
        continue;
      case bhttp::field::connection:
        for (auto token : bhttp::token_list{field.value()}) {
          if (beast::iequals(token, "close")) close = true;
        }
        continue;
      case bhttp::field::date:
        has_date = true;
        break;
      default:
        break;
    }
    out.append(field.name_string()).append(": "sv);
    const std::string_view value = field.value();
    // Two scans for one byte each: find_first_of looks the set up once per byte of the value.
    if (value.find('\r') == std::string_view::npos && value.find('\n') == std::string_view::npos) {
      out.append(value);
    } else {
      // A line break inside a value would start a field (or a body) of the client's choosing.
      for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
    }
    out.append("\r\n"sv);
  }
  if (!has_date) AppendDate(out);

  const unsigned status = header.result_int();
  const bool bodiless = status / 100 == 1 || status == 204 || status == 304;
  if (mode == BodyMode::until_close && !bodiless && !head) close = true;
  if (close) {
    out.append("Connection: close\r\n"sv);
  } else if (http10) {
    out.append("Connection: keep-alive\r\n"sv);
  }
  if (!bodiless) {
    if (mode == BodyMode::length) {
      out.append("Content-Length: "sv);
      // A HEAD answer may state the length of the body it leaves out.
      if (head && length == 0 && !declared_length.empty() &&
          std::all_of(declared_length.begin(), declared_length.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        out.append(declared_length);
      } else {
        AppendNumber(out, length);
      }
      out.append("\r\n"sv);
    } else if (mode == BodyMode::chunked) {
      out.append("Transfer-Encoding: chunked\r\n"sv);
    }
  }
  out.append("\r\n"sv);
  return Framing{close, !bodiless && !head};
}

bool IsParseError(const error_code& ec) {
  static const auto& category = bhttp::make_error_code(bhttp::error::bad_method).category();
  return ec.category() == category && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// A transfer coding other than chunked in any Transfer-Encoding field.
bool HasCodingBesideChunked(const bhttp::request_header<>& header) {
  auto [field, end] = header.equal_range(bhttp::field::transfer_encoding);
  for (; field != end; ++field)
    for (auto coding : bhttp::token_list{field->value()})
      if (!beast::iequals(coding, "chunked")) return true;
  return false;
}

std::string RemoteText(const asio::ip::address& address, std::uint16_t port) {
  std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  text.push_back(':');
  AppendNumber(text, port);
  return text;
}

template <class Stream>
class Connection final : public ConnectionBase, public Exchange {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, ServerSocket>;

  Connection(std::shared_ptr<ServerState> server, ServerSocket socket)
      : server_(std::move(server)), limits_(server_->limits), stream_(MakeStream(std::move(socket))),
        timer_(Socket().get_executor()),
        // The parser bounds the header block but not a chunk line or the trailer, which it gathers in this
        // buffer; so the buffer holds a header block and one read at most (beyond: buffer_overflow, a 400).
        buffer_(limits_.header_block + kBodyReadChunk) {
    error_code ec;
    tcp::endpoint remote = Socket().remote_endpoint(ec);
    remote_address_ = remote.address();
    if (remote_address_.is_v6() && remote_address_.to_v6().is_v4_mapped()) {
      remote_address_ = asio::ip::make_address_v4(asio::ip::v4_mapped, remote_address_.to_v6());
    }
    remote_port_ = remote.port();
    if constexpr (!kTls) {
      // Synchronous reads and writes then return would_block instead of waiting, so one that the socket can
      // take at once needs no trip through the reactor.
      Socket().non_blocking(true, ec);
    }
  }

  ~Connection() override { server_->Unregister(this); }

  void Begin() {
    ArmTimer();
    Spawn(false);
  }

  void CloseNow() override {
    closed_by_server_ = true;
    CloseSocket();
  }

  asio::any_io_executor executor() override { return Socket().get_executor(); }

  // Exchange: what a handler reaches through Request and Response.

  asio::awaitable<std::size_t> ReadBody(std::span<char> into, error_code& ec) override {
    ec = {};
    if (!parser_ || parser_->is_done() || into.empty()) co_return 0;
    co_await SendContinue(ec);
    if (ec) co_return 0;
    co_return co_await ReadInto(into.data(), into.size(), ec);
  }

  bool BodyDone() const override { return parser_ && parser_->is_done(); }

  asio::awaitable<void> WriteChunk(bhttp::response_header<>& header, std::string_view data,
                                   error_code& ec) override {
    ec = {};
    if (broken_ || finished_chunks_) {
      ec = asio::error::broken_pipe;
      co_return;
    }
    const bool header_now = !header_sent_;
    if (header_now) SerializeStreamHeader(header);
    const std::string_view head = header_now ? std::string_view(out_) : std::string_view();
    if (!stream_body_ || data.empty()) {
      if (header_now) co_await Send(std::array{Piece(head)}, ec);
      co_return;
    }
    if (!chunked_) {
      co_await Send(std::array{Piece(head), Piece(data)}, ec);
      co_return;
    }
    std::string size_line;
    AppendNumber(size_line, data.size(), 16);
    size_line.append("\r\n");
    co_await Send(std::array{Piece(head), Piece(size_line), Piece(data),
                             Piece("\r\n")},
                  ec);
  }

  asio::awaitable<void> FinishChunks(bhttp::response_header<>& header, error_code& ec) override {
    ec = {};
    if (finished_chunks_) co_return;
    if (broken_) {
      ec = asio::error::broken_pipe;
      co_return;
    }
    const bool header_now = !header_sent_;
    if (header_now) SerializeStreamHeader(header);
    finished_chunks_ = true;
    const std::string_view head = header_now ? std::string_view(out_) : std::string_view();
    const std::string_view last = stream_body_ && chunked_ ? std::string_view("0\r\n\r\n") : std::string_view();
    if (!head.empty() || !last.empty()) co_await Send(std::array{Piece(head), Piece(last)}, ec);
  }

  bool HeaderSent() const override { return header_sent_; }

 private:
  Stream MakeStream(ServerSocket socket) {
    if constexpr (kTls) {
      return Stream(std::move(socket), *server_->tls);
    } else {
      return socket;
    }
  }

  ServerSocket& Socket() {
    if constexpr (kTls) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }

  std::shared_ptr<Connection> Self() { return std::static_pointer_cast<Connection>(shared_from_this()); }

  void CloseSocket() {
    error_code ignored;
    Socket().close(ignored);
  }

  // One timer per connection watches a deadline that each phase moves; moving it costs a clock read.
  void SetDeadline(Clock::duration timeout, Clock::time_point now = Clock::now()) {
    deadline_ = now + timeout;
    if (deadline_ < armed_) {
      armed_ = Clock::time_point::min();
      timer_.cancel();  // OnTimer arms again for the nearer deadline
    }
  }
  void ClearDeadline() { deadline_ = Clock::time_point::max(); }

  void ArmTimer() {
    armed_ = deadline_;
    timer_.expires_at(armed_);
    timer_.async_wait(
        asio::bind_allocator(ExactSizeAllocator<void>(), [self = Self()](error_code) { self->OnTimer(); }));
  }

  void OnTimer() {
    if (finished_) return;
    if (Clock::now() >= deadline_) {
      timed_out_ = true;
      CloseSocket();
      return;
    }
    ArmTimer();
  }

  void Finish() {
    finished_ = true;
    timer_.cancel();
    CloseSocket();
    parser_.reset();
  }

  // A run serves requests until the connection ends or has to wait for the next one; then it parks: its
  // coroutines end and a plain wait on the socket holds the connection, so an idle keep-alive connection keeps
  // no coroutine frames. The next request's first bytes start a new run.
  // woken: the run after a park, whose socket is readable; else the connection's first run.
  void Spawn(bool woken) { asio::co_spawn(Socket().get_executor(), Run(Self(), woken), asio::detached); }

  asio::awaitable<void> Run([[maybe_unused]] std::shared_ptr<Connection> self, bool woken) {
    try {
      bool go_on = true;
      if constexpr (kTls) {
        if (!woken) go_on = co_await Handshake();
      }
      Outcome outcome = go_on ? Outcome::keep_alive : Outcome::abort;
      for (bool first = !woken; outcome == Outcome::keep_alive; first = false) {
        bool skipped_empty_line = std::exchange(parked_after_empty_line_, false);
        const Next next = std::exchange(woken, false) ? Next::read : NextStep(first, skipped_empty_line);
        if (next == Next::wait) {
          Park(skipped_empty_line);
          co_return;
        }
        if (next == Next::read && !co_await ReadMore()) outcome = Outcome::abort;
        if (outcome == Outcome::keep_alive) outcome = co_await ServeOne(skipped_empty_line);
      }
      if (outcome == Outcome::close) co_await Linger();
    } catch (const std::exception& failure) {
      support::StdLog().Println("http: connection failure with", RemoteText(remote_address_, remote_port_) + ":",
                                failure.what());
    } catch (...) {
      support::StdLog().Println("http: connection failure with", RemoteText(remote_address_, remote_port_) + ":",
                                "unknown failure");
    }
    Finish();
  }

  // Until the socket is readable, outside any coroutine. The deadline timer, or the server closing, ends the
  // wait by closing the socket.
  void Park(bool skipped_empty_line) {
    parked_after_empty_line_ = skipped_empty_line;
    Socket().async_wait(tcp::socket::wait_read,
                        asio::bind_allocator(ExactSizeAllocator<void>(), [self = Self()](error_code ec) {
                          if (ec) return self->Finish();
                          self->Spawn(true);
                        }));
  }

  std::string_view BufferText() const {
    return {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
  }

  // Reads until the buffer holds the request line and skips one empty line before it (RFC 9112 section 2.2),
  // then settles the version as SettleRequestLineVersion says. A line beyond the header limit is left to Beast's
  // read, which reports it as it always did; a failed read comes back in read_error.
  asio::awaitable<unsigned> PrepareRequestLine(bool skipped_empty_line, error_code& read_error) {
    std::size_t searched = 0;  // a line dribbled in small reads is searched once, not once per read
    for (;;) {
      std::string_view text = BufferText();
      const std::size_t end = text.find("\r\n", searched);
      if (end == std::string_view::npos) {
        if (text.size() >= limits_.header_block) co_return 0;
        searched = text.size() - std::min<std::size_t>(text.size(), 1);
        const std::size_t n = co_await stream_.async_read_some(buffer_.prepare(kReadChunk), Await(read_error));
        if (read_error) co_return 0;
        buffer_.commit(n);
        continue;
      }
      if (end == 0 && !skipped_empty_line) {
        buffer_.consume(2);
        skipped_empty_line = true;
        searched = 0;
        continue;
      }
      co_return SettleRequestLineVersion(static_cast<char*>(buffer_.data().data()), end);
    }
  }

  asio::awaitable<bool> Handshake() {
    error_code ec;
    SetDeadline(limits_.header_timeout);
    co_await stream_.async_handshake(asio::ssl::stream_base::server, Await(ec));
    ClearDeadline();
    if (ec && !closed_by_server_) {
      support::StdLog().Println("TLS handshake error from", RemoteText(remote_address_, remote_port_) + ":",
                                timed_out_ ? std::string("i/o timeout") : ec.message());
    }
    co_return !ec;
  }

  enum class Next { serve, read, wait };

  // What the next request needs before ServeOne: nothing when its first bytes are in the buffer, a read when
  // OpenSSL already holds bytes, else a wait for the socket (with the deadline of a first request or of an idle
  // connection set, and the buffers an idle connection does without given back).
  Next NextStep(bool first, bool& skipped_empty_line) {
    // An empty line that ended the last read (old clients send one after a POST body) is no request.
    if (buffer_.size() == 2 && BufferText() == "\r\n") {
      buffer_.consume(2);
      skipped_empty_line = true;
    }
    if (buffer_.size() != 0) return Next::serve;
    // Between requests the connection holds no read buffer; the first bytes of the next one bring it back.
    buffer_.shrink_to_fit();
    SetDeadline(first ? limits_.header_timeout : limits_.idle_timeout);
    // Under TLS too, so an idle connection holds no record buffer; unless OpenSSL already holds bytes.
    if constexpr (kTls) {
      if (stream_.HasPending()) return Next::read;
      SSL_free_buffers(stream_.native_handle());  // both empty: given back before the wait
    }
    // Nor the last answer's header or its request's parser: an idle connection keeps no text of its own.
    std::string().swap(out_);
    parser_.reset();
    return Next::wait;
  }

  // The first bytes of the next request, once the socket is readable or OpenSSL holds some; false when the
  // connection ends instead (mostly the client closing between requests: the normal end).
  asio::awaitable<bool> ReadMore() {
    error_code ec;
    std::size_t n = 0;
    if constexpr (!kTls) {
      // The socket said it is readable: the bytes are there to take.
      n = Socket().read_some(buffer_.prepare(kReadChunk), ec);
      if (ec == asio::error::would_block) n = co_await stream_.async_read_some(buffer_.prepare(kReadChunk), Await(ec));
    } else {
      n = co_await stream_.async_read_some(buffer_.prepare(kReadChunk), Await(ec));
    }
    if (ec) co_return false;
    buffer_.commit(n);
    co_return true;
  }

  // The early answers of ServeOne, apart from it: each co_await there takes room in its frame, and Asio reuses
  // frames only up to 1,020 bytes.

  // A head that could not be read: true with the answer set (431, 400), false when the connection just ends.
  static bool RefuseUnreadHead(const error_code& ec, Response& response) {
    if (ec == bhttp::error::header_limit) {
      response.PlainText(bhttp::status::request_header_fields_too_large, "431 Request Header Fields Too Large");
      return true;
    }
    if (IsParseError(ec)) {
      response.PlainText(bhttp::status::bad_request, "400 Bad Request");
      return true;
    }
    return false;
  }

  // A head no route may see: true with the answer set, after which the connection closes.
  bool RefuseHead(const bhttp::request_header<>& header, Response& response) {
    if (header.version() / 10 != 1) {
      response.PlainText(bhttp::status::http_version_not_supported, "505 HTTP Version Not Supported");
      return true;
    }
    if (!http10_ && header.find(bhttp::field::host) == header.end()) {
      response.PlainText(bhttp::status::bad_request, "400 Bad Request: missing required Host header");
      return true;
    }
    if (header.count(bhttp::field::host) > 1) {
      response.PlainText(bhttp::status::bad_request, "400 Bad Request: too many Host headers");
      return true;
    }
    // A transfer coding whose last step is not chunked, or one sent by an HTTP/1.0 client, leaves the body's end
    // to guesswork (the parser would take the body for the next request); a proxy in front may guess otherwise.
    if (header.count(bhttp::field::transfer_encoding) > 0 && (http10_ || !parser_->chunked())) {
      response.PlainText(bhttp::status::bad_request, "400 Bad Request: unsupported transfer encoding");
      return true;
    }
    // A coding applied before chunked (gzip, chunked) is one the handlers cannot undo: refused rather than
    // handed on as if the body were plain.
    if (parser_->chunked() && HasCodingBesideChunked(header)) {
      response.PlainText(bhttp::status::not_implemented, "501 Not Implemented: unsupported transfer encoding");
      return true;
    }
    return false;
  }

  // A body that could not be read whole: 413 above the route's limit (announced or counted) and 400 for a
  // broken one, with whether the connection closes after it; none when it just ends.
  static std::optional<bool> RefuseBody(const error_code& ec, Response& response) {
    if (ec == bhttp::error::body_limit) {
      response.PlainText(bhttp::status::payload_too_large, "413 Request Entity Too Large");
      return false;
    }
    if (IsParseError(ec)) {
      response.PlainText(bhttp::status::bad_request, "400 Bad Request");
      return true;
    }
    return std::nullopt;
  }

  // The answer to a target no handler takes; true when the connection closes after it.
  bool AnswerUnrouted(const RouteDecision& decision, Response& response) const {
    switch (decision.kind) {
      case RouteDecision::Kind::redirect:
        // The cleaned path of a long target can be longer than any field may be (and than Beast can store).
        if (decision.location.size() > std::min(limits_.field_size, RequestParser::kFieldStorage)) {
          response.PlainText(bhttp::status::uri_too_long, "414 Request URI Too Long");
        } else {
          response.Redirect(bhttp::status::moved_permanently, decision.location);
        }
        return false;
      case RouteDecision::Kind::not_found:
        response.NotFound();
        return false;
      case RouteDecision::Kind::bad_request:
      case RouteDecision::Kind::handler:
        break;
    }
    response.PlainText(bhttp::status::bad_request, "400 Bad Request");
    return true;
  }

  asio::awaitable<Outcome> ServeOne(bool skipped_empty_line) {
    error_code ec;
    // What the last request was must not shape the answer to a head that cannot be read (a 400 after a HEAD
    // would lose its body but keep its length).
    http10_ = head_ = false;
    SetDeadline(limits_.header_timeout);
    parser_ = std::make_unique<RequestParser>();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits_.header_block, UINT32_MAX)));
    parser_->field_limit(limits_.field_size);
    parser_->body_limit(boost::none);  // decided per route once the header is in
    const unsigned version = co_await PrepareRequestLine(skipped_empty_line, ec);
    if (ec) {
      // Mostly the client's end of stream inside the request line. Beast's read would read again, and asio
      // takes the end of stream for an empty socket and waits for news that never come until the header
      // time-out; so the bytes so far are judged as they stand: a fault Beast sees in them is still a 400.
      error_code parse_error;
      if (buffer_.size() > 0) parser_->put(buffer_.data(), parse_error);
      if (parse_error && parse_error != bhttp::error::need_more) ec = parse_error;
    } else {
      // A header that arrived whole is parsed where it lies: Beast's read would parse it the same way and then
      // post its completion, a trip through the scheduler for nothing.
      bool parsed = false;
      if (buffer_.size() > 0) {
        buffer_.consume(parser_->put(buffer_.data(), ec));
        parsed = ec != bhttp::error::need_more;
        if (!parsed) ec = {};
      }
      if (!parsed) co_await bhttp::async_read_header(stream_, buffer_, *parser_, Await(ec));
    }
    ClearDeadline();

    Request request;
    Response response;
    response.attach(this);
    // Declared after the answer it reads, so it counts once the answer is written, on every way out.
    AnswerCount counted{limits_.counted ? UnmatchedStats() : nullptr, response, header_sent_, Clock::now()};
    if (ec) {
      if (!RefuseUnreadHead(ec, response)) co_return Outcome::abort;
      co_return co_await Answer(response, true);
    }

    request.header = std::move(parser_->get().base());
    if (version != 0) request.header.version(version);
    http10_ = request.header.version() == 10;
    head_ = request.header.method() == bhttp::verb::head;
    keep_alive_ = parser_->keep_alive();
    header_sent_ = finished_chunks_ = continue_sent_ = false;
    body_received_ = 0;
    body_waited_ = Clock::duration::zero();
    expect_continue_ = !http10_ && beast::iequals(request.header[bhttp::field::expect], "100-continue");
    request.remote_address = remote_address_;
    request.remote_port = remote_port_;
    request.tls = kTls;
    request.exchange = this;
    request.app = server_->app.get();

    if (RefuseHead(request.header, response)) co_return co_await Answer(response, true);

    RouteDecision decision = server_->router.Decide(request.header.target());
    if (decision.kind != RouteDecision::Kind::handler) {
      const bool close = AnswerUnrouted(decision, response);
      co_return co_await Answer(response, close);
    }
    const Route& route = *decision.route;
    if (counted.stats) counted.stats = route.stats;
    request.path = std::move(decision.path);
    request.query = std::move(decision.query);

    if (!parser_->is_done() && !route.options.stream_body) {
      const auto length = parser_->content_length();
      bool read = false;
      if (length && *length > route.options.body_limit) {
        ec = bhttp::error::body_limit;
      } else {
        read = co_await ReadWholeBody(request.body, route.options.body_limit, ec);
      }
      if (!read) {
        const std::optional<bool> close = RefuseBody(ec, response);
        if (!close) co_return Outcome::abort;
        co_return co_await Answer(response, *close);
      }
    }

    // A failure inside a handler ends this connection only, without an answer.
    std::string failure;
    try {
      if (route.handler) {
        co_await route.handler(request, response);
      } else {
        response.NotFound();
      }
    } catch (const std::exception& e) {
      failure = e.what();
      if (failure.empty()) failure = "unknown failure";
    } catch (...) {
      failure = "unknown failure";
    }
    if (!failure.empty()) {
      support::StdLog().Println("http: handler failure serving", RemoteText(remote_address_, remote_port_) + ":",
                                failure);
      co_return Outcome::abort;
    }

    if (response.aborted() || broken_) co_return Outcome::abort;
    if (header_sent_) {
      if (!finished_chunks_) {
        co_await FinishChunks(response.header, ec);
        if (ec) co_return Outcome::abort;
      }
      co_return close_after_ ? Outcome::close : Outcome::keep_alive;
    }
    co_return co_await Answer(response, false);
  }

  // A whole answer: header and body in one gathered write, or the header and then the file.
  asio::awaitable<Outcome> Answer(Response& response, bool force_close) {
    error_code ec;
    const bool file = response.file_fd() >= 0;
    const std::uint64_t length = file ? response.file_size() : response.body.size();
    const bool close = force_close || !keep_alive_ || !parser_->is_done();
    const Framing framing = SerializeHeader(response.header, BodyMode::length, length, close, http10_, head_, out_);
    close_after_ = framing.close;
    header_sent_ = true;
    if (!framing.body) {
      co_await Send(std::array{Piece(out_)}, ec);
    } else if (file) {
      co_await SendFileBody(response.file_fd(), response.file_offset(), length, ec);
    } else {
      co_await Send(std::array{Piece(out_), Piece(response.body)}, ec);
    }
    if (ec) co_return Outcome::abort;
    co_return close_after_ ? Outcome::close : Outcome::keep_alive;
  }

  void SerializeStreamHeader(const bhttp::response_header<>& header) {
    const bool close = !keep_alive_ || !parser_->is_done();
    // HTTP/1.0 knows no chunks: the body runs until the connection closes.
    chunked_ = !http10_;
    const Framing framing = SerializeHeader(header, chunked_ ? BodyMode::chunked : BodyMode::until_close, 0, close,
                                            http10_, head_, out_);
    close_after_ = framing.close;
    stream_body_ = framing.body;
    header_sent_ = true;
  }

  template <std::size_t N>
  asio::awaitable<void> Send(const std::array<asio::const_buffer, N>& pieces, error_code& ec, int flags = 0) {
    if constexpr (kTls) {
      // A TLS write takes one buffer at a time; small pieces are joined so they share one record.
      const std::size_t total = asio::buffer_size(pieces);
      if (N > 1 && total <= kTlsCoalesce) {
        std::string joined;
        joined.reserve(total);
        for (const auto& piece : pieces) joined.append(static_cast<const char*>(piece.data()), piece.size());
        co_await WriteAll(std::array{Piece(joined)}, ec, flags);
        co_return;
      }
    }
    co_await WriteAll(pieces, ec, flags);
  }

  template <class Buffers>
  asio::awaitable<void> WriteAll(const Buffers& buffers, error_code& ec, int flags) {
    beast::buffers_suffix<Buffers> rest(buffers);
    if constexpr (!kTls) {
      // Nearly every answer fits the socket's send buffer at once.
      const std::size_t n = Socket().send(rest, flags, ec);
      if (ec == asio::error::would_block) {
        ec = {};
      } else if (ec) {
        broken_ = true;
        co_return;
      } else {
        rest.consume(n);
      }
    }
    while (beast::buffer_bytes(rest) != 0) {
      SetDeadline(limits_.write_timeout);
      std::size_t n = 0;
      if constexpr (kTls) {
        n = co_await stream_.async_write_some(rest, Await(ec));
      } else {
        n = co_await stream_.async_send(rest, flags, Await(ec));
      }
      ClearDeadline();
      if (ec) {
        broken_ = true;
        co_return;
      }
      rest.consume(n);
    }
  }

  asio::awaitable<void> SendFileBody(int fd, std::uint64_t offset, std::uint64_t size, error_code& ec) {
    if constexpr (!kTls) {
      // The header waits in the kernel for the file's first bytes, so both leave in one segment.
      co_await Send(std::array{Piece(out_)}, ec, size > 0 ? MSG_MORE : 0);
      if (ec) co_return;
      if (!Socket().native_non_blocking()) {
        Socket().native_non_blocking(true, ec);
        if (ec) co_return;
      }
      off_t position = static_cast<off_t>(offset);
      std::uint64_t left = size;
      while (left > 0) {
        const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(left, kSendfileChunk));
        const ssize_t n = ::sendfile(Socket().native_handle(), fd, &position, step);
        if (n > 0) {
          left -= static_cast<std::uint64_t>(n);
          if (left > 0 && static_cast<std::size_t>(n) == step) {
            co_await asio::post(Socket().get_executor(), asio::use_awaitable);
          }
          continue;
        }
        if (n == 0) {
          ec = asio::error::eof;  // the file is shorter than the size promised in the header
        } else if (errno == EINTR) {
          continue;
        } else if (errno == EAGAIN) {
          SetDeadline(limits_.write_timeout);
          co_await Socket().async_wait(tcp::socket::wait_write, Await(ec));
          ClearDeadline();
          if (!ec) continue;
        } else {
          ec.assign(errno, boost::system::system_category());
        }
        broken_ = true;
        co_return;
      }
    } else {
      co_await Send(std::array{Piece(out_)}, ec);
      if (ec) co_return;
      std::vector<char> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(size, kFileChunk)));
      std::uint64_t position = offset;
      std::uint64_t left = size;
      while (left > 0) {
        const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
        const ssize_t n = ::pread(fd, chunk.data(), step, static_cast<off_t>(position));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          ec = n == 0 ? error_code(asio::error::eof) : error_code(errno, boost::system::system_category());
          broken_ = true;
          co_return;
        }
        co_await WriteAll(std::array{asio::const_buffer(chunk.data(), static_cast<std::size_t>(n))}, ec, 0);
        if (ec) co_return;
        position += static_cast<std::uint64_t>(n);
        left -= static_cast<std::uint64_t>(n);
      }
    }
  }

  asio::awaitable<void> SendContinue(error_code& ec) {
    if (!expect_continue_ || continue_sent_ || header_sent_) co_return;
    continue_sent_ = true;
    co_await WriteAll(std::array{Piece(kContinue)}, ec, 0);
  }

  // Reads body bytes into [data, data + size); returns how many arrived (0 only at the end or on error).
  asio::awaitable<std::size_t> ReadInto(char* data, std::size_t size, error_code& ec) {
    const std::size_t want = std::min(size, kBodyReadChunk);
    if (buffer_.capacity() - buffer_.size() < want) {
      buffer_.reserve(std::min(buffer_.size() + want, buffer_.max_size()));
    }
    for (;;) {
      auto& body = parser_->get().body();
      body.data = data;
      body.size = size;
      body.more = true;
      if (buffer_.size() > 0) {
        // Bytes that came with the header (a small body, all of it) are taken without a read, as above.
        buffer_.consume(parser_->put(buffer_.data(), ec));
        if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) ec = {};
        const std::size_t n = size - parser_->get().body().size;
        body_received_ += n;
        if (ec || n > 0 || parser_->is_done()) co_return n;
        body.data = data;
        body.size = size;
        body.more = true;
      }
      const Clock::time_point started = Clock::now();
      SetDeadline(BodyWaitAllowed(), started);
      co_await bhttp::async_read_some(stream_, buffer_, *parser_, Await(ec));
      ClearDeadline();
      body_waited_ += Clock::now() - started;
      if (ec == bhttp::error::need_buffer) ec = {};
      const std::size_t n = size - parser_->get().body().size;
      body_received_ += n;
      if (ec || n > 0 || parser_->is_done()) co_return n;
    }
  }

  // How long the next body read may wait: the time-out between reads, or less where the body's rate has used
  // up what the grace period and the bytes so far allow.
  Clock::duration BodyWaitAllowed() const {
    if (limits_.body_min_rate == 0) return limits_.body_read_timeout;
    const auto earned = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(body_received_) / static_cast<double>(limits_.body_min_rate)));
    const Clock::duration left = limits_.body_grace + earned - body_waited_;
    return std::clamp(left, Clock::duration::zero(), limits_.body_read_timeout);
  }

  asio::awaitable<bool> ReadWholeBody(std::string& body, std::uint64_t limit, error_code& ec) {
    co_await SendContinue(ec);
    if (ec) co_return false;
    auto length = parser_->content_length();
    if (!length) parser_->body_limit(limit);  // chunked: the parser counts against the limit
    // The buffer grows as bytes arrive, so a client that only announces a large body gets no large buffer.
    // Without a length one byte above the limit leaves room for the parser to see the excess and report it.
    const std::uint64_t most = length ? *length : limit == UINT64_MAX ? limit : limit + 1;
    std::size_t got = 0;
    while (!parser_->is_done()) {
      if (got == body.size()) {
        const std::uint64_t grown = std::max<std::uint64_t>(kBodyGrowStart, 2 * body.size());
        body.resize(static_cast<std::size_t>(std::min(grown, most)));
        if (got == body.size()) {
          ec = bhttp::error::body_limit;
          co_return false;
        }
      }
      got += co_await ReadInto(body.data() + got, body.size() - got, ec);
      if (ec) co_return false;
    }
    body.resize(got);
    co_return true;
  }

  // After an answer that ends the connection. Where request bytes may be left unread, closing at once would
  // reset the connection and could cost the client the answer; so the sending side is shut first and the
  // rest is read and dropped (never parsed) until the client closes or a bound is reached.
  asio::awaitable<void> Linger() {
    error_code ec;
    const bool unread = buffer_.size() > 0 || (parser_ && !parser_->is_done()) || Socket().available(ec) > 0;
    SetDeadline(limits_.drain_timeout);
    if (!unread) {
      if constexpr (kTls) {
        // Send close_notify without waiting for the client's: marking it as received lets the shutdown finish
        // once ours is written, as other servers do.
        SSL_set_shutdown(stream_.native_handle(), SSL_RECEIVED_SHUTDOWN);
        co_await stream_.async_shutdown(Await(ec));
      }
      co_return;
    }
    Socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    buffer_.clear();
    std::uint64_t dropped = 0;
    while (dropped < limits_.drain_bytes) {
      const std::size_t n = co_await Socket().async_read_some(buffer_.prepare(kReadChunk), Await(ec));
      if (ec) break;
      dropped += n;  // never committed
    }
  }

  const std::shared_ptr<ServerState> server_;
  const Limits& limits_;
  Stream stream_;
  asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, ServerSocket::executor_type> timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point armed_ = Clock::time_point::max();
  ReadBuffer buffer_;
  std::string out_;  // the serialized answer header, its capacity kept while requests follow without a wait
  std::unique_ptr<RequestParser> parser_;  // while a request is served: an idle connection holds none
  asio::ip::address remote_address_;
  std::uint16_t remote_port_ = 0;

  bool finished_ = false;
  bool timed_out_ = false;
  bool parked_after_empty_line_ = false;  // the wait began after an empty line was skipped
  bool closed_by_server_ = false;
  // Per request.
  bool http10_ = false;
  bool head_ = false;
  bool keep_alive_ = false;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool header_sent_ = false;
  bool chunked_ = false;
  bool stream_body_ = true;
  bool finished_chunks_ = false;
  bool close_after_ = false;
  bool broken_ = false;
  // Body bytes received and the time spent waiting for them.
  std::uint64_t body_received_ = 0;
  Clock::duration body_waited_{};
};

template <class Stream>
void Launch(const std::shared_ptr<ServerState>& server, ServerSocket socket) {
  auto connection = std::make_shared<Connection<Stream>>(server, std::move(socket));
  if (!server->Register(connection.get())) return;
  connection->Begin();
}

}  // namespace

bool ServerState::Register(ConnectionBase* connection) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  connection->next_ = head_;
  if (head_) head_->prev_ = connection;
  head_ = connection;
  connection->listed_ = true;
  if (limits.counted) support::metrics::Process().open_connections.Add(1);
  return true;
}

void ServerState::Unregister(ConnectionBase* connection) {
  std::lock_guard lock(mutex_);
  if (!connection->listed_) return;
  if (connection->prev_) connection->prev_->next_ = connection->next_;
  if (connection->next_) connection->next_->prev_ = connection->prev_;
  if (head_ == connection) head_ = connection->next_;
  connection->listed_ = false;
  if (limits.counted) support::metrics::Process().open_connections.Add(-1);
}

void ServerState::CloseAll() {
  std::vector<std::shared_ptr<ConnectionBase>> open;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (ConnectionBase* c = head_; c; c = c->next_) {
      // A connection whose destructor waits for this lock is already gone.
      if (auto alive = c->weak_from_this().lock()) open.push_back(std::move(alive));
    }
  }
  for (auto& connection : open) {
    asio::post(connection->executor(), [connection] { connection->CloseNow(); });
  }
}

void StartConnection(const std::shared_ptr<ServerState>& server, ServerSocket socket) {
  if (server->tls) {
    Launch<TlsSocket>(server, std::move(socket));
  } else {
    Launch<ServerSocket>(server, std::move(socket));
  }
}

}  // namespace bx::http::detail
