// The fake business tier in report mode: scripted token rows for "ReportMetaTokenAndDataToken" and report
// files served by their tokens through "FILE_Download_Chunk", with one chunk that can be made to fail.
#pragma once

#include "fakes/fake_bt.hpp"
#include "support/base64.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace bx::report::testing {

namespace json = boost::json;

// Describes one column of a reply; the values in a row follow the order of the columns.
inline json::object Column(std::string_view name) { return {{"T>", "jColumnInfo"}, {"columnName", name}}; }

// The token document: one row per report.
inline std::string TokenReply(const json::array& rows) {
  // The document sits at o/i beside o/page_id. The tests look for this page id again in the chunk
  // requests that follow.
  json::object document{{"T>", "jDocument"},
                        {"Columns", json::array{Column("MetaFileToken"), Column("DataFileToken")}},
                        {"Rows", rows}};
  return json::serialize(json::object{{"o", json::object{{"page_id", "pg-rpt"}, {"i", std::move(document)}}}});
}

// Scripts the fake for as long as it lives. The responder holds a pointer to this object, so the
// object cannot be copied, the destructor takes the responder out again, and the fake must outlive
// it.
class ReportFiles {
 public:
  // Small enough that a test file of a few kilobytes already takes several chunks.
  static constexpr std::size_t kChunkBytes = 1000;

  explicit ReportFiles(testkit::FakeBt& fake, std::size_t chunk_bytes = kChunkBytes)
      : fake_(fake), chunk_bytes_(chunk_bytes) {
    fake.SetResponder([this](const testkit::ReceivedRequest& request) { return Answer(request); });
  }
  ~ReportFiles() { fake_.SetResponder({}); }
  ReportFiles(const ReportFiles&) = delete;
  ReportFiles& operator=(const ReportFiles&) = delete;

  // Serving a token again replaces its content, which lets a test swap one file of a prepared set.
  void Serve(const std::string& token, std::string content) {
    std::lock_guard lock(mutex_);
    files_[token] = std::move(content);
  }
  void SetTokens(std::string reply) {
    std::lock_guard lock(mutex_);
    token_reply_ = std::move(reply);
  }
  void SetChunkBytes(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    chunk_bytes_ = bytes;
  }
  // An empty token: no chunk fails.
  void FailChunk(const std::string& token, std::int64_t number) {
    std::lock_guard lock(mutex_);
    failing_ = {token, number};
  }

 private:
  // Holds the lock for the whole answer, since the test's thread may change the script meanwhile.
  // Documents other than the two known ones get no answer from here.
  std::optional<testkit::FakeAnswer> Answer(const testkit::ReceivedRequest& request) {
    std::lock_guard lock(mutex_);
    if (request.document_id == "ReportMetaTokenAndDataToken") {
      testkit::FakeAnswer answer;
      answer.body = token_reply_;
      return answer;
    }
    if (request.document_id != "FILE_Download_Chunk") return std::nullopt;
    const auto& params = request.envelope.at("o").at("i").at("params");
    const std::string token(params.at("FileToken").as_string());
    const std::int64_t number = params.at("ChunkNumber").as_int64();
    // An unknown token fails the same way as a chunk told to fail. Chunks count from 1, so the
    // initial pair of empty token and 0 matches no regular request.
    if (failing_ == std::make_pair(token, number) || !files_.count(token)) {
      testkit::FakeAnswer broken;
      broken.status = 500;
      broken.content_type = "text/plain";
      broken.body = "chunk store unavailable";
      return broken;
    }
    const std::string& content = files_[token];
    // Rounds up: 2500 bytes in chunks of 1000 give (2500 + 999) / 1000 = 3. An empty file still
    // has one chunk, an empty one.
    const auto total = std::max<std::int64_t>(1, static_cast<std::int64_t>((content.size() + chunk_bytes_ - 1) / chunk_bytes_));
    // Chunk 3 of those 2500 bytes starts at 2000 and holds 500. The min keeps a number past the
    // end from making substr throw; such a chunk is empty.
    const std::size_t from = std::min(content.size(), static_cast<std::size_t>(number - 1) * chunk_bytes_);
    const std::string piece = content.substr(from, chunk_bytes_);
    json::object document{
        {"T>", "jDocument"},
        {"Columns", json::array{Column("TotalChunks"), Column("Data")}},
        {"Rows", json::array{json::array{total, json::object{{"T>", "Byte[]"}, {"=", support::Base64Encode(piece)}}}}}};
    testkit::FakeAnswer answer;
    answer.body = json::serialize(json::object{{"o", json::object{{"page_id", "pg-rpt"}, {"i", document}}}});
    return answer;
  }

  testkit::FakeBt& fake_;
  std::size_t chunk_bytes_;
  // Guards the chunk size, the token reply, the files and the failing chunk.
  std::mutex mutex_;
  std::string token_reply_ = TokenReply(json::array{});
  std::map<std::string, std::string> files_;
  std::pair<std::string, std::int64_t> failing_;
};

}  // namespace bx::report::testing
