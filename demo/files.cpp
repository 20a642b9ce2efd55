/*
 * Keeps uploaded files on disk and hands out files or in-memory bytes chunk by chunk. An upload
 * goes through StartUpload, Store and then AppendChunk in number order; its bytes gather in a part
 * file, which the last chunk renames into an attachment. A download begins with an offer, which
 * ties a token to a source, and ReadChunk then cuts pieces from that source. The records live in
 * maps, and two queues remember the order of tokens so that the oldest can be dropped. Refused
 * uploads come back as error texts, refused reads as nothing.
 */
#include "files.hpp"

#include "jdoc.hpp"

#include <fstream>
#include <system_error>

namespace bx::demo {

namespace {

constexpr const char* kPartSuffix = ".part";
constexpr const char* kAttachmentSuffix = ".bin";

// Rounds up, so 204800 bytes make one chunk and 204801 make two. An empty source still counts as
// one chunk, so asking for chunk 1 of it succeeds with no bytes.
std::int64_t ChunkCount(std::uint64_t size) {
  return size == 0 ? 1 : static_cast<std::int64_t>((size + kDownloadChunk - 1) / kDownloadChunk);
}

}  // namespace

FileStore::FileStore(std::filesystem::path folder) : folder_(std::move(folder)) {
  std::filesystem::create_directories(folder_);
  for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
    const auto ext = entry.path().extension();
    // With an error code, a leftover that can't be removed doesn't stop the start. Files with
    // other extensions are left alone.
    std::error_code ignored;
    if (entry.is_regular_file() && (ext == kPartSuffix || ext == kAttachmentSuffix))
      std::filesystem::remove(entry.path(), ignored);
  }
}

std::filesystem::path FileStore::PartPath(const std::string& file_token) const {
  return folder_ / (file_token + kPartSuffix);
}

std::string FileStore::StartUpload(const std::string& client) {
  // At the limit the oldest open upload gives way, along with its part file. One that was never
  // stored has no such file yet, so the result of the removal is ignored.
  if (upload_order_.size() >= kMaxOpenUploads) {
    std::error_code ignored;
    std::filesystem::remove(PartPath(upload_order_.front()), ignored);
    uploads_.erase(upload_order_.front());
    upload_order_.pop_front();
  }
  std::string token = RandomHex(16);
  uploads_[token] = Upload{.client = client};
  upload_order_.push_back(token);
  return token;
}

std::optional<std::string> FileStore::Store(const std::string& file_token, std::uint64_t size,
                                            const std::string& name) {
  auto it = uploads_.find(file_token);
  // A token can be stored once only; a second request would otherwise truncate chunks already
  // received.
  if (it == uploads_.end() || it->second.stored) return "This upload was not started, or was stored already.";
  if (size > kMaxAttachmentBytes) return "The file is larger than the demonstration keeps (64 MiB).";
  Upload& upload = it->second;
  upload.name = name;
  upload.size = size;
  upload.stored = true;
  std::ofstream create(PartPath(file_token), std::ios::binary | std::ios::trunc);
  if (!create) return "The file could not be created.";
  create.close();
  // An empty file gets no chunk at all: the store request finishes it.
  if (size == 0) return AppendChunk(file_token, 1, 1, {});
  return std::nullopt;
}

std::optional<std::string> FileStore::AppendChunk(const std::string& file_token, std::int64_t number,
                                                  std::int64_t total, const std::string& bytes) {
  auto it = uploads_.find(file_token);
  if (it == uploads_.end() || !it->second.stored) return "Unknown upload.";
  Upload& upload = it->second;
  // Chunks are only ever appended, so a skipped or repeated number would put bytes in the wrong
  // place. The checks come before the write, and a refused chunk leaves file and counters as they
  // were.
  if (number != upload.next_chunk) return "Chunk " + std::to_string(number) + " came out of order.";
  if (upload.received + bytes.size() > upload.size) return "More bytes than the file's declared size.";
  {
    // The inner block closes the stream, so its buffer is flushed before the file is renamed
    // below.
    std::ofstream out(PartPath(file_token), std::ios::binary | std::ios::app);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return "The chunk could not be written.";
  }
  upload.received += bytes.size();
  ++upload.next_chunk;
  // The sender's total decides which chunk is last, and the byte count must then agree. A file of
  // 300000 bytes ends with chunk 2 of 2, when 204800 + 95200 have arrived.
  if (number < total) return std::nullopt;
  if (upload.received != upload.size) return "The last chunk came before the whole file.";

  Attachment attachment{.id = RandomHex(8), .client = upload.client, .name = upload.name, .size = upload.size};
  std::error_code ec;
  std::filesystem::rename(PartPath(file_token), folder_ / (attachment.id + kAttachmentSuffix), ec);
  if (ec) return "The file could not be kept.";
  attachments_[attachment.id] = attachment;
  // This ends the life of `upload`, whose fields were copied into the attachment above. The token
  // leaves the queue too, so finished uploads don't count towards the limit.
  uploads_.erase(it);
  std::erase(upload_order_, file_token);
  return std::nullopt;
}

std::vector<Attachment> FileStore::AttachmentsOf(const std::string& client) const {
  std::vector<Attachment> list;
  // The map is sorted by id, and ids are random, so the list is not in upload order.
  for (const auto& [id, attachment] : attachments_)
    if (attachment.client == client) list.push_back(attachment);
  return list;
}

std::optional<Attachment> FileStore::FindAttachment(const std::string& id) const {
  auto it = attachments_.find(id);
  if (it == attachments_.end()) return std::nullopt;
  return it->second;
}

bool FileStore::DeleteAttachment(const std::string& id) {
  // Download tokens for the attachment stay in their map; they stop working because ReadChunk no
  // longer finds the file.
  if (attachments_.erase(id) == 0) return false;
  std::error_code ignored;
  std::filesystem::remove(folder_ / (id + kAttachmentSuffix), ignored);
  return true;
}

std::string FileStore::Offer(Source source, std::string token) {
  // Only the oldest token is forgotten here; an attachment's file stays on disk.
  if (download_order_.size() >= kMaxDownloadTokens) {
    downloads_.erase(download_order_.front());
    download_order_.pop_front();
  }
  downloads_[token] = std::move(source);
  download_order_.push_back(token);
  return token;
}

std::string FileStore::OfferAttachment(const Attachment& attachment) {
  return Offer(folder_ / (attachment.id + kAttachmentSuffix), RandomHex(16));
}

std::string FileStore::OfferBytes(std::shared_ptr<const std::string> bytes, std::string token) {
  return Offer(std::move(bytes), std::move(token));
}

// Reading changes nothing in the store, so chunks may be asked for in any order and more than
// once.
std::optional<DownloadChunk> FileStore::ReadChunk(const std::string& token, std::int64_t number) const {
  auto it = downloads_.find(token);
  if (it == downloads_.end() || number < 1) return std::nullopt;
  // The number is known to be at least 1 here, so the subtraction can't go below zero. The offset
  // is used only after the number has been checked against the chunk count.
  const std::uint64_t offset = static_cast<std::uint64_t>(number - 1) * kDownloadChunk;
  DownloadChunk chunk;
  if (const auto* bytes = std::get_if<std::shared_ptr<const std::string>>(&it->second)) {
    const std::string& all = **bytes;
    chunk.total_chunks = ChunkCount(all.size());
    if (number > chunk.total_chunks) return std::nullopt;
    if (offset < all.size()) chunk.bytes = all.substr(offset, kDownloadChunk);
    return chunk;
  }
  const auto& path = std::get<std::filesystem::path>(it->second);
  std::error_code ec;
  const std::uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  chunk.total_chunks = ChunkCount(size);
  if (number > chunk.total_chunks) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  // The last chunk is shorter: for 500000 bytes, chunk 3 starts at 409600 and holds 90400. A read
  // that yields fewer bytes than this sets the stream's fail state, and the caller gets nothing.
  chunk.bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kDownloadChunk, size - std::min(size, offset))));
  in.read(chunk.bytes.data(), static_cast<std::streamsize>(chunk.bytes.size()));
  if (!in) return std::nullopt;
  return chunk;
}

}  // namespace bx::demo
