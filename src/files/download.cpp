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

#include <boost/json/value.hpp>

#include <vector>

namespace bx::files {

namespace {

namespace json = boost::json;
namespace bhttp = boost::beast::http;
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

asio::awaitable<DownloadResult> chunked_download(const bt::BtState& state, ByteSink& sink, std::string session_token,
                                                 std::string file_token, std::string page_id) {
  for (std::int64_t chunk_number = 1;; ++chunk_number) {
    AttachmentChunk chunk = co_await getAttachmentChunk(state, session_token, file_token, page_id, chunk_number);
    if (!chunk.ok) {
      if (chunk_number == 1)
        co_return DownloadResult{DownloadResult::Kind::first_chunk_failed,
                                 bt::Map_to_json(bt::Make_err("sqkm9fjsoy", "getAttachmentChunk", ""))};
      co_return DownloadResult{DownloadResult::Kind::later_chunk_failed, {}};
    }
    // A sink that cannot take a chunk would make every further chunk wasted work, and a file sink would keep a
    // truncated file: the download stops here as failed.
    if (boost::system::error_code ec = co_await sink.Write(chunk.bytes))
      co_return DownloadResult{DownloadResult::Kind::sink_failed, ec.message()};
    if (chunk.last) co_return DownloadResult{};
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
  bt::ezjson::Found<std::string> text = bt::ezjson::KnownString(data.value, "=");
  if (!text.ok()) {
    StdLog().Println("Attachment chunk error", *text.error, "dqproq5f5k");
    co_return failed;
  }
  support::Base64Decoded bytes = support::Base64Decode(text.value);
  if (bytes.error) {
    StdLog().Println("Attachment chunk error", *bytes.error, "anwe49nuws");
    co_return failed;
  }
  DebugLog().Println(bytes.bytes.size(), "bytes");
  co_return AttachmentChunk{std::move(bytes.bytes), true, chunk_number >= total.value};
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
