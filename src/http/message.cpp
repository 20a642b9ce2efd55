/*
 * Keeps the state of an answer: a buffered body, an open file or a stream of chunks passed on to
 * the exchange. The response owns at most one descriptor, and setting a text, a redirect or
 * another file closes the one it held.
 */
#include "http/message.hpp"

#include <boost/asio/error.hpp>

#include <unistd.h>

namespace bx::http {

void Response::PlainText(bhttp::status status, std::string_view text) {
  header.result(status);
  header.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  header.set("X-Content-Type-Options", "nosniff");
  header.erase(bhttp::field::content_length);
  body.assign(text);
  body.push_back('\n');
  // release_file forgets the descriptor before it is closed, so the destructor cannot close it a
  // second time.
  if (file_fd_ >= 0) ::close(release_file());
}

void Response::Redirect(bhttp::status status, std::string_view location) {
  header.result(status);
  header.set(bhttp::field::location, location);
  body.clear();
  if (file_fd_ >= 0) ::close(release_file());
}

void Response::SendFile(int fd, std::uint64_t size, std::uint64_t offset) {
  // Passing the descriptor already held only changes the range; closing it here would leave the
  // answer without its file.
  if (file_fd_ >= 0 && file_fd_ != fd) ::close(file_fd_);
  file_fd_ = fd;
  file_size_ = size;
  file_offset_ = offset;
  body.clear();
}

int Response::release_file() {
  int fd = file_fd_;
  file_fd_ = -1;
  file_size_ = 0;
  file_offset_ = 0;
  return fd;
}

asio::awaitable<void> Response::WriteChunk(std::string_view data, boost::system::error_code& ec) {
  if (!exchange_) {
    ec = asio::error::not_connected;
    co_return;
  }
  // Set before the write, so streaming() is true even if the write fails.
  streaming_ = true;
  co_await exchange_->WriteChunk(header, data, ec);
}

asio::awaitable<void> Response::FinishChunks(boost::system::error_code& ec) {
  if (!exchange_) {
    ec = asio::error::not_connected;
    co_return;
  }
  streaming_ = true;
  co_await exchange_->FinishChunks(header, ec);
}

Response::~Response() {
  if (file_fd_ >= 0) ::close(file_fd_);
}

}  // namespace bx::http
