#include "files/upload.hpp"

#include "bt/catch_all.hpp"
#include "bt/doc_request.hpp"
#include "bt/envelope.hpp"
#include "bt/errors.hpp"
#include "bt/fields.hpp"
#include "bt/redact.hpp"
#include "files/upload_docs.hpp"
#include "gateway/headers.hpp"
#include "gateway/session.hpp"
#include "gateway/state.hpp"
#include "support/ascii.hpp"
#include "support/log.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <charconv>
#include <limits>
#include <tuple>

namespace bx::files {

namespace {

namespace json = boost::json;
namespace bhttp = boost::beast::http;
using namespace asio::experimental::awaitable_operators;
using support::DebugLog;
using support::StdLog;

constexpr std::string_view kSeeLog = "See log file for error";
constexpr std::string_view kChunkError = "Upload Chunk Error";

using bt::AnswerError;

void AnswerChunkError(http::Response& resp) { resp.PlainText(bhttp::status::internal_server_error, kChunkError); }

// A non-negative decimal integer with an optional sign, within 64 bits.
std::optional<std::int64_t> ParseSize(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// A required string member of additional_params; false after filling in the error object.
bool RequiredString(const json::object& params, std::string_view key, std::string_view missing_tag,
                    std::string_view missing_cause, std::string_view type_tag, std::string_view type_cause,
                    std::string& out, FileInfo& info) {
  const json::value* value = params.if_contains(key);
  if (!value) {
    info.error = bt::Make_err(missing_tag, missing_cause, "");
    return false;
  }
  if (!value->is_string()) {
    info.error = bt::Make_err(type_tag, type_cause, "");
    return false;
  }
  out = std::string(value->as_string());
  return true;
}

// A chunk read from the browser and, when it is one to send, its request text.
struct ReadChunk {
  FilledBuffer filled;
  std::string text;
};

// Reads a chunk and writes its request text straight away, so that both happen while the chunk before is with
// the business tier; the text goes out, if at all, only after that chunk's reply.
asio::awaitable<ReadChunk> ReadChunkText(http::MultipartReader& body, std::vector<char> buffer,
                                         const ChunkRequestText& request_text, std::int64_t chunk) {
  ReadChunk read;
  read.filled = co_await Fill_buff(body, std::move(buffer));
  const bool at_end = read.filled.error == http::MultipartError::end_of_part;
  if (read.filled.count > 0 && (!read.filled.error || at_end))
    read.text = request_text.Write(chunk, std::span<const char>(read.filled.buffer.data(), read.filled.count));
  co_return read;
}

// The store request for the log: the file token is a cell of the document there, not a member that
// RedactedJson knows, so that cell is blanked out first.
// The upload from step 1 on; failures the steps do not answer reach the catch-all.
asio::awaitable<void> Upload(http::Request& req, http::Response& resp, bool& chunks_started) {
  const gateway::GatewayState& state = gateway::State(req);
  if (!gateway::setUpDnRpHeaders(state.settings, resp)) co_return;

  gateway::SessionRead session = co_await gateway::readSessId(state, req);
  if (session.error) co_return AnswerError(resp, "rrvjia6cjx", *session.error);
  if (req.method() == bhttp::verb::get) co_return AnswerError(resp, "nd9x5kfhhp", kSeeLog);
  DebugLog().Println("In Aj_handle_upload", "UPLOADING");

  boost::system::error_code ec;
  std::optional<http::MultipartReader> body = http::MultipartReader::FromRequest(req, ec);
  if (!body) co_return AnswerError(resp, "ivgtak50x6", kSeeLog);

  const http::PartHeaders* first = co_await body->NextPart(ec);
  if (!first || first->form_name != "file_data") co_return AnswerError(resp, "ej0q1mz7sx", kSeeLog);
  std::string text = co_await body->ReadWhole(http::kMaxWholePartBytes, ec);
  if (ec) co_return AnswerError(resp, "s59lw5xvfc", kSeeLog);
  bt::DecodedObject envelope = bt::DecodeObject(text);
  if (!envelope.object) co_return AnswerError(resp, "bfnaxxp2zl", kSeeLog);
  // The envelope carries the file token: it is logged with tokens redacted.
  if (DebugLog().enabled()) DebugLog().Println("In Aj_handle_upload", bt::RedactedJson(*envelope.object));

  bt::OiParts oi = bt::Split_oi(*envelope.object);
  if (!oi.o || !oi.i) co_return AnswerError(resp, "e4e89gnt2s", kSeeLog);
  const json::object& o = *oi.o;

  FileInfo info = get_file_info(*oi.i);
  if (!info.ok) co_return AnswerError(resp, "iuw6nodsim", kSeeLog, bt::Map_to_json(info.error));

  const http::PartHeaders* file = co_await body->NextPart(ec);
  if (!file) co_return AnswerError(resp, "gvzjnjfjhk", kSeeLog, ec.message());
  if (!file->has_file_name) co_return AnswerError(resp, "nxj2ik0h1d", kSeeLog);
  const std::string base_name = BaseName(file->file_name);
  // A business tier that hands names to C-string file functions would store "evil.exe" for "evil.exe\0.pdf",
  // after the type check passed it as a PDF.
  if (HasControlByte(base_name)) co_return AnswerError(resp, "nxj2ik0h1d", kSeeLog);
  DebugLog().Println("In Aj_handle_upload", file->file_name);

  if (!co_await IsAllowedFileType(state, session.token, info.upload_id, bt::Deep_copy(o), base_name))
    co_return AnswerError(resp, "eryujhgf", "File type not allowed", "File type not allowed " + base_name);

  DebugLog().Println("In Aj_handle_upload", base_name, info.size, "bytes");
  const std::int64_t chunks = NumberOfChunks(info.size);

  {
    json::object store = Upload_To_DB(session.token, info.file_token, info.size, info.doc_id, base_name);
    if (DebugLog().enabled()) DebugLog().Println(bt::RedactedJson(store));
    bt::DocumentOutcome stored =
        co_await bt::RequestDocument(state, *bt::Combine_oi(bt::Deep_copy(o), std::move(store)));
    if (stored.kind == bt::DocumentOutcome::Kind::reply_failed) StdLog().Println("Upload DB reply has ERROR");
    if (stored.documentError && !stored.documentError->is_string)
      StdLog().Println("Upload DB Error", stored.documentError->lookup_error, "", bt::RedactedJson(stored.document()),
                       "zuyrewq");
    // Whatever the store request gave, the chunks follow.
  }

  chunks_started = true;
  // Chunk N's request is in flight while chunk N+1 is read from the browser and written as text, so at most
  // two chunks are held: N in its request, N+1 in the buffer and then in its own text. The business tier still
  // sees one request at a time, in order: N+1 is looked at, logged and sent only once N's reply says N was
  // taken, exactly as if it had been read then.
  const ChunkRequestText request_text(o, session.token, chunks, info.size, info.file_token);
  boost::system::error_code read_failure;
  // The bytes are held against the declared size, which numbers the chunks: a chunk beyond it is one the
  // business tier cannot place, and a file that ends short of it is not stored whole.
  std::int64_t received = 0;
  ReadChunk next = co_await ReadChunkText(*body, std::vector<char>(kUploadChunkSize), request_text, 1);
  for (std::int64_t chunk = 1;; ++chunk) {
    ReadChunk current = std::move(next);
    FilledBuffer& filled = current.filled;
    DebugLog().Println("bytes", filled.count);
    const bool at_end = filled.error == http::MultipartError::end_of_part;
    if (filled.count == 0 || (filled.error && !at_end)) {
      if (!at_end) read_failure = filled.error;
      break;
    }
    received += static_cast<std::int64_t>(filled.count);
    if (received > info.size) {
      StdLog().Println("Error:", "the file holds more bytes than its declared size", info.size);
      co_return AnswerChunkError(resp);
    }

    DebugLog().Println("Sending CHUNK:", chunk, "of", chunks);
    asio::awaitable<bt::DocumentOutcome> sending =
        bt::RequestDocument(state, bt::Deep_copy(request_text.Envelope()), std::move(current.text));
    bt::DocumentOutcome sent;
    if (at_end) {
      sent = co_await std::move(sending);
    } else {
      // Chunk N's bytes are in its request text by now: N+1 is read into the buffer that held them.
      asio::awaitable<ReadChunk> reading = ReadChunkText(*body, std::move(filled.buffer), request_text, chunk + 1);
      std::tie(sent, next) = co_await (std::move(sending) && std::move(reading));
    }
    // A failed chunk is a failed upload: the browser must not take it for a stored file.
    if (sent.failed()) co_return AnswerChunkError(resp);
    if (sent.documentError && sent.documentError->is_string) {
      AnswerChunkError(resp);
      DebugLog().Println(sent.documentError->text);
      co_return;
    }
    if (at_end) break;
  }

  if (read_failure) {
    StdLog().Println("Error:", read_failure.message());
    // The file did not arrive whole: answer so, if the connection still carries an answer.
    AnswerChunkError(resp);
  } else if (received < info.size) {
    StdLog().Println("Error:", "the file ended after", received, "of its declared", info.size, "bytes");
    AnswerChunkError(resp);
  }
}

}  // namespace

FileInfo get_file_info(const json::object& i) {
  FileInfo info;
  const json::value* size = i.if_contains("size");
  if (!size || !size->is_string()) {
    info.error = bt::Make_err("tap3v5nm9q", "file_data.size is required", "");
    return info;
  }
  std::optional<std::int64_t> parsed = ParseSize(size->as_string());
  if (!parsed) {
    info.error = bt::Make_err("iv4m5ijtvj", "file_data.size must be a positive integer", "");
    return info;
  }
  // Chunks are numbered in 32 bits by the business tier.
  if (NumberOfChunks(*parsed) > std::numeric_limits<std::int32_t>::max()) {
    info.error = bt::Make_err("iv4m5ijtvj", "file_data.size is too large", "");
    return info;
  }
  info.size = *parsed;

  const json::value* params = i.if_contains("additional_params");
  if (!params) {
    info.error = bt::Make_err("tjs7etlhr7", "additional_params is required", "");
    return info;
  }
  if (!params->is_object()) {
    info.error = bt::Make_err("d9nmd3qkvp", "additional_params must be a json object", "");
    return info;
  }
  const json::object& additional = params->as_object();
  if (!RequiredString(additional, "FileToken", "qwjb44to9t", "FileToken is required", "tqfzbxj6q5",
                      "FileToken must be a string", info.file_token, info) ||
      !RequiredString(additional, "UploadID", "jklrtyju", "UploadId is required", "ytyajhnjf",
                      "UploadId must be a string", info.upload_id, info) ||
      !RequiredString(additional, "DocID", "jklrtyju", "DocID is required", "ytyajhnjf", "DocID must be a string",
                      info.doc_id, info)) {
    return info;
  }
  info.ok = true;
  return info;
}

std::string BaseName(std::string_view file_name) {
  std::string name(file_name);
  for (char& c : name)
    if (c == '\\') c = '/';
  std::size_t slash = name.rfind('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (name.size() >= 2 && letter(name[0]) && name[1] == ':') name.erase(0, 2);
  return name;
}

bool HasControlByte(std::string_view name) {
  return std::any_of(name.begin(), name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

std::string Extension(std::string_view base_name) {
  std::size_t dot = base_name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return support::AsciiUpper(base_name.substr(dot + 1));
}

std::int64_t NumberOfChunks(std::int64_t size) {
  if (size <= 0) return 0;
  const auto chunk = static_cast<std::int64_t>(kUploadChunkSize);
  return size / chunk + (size % chunk != 0 ? 1 : 0);
}

asio::awaitable<bool> IsAllowedFileType(const bt::BtState& state, std::string session_token, std::string upload_id,
                                        json::object o, std::string file_name) {
  DebugLog().Println("checking upload id:", upload_id);
  const std::string extension = Extension(file_name);
  if (extension.empty()) {
    StdLog().Println("File upload extension error", "extension is required", file_name, "ue4iymkm31");
    co_return false;
  }

  json::object list{
      {"T>", "jParameterList"},
      {"params",
       json::object{{"sessionToken", session_token}, {"requestedDocumentID", "AllowedFileTypes"},
                    {"RecordPK", upload_id}}},
  };
  if (DebugLog().enabled()) DebugLog().Println("IsAllowedFileType i: " + bt::RedactedJson(list));
  bt::DocumentOutcome reply = co_await bt::RequestDocument(state, *bt::Combine_oi(std::move(o), std::move(list)));
  if (reply.kind == bt::DocumentOutcome::Kind::peek_failed) {
    StdLog().Println("Error reading file types", reply.peek, "shfhjtds");
    co_return false;
  }
  if (reply.failed()) co_return false;

  const json::object& document = reply.document();
  if (reply.documentError && !reply.documentError->is_string) {
    StdLog().Println(reply.documentError->lookup_error, "", bt::RedactedJson(document), "fgtegjj");
    co_return false;
  }
  bt::DocField<std::string> cell = bt::StrFieldFromDoc(0, "AllowedTypes", document);
  if (!cell.ok()) {
    StdLog().Println("Unable to find column", *cell.error, "AllowedTypes", "aghjdafkds");
    co_return false;
  }

  std::string types;
  for (char c : cell.value) {
    if (c == ' ') continue;
    types += support::AsciiUpper(c);
  }
  std::string_view rest = types;
  for (;;) {
    std::size_t semicolon = rest.find(';');
    std::string entry(rest.substr(0, semicolon));
    std::erase(entry, '.');
    if (entry == extension) co_return true;
    if (semicolon == std::string_view::npos) break;
    rest.remove_prefix(semicolon + 1);
  }
  co_return false;
}

asio::awaitable<FilledBuffer> Fill_buff(http::MultipartReader& part, std::size_t size) {
  std::vector<char> buffer(size);
  co_return co_await Fill_buff(part, std::move(buffer));
}

asio::awaitable<FilledBuffer> Fill_buff(http::MultipartReader& part, std::vector<char> buffer) {
  FilledBuffer filled;
  filled.buffer = std::move(buffer);
  const std::size_t size = filled.buffer.size();
  while (filled.count < size) {
    std::size_t n = co_await part.ReadPart(std::span<char>(filled.buffer.data() + filled.count, size - filled.count),
                                           filled.error);
    filled.count += n;
    if (filled.error) break;
  }
  co_return filled;
}

asio::awaitable<void> Aj_handle_upload(http::Request& req, http::Response& resp) {
  bool chunks_started = false;
  co_await bt::CatchAll(Upload(req, resp, chunks_started), [&](std::string_view failure) {
    if (resp.streaming()) return resp.Abort();
    if (chunks_started) {
      StdLog().Println("Error:", failure);
      return AnswerChunkError(resp);
    }
    AnswerError(resp, kUploadCatchAllTag, failure);
  });
}

}  // namespace bx::files
