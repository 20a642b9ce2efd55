#include "support/blocking_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace bx::support {

namespace detail {

class PoolCore : public std::enable_shared_from_this<PoolCore> {
 public:
  PoolCore(std::size_t threads, std::size_t queue_limit)
      : thread_count_(std::max<std::size_t>(threads, 1)), queue_limit_(std::max<std::size_t>(queue_limit, 1)) {}

  void Submit(std::unique_ptr<Job> job);
  void Shutdown();
  // The context of link is being destroyed: its jobs that have not started are dropped, and this returns once
  // none of its jobs is running, so no completion reaches the context after it is gone.
  void Forget(ContextLink* link);
  BlockingPool::Counts counts() const;

 private:
  void Work();
  // Moves jobs that wait for room into the queue while it has room. Called with the lock held.
  void Refill();
  bool Runs(const ContextLink* link) const;

  const std::size_t thread_count_;
  const std::size_t queue_limit_;
  mutable std::mutex mutex_;
  std::condition_variable job_ready_;
  std::condition_variable job_done_;
  std::deque<std::unique_ptr<Job>> queued_;
  std::deque<std::unique_ptr<Job>> waiting_;
  std::vector<const Job*> running_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

class ContextLink final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit ContextLink(asio::execution_context& context) : service(context) {}

  // False once the context is being destroyed: its new work is dropped.
  bool Register(const std::shared_ptr<PoolCore>& pool) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    for (const auto& known : pools_)
      if (!known.owner_before(pool) && !pool.owner_before(known)) return true;
    std::erase_if(pools_, [](const std::weak_ptr<PoolCore>& known) { return known.expired(); });
    pools_.push_back(pool);
    return true;
  }

 private:
  // Runs first in the context's destructor (services shut down in reverse order of creation, so the
  // scheduler is still there): completions posted meanwhile are destroyed with the context's other handlers.
  void shutdown() override {
    std::vector<std::weak_ptr<PoolCore>> pools;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      pools.swap(pools_);
    }
    for (const auto& known : pools)
      if (auto pool = known.lock()) pool->Forget(this);
  }

  std::mutex mutex_;
  bool closed_ = false;
  std::vector<std::weak_ptr<PoolCore>> pools_;
};

asio::execution_context::id ContextLink::id;

ContextLink& LinkOf(asio::execution_context& context) { return asio::use_service<ContextLink>(context); }

namespace {

std::exception_ptr ShutDownError() {
  return std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::operation_canceled),
                                                   kPoolShutDown));
}

}  // namespace

void PoolCore::Submit(std::unique_ptr<Job> job) {
  // A context in its destructor runs nothing that could await the result.
  if (!job->link()->Register(shared_from_this())) return;
  std::lock_guard lock(mutex_);
  if (stopping_) {
    job->Fail(ShutDownError());
    job->Complete();
    return;
  }
  if (threads_.empty()) {
    try {
      for (std::size_t i = 0; i < thread_count_; ++i)
        threads_.emplace_back([self = shared_from_this()] { self->Work(); });
    } catch (const std::system_error&) {
      if (threads_.empty()) {
        job->Fail(std::current_exception());
        job->Complete();
        return;
      }
    }
  }
  if (queued_.size() < queue_limit_ && waiting_.empty()) {
    queued_.push_back(std::move(job));
    job_ready_.notify_one();
  } else {
    waiting_.push_back(std::move(job));
  }
}

void PoolCore::Refill() {
  while (queued_.size() < queue_limit_ && !waiting_.empty()) {
    queued_.push_back(std::move(waiting_.front()));
    waiting_.pop_front();
    job_ready_.notify_one();
  }
}

bool PoolCore::Runs(const ContextLink* link) const {
  return std::any_of(running_.begin(), running_.end(), [link](const Job* job) { return job->link() == link; });
}

void PoolCore::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    job_ready_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
    if (queued_.empty()) return;
    std::unique_ptr<Job> job = std::move(queued_.front());
    queued_.pop_front();
    Refill();
    running_.push_back(job.get());
    lock.unlock();
    job->Run();
    lock.lock();
    // Under the lock, so a context's destructor (Forget) cannot pass between this post and its context.
    job->Complete();
    std::erase(running_, job.get());
    job.reset();
    job_done_.notify_all();
  }
}

void PoolCore::Forget(ContextLink* link) {
  std::vector<std::unique_ptr<Job>> dropped;
  {
    std::unique_lock lock(mutex_);
    for (auto* jobs : {&queued_, &waiting_}) {
      auto mine = std::stable_partition(jobs->begin(), jobs->end(),
                                        [link](const std::unique_ptr<Job>& job) { return job->link() != link; });
      std::move(mine, jobs->end(), std::back_inserter(dropped));
      jobs->erase(mine, jobs->end());
    }
    Refill();
    job_done_.wait(lock, [&] { return !Runs(link); });
  }
  // Outside the lock: destroying a completion hands its coroutine's unwinding to the context.
  dropped.clear();
}

void PoolCore::Shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto* jobs : {&queued_, &waiting_}) {
      for (auto& job : *jobs) {
        job->Fail(ShutDownError());
        job->Complete();
      }
      jobs->clear();
    }
    threads.swap(threads_);
  }
  job_ready_.notify_all();
  for (std::thread& thread : threads) {
    // Work that shuts the pool down cannot wait for its own thread.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

BlockingPool::Counts PoolCore::counts() const {
  std::lock_guard lock(mutex_);
  return {queued_.size(), waiting_.size(), running_.size()};
}

}  // namespace detail

BlockingPool::BlockingPool(std::size_t threads, std::size_t queue_limit)
    : core_(std::make_shared<detail::PoolCore>(threads, queue_limit)) {}

BlockingPool::~BlockingPool() { Shutdown(); }

void BlockingPool::Shutdown() { core_->Shutdown(); }

BlockingPool::Counts BlockingPool::counts() const { return core_->counts(); }

void BlockingPool::Submit(std::unique_ptr<detail::Job> job) { core_->Submit(std::move(job)); }

BlockingPool& BlockingWork() {
  static BlockingPool pool(kBlockingThreads, kBlockingQueueLimit);
  return pool;
}

void ShutdownBlockingWork() { BlockingWork().Shutdown(); }

}  // namespace bx::support
