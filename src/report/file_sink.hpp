// A report file downloaded chunk by chunk: each chunk is written on the blocking pool while the download fetches
// the next one, and a chunk that would pass the file's limit is refused.
#pragma once

#include "files/download.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <string_view>

namespace bx::report {

namespace asio = boost::asio;

class FileSink final : public files::ByteSink {
 public:
  // The descriptor stays the caller's, who closes it after Finish.
  FileSink(asio::any_io_executor executor, int fd, std::uint64_t limit);
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  // Waits for the previous chunk's write, then hands this one to the pool and returns. A failed write shows
  // at the next Write or at Finish: a full disk still stops the download, one chunk request later. Waiting
  // for each write before fetching the next chunk put two thread hand-overs per chunk on the download's path.
  asio::awaitable<boost::system::error_code> Write(std::string_view bytes) override;
  // The last chunk's write; the file is whole when it gives no error.
  asio::awaitable<boost::system::error_code> Finish();

  struct Pending;

 private:
  asio::awaitable<boost::system::error_code> Settle();

  asio::any_io_executor executor_;
  int fd_;
  std::uint64_t limit_;
  std::uint64_t written_ = 0;
  std::shared_ptr<Pending> pending_;  // the write under way, if any
};

}  // namespace bx::report
