// A scriptable fake business tier: a real HTTP(S) server on loopback that answers each posted envelope by
// its requestedDocumentID and records everything it received. Written on Beast and Boost.JSON directly,
// so it shares no envelope handling with the code under test.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bx::testkit {

namespace asio = boost::asio;

// An empty jDocument reply envelope.
inline constexpr const char* kEmptyReply =
    R"({"o":{"i":{"T>":"jDocument","Columns":[],"Complete":true,"Rows":[],"Success":true,)"
    R"("currentPage":1,"totalPages":1,"totalRecords":0}}})";

struct FakeAnswer {
  unsigned status = 200;
  std::string body = kEmptyReply;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // before the answer's first byte
  bool close_after = false;            // close the connection after answering, without announcing it
  bool drop = false;                   // close the connection instead of answering
  bool cut_body = false;               // announce the whole body, send half of it, close
  bool send_continue = false;          // a "100 Continue" first, as some servers send unasked
  // Streaming: when not empty, the body goes out as these chunks (chunked encoding), chunk_delay apart,
  // and `body` is ignored.
  std::vector<std::string> chunks;
  std::chrono::milliseconds chunk_delay{0};
};

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::string content_type;
  std::optional<std::uint64_t> content_length;  // as announced
  bool chunked = false;
  std::string body;
  boost::json::value envelope;  // null when the body is not JSON
  std::string document_id;      // requestedDocumentID of the envelope's parameter list, or empty
  std::size_t connection = 0;   // 1 for the first connection accepted, and so on
};

struct FakeTls {
  std::filesystem::path cert_chain;  // PEM
  std::filesystem::path key;         // PEM
};

struct FakeBtOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  std::optional<FakeTls> tls;
  bool record = true;  // false: count requests only (long benchmark runs)
  // Threads serving connections, each with its own share of them; more than one only for benchmarks,
  // where one thread would be the slowest part of the relay.
  int threads = 1;
};

class FakeBt {
 public:
  explicit FakeBt(FakeBtOptions options = {});
  ~FakeBt();
  FakeBt(const FakeBt&) = delete;
  FakeBt& operator=(const FakeBt&) = delete;

  // Safe while requests arrive.
  void SetAnswer(const std::string& document_id, FakeAnswer answer);
  void SetDefaultAnswer(FakeAnswer answer);
  // Computes the answer from the request itself (on the fake's one thread, in arrival order); none falls
  // back to the answers above. An empty function removes it.
  using Responder = std::function<std::optional<FakeAnswer>(const ReceivedRequest&)>;
  void SetResponder(Responder responder);

  std::uint16_t port() const { return port_; }
  // "http(s)://host:port" + path; host defaults to the listening address.
  std::string Url(std::string_view path = "/getDocument", std::string_view host = {}) const;

  std::vector<ReceivedRequest> Received() const;
  std::size_t connections_accepted() const;
  std::size_t requests_received() const;
  // Closes every open connection (as a server that drops idle keep-alive connections).
  void CloseConnections();

  struct State;

 private:
  FakeBtOptions options_;
  std::uint16_t port_ = 0;
  std::shared_ptr<State> state_;
};

// An io_context run by its own threads for a test's coroutines; Run blocks until the coroutine is done.
class IoThreads {
 public:
  explicit IoThreads(int threads = 2);
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  asio::io_context& context() { return context_; }
  template <class T>
  T Run(asio::awaitable<T> task) {
    return asio::co_spawn(context_, std::move(task), asio::use_future).get();
  }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace bx::testkit
