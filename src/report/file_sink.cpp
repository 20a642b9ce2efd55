/*
 * Writes a download to a descriptor one chunk behind its arrival: Write settles the previous
 * chunk, checks the limit, copies the new bytes and spawns WriteOnPool, whose result waits in a
 * one-slot channel until Settle takes it. At most one write is under way, so chunks land in order.
 * Finish has to come before the descriptor is closed, as the last write may still be using it.
 */
#include "report/file_sink.hpp"

#include "support/blocking_pool.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <string>
#include <utility>

#include <unistd.h>

namespace bx::report {

namespace {

using boost::system::error_code;

struct WriteAll {
  int fd;
  std::string bytes;
  error_code operator()() const {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
      // A signal before any byte moved is no failure. A short write just moves done on: 4096 of
      // 10000 bytes leave 5904 for the next turn.
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0) return {errno, boost::system::system_category()};
      done += static_cast<std::size_t>(wrote);
    }
    return {};
  }
};

}  // namespace

// The writer's result, handed over once; thread-safe, since the writer may complete on another thread of the
// caller's io_context.
struct FileSink::Pending {
  explicit Pending(const asio::any_io_executor& executor) : done(executor, 1) {}
  asio::experimental::concurrent_channel<void(error_code, error_code)> done;
};

namespace {

asio::awaitable<void> WriteOnPool(std::shared_ptr<FileSink::Pending> pending, WriteAll job) {
  error_code result;
  try {
    result = co_await support::RunBlocking(std::move(job));
  } catch (const std::exception&) {
    result = make_error_code(boost::system::errc::operation_canceled);  // the pool shut down
  }
  // The write's error travels as the second value, which leaves the first to the channel's own
  // failures.
  pending->done.try_send(error_code{}, result);
}

}  // namespace

FileSink::FileSink(asio::any_io_executor executor, int fd, std::uint64_t limit)
    : executor_(std::move(executor)), fd_(fd), limit_(limit) {}

asio::awaitable<error_code> FileSink::Write(std::string_view bytes) {
  if (const error_code failed = co_await Settle()) co_return failed;
  if (written_ + bytes.size() > limit_) co_return make_error_code(boost::system::errc::file_too_large);
  pending_ = std::make_shared<Pending>(executor_);
  // The job owns a copy of the bytes, since the caller's view need not outlive this call.
  asio::co_spawn(executor_, WriteOnPool(pending_, WriteAll{fd_, std::string(bytes)}), asio::detached);
  written_ += bytes.size();
  co_return error_code{};
}

asio::awaitable<error_code> FileSink::Finish() { co_return co_await Settle(); }

asio::awaitable<error_code> FileSink::Settle() {
  if (!pending_) co_return error_code{};
  // Clearing pending_ first means a result is received once; a further Settle finds nothing and
  // reports success.
  const std::shared_ptr<Pending> pending = std::exchange(pending_, nullptr);
  auto [channel_error, result] = co_await pending->done.async_receive(asio::as_tuple(asio::use_awaitable));
  co_return channel_error ? channel_error : result;
}

}  // namespace bx::report
