// The attachments of the client records and every file the business tier hands out in chunks. Uploaded chunks
// are appended, in order, to a file in the demonstration's own folder; a download is cut from such a file, or
// from a report file made in memory, one chunk per request, under a token handed out for it.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace bx::demo {

// The server asks for downloads in chunks of whatever size the business tier chooses; this is the size it
// uploads in, so both directions look alike in a trace.
inline constexpr std::size_t kDownloadChunk = 204800;
// Attachments live on the demonstration's disk; a larger one is refused before its first chunk is kept.
inline constexpr std::uint64_t kMaxAttachmentBytes = 64ull * 1024 * 1024;
// Tokens of uploads that were started but never finished, and of downloads handed out: the oldest are
// forgotten beyond these, so a page that starts many and ends none cannot grow the demonstration.
inline constexpr std::size_t kMaxOpenUploads = 64;
inline constexpr std::size_t kMaxDownloadTokens = 1024;

struct Attachment {
  std::string id;  // lower case: the download URL reaches the business tier lower-cased
  std::string client;
  std::string name;
  std::uint64_t size = 0;
};

struct DownloadChunk {
  std::string bytes;
  std::int64_t total_chunks = 0;
};

class FileStore {
 public:
  // Files of an earlier run in the folder (their records lived in memory only) are removed.
  explicit FileStore(std::filesystem::path folder);

  // A new upload for the client: the FileToken under which its chunks are to come.
  std::string StartUpload(const std::string& client);
  // The store request: the file's name and declared size. An error text when the token is unknown.
  std::optional<std::string> Store(const std::string& file_token, std::uint64_t size, const std::string& name);
  // One chunk, numbered from 1; the last one makes the file an attachment of its client. An error text for the
  // chunk's documentError.
  std::optional<std::string> AppendChunk(const std::string& file_token, std::int64_t number, std::int64_t total,
                                         const std::string& bytes);

  std::vector<Attachment> AttachmentsOf(const std::string& client) const;
  std::optional<Attachment> FindAttachment(const std::string& id) const;
  // False when there is no such attachment. Download tokens handed out for it stop working.
  bool DeleteAttachment(const std::string& id);

  // A token for the download of an attachment or of bytes in memory.
  std::string OfferAttachment(const Attachment& attachment);
  std::string OfferBytes(std::shared_ptr<const std::string> bytes, std::string token);
  // Chunk `number` (from 1) of the download; nothing for an unknown token or a chunk past the end.
  std::optional<DownloadChunk> ReadChunk(const std::string& token, std::int64_t number) const;

 private:
  struct Upload {
    std::string client;
    std::string name;
    std::uint64_t size = 0;
    std::uint64_t received = 0;
    std::int64_t next_chunk = 1;
    bool stored = false;
  };
  using Source = std::variant<std::filesystem::path, std::shared_ptr<const std::string>>;

  std::filesystem::path PartPath(const std::string& file_token) const;
  std::string Offer(Source source, std::string token);

  std::filesystem::path folder_;
  std::map<std::string, Upload> uploads_;
  std::deque<std::string> upload_order_;
  std::map<std::string, Attachment> attachments_;
  std::map<std::string, Source> downloads_;
  std::deque<std::string> download_order_;
};

}  // namespace bx::demo
