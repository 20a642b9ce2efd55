// Chunked download: the URL names the file, the business tier hands it out in numbered chunks, and each
// chunk is written to a byte sink (the browser's answer, or a file for the report handler) before the next
// is asked for.
#pragma once

#include "bt/state.hpp"
#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bx::files {

namespace asio = boost::asio;


asio::awaitable<void> Aj_handle_download(http::Request& req, http::Response& resp);

// The request path after the prefix, in lower case, and its pieces between slashes (the last four name the
// page, the download type, the record key and the file).
struct DownloadPath {
  std::string path;
  std::vector<std::string> parts;
};
DownloadPath SplitDownloadPath(std::string_view request_path, std::string_view prefix);

// Where a download's bytes go.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual asio::awaitable<boost::system::error_code> Write(std::string_view bytes) = 0;
};

// The answer as a chunked body: each Write is one chunk.
class ResponseSink final : public ByteSink {
 public:
  explicit ResponseSink(http::Response& resp) : resp_(resp) {}
  asio::awaitable<boost::system::error_code> Write(std::string_view bytes) override;

 private:
  http::Response& resp_;
};

struct DownloadResult {
  enum class Kind {
    complete,
    first_chunk_failed,  // nothing was written; error holds the error object's text
    later_chunk_failed,  // the sink holds the chunks before the failed one
    sink_failed,         // a write to the sink failed; no further chunk was asked for
  };
  Kind kind = Kind::complete;
  std::string error;
  bool ok() const { return kind == Kind::complete; }
};

// Fetches chunks 1, 2, ... until the one marked last and writes each to the sink before asking for the next.
asio::awaitable<DownloadResult> chunked_download(const bt::BtState& state, ByteSink& sink, std::string session_token,
                                                 std::string file_token, std::string page_id);

struct AttachmentChunk {
  std::string bytes;
  bool ok = false;
  bool last = true;  // chunk number >= TotalChunks; also on every failure
};
asio::awaitable<AttachmentChunk> getAttachmentChunk(const bt::BtState& state, std::string session_token,
                                                    std::string file_token, std::string page_id,
                                                    std::int64_t chunk_number);

struct AttachmentToken {
  std::string token;
  bool ok = false;
};
// "Queue_File_Download" for a record key and the name of its key column.
asio::awaitable<AttachmentToken> getAttachmentToken(const bt::BtState& state, std::string session_token,
                                                    std::string download_type, std::string record_key,
                                                    std::string page_id);

}  // namespace bx::files
