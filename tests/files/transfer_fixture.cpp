/*
 * Runs the upload and download handlers on a real loopback server wired to the fake business tier,
 * and talks to it through bare sockets so that a cut or badly framed answer stays visible. The
 * request builders produce complete request text, Exchange sends it and reads until the connection
 * ends, and Parse turns the bytes into a RawAnswer. Reading to the end works because the built
 * requests ask for "Connection: close". SetUp and TearDown order the lifetimes: the log capture is
 * opened first and dropped last, and the server is gone before the shared state is released.
 */
#include "transfer_fixture.hpp"

#include <boost/json/serialize.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace bx::files::testing {

using namespace std::chrono_literals;

// Returns the word after "SourceId: ": for "Id: abc123 SourceId: sqkm9fjsoy Err: x" and the id
// "abc123" that is "sqkm9fjsoy". The first matching line wins, and a line that ends with the tag
// gives everything up to its end.
std::string LogLines::TagOf(std::string_view err_id) const {
  const std::string prefix = "Id: " + std::string(err_id) + " SourceId: ";
  for (const auto& line : lines())
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size(), line.find(' ', prefix.size()) - prefix.size());
  return "(not logged)";
}

// Looks before it checks the time, so a piece already logged returns at once; otherwise it polls
// every 5 ms for about 10 seconds.
bool LogLines::Eventually(std::string_view piece) const {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!Has(piece)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

namespace {

RawAnswer Parse(const std::string& raw) {
  RawAnswer answer;
  std::size_t head_end = raw.find("\r\n\r\n");
  // Without a full header block the answer stays at its defaults, so received is false, and an
  // empty raw string from a failed connect ends here too.
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos) return answer;
  answer.received = true;
  // "HTTP/1.1 " is nine characters long, so the three status digits start at index 9.
  answer.status = static_cast<unsigned>(std::stoul(raw.substr(9, 3)));
  answer.head = raw.substr(0, head_end);
  std::string_view rest = std::string_view(raw).substr(head_end + 4);
  std::string lower = answer.head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  answer.chunked = lower.find("transfer-encoding: chunked") != std::string::npos;
  if (!answer.chunked) {
    std::size_t at = lower.find("content-length: ");
    // With no Content-Length the body is whatever came before the close, and it then counts as
    // complete.
    std::size_t length = at == std::string::npos ? rest.size() : std::stoul(lower.substr(at + 16));
    answer.body = std::string(rest.substr(0, length));
    answer.complete = rest.size() >= length;
    return answer;
  }
  // Takes one chunk per turn: "5\r\nhello\r\n0\r\n\r\n" gives the body "hello" and complete set.
  // Running out of input at any other point returns what was gathered, with complete still false.
  for (;;) {
    std::size_t line_end = rest.find("\r\n");
    if (line_end == std::string_view::npos) return answer;
    // Chunk sizes are hexadecimal: "32000" means 204800 bytes.
    std::size_t size = std::stoul(std::string(rest.substr(0, line_end)), nullptr, 16);
    rest.remove_prefix(line_end + 2);
    if (size == 0) {
      answer.complete = rest.starts_with("\r\n");
      return answer;
    }
    // The 2 is for the line break after the data. The part that did arrive is kept, capped at size
    // so that a stray byte of that line break is not taken for content.
    if (rest.size() < size + 2) {
      answer.body += rest.substr(0, std::min(size, rest.size()));
      return answer;
    }
    answer.body += rest.substr(0, size);
    rest.remove_prefix(size + 2);
  }
}

}  // namespace

RawAnswer Exchange(std::uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Bounds each blocking send and receive to 10 seconds, so a server that never closes ends the
  // read loop instead of hanging the test.
  timeval timeout{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  std::string raw;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::string_view rest = request;
    while (!rest.empty()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error return; otherwise SIGPIPE would end the test program.
      ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;  // the server answered early and closed; its answer may still be readable
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    char buffer[64 * 1024];
    for (;;) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      // 0 is an orderly close, and a negative value a time-out or reset; both keep the bytes read
      // so far.
      if (n <= 0) break;
      raw.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return Parse(raw);
}

// The target goes in unchanged, so it must already be encoded. The cookie's value is the
// sessionToken the tests expect in business tier requests.
std::string Get(std::string_view target, std::string_view method) {
  return std::string(method) + " " + std::string(target) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: BRINDLEX-SESSION-ID=sess-Q7\r\nConnection: close\r\n\r\n";
}

std::string MultipartBody(const std::vector<Part>& parts, bool close) {
  std::string body;
  for (const Part& part : parts)
    body += "--" + kBoundary + "\r\nContent-Disposition: " + part.disposition + "\r\n\r\n" + part.content + "\r\n";
  // Leaving this out gives a body that stops after the last part, while UploadRequest still states
  // its true length.
  if (close) body += "--" + kBoundary + "--\r\n";
  return body;
}

std::string UploadRequest(const std::string& body, std::string_view method, std::string_view content_type) {
  std::string type = content_type.empty() ? "multipart/form-data; boundary=" + kBoundary : std::string(content_type);
  return std::string(method) +
         " /brindlex/up HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: BRINDLEX-SESSION-ID=sess-Q7\r\nConnection: close\r\n"
         "Content-Type: " +
         type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

void FileTransfer::SetUp() {
  log_.emplace();
  state_ = std::make_shared<gateway::GatewayState>();
  state_->settings.GetDocUrl = fake_.Url();
  state_->BtClient = http::Client::Make(nullptr, true);
  state_->Prefix = "/brindlex";

  http::Router router;
  router.Handle(state_->Prefix + "/up", Aj_handle_upload, http::RouteOptions{.stream_body = true});
  router.Handle(state_->Prefix + "/dn/", Aj_handle_download);
  server_ = std::make_unique<http::Server>(std::move(router), nullptr, limits_, state_);
  // Port 0 lets the kernel pick a free one, which port() then reports. Listen returns an error
  // code, so false means success.
  ASSERT_FALSE(server_->Listen("127.0.0.1:0"));
  served_ = asio::co_spawn(http::Runtime(), server_->Serve(), asio::use_future);
}

void FileTransfer::TearDown() {
  if (server_) {
    // Close lets Serve finish, and the wait must come before the reset because that coroutine
    // still runs on the server object.
    server_->Close();
    served_.wait();
    server_.reset();
  }
  state_->BtClient->CloseIdle();
  state_.reset();
  log_.reset();
}

std::string FileTransfer::FileData(std::string_view size_json) {
  // size_json is pasted in as raw JSON, so a test can pass a number, a quoted string or something
  // invalid.
  return R"({"o":{"page_id":"pg-up","extra":7,"i":{"size":)" + std::string(size_json) +
         R"(,"additional_params":{"FileToken":"ftok-secret-1","UploadID":"up-9","DocID":"doc-3"}}}})";
}

std::string FileTransfer::OneCellReply(std::string_view column, std::string_view value) {
  boost::json::object document{
      {"T>", "jDocument"},
      {"Columns", boost::json::array{boost::json::object{{"T>", "jColumnInfo"}, {"columnName", column}}}},
      {"Rows", boost::json::array{boost::json::array{value}}},
  };
  return boost::json::serialize(boost::json::object{{"o", boost::json::object{{"i", std::move(document)}}}});
}

std::vector<testkit::ReceivedRequest> FileTransfer::Received(std::string_view document_id, std::size_t from) const {
  // A local copy, so moving entries out of it below leaves the fake's own record whole. The from
  // index counts all requests, not just those for document_id.
  std::vector<testkit::ReceivedRequest> all = fake_.Received();
  std::vector<testkit::ReceivedRequest> found;
  for (std::size_t at = from; at < all.size(); ++at)
    if (document_id.empty() || all[at].document_id == document_id) found.push_back(std::move(all[at]));
  return found;
}

}  // namespace bx::files::testing
