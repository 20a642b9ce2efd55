// The fake business tier's streaming mode for file transfers: download chunks are made on the fly from their
// number, uploaded chunks are decoded, hashed and counted but not kept, so a transfer of any size costs the fake
// one chunk of memory.
#pragma once

#include "fakes/fake_bt.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bx::testkit {

struct FileTransferOptions {
  std::uint64_t download_size = 0;  // bytes of the file served by "FILE_Download_Chunk"
  std::size_t chunk_size = 204800;
  // TotalChunks as written in every chunk reply; negative: the true count for download_size.
  std::int64_t total_chunks = -1;
  std::int64_t fail_download_chunk = 0;  // this chunk number is answered 500 with a body that is no JSON
  std::int64_t fail_upload_chunk = 0;    // this chunk number is answered with a string documentError
  std::int64_t break_upload_chunk = 0;   // this chunk number is answered 500 with a body that is no JSON
  // Before each upload chunk's answer: long enough for the server to read the next chunk meanwhile.
  std::chrono::milliseconds upload_delay{0};
};

struct UploadedChunk {
  std::int64_t number = 0;  // CurrentChunkNum
  std::int64_t total = 0;   // TotalChunks
  std::int64_t file_size = 0;
  std::size_t bytes = 0;    // decoded Data
};

class FileTransferBt {
 public:
  // Takes over FakeBt's answers to "FILE_Download_Chunk" and "FILE_Upload_Chunk"; every other document keeps
  // the fake's scripted answers.
  FileTransferBt(FakeBt& fake, FileTransferOptions options);
  ~FileTransferBt();
  FileTransferBt(const FileTransferBt&) = delete;
  FileTransferBt& operator=(const FileTransferBt&) = delete;

  // The bytes of download chunk number (from 1): a 256-byte pattern shifted by the number, cut to the file.
  static std::string ChunkBytes(std::int64_t number, const FileTransferOptions& options);

  std::vector<UploadedChunk> Uploaded() const;
  std::uint64_t uploaded_bytes() const;
  // SHA-256 in hex of every uploaded chunk's bytes in arrival order.
  std::string UploadSha256() const;
  // The ChunkNumber of every chunk request, in arrival order.
  std::vector<std::int64_t> DownloadRequests() const;

  struct State;

 private:
  FakeBt& fake_;
  std::shared_ptr<State> state_;
};

// SHA-256 in hex.
std::string Sha256Hex(std::string_view bytes);

}  // namespace bx::testkit
