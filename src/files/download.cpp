#include "files/download.hpp"

#include "bt/catch_all.hpp"
#include "bt/doc_request.hpp"
#include "bt/envelope.hpp"
#include "bt/errors.hpp"
#include "bt/ezjson.hpp"
#include "bt/fields.hpp"
#include "bt/redact.hpp"
#include "gateway/headers.hpp"
#include "gateway/session.hpp"
#include "gateway/state.hpp"
#include "support/base64.hpp"
#include "support/ascii.hpp"
#include "support/log.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>

#include <vector>

namespace bx::files {

namespace {

namespace json = boost::json;
namespace bhttp = boost::beast::http;
using namespace asio::experimental::awaitable_operators;
using support::DebugLog;
using support::StdLog;

// {"o": {"page_id": page_id, "i": {"T>": "jParameterList", "params": params}}}
json::object Envelope(std::string_view page_id, json::object params) {
  json::object list{{"T>", "jParameterList"}, {"params", std::move(params)}};
  return *bt::Combine_oi(json::object{{"page_id", page_id}}, std::move(list));
}


asio::awaitable<void> Download(http::Request& req, http::Response& resp) {
  const gateway::GatewayState& state = gateway::State(req);
  if (!gateway::setUpDnRpHeaders(state.settings, resp)) co_return;
  DebugLog().Println("In Aj_handle_download");

  if (req.method() != bhttp::verb::get) {
    StdLog().Println("Aj_handle_download r.Method != GET", "u6m0vgock3");
    co_return resp.NotFound();
  }
  gateway::SessionRead session = co_await gateway::readSessId(state, req);
  if (session.error) {
    StdLog().Println(*session.error, "x2hh1bcrhh");
    co_return resp.NotFound();
  }

  const DownloadPath split = SplitDownloadPath(req.path, state.Prefix);
  const std::string& path = split.path;
  const std::vector<std::string>& parts = split.parts;
  if (parts.size() < 5) {
    StdLog().Println("Aj_handle_download len(parts) < 5", "m3bewloisi", path);
    co_return resp.NotFound();
  }
  const std::string& file_name = parts[parts.size() - 1];
  const std::string& record_key = parts[parts.size() - 2];
  const std::string& download_type = parts[parts.size() - 3];
  const std::string& page_id = parts[parts.size() - 4];
  if (file_name.find('.') == std::string::npos) {
    StdLog().Println("Aj_handle_download missing file name or extension", "jhads45s", file_name);
    co_return resp.NotFound();
  }

  std::string file_token;
  if (download_type == "queued") {
    file_token = record_key;
  } else {
    AttachmentToken token = co_await getAttachmentToken(state, session.token, download_type, record_key, page_id);
    if (!token.ok) {
      StdLog().Println("Aj_handle_download getAttachmentToken", "obp1y7ludz");
      co_return resp.NotFound();
    }
    file_token = std::move(token.token);
  }

  ResponseSink sink(resp);
  DownloadResult result = co_await chunked_download(state, sink, session.token, file_token, page_id);
  switch (result.kind) {
    case DownloadResult::Kind::complete:
      co_return;
    case DownloadResult::Kind::first_chunk_failed:
      // Nothing has gone out yet, so the browser can still be told the file is not there.
      StdLog().Println("Aj_handle_download chunked download error", result.error, "fhgin10epy");
      co_return resp.NotFound();
    case DownloadResult::Kind::later_chunk_failed:
    case DownloadResult::Kind::sink_failed:
      // Without its final chunk the browser sees a broken download, not a complete but shorter file.
      resp.Abort();
      co_return;
  }
}

}  // namespace

DownloadPath SplitDownloadPath(std::string_view request_path, std::string_view prefix) {
  DownloadPath split;
  // The path after the route prefix (it begins with "/dn/").
  split.path = support::AsciiLower(request_path.starts_with(prefix) ? request_path.substr(prefix.size()) : request_path);
  std::string_view text = split.path;
  for (;;) {
    std::size_t at = text.find('/');
    split.parts.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return split;
    text.remove_prefix(at + 1);
  }
}

asio::awaitable<boost::system::error_code> ResponseSink::Write(std::string_view bytes) {
  boost::system::error_code ec;
  co_await resp_.WriteChunk(bytes, ec);
  co_return ec;
}

asio::awaitable<void> Aj_handle_download(http::Request& req, http::Response& resp) {
  co_await bt::CatchAll(Download(req, resp), [&resp](std::string_view failure) {
    StdLog().Println("Aj_handle_download", failure);
    if (resp.streaming()) return resp.Abort();
    resp.NotFound();
  });
}

namespace {

// One half of a chunk's turn: its bytes to the sink.
asio::awaitable<void> WriteChunkTo(ByteSink& sink, std::string_view bytes, bool& written,
                                   boost::system::error_code& ec) {
  ec = co_await sink.Write(bytes);
  written = true;
}

// The other half: the next chunk, asked for once the write has started. A write that fails at once (the sink
// refused it without waiting) stops the download before this request, as it did when the two ran one after
// the other.
asio::awaitable<AttachmentChunk> NextChunkAfterWriteStarted(const bt::BtState& state, const std::string& session_token,
                                                            const std::string& file_token, const std::string& page_id,
                                                            std::int64_t chunk_number, const bool& written,
                                                            const boost::system::error_code& ec) {
  // The write was started first: after one turn of the executor it has either failed at once or is waiting.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  if (written && ec) co_return AttachmentChunk{};
  co_return co_await getAttachmentChunk(state, session_token, file_token, page_id, chunk_number);
}

}  // namespace

asio::awaitable<DownloadResult> chunked_download(const bt::BtState& state, ByteSink& sink, std::string session_token,
                                                 std::string file_token, std::string page_id) {
  // Chunk N+1 is asked for while chunk N goes to the sink, so at most two chunks are held. The business tier
  // still sees one request at a time, in order, and only after the chunk before was read whole and was not
  // the last; no chunk goes to the sink after one that failed. A write that fails while it waits on the
  // browser lets the request already under way finish, and its chunk is dropped.
  AttachmentChunk chunk = co_await getAttachmentChunk(state, session_token, file_token, page_id, 1);
  if (!chunk.ok)
    co_return DownloadResult{DownloadResult::Kind::first_chunk_failed,
                             bt::Map_to_json(bt::Make_err("sqkm9fjsoy", "getAttachmentChunk", ""))};
  for (std::int64_t chunk_number = 1;; ++chunk_number) {
    // A sink that cannot take a chunk would make every further chunk wasted work, and a file sink would keep a
    // truncated file: the download stops here as failed.
    if (chunk.last) {
      if (boost::system::error_code ec = co_await sink.Write(chunk.bytes))
        co_return DownloadResult{DownloadResult::Kind::sink_failed, ec.message()};
      co_return DownloadResult{};
    }
    bool written = false;
    boost::system::error_code ec;
    asio::awaitable<void> writing = WriteChunkTo(sink, chunk.bytes, written, ec);
    asio::awaitable<AttachmentChunk> fetching = NextChunkAfterWriteStarted(
        state, session_token, file_token, page_id, chunk_number + 1, written, ec);
    AttachmentChunk next = co_await (std::move(writing) && std::move(fetching));
    if (ec) co_return DownloadResult{DownloadResult::Kind::sink_failed, ec.message()};
    if (!next.ok) co_return DownloadResult{DownloadResult::Kind::later_chunk_failed, {}};
    chunk = std::move(next);
  }
}

asio::awaitable<AttachmentChunk> getAttachmentChunk(const bt::BtState& state, std::string session_token,
                                                    std::string file_token, std::string page_id,
                                                    std::int64_t chunk_number) {
  DebugLog().Println("getting chunk file token:", bt::kRedacted, "chunk num:", chunk_number);
  const AttachmentChunk failed;

  json::object envelope = Envelope(page_id, json::object{{"sessionToken", session_token},
                                                         {"requestedDocumentID", "FILE_Download_Chunk"},
                                                         {"FileToken", file_token},
                                                         {"ChunkNumber", chunk_number}});
  bt::DocumentOutcome reply = co_await bt::RequestDocument(state, std::move(envelope));
  if (reply.kind == bt::DocumentOutcome::Kind::peek_failed) {
    StdLog().Println("Attachment chunk error", reply.peek, "iikmtg2ntm");
    co_return failed;
  }
  if (reply.failed()) co_return failed;

  const json::object& document = reply.document();
  if (reply.documentError && !reply.documentError->is_string) {
    StdLog().Println("Attachment chunk error", reply.documentError->lookup_error, "", bt::RedactedJson(document),
                     "ms3vwpdcx3");
    co_return failed;
  }
  bt::DocField<std::int64_t> total = bt::IntFieldFromDoc(0, "TotalChunks", document);
  if (!total.ok()) {
    StdLog().Println("Attachment chunk error", *total.error, bt::RedactedJson(document), "ue4iymkm31");
    co_return failed;
  }
  bt::DocField<const json::object&> data = bt::MapFieldFromDoc(0, "Data", document);
  if (!data.ok()) {
    StdLog().Println("Attachment chunk error", *data.error, "g9ayn8n0ia");
    co_return failed;
  }
  // KnownString's look-up and messages, with the text read where it lies: a chunk's text is 270 KB.
  bt::ezjson::Found<const json::value*> member = bt::ezjson::getInterface(data.value, "=");
  if (member.ok() && !member.value->is_string()) member.error = "Value is not a string";
  if (!member.ok()) {
    StdLog().Println("Attachment chunk error", *member.error, "dqproq5f5k");
    co_return failed;
  }
  const std::string_view text = member.value->get_string();
  // Decoded straight into the chunk's buffer.
  AttachmentChunk chunk{std::string(support::Base64DecodedSize(text.size()), '\0'), true, chunk_number >= total.value};
  support::Base64DecodedTo bytes = support::Base64DecodeTo(text, chunk.bytes.data());
  if (bytes.error) {
    StdLog().Println("Attachment chunk error", *bytes.error, "anwe49nuws");
    co_return failed;
  }
  chunk.bytes.resize(bytes.count);
  DebugLog().Println(chunk.bytes.size(), "bytes");
  co_return chunk;
}

asio::awaitable<AttachmentToken> getAttachmentToken(const bt::BtState& state, std::string session_token,
                                                    std::string download_type, std::string record_key,
                                                    std::string page_id) {
  json::object envelope = Envelope(page_id, json::object{{"sessionToken", session_token},
                                                         {"requestedDocumentID", "Queue_File_Download"},
                                                         {"RecordPK", record_key},
                                                         {"PKName", download_type}});
  bt::DocumentOutcome reply = co_await bt::RequestDocument(state, std::move(envelope));
  if (reply.kind == bt::DocumentOutcome::Kind::peek_failed) {
    StdLog().Println("Undexpected doc request error", reply.peek, "g7228u2cl6");
    co_return AttachmentToken{};
  }
  if (reply.failed()) co_return AttachmentToken{};

  // The token's reader has no test of documentError: a document that has one is read like any other.
  const json::object& document = reply.document();
  bt::DocField<std::string> token = bt::StrFieldFromDoc(0, "FileToken", document);
  if (!token.ok()) {
    StdLog().Println("Can't find file token", *token.error, "xvi981szcb", bt::RedactedJson(document));
    co_return AttachmentToken{};
  }
  DebugLog().Println("FileToken: " + std::string(bt::kRedacted));
  co_return AttachmentToken{std::move(token.value), true};
}

}  // namespace bx::files
