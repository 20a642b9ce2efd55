#include "fakes/fake_bt_files.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <openssl/evp.h>

#include <mutex>

namespace bx::testkit {

namespace json = boost::json;

namespace {

// OpenSSL's codec, not the project's: the fake shares no code with what it tests.
std::string Encode(std::string_view bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(n));
  return text;
}

std::optional<std::string> Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string bytes(3 * (text.size() / 4) + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t size = static_cast<std::size_t>(n);
  if (text.size() >= 1 && text.back() == '=') --size;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --size;
  bytes.resize(size);
  return bytes;
}

const json::value* Member(const json::value* value, std::string_view key) {
  if (!value || !value->is_object()) return nullptr;
  return value->as_object().if_contains(key);
}

std::int64_t Int(const json::value* value) {
  if (!value) return 0;
  if (value->is_int64()) return value->as_int64();
  if (value->is_uint64()) return static_cast<std::int64_t>(value->as_uint64());
  if (value->is_double()) return static_cast<std::int64_t>(value->as_double());
  return 0;
}

// Row 0's cell of the named column in a jDocument.
const json::value* Cell(const json::value* document, std::string_view column) {
  const json::value* columns = Member(document, "Columns");
  const json::value* rows = Member(document, "Rows");
  if (!columns || !columns->is_array() || !rows || !rows->is_array() || rows->as_array().empty()) return nullptr;
  const json::value& row = rows->as_array()[0];
  if (!row.is_array()) return nullptr;
  const json::array& cols = columns->as_array();
  for (std::size_t at = 0; at < cols.size() && at < row.as_array().size(); ++at) {
    const json::value* name = Member(&cols[at], "columnName");
    if (name && name->is_string() && name->as_string() == column) return &row.as_array()[at];
  }
  return nullptr;
}

FakeAnswer Json(const json::value& body) {
  FakeAnswer answer;
  answer.body = json::serialize(body);
  return answer;
}

json::object Column(std::string_view name) { return json::object{{"T>", "jColumnInfo"}, {"columnName", name}}; }

json::value Reply(json::object o, json::object i) {
  o["i"] = std::move(i);
  return json::object{{"o", std::move(o)}};
}

json::object EmptyDocument() {
  return json::object{{"T>", "jDocument"}, {"Columns", json::array{}}, {"Rows", json::array{}},
                      {"Complete", true},  {"Success", true}};
}

class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(context_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view bytes) { EVP_DigestUpdate(context_, bytes.data(), bytes.size()); }
  // The digest so far; the running state stays usable.
  std::string Hex() const {
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    EVP_MD_CTX_copy_ex(copy, context_);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(copy, digest, &length);
    EVP_MD_CTX_free(copy);
    static const char* kHex = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
      hex += kHex[digest[i] >> 4];
      hex += kHex[digest[i] & 15];
    }
    return hex;
  }

 private:
  EVP_MD_CTX* context_;
};

}  // namespace

struct FileTransferBt::State {
  FileTransferOptions options;
  mutable std::mutex mutex;
  std::vector<UploadedChunk> uploaded;
  std::uint64_t uploaded_bytes = 0;
  Sha256 hash;
  std::vector<std::int64_t> download_requests;

  std::optional<FakeAnswer> Answer(const ReceivedRequest& request) {
    const json::value* o = Member(&request.envelope, "o");
    const json::value* params = Member(Member(o, "i"), "params");
    json::object reply_o;
    if (const json::value* page = Member(o, "page_id")) reply_o["page_id"] = *page;
    if (request.document_id == "FILE_Download_Chunk") return Download(Int(Member(params, "ChunkNumber")), reply_o);
    if (request.document_id == "FILE_Upload_Chunk") return Upload(Member(params, "Document"), reply_o);
    return std::nullopt;
  }

  FakeAnswer Download(std::int64_t number, json::object reply_o) {
    {
      std::lock_guard lock(mutex);
      download_requests.push_back(number);
    }
    if (number == options.fail_download_chunk) {
      FakeAnswer broken;
      broken.status = 500;
      broken.content_type = "text/plain";
      broken.body = "chunk store unavailable";
      return broken;
    }
    std::int64_t total = options.total_chunks;
    if (total < 0)
      total = static_cast<std::int64_t>((options.download_size + options.chunk_size - 1) / options.chunk_size);
    json::object document = EmptyDocument();
    document["Columns"] = json::array{Column("TotalChunks"), Column("Data")};
    document["Rows"] = json::array{
        json::array{total, json::object{{"T>", "Byte[]"}, {"=", Encode(ChunkBytes(number, options))}}}};
    return Json(Reply(std::move(reply_o), std::move(document)));
  }

  FakeAnswer Upload(const json::value* document, json::object reply_o) {
    UploadedChunk chunk;
    chunk.number = Int(Cell(document, "CurrentChunkNum"));
    chunk.total = Int(Cell(document, "TotalChunks"));
    chunk.file_size = Int(Cell(document, "FileSize"));
    const json::value* text = Member(Cell(document, "Data"), "=");
    std::optional<std::string> bytes;
    if (text && text->is_string()) bytes = Decode(text->as_string());
    json::object reply = EmptyDocument();
    if (!bytes) {
      reply["documentError"] = "chunk without Base64 data";
    } else if (chunk.number == options.fail_upload_chunk) {
      reply["documentError"] = "chunk rejected";
    }
    {
      std::lock_guard lock(mutex);
      if (bytes) {
        chunk.bytes = bytes->size();
        hash.Update(*bytes);
        uploaded_bytes += bytes->size();
      }
      uploaded.push_back(chunk);
    }
    return Json(Reply(std::move(reply_o), std::move(reply)));
  }
};

FileTransferBt::FileTransferBt(FakeBt& fake, FileTransferOptions options)
    : fake_(fake), state_(std::make_shared<State>()) {
  state_->options = options;
  fake_.SetResponder([state = state_](const ReceivedRequest& request) { return state->Answer(request); });
}

FileTransferBt::~FileTransferBt() { fake_.SetResponder({}); }

std::string FileTransferBt::ChunkBytes(std::int64_t number, const FileTransferOptions& options) {
  if (number < 1) return {};
  const std::uint64_t start = static_cast<std::uint64_t>(number - 1) * options.chunk_size;
  if (start >= options.download_size) return {};
  const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(options.chunk_size, options.download_size - start));
  std::string bytes(size, '\0');
  for (std::size_t at = 0; at < size; ++at) bytes[at] = static_cast<char>((at + static_cast<std::size_t>(number)) & 0xff);
  return bytes;
}

std::vector<UploadedChunk> FileTransferBt::Uploaded() const {
  std::lock_guard lock(state_->mutex);
  return state_->uploaded;
}

std::uint64_t FileTransferBt::uploaded_bytes() const {
  std::lock_guard lock(state_->mutex);
  return state_->uploaded_bytes;
}

std::string FileTransferBt::UploadSha256() const {
  std::lock_guard lock(state_->mutex);
  return state_->hash.Hex();
}

std::vector<std::int64_t> FileTransferBt::DownloadRequests() const {
  std::lock_guard lock(state_->mutex);
  return state_->download_requests;
}

std::string Sha256Hex(std::string_view bytes) {
  Sha256 hash;
  hash.Update(bytes);
  return hash.Hex();
}

}  // namespace bx::testkit
