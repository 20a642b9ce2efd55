#include "http/body_reader.hpp"

#include "fakes/testkit.hpp"
#include "http/multipart.hpp"
#include "http/serving.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

#include <string>

namespace bx::http {
namespace {

using tcp = asio::ip::tcp;

constexpr std::uint64_t kLimit = 100;
const std::string kBoundary = "----WebKitFormBoundaryx7Q";

std::string Outcome(const BodyRead& read) {
  switch (read.error) {
    case BodyError::none: return "ok " + std::to_string(read.body.size()) + " " + read.body;
    case BodyError::too_large: return "too large: " + read.error_text;
    case BodyError::read_failed: return "read failed: " + read.error_text;
  }
  return "?";
}

Router BodyRoutes() {
  Router router;
  auto whole = [](Request& req, Response& resp) -> asio::awaitable<void> {
    resp.body = Outcome(co_await ReadBody(req, kLimit));
  };
  router.Handle("/streamed", whole, RouteOptions{.stream_body = true});
  router.Handle("/buffered", whole);
  // Stops once more than 64 KiB are held, then reads the rest.
  router.Handle("/paused", [](Request& req, Response& resp) -> asio::awaitable<void> {
    BodyReader reader(req, 1024 * 1024);
    co_await reader.Read(64 * 1024);
    const std::size_t first = reader.result().body.size();
    resp.body = std::string(reader.finished() ? "finished" : "paused") + (first > 64 * 1024 ? " past 64 KiB" : " short");
    co_await reader.Read();
    resp.body += ", then " + std::string(reader.result().ok() ? "whole " : "failed ") +
                 std::to_string(reader.result().body.size());
  }, RouteOptions{.stream_body = true});
  return router;
}

// Sends the bytes (and, if asked, ends the sending side) and reads one answer's body.
std::string Exchange(std::uint16_t port, const std::string& raw, bool end_sending = false) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(socket, asio::buffer(raw));
  if (end_sending) socket.shutdown(tcp::socket::shutdown_send);
  boost::beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> answer;
  boost::system::error_code ec;
  bhttp::read(socket, buffer, answer, ec);
  if (ec) return "no answer: " + ec.message();
  return answer.body();
}

std::string Post(std::string_view target, std::string_view headers, std::string_view body) {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" + std::string(headers) + "\r\n" +
         std::string(body);
}

std::string Sized(std::string_view target, const std::string& body) {
  return Post(target, "Content-Length: " + std::to_string(body.size()) + "\r\n", body);
}

std::string Chunked(std::string_view target, const std::string& body) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx", body.size());
  return Post(target, "Transfer-Encoding: chunked\r\n", std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n");
}

TEST(BodyReader, LimitsOfStreamedAndBufferedBodies) {
  testing::Serving serving(BodyRoutes());
  const std::string at_limit(kLimit, 'a');
  const std::string above = at_limit + "b";
  const std::string too_large = "too large: request body is larger than 100 bytes";
  struct Case {
    const char* name;
    std::string raw;
    std::string expected;
  };
  const Case cases[] = {
      {"streamed, small", Sized("/streamed", "hello"), "ok 5 hello"},
      {"streamed, at the limit", Sized("/streamed", at_limit), "ok 100 " + at_limit},
      // Only the header is sent: the answer comes without the body ever being read.
      {"streamed, announced above the limit", Post("/streamed", "Content-Length: 101\r\n", ""), too_large},
      {"streamed, chunked at the limit", Chunked("/streamed", at_limit), "ok 100 " + at_limit},
      {"streamed, chunked above the limit", Chunked("/streamed", above), too_large},
      {"streamed, no body", Post("/streamed", "", ""), "ok 0 "},
      {"buffered, at the limit", Sized("/buffered", at_limit), "ok 100 " + at_limit},
      {"buffered, above the limit", Sized("/buffered", above), too_large},
      {"buffered, chunked above the limit", Chunked("/buffered", above), too_large},
  };
  for (const Case& c : cases) EXPECT_EQ(Exchange(serving.port(), c.raw), c.expected) << c.name;

  // A body that breaks off is a read failure, not a short body.
  const std::string cut = Exchange(serving.port(), Post("/streamed", "Content-Length: 50\r\n", "only ten.."), true);
  EXPECT_TRUE(cut.starts_with("read failed: ")) << cut;
}

TEST(BodyReader, PausesWhenABodyWithoutLengthGrowsLarge) {
  testing::Serving serving(BodyRoutes());
  EXPECT_EQ(Exchange(serving.port(), Chunked("/paused", std::string(200 * 1024, 'x'))),
            "paused past 64 KiB, then whole 204800");
  EXPECT_EQ(Exchange(serving.port(), Chunked("/paused", "small")), "finished short, then whole 5");
}

// A route whose body the core buffered: the multipart reader takes the body from memory, not from the drained
// connection.
TEST(MultipartReader, BufferedRouteOverTheServer) {
  Router router;
  auto parts = [](Request& req, Response& resp) -> asio::awaitable<void> {
    boost::system::error_code ec;
    std::optional<MultipartReader> reader = MultipartReader::FromRequest(req, ec);
    if (!reader) {
      resp.body = ec.message();
      co_return;
    }
    while (const PartHeaders* part = co_await reader->NextPart(ec)) {
      const std::string name = part->form_name;
      resp.body += name + "=" + co_await reader->ReadWhole(kMaxWholePartBytes, ec) + ";";
      if (ec) break;
    }
    resp.body += ec.message();
  };
  router.Handle("/buffered", parts);
  router.Handle("/streamed", parts, RouteOptions{.stream_body = true});
  testing::Serving serving(std::move(router));

  const std::string body = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"grant_type\"\r\n\r\n" +
                           "client_credentials\r\n--" + kBoundary + "\r\n" +
                           "Content-Disposition: form-data; name=\"scope\"\r\n\r\nread\r\n--" + kBoundary + "--\r\n";
  for (const char* target : {"/buffered", "/streamed"}) {
    testkit::HttpAnswer answer = testkit::HttpRequest(
        serving.port(), "POST", target, {{"Content-Type", "multipart/form-data; boundary=" + kBoundary}}, body);
    EXPECT_EQ(answer.body, "grant_type=client_credentials;scope=read;no more parts") << target;
  }
}

}  // namespace
}  // namespace bx::http
