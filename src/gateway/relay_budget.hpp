// The process-wide budget for the memory of large relay exchanges: an exchange takes a share, sized from
// its documents, before it builds them, and gives it back as they are freed. One that cannot get its share
// waits in line for it, holding no thread, up to a time limit.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace bx::gateway {

namespace asio = boost::asio;

// A large document's share is its size times this. Measured on the running server, one document at a time
// (VmHWM over its idle size, 16 MiB documents): rows of cells 7 to 8 times, small objects 18 times, and the
// worst shape, zeros nested 58 deep (every value on a line of its own with a tab per level, beside its tree),
// 46 times as a request and 48 as an answer, which is written four levels deeper.
inline constexpr std::uint64_t kRelayMemoryFactor = 50;
// 640 MiB holds a dozen 1 MiB envelopes at once, or one of 12 MiB; a larger one waits until it can run alone
// (a 16 MiB one of the worst shape took 750 MiB). Beside it the process stays small (15 MiB idle, 53 MiB with
// 10,000 idle connections, buffers of 4 MiB and more given back when freed), so it stays under 1 GiB.
inline constexpr std::uint64_t kRelayMemoryBudget = 640ull * 1024 * 1024;
// A waiting request holds its connection and a few KiB, and a long line is served one large envelope at a time;
// past this many waiting, a flood of large posts is refused at once instead of piling up.
inline constexpr std::size_t kRelayMemoryWaiters = 1024;
// Half the business tier's own exchange limit: a waiting request still ends within the time a relay
// exchange may take, and a 16 MiB envelope runs through in well under a second, so a long line drains.
inline constexpr std::chrono::seconds kRelayMemoryWait{60};

class MemoryBudget : public std::enable_shared_from_this<MemoryBudget> {
 public:
  struct Options {
    std::uint64_t total = kRelayMemoryBudget;
    std::chrono::steady_clock::duration wait = kRelayMemoryWait;
    std::size_t max_waiters = kRelayMemoryWaiters;
  };
  static std::shared_ptr<MemoryBudget> Make(Options options);

  // Bytes held in the budget until the share ends (or shrinks); movable, empty when default-made.
  class Share {
   public:
    Share() = default;
    Share(Share&& other) noexcept;
    Share& operator=(Share&& other) noexcept;
    ~Share();
    std::uint64_t bytes() const { return bytes_; }
    explicit operator bool() const { return bytes_ > 0; }
    // Gives back all but `bytes` (a share never grows).
    void ShrinkTo(std::uint64_t bytes);
    void Release() { ShrinkTo(0); }

   private:
    friend class MemoryBudget;
    Share(std::shared_ptr<MemoryBudget> budget, std::uint64_t bytes);
    std::shared_ptr<MemoryBudget> budget_;
    std::uint64_t bytes_ = 0;
  };

  enum class Outcome { granted, timed_out, queue_full };
  struct Grant {
    Outcome outcome = Outcome::granted;
    Share share;
  };

  // Waits in line (first: ahead of every ordinary request) until `bytes` fit, at most the time limit.
  // A share above the total is asked for as the total. The caller's executor must run on one thread, as each
  // of the server's io_contexts does: the wake-up is posted to it.
  asio::awaitable<Grant> Acquire(std::uint64_t bytes, bool first = false);

  std::uint64_t total() const { return options_.total; }
  std::chrono::steady_clock::duration wait() const { return options_.wait; }
  std::uint64_t in_use() const;
  std::size_t waiting() const;

  ~MemoryBudget();
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  struct Waiter;

 private:
  explicit MemoryBudget(Options options);
  void GiveBack(std::uint64_t bytes);
  // A waiter that gives up: out of its line, or its late grant given back.
  void LeaveLine(const std::shared_ptr<Waiter>& waiter, bool first);
  // With the lock held: grants to the heads of the lines as long as they fit, in order.
  void ServeLocked(std::deque<std::shared_ptr<Waiter>>& woken);
  static void Wake(std::deque<std::shared_ptr<Waiter>>& woken);

  const Options options_;
  mutable std::mutex mutex_;  // never held across a wait
  std::uint64_t used_ = 0;
  std::deque<std::shared_ptr<Waiter>> first_;
  std::deque<std::shared_ptr<Waiter>> ordinary_;
};

// The relay's budget. Tests put a smaller one in place while nothing is being served.
inline std::shared_ptr<MemoryBudget> relayBudget = MemoryBudget::Make(MemoryBudget::Options{});

}  // namespace bx::gateway
