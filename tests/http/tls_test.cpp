/*
 * Runs the server with a TLS context on a free loopback port and talks to it with a blocking
 * client from the same process. The server runs as a coroutine on the shared runtime and hands its
 * end to a future, while the client works on its own io_context in the test's thread. One test
 * reads fixed, chunked and file bodies over a single connection and then checks how the stream
 * ends; the other sends bytes that are no TLS handshake and checks the log. Both close the server
 * first and then wait on the future, at most ten seconds.
 */
#include "http/server.hpp"

#include "fakes/log_capture.hpp"
#include "fakes/testkit.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>

namespace bx::http {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// A throw-away self-signed certificate, made at test time.
std::shared_ptr<asio::ssl::context> SelfSignedContext() {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 version 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  // Both times are offsets in seconds from now: valid from this moment for one hour.
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                             0);
  // Issuer equal to subject is what makes it self-signed. Every field must be set before the
  // signing below, since the signature covers them.
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  // The SSL context takes its own references to certificate and key, so the two frees below give
  // up only the local ones.
  SSL_CTX_use_certificate(context->native_handle(), cert);
  SSL_CTX_use_PrivateKey(context->native_handle(), key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return context;
}

TEST(Tls, ServesPlainStreamedAndFileAnswers) {
  testkit::TempDir dir;
  // 204807 bytes: the 7 past 200 KiB leave a short last piece for a sender that works in round
  // blocks.
  std::string content(200 * 1024 + 7, 'f');
  // Every 97th byte becomes a letter that depends on its position, such as 'A' at 0 and 'T' at 97
  // (97 % 26 = 19), so lost or swapped blocks show up in the comparison.
  for (std::size_t i = 0; i < content.size(); i += 97) content[i] = static_cast<char>('A' + i % 26);
  const auto file = dir.path() / "f.bin";
  std::ofstream(file, std::ios::binary) << content;

  Router router;
  router.Handle("/hello", [](Request& req, Response& resp) -> asio::awaitable<void> {
    resp.body = req.tls ? "hello over tls" : "plain?";
    co_return;
  });
  router.Handle("/stream", [](Request&, Response& resp) -> asio::awaitable<void> {
    boost::system::error_code ec;
    co_await resp.WriteChunk("one ", ec);
    co_await resp.WriteChunk("two", ec);
    co_await resp.FinishChunks(ec);
  });
  router.Handle("/file", [file](Request&, Response& resp) -> asio::awaitable<void> {
    resp.SendFile(::open(file.c_str(), O_RDONLY | O_CLOEXEC), std::filesystem::file_size(file));
    co_return;
  });
  Server server(std::move(router), SelfSignedContext());
  ASSERT_FALSE(server.Listen("127.0.0.1:0"));
  auto served = asio::co_spawn(Runtime(), server.Serve(), asio::use_future);

  asio::io_context io;
  asio::ssl::context client_context(asio::ssl::context::tls_client);
  // No authority vouches for the self-signed certificate, so verification would end the handshake.
  client_context.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<tcp::socket> stream(io, client_context);
  stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  stream.handshake(asio::ssl::stream_base::client);
  // Three requests go out in one write before any answer is read, so the server must keep the rest
  // for later and answer in order.
  asio::write(stream, asio::buffer(std::string("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n"
                                               "GET /stream HTTP/1.1\r\nHost: t\r\n\r\n"
                                               "GET /file HTTP/1.1\r\nHost: t\r\n\r\n")));
  // The same buffer must serve every read: one read may take in the start of the next answer, and
  // those bytes stay here.
  beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> hello, streamed, whole;
  bhttp::read(stream, buffer, hello);
  bhttp::read(stream, buffer, streamed);
  bhttp::read(stream, buffer, whole);
  EXPECT_EQ(hello.body(), "hello over tls");
  EXPECT_EQ(streamed.body(), "one two");
  EXPECT_EQ(whole.body(), content);

  // The last answer ends with the server's close_notify: a clean end of the TLS stream, not a truncation.
  asio::write(stream, asio::buffer(std::string("GET /hello HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")));
  bhttp::response<bhttp::string_body> last;
  bhttp::read(stream, buffer, last);
  EXPECT_EQ(last.body(), "hello over tls");
  boost::system::error_code ec;
  char byte;
  stream.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof) << ec.message();

  server.Close();
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
}

TEST(Tls, HandshakeFailureIsOneLogLine) {
  testkit::LogCapture capture;
  Server server(Router{}, SelfSignedContext());
  ASSERT_FALSE(server.Listen("127.0.0.1:0"));
  auto served = asio::co_spawn(Runtime(), server.Serve(), asio::use_future);

  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  // Plain HTTP where the server expects a ClientHello, which makes the handshake fail.
  asio::write(socket, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: t\r\n\r\n")));
  boost::system::error_code ec;
  char sink[256];
  while (!ec) socket.read_some(asio::buffer(sink), ec);  // the server closes after the failed handshake

  server.Close();
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  const std::string log = capture.raw_text();
  // The client's local port is the peer port that the server sees, so the line is tied to this
  // connection.
  const std::string expected = "TLS handshake error from 127.0.0.1:" + std::to_string(socket.local_endpoint().port()) + ": ";
  EXPECT_NE(log.find(expected), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

}  // namespace
}  // namespace bx::http
