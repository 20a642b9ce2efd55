// The one pool of threads for work that cannot be asynchronous (file writes and reads that may stall on a disk):
// a coroutine posts the work and awaits it, and its I/O thread serves other connections meanwhile.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace bx::support {

namespace asio = boost::asio;

// Threads of the process's pool. The work is small file writes and reads: a few threads keep one slow disk
// operation from holding up the others, and more would only queue inside the disk.
inline constexpr std::size_t kBlockingThreads = 4;
// Jobs waiting for a thread. A header log write holds a few kilobytes of text, so a full queue is about a
// megabyte; past it the poster's coroutine stays suspended until room frees (as a full channel makes a sender
// wait), so a flood slows the requests that make it instead of growing the pool.
inline constexpr std::size_t kBlockingQueueLimit = 256;

// What an awaiting coroutine gets (as an exception) when the pool shuts down before its work started.
inline constexpr const char* kPoolShutDown = "blocking-work pool is shut down";

namespace detail {

class PoolCore;
class ContextLink;

// One posted piece of work and the completion of the coroutine that waits for it. Destroyed without
// Complete(), it drops the completion (the coroutine is destroyed with its io_context, never resumed).
class Job {
 public:
  virtual ~Job() = default;
  // On a pool thread; fn's exception is kept for the awaiting coroutine.
  virtual void Run() noexcept = 0;
  // Hands the result to the caller's executor; never runs the caller inline.
  virtual void Complete() = 0;
  void Fail(std::exception_ptr error) { error_ = std::move(error); }
  ContextLink* link() const { return link_; }

 protected:
  explicit Job(ContextLink* link) : link_(link) {}
  std::exception_ptr error_;

 private:
  ContextLink* link_;
};

// The link of an execution context to the pools that hold its work; lives in the context as a service.
ContextLink& LinkOf(asio::execution_context& context);

template <class Value, class Fn, class Handler>
class JobFor final : public Job {
  using Executor = asio::associated_executor_t<Handler>;
  using Stored = std::conditional_t<std::is_void_v<Value>, bool, std::optional<Value>>;

 public:
  JobFor(Fn fn, Handler handler, Executor executor)
      : Job(&LinkOf(asio::query(executor, asio::execution::context))),
        fn_(std::move(fn)),
        // No work count of our own: co_spawn counts its coroutine as work of the context until it ends.
        handler_(std::move(handler)) {}

  void Run() noexcept override {
    try {
      if constexpr (std::is_void_v<Value>) {
        fn_();
      } else {
        value_.emplace(fn_());
      }
    } catch (...) {
      error_ = std::current_exception();
    }
  }

  void Complete() override {
    Executor executor = asio::get_associated_executor(handler_);
    if constexpr (std::is_void_v<Value>) {
      asio::post(executor, [handler = std::move(handler_), error = error_]() mutable { handler(error); });
    } else {
      asio::post(executor, [handler = std::move(handler_), error = error_, value = std::move(value_)]() mutable {
        handler(error, std::move(value));
      });
    }
  }

 private:
  Fn fn_;
  Handler handler_;
  Stored value_{};
};

}  // namespace detail

class BlockingPool {
 public:
  // The threads start with the first job.
  BlockingPool(std::size_t threads, std::size_t queue_limit);
  // Shutdown().
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs fn() on a pool thread. The awaiting coroutine resumes on its own executor with fn's result; an
  // exception thrown by fn is rethrown there, so work that must not fail catches its own. Work of an
  // io_context that is destroyed before the work started is dropped; work already running is waited for by
  // the context's destructor, so fn must not wait for the io_contexts themselves.
  template <class Fn>
  asio::awaitable<std::invoke_result_t<Fn&>> Run(Fn fn);

  // Stops taking work: jobs not yet started complete with kPoolShutDown, running ones finish, the threads end.
  // Later Runs complete with kPoolShutDown at once. Safe more than once.
  void Shutdown();

  // Test seam: jobs queued for a thread, waiting for room in the queue, and running.
  struct Counts {
    std::size_t queued = 0;
    std::size_t waiting = 0;
    std::size_t running = 0;
  };
  Counts counts() const;

 private:
  void Submit(std::unique_ptr<detail::Job> job);

  std::shared_ptr<detail::PoolCore> core_;
};

// The process's pool (kBlockingThreads threads, kBlockingQueueLimit queued jobs).
BlockingPool& BlockingWork();
// At process end, before the io_contexts and the logs go.
void ShutdownBlockingWork();

// co_await RunBlocking(fn) runs fn on the process's pool and gives its result. Pass a named function object
// (std::move(fn)), not a lambda written in the co_await: GCC 12 copies such a temporary byte by byte into the
// coroutine, which breaks captured strings.
template <class Fn>
asio::awaitable<std::invoke_result_t<Fn&>> RunBlocking(Fn fn) {
  return BlockingWork().Run(std::move(fn));
}

template <class Fn>
asio::awaitable<std::invoke_result_t<Fn&>> BlockingPool::Run(Fn fn) {
  using Value = std::invoke_result_t<Fn&>;
  auto initiate = [this](auto handler, Fn work) {
    auto executor = asio::get_associated_executor(handler);
    using Handler = decltype(handler);
    Submit(std::make_unique<detail::JobFor<Value, Fn, Handler>>(std::move(work), std::move(handler),
                                                                 std::move(executor)));
  };
  if constexpr (std::is_void_v<Value>) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
        std::move(initiate), asio::use_awaitable, std::move(fn));
  } else {
    std::optional<Value> value = co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                                               void(std::exception_ptr, std::optional<Value>)>(
        std::move(initiate), asio::use_awaitable, std::move(fn));
    co_return std::move(*value);
  }
}

}  // namespace bx::support
