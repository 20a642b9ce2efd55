// The file handlers on a real server on loopback against the fake business tier, a raw client that keeps
// whatever the server sent (also a cut-off answer), and the standard and debug logs captured.
#pragma once

#include "bt/bt_client.hpp"
#include "bt/settings.hpp"
#include "fakes/fake_bt.hpp"
#include "fakes/fake_bt_files.hpp"
#include "fakes/log_capture.hpp"
#include "files/download.hpp"
#include "files/upload.hpp"
#include "gateway/state.hpp"
#include "http/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bx::files::testing {

// The standard and debug logs, in the order they were written, for as long as the object lives.
class LogLines {
 public:
  std::vector<std::string> lines() const { return capture_.lines(); }
  std::string all() const { return capture_.text(); }
  bool Has(std::string_view piece) const { return capture_.Contains(piece); }
  // For lines a handler writes after the client already saw the connection end: waits up to a generous
  // limit for the piece to appear.
  bool Eventually(std::string_view piece) const;
  // The source tag of the "Id:" line that logged the error object with this id.
  std::string TagOf(std::string_view err_id) const;

 private:
  testkit::LogCapture capture_{testkit::Logs::Both};
};

struct RawAnswer {
  bool received = false;  // a status line arrived
  unsigned status = 0;
  std::string head;       // status line and header fields
  std::string body;       // de-chunked
  bool complete = false;  // the body ended as its framing says (final chunk or Content-Length)
  bool chunked = false;
};

// One request on a fresh connection; reads until the server closes it.
RawAnswer Exchange(std::uint16_t port, const std::string& request);
std::string Get(std::string_view target, std::string_view method = "GET");

struct Part {
  std::string disposition;  // the Content-Disposition value
  std::string content;
};
inline const std::string kBoundary = "----bxTestBoundary7MA4YWxkTrZu0gW";
std::string MultipartBody(const std::vector<Part>& parts, bool close = true);
std::string UploadRequest(const std::string& body, std::string_view method = "POST",
                          std::string_view content_type = {});

class FileTransfer : public ::testing::Test {
 public:
  // The envelope of the "file_data" part.
  static std::string FileData(std::string_view size_json);
  // The documents the fake answers with a one-row jDocument.
  static std::string OneCellReply(std::string_view column, std::string_view value);

 protected:
  void SetUp() override;
  void TearDown() override;

  std::uint16_t port() const { return server_->port(); }
  // What the fake received for that document (empty: every document), from the from-th request on.
  std::vector<testkit::ReceivedRequest> Received(std::string_view document_id, std::size_t from = 0) const;

  http::Limits limits_;  // a test's constructor may shorten them before SetUp
  testkit::FakeBt fake_;
  std::optional<LogLines> log_;  // from SetUp to TearDown
  std::shared_ptr<gateway::GatewayState> state_;
  std::unique_ptr<http::Server> server_;
  std::future<boost::system::error_code> served_;
};

}  // namespace bx::files::testing
