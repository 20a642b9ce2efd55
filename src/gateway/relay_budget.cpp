/*
 * Shares a fixed number of bytes among coroutines, counting what is held in used_ under mutex_.
 * Acquire takes its bytes at once when nobody is ahead, else queues a Waiter and sleeps on its
 * timer. Shrinking or destroying a Share returns bytes through GiveBack, which grants to queued
 * waiters under the lock and wakes them after it is released.
 */
#include "gateway/relay_budget.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

namespace bx::gateway {

struct MemoryBudget::Waiter {
  Waiter(const asio::any_io_executor& executor, std::uint64_t wanted) : timer(executor), bytes(wanted) {}
  // Expires at the time limit; cancelled (on its own executor) when the share is granted.
  asio::steady_timer timer;
  const std::uint64_t bytes;
  bool granted = false;  // under the budget's lock
};

std::shared_ptr<MemoryBudget> MemoryBudget::Make(Options options) {
  return std::shared_ptr<MemoryBudget>(new MemoryBudget(options));
}

MemoryBudget::MemoryBudget(Options options) : options_(options) {}

MemoryBudget::~MemoryBudget() = default;

MemoryBudget::Share::Share(std::shared_ptr<MemoryBudget> budget, std::uint64_t bytes)
    : budget_(std::move(budget)), bytes_(bytes) {}

MemoryBudget::Share::Share(Share&& other) noexcept
    : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}

MemoryBudget::Share& MemoryBudget::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    // The old bytes go back to their own budget first; overwriting them would leave them counted
    // as used for good.
    Release();
    budget_ = std::move(other.budget_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

MemoryBudget::Share::~Share() { Release(); }

void MemoryBudget::Share::ShrinkTo(std::uint64_t bytes) {
  // Also covers a moved-from or already released share, so the destructor after Release gives
  // nothing back twice.
  if (!budget_ || bytes >= bytes_) return;
  const std::uint64_t given = bytes_ - bytes;
  bytes_ = bytes;
  budget_->GiveBack(given);
}

std::uint64_t MemoryBudget::in_use() const {
  std::lock_guard lock(mutex_);
  return used_;
}

std::size_t MemoryBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return first_.size() + ordinary_.size();
}

// The ordinary line is served only once the first line is empty. With a total of 100 and 50 used,
// first waiting for 30 and ordinary for 30 then 10, only the 30 in first is granted: 20 remain,
// and the 10 stays behind its head.
void MemoryBudget::ServeLocked(std::deque<std::shared_ptr<Waiter>>& woken) {
  // Strictly in order within a line, so a large share is never passed over for ever by small ones.
  auto serve = [&](std::deque<std::shared_ptr<Waiter>>& line) {
    // Grants are made only when they fit, so used_ never exceeds the total and this unsigned
    // subtraction cannot wrap.
    while (!line.empty() && line.front()->bytes <= options_.total - used_) {
      used_ += line.front()->bytes;
      line.front()->granted = true;
      woken.push_back(std::move(line.front()));
      line.pop_front();
    }
    return line.empty();
  };
  if (serve(first_)) serve(ordinary_);
}

void MemoryBudget::Wake(std::deque<std::shared_ptr<Waiter>>& woken) {
  for (std::shared_ptr<Waiter>& waiter : woken) {
    // Copied out before the post, whose capture moves waiter away.
    const asio::any_io_executor executor = waiter->timer.get_executor();
    asio::post(executor, [waiter = std::move(waiter)] { waiter->timer.cancel(); });
  }
}

void MemoryBudget::GiveBack(std::uint64_t bytes) {
  std::deque<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mutex_);
    used_ -= bytes;
    ServeLocked(woken);
  }
  Wake(woken);
}

asio::awaitable<MemoryBudget::Grant> MemoryBudget::Acquire(std::uint64_t bytes, bool first) {
  const std::shared_ptr<MemoryBudget> self = shared_from_this();  // a waiter outlives a swapped budget
  // Unclamped, a larger request could never fit and would block its line until it timed out.
  bytes = std::min(bytes, options_.total);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  bool full = false;
  {
    std::lock_guard lock(mutex_);
    // Free bytes alone are not enough: an ordinary request also queues behind any waiter, or it
    // would overtake them.
    const bool nobody_ahead = first ? first_.empty() : first_.empty() && ordinary_.empty();
    if (nobody_ahead && bytes <= options_.total - used_) {
      used_ += bytes;
    } else if (first_.size() + ordinary_.size() >= options_.max_waiters) {
      full = true;
    } else {
      waiter = std::make_shared<Waiter>(executor, bytes);
      waiter->timer.expires_after(options_.wait);
      (first ? first_ : ordinary_).push_back(waiter);
    }
  }
  if (!waiter) {
    if (full) co_return Grant{Outcome::queue_full, {}};
    co_return Grant{Outcome::granted, Share(self, bytes)};
  }

  // A wait that never ends (its context torn down with the process) still leaves the line, and gives back a
  // share granted too late.
  struct Leave {
    MemoryBudget* budget;
    const std::shared_ptr<Waiter>& waiter;
    const bool first;
    ~Leave() {
      if (budget) budget->LeaveLine(waiter, first);
    }
  } leave{this, waiter, first};
  boost::system::error_code ec;
  // The outcome is read from granted, not ec, since a grant can arrive just as the timer expires.
  // On a one-thread executor the posted cancel cannot run before this wait has started; an earlier
  // cancel would be lost.
  co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  {
    std::lock_guard lock(mutex_);
    if (waiter->granted) leave.budget = nullptr;
  }
  // A grant can still land after the unlock above; LeaveLine checks again under the lock and
  // returns it.
  if (leave.budget) co_return Grant{Outcome::timed_out, {}};
  co_return Grant{Outcome::granted, Share(self, bytes)};
}

void MemoryBudget::LeaveLine(const std::shared_ptr<Waiter>& waiter, bool first) {
  std::deque<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mutex_);
    if (waiter->granted) {
      used_ -= waiter->bytes;
    } else {
      auto& line = first ? first_ : ordinary_;
      // Granting and leaving the line happen under one lock, so an ungranted waiter is still found
      // here.
      line.erase(std::find(line.begin(), line.end(), waiter));
    }
    // The head of a line leaving may let those behind it in.
    ServeLocked(woken);
  }
  Wake(woken);
}

}  // namespace bx::gateway
