#include "fakes/fake_bt_files.hpp"

#include "support/base64.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <openssl/evp.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace bx::testkit {

namespace json = boost::json;

namespace {

// The project's codec, the faster on a 200 KiB chunk (OpenSSL's takes 116 us to encode one and 132 us to decode
// it, the project's 22 and 18). The fake still checks it from outside: tests/support holds it to RFC 4648's
// vectors, and every transfer is compared by the SHA-256 of bytes the test made itself.
std::optional<std::string> Decode(std::string_view text) {
  std::string bytes(support::Base64DecodedSize(text.size()), '\0');
  support::Base64DecodedTo decoded = support::Base64DecodeTo(text, bytes.data());
  if (decoded.error) return std::nullopt;
  bytes.resize(decoded.count);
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

// Hashes uploaded chunks on a thread of its own, in arrival order, so that the answer to a chunk does not
// wait for its digest.
class HashWorker {
 public:
  HashWorker() : thread_([this] { Run(); }) {}
  ~HashWorker() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    work_.notify_all();
    thread_.join();
  }
  HashWorker(const HashWorker&) = delete;
  HashWorker& operator=(const HashWorker&) = delete;

  void Add(std::string bytes) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [this] { return queue_.size() < kQueued; });
    queue_.push_back(std::move(bytes));
    work_.notify_one();
  }
  // The digest of every chunk added so far.
  std::string Hex() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && !hashing_; });
    return hash_.Hex();
  }

 private:
  // Chunks waiting for the hash: a bound on the fake's memory when hashing falls behind.
  static constexpr std::size_t kQueued = 4;

  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::string bytes = std::move(queue_.front());
      queue_.pop_front();
      hashing_ = true;
      room_.notify_one();
      lock.unlock();
      hash_.Update(bytes);
      lock.lock();
      hashing_ = false;
      idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_, room_, idle_;
  std::deque<std::string> queue_;
  bool hashing_ = false;
  bool stop_ = false;
  Sha256 hash_;  // touched by the worker while it hashes, by Hex only while it is idle
  std::thread thread_;
};

// 0, 1, ..., 255 over and over: every chunk's bytes are a window of it.
std::string Pattern(std::size_t chunk_size) {
  std::string bytes(chunk_size + 256, '\0');
  for (std::size_t at = 0; at < bytes.size(); ++at) bytes[at] = static_cast<char>(at & 0xff);
  return bytes;
}

}  // namespace

struct FileTransferBt::State {
  FileTransferOptions options;
  mutable std::mutex mutex;
  std::vector<UploadedChunk> uploaded;
  std::uint64_t uploaded_bytes = 0;
  HashWorker hash;
  std::vector<std::int64_t> download_requests;
  std::string pattern;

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
    // The reply is written once as a tree with an empty "=", and the chunk's text goes straight between its
    // quotes: no tree holds the 270 KB text, and no copy of it is made.
    json::object document = EmptyDocument();
    document["Columns"] = json::array{Column("TotalChunks"), Column("Data")};
    document["Rows"] = json::array{json::array{total, json::object{{"T>", "Byte[]"}, {"=", ""}}}};
    const std::string text = json::serialize(Reply(std::move(reply_o), std::move(document)));
    // The last "=" member is the Data cell's: Rows follow the page_id, and nothing after them holds one.
    const std::size_t at = text.rfind(R"("=":"")") + 5;
    const std::string_view bytes = ChunkView(number);
    FakeAnswer answer;
    answer.body.resize(text.size() + support::Base64EncodedSize(bytes.size()));
    std::memcpy(answer.body.data(), text.data(), at);
    std::size_t end = at + support::Base64EncodeTo(bytes, answer.body.data() + at);
    std::memcpy(answer.body.data() + end, text.data() + at, text.size() - at);
    answer.body.resize(end + text.size() - at);
    return answer;
  }

  // ChunkBytes without its copy.
  std::string_view ChunkView(std::int64_t number) const {
    if (number < 1) return {};
    const std::uint64_t start = static_cast<std::uint64_t>(number - 1) * options.chunk_size;
    if (start >= options.download_size) return {};
    const std::size_t size =
        static_cast<std::size_t>(std::min<std::uint64_t>(options.chunk_size, options.download_size - start));
    return std::string_view(pattern).substr(static_cast<std::size_t>(number) & 0xff, size);
  }

  FakeAnswer Upload(const json::value* document, json::object reply_o) {
    UploadedChunk chunk;
    chunk.number = Int(Cell(document, "CurrentChunkNum"));
    chunk.total = Int(Cell(document, "TotalChunks"));
    chunk.file_size = Int(Cell(document, "FileSize"));
    const json::value* text = Member(Cell(document, "Data"), "=");
    std::optional<std::string> bytes;
    if (text && text->is_string()) bytes = Decode(text->as_string());
    FakeAnswer answer;
    answer.delay = options.upload_delay;
    if (chunk.number == options.break_upload_chunk) {
      answer.status = 500;
      answer.content_type = "text/plain";
      answer.body = "chunk store unavailable";
    }
    json::object reply = EmptyDocument();
    if (!bytes) {
      reply["documentError"] = "chunk without Base64 data";
    } else if (chunk.number == options.fail_upload_chunk) {
      reply["documentError"] = "chunk rejected";
    }
    if (bytes) chunk.bytes = bytes->size();
    {
      std::lock_guard lock(mutex);
      uploaded_bytes += chunk.bytes;
      uploaded.push_back(chunk);
    }
    if (bytes) hash.Add(std::move(*bytes));
    if (answer.status == 200) answer.body = json::serialize(Reply(std::move(reply_o), std::move(reply)));
    return answer;
  }
};

FileTransferBt::FileTransferBt(FakeBt& fake, FileTransferOptions options)
    : fake_(fake), state_(std::make_shared<State>()) {
  state_->options = options;
  state_->pattern = Pattern(options.chunk_size);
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

std::string FileTransferBt::UploadSha256() const { return state_->hash.Hex(); }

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
