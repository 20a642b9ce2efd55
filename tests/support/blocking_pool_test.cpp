/*
 * Exercises a BlockingPool from coroutines: where work runs, where the caller resumes, what a full
 * queue does, and what becomes of work when its context or the pool goes. A test spawns a
 * coroutine that awaits Run and reads the outcome through a future. Tests that need a fixed moment
 * hold the pool thread at a gate, poll the pool's counts until they match, act, and then open the
 * gate. Declaration order matters there: the object that opens the gate comes last, so it is
 * destroyed first.
 */
#include "support/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace bx::support {
namespace {

using namespace std::chrono_literals;

// Generous: only a broken pool makes a test wait this long.
constexpr auto kPatience = 20s;

// Holds pool threads until opened.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so a waiter cannot find the gate closed and then miss the notification.
    // Nothing closes the gate again, so opening it twice does no harm.
    open_ = true;
    changed_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Opens the gate on every way out of a test, so a failed assertion cannot leave a pool thread waiting for ever
// in the destructor of the pool or of a context. Declared after both.
class OpenOnExit {
 public:
  explicit OpenOnExit(Gate& gate) : gate_(gate) {}
  ~OpenOnExit() { gate_.Open(); }
  OpenOnExit(const OpenOnExit&) = delete;
  OpenOnExit& operator=(const OpenOnExit&) = delete;

 private:
  Gate& gate_;
};

// Waits until the pool's counts are as expected.
bool CountsBecome(const BlockingPool& pool, std::size_t queued, std::size_t waiting, std::size_t running) {
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < end) {
    // One snapshot serves all three comparisons; separate calls could mix counts from different
    // moments.
    BlockingPool::Counts counts = pool.counts();
    if (counts.queued == queued && counts.waiting == waiting && counts.running == running) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// An io_context run by a thread of its own until the object goes.
class ContextThread {
 public:
  // The guard keeps run() from returning while the context has no work yet. The thread starts
  // running the context at once, so thread_ must stay the last member, initialised after the other
  // two.
  ContextThread() : guard_(context_.get_executor()), thread_([this] { context_.run(); }) {}
  ~ContextThread() { Stop(); }
  void Stop() {
    guard_.reset();
    // Makes run() return without serving the handlers still pending; they stay in the context
    // until it is destroyed. A second call, such as the destructor's after an explicit Stop(),
    // finds the thread no longer joinable and skips the join.
    context_.stop();
    if (thread_.joinable()) thread_.join();
  }
  asio::io_context& context() { return context_; }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// Runs the task on the calling thread: co_spawn merely schedules it, run() drives it to its end,
// and get() hands over the result or rethrows the task's exception.
template <class T>
T Await(asio::io_context& context, asio::awaitable<T> task) {
  auto done = asio::co_spawn(context, std::move(task), asio::use_future);
  // A context whose run() has used up its work counts as stopped. Without the restart a second
  // Await on the same context would return from run() at once and then block in get().
  context.restart();
  context.run();
  return done.get();
}

TEST(BlockingPool, GivesTheResultOrRethrowsTheException) {
  BlockingPool pool(2, 8);
  asio::io_context context;
  auto number = [] { return 42; };
  EXPECT_EQ(Await(context, pool.Run(number)), 42);

  // Longer than a short string, so a copy instead of a move would show.
  auto text = [owned = std::string(100, 'x')]() mutable { return std::move(owned); };
  EXPECT_EQ(Await(context, pool.Run(std::move(text))), std::string(100, 'x'));

  auto moveOnly = [] { return std::make_unique<int>(7); };
  EXPECT_EQ(*Await(context, pool.Run(moveOnly)), 7);

  bool ran = false;
  auto nothing = [&ran] { ran = true; };
  Await(context, pool.Run(nothing));
  EXPECT_TRUE(ran);

  auto failing = []() -> int { throw std::runtime_error("disk on fire"); };
  try {
    Await(context, pool.Run(failing));
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& failure) {
    EXPECT_STREQ(failure.what(), "disk on fire");
  }
  // An int has no std::exception base, so this shows that the type thrown does not matter.
  auto failingVoid = [] { throw 7; };
  EXPECT_THROW(Await(context, pool.Run(failingVoid)), int);
}

TEST(BlockingPool, RunsOffTheCallersThreadAndResumesOnItsExecutor) {
  BlockingPool pool(2, 8);
  ContextThread io;
  auto task = [&]() -> asio::awaitable<std::vector<std::thread::id>> {
    // Three ids are gathered: before the pool is used, inside the job, and after resuming. The
    // first and last must be the context's thread, the middle one must not.
    std::vector<std::thread::id> seen{std::this_thread::get_id()};
    auto where = [] { return std::this_thread::get_id(); };
    seen.push_back(co_await pool.Run(where));
    seen.push_back(std::this_thread::get_id());
    co_return seen;
  };
  std::vector<std::thread::id> seen = asio::co_spawn(io.context(), task(), asio::use_future).get();
  EXPECT_EQ(seen[0], io.id());
  EXPECT_NE(seen[1], io.id());
  EXPECT_EQ(seen[2], io.id());
}

TEST(BlockingPool, ResumesOnTheCallersStrand) {
  BlockingPool pool(2, 8);
  asio::thread_pool threads(4);
  // Four threads serve the strand, so a thread id would prove nothing here; the test asks the
  // strand itself whether the coroutine is inside it after each of the 20 resumptions.
  auto strand = asio::make_strand(threads.get_executor());
  auto task = [&]() -> asio::awaitable<int> {
    int inStrand = 0;
    for (int i = 0; i < 20; ++i) {
      auto nothing = [] {};
      co_await pool.Run(nothing);
      inStrand += strand.running_in_this_thread() ? 1 : 0;
    }
    co_return inStrand;
  };
  EXPECT_EQ(asio::co_spawn(strand, task(), asio::use_future).get(), 20);
  threads.join();
}

TEST(BlockingPool, ServesSeveralContextsEachOnItsOwnThread) {
  BlockingPool pool(3, 4);
  constexpr int kContexts = 4;
  constexpr int kTasks = 25;
  std::vector<std::unique_ptr<ContextThread>> contexts;
  for (int c = 0; c < kContexts; ++c) contexts.push_back(std::make_unique<ContextThread>());
  // The captured references live in the lambda object and not in the coroutine frame, so task has
  // to outlive its coroutines; the loop over the results sees to that. The parameters value and
  // home are kept in each frame.
  auto task = [&](int value, std::thread::id home) -> asio::awaitable<bool> {
    auto twice = [value] { return 2 * value; };
    int result = co_await pool.Run(twice);
    co_return result == 2 * value && std::this_thread::get_id() == home;
  };
  std::vector<std::future<bool>> results;
  // 25 rounds over 4 contexts make 100 coroutines for 3 pool threads and a queue of 4, so jobs
  // from different contexts compete for the same places.
  for (int t = 0; t < kTasks; ++t)
    for (auto& context : contexts)
      results.push_back(asio::co_spawn(context->context(), task(t, context->id()), asio::use_future));
  for (auto& result : results) EXPECT_TRUE(result.get());
}

TEST(BlockingPool, TheCallersContextKeepsRunningUntilTheWorkIsDone) {
  // run() returns when a context has no work left: a coroutine waiting for the pool must still count.
  BlockingPool pool(1, 1);
  asio::io_context context;
  auto slow = [] {
    std::this_thread::sleep_for(50ms);
    return 5;
  };
  auto done = asio::co_spawn(context, pool.Run(slow), asio::use_future);
  context.run();
  // Asks without waiting, because run() has already returned. Had it returned early, the assertion
  // would end the test before get() could block with nobody running the context.
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(done.get(), 5);
}

TEST(BlockingPool, AFullQueueMakesPostersWaitWithoutBlockingTheirThread) {
  Gate gate;
  BlockingPool pool(1, 2);
  ContextThread io;
  OpenOnExit opener(gate);
  std::mutex mutex;
  std::vector<int> order;
  auto post = [&](int n) -> asio::awaitable<int> {
    // Job 0 holds the single pool thread, so the other four pile up behind it. Once the gate is
    // open the jobs run one after another, and order records the sequence in which the pool took
    // them.
    auto job = [&, n] {
      if (n == 0) gate.Wait();
      std::lock_guard lock(mutex);
      order.push_back(n);
      return n;
    };
    co_return co_await pool.Run(job);
  };
  std::vector<std::future<int>> results;
  for (int n = 0; n < 5; ++n) results.push_back(asio::co_spawn(io.context(), post(n), asio::use_future));

  // One running behind the gate, two queued, two waiting for room.
  ASSERT_TRUE(CountsBecome(pool, 2, 2, 1));
  // The posters' thread still serves other work meanwhile.
  std::promise<void> served;
  // The context has a single thread, which also ran the posters. Had one of them blocked it, this
  // handler would not run and the wait below would time out.
  asio::post(io.context(), [&] { served.set_value(); });
  EXPECT_EQ(served.get_future().wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(results[4].wait_for(0s), std::future_status::timeout);

  gate.Open();
  for (int n = 0; n < 5; ++n) EXPECT_EQ(results[n].get(), n);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(CountsBecome(pool, 0, 0, 0));
}

// Counts the coroutine frames that are destroyed.
struct FrameGone {
  std::atomic<int>* count;
  ~FrameGone() { ++*count; }
};

TEST(BlockingPool, AContextDestroyedWhileItsWorkIsOutDropsItSafely) {
  Gate gate;
  BlockingPool pool(1, 1);
  std::atomic<bool> firstRan{false}, secondRan{false}, thirdRan{false}, resumed{false};
  std::atomic<int> framesGone{0};
  // Held by pointer so that the test can destroy the context at a chosen moment, and from another
  // thread.
  auto context = std::make_unique<ContextThread>();
  OpenOnExit opener(gate);
  auto post = [&](std::atomic<bool>& ran, bool block) -> asio::awaitable<void> {
    FrameGone guard{&framesGone};
    auto job = [&ran, &gate, block] {
      if (block) gate.Wait();
      ran = true;
    };
    co_await pool.Run(job);
    resumed = true;
  };
  asio::co_spawn(context->context(), post(firstRan, true), asio::detached);
  asio::co_spawn(context->context(), post(secondRan, false), asio::detached);
  asio::co_spawn(context->context(), post(thirdRan, false), asio::detached);
  ASSERT_TRUE(CountsBecome(pool, 1, 1, 1));
  // With the context's thread gone no coroutine can resume, which is why resumed must still be
  // false at the end, even for the job that does run.
  context->Stop();

  // The destructor waits for the running job, then drops the other two.
  std::atomic<bool> destroyed{false};
  // Destroying the context blocks until the gate opens. On the test's own thread that would be a
  // deadlock, since the same thread opens the gate further down.
  std::thread destroyer([&] {
    context.reset();
    destroyed = true;
  });
  // Gives the destroyer time to get through if it does not wait for the job. A slow machine cannot
  // make the check below fail.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(destroyed);
  gate.Open();
  destroyer.join();
  EXPECT_TRUE(firstRan);
  EXPECT_FALSE(secondRan);
  EXPECT_FALSE(thirdRan);
  EXPECT_FALSE(resumed);
  EXPECT_EQ(framesGone, 3);
  EXPECT_TRUE(CountsBecome(pool, 0, 0, 0));

  // The pool goes on serving other contexts.
  asio::io_context other;
  auto three = [] { return 3; };
  EXPECT_EQ(Await(other, pool.Run(three)), 3);
}

TEST(BlockingPool, WorkThatCompletesIntoAStoppedContextIsDestroyedWithIt) {
  Gate gate;
  BlockingPool pool(1, 1);
  std::atomic<int> framesGone{0};
  std::atomic<bool> resumed{false};
  {
    // The inner scope destroys the context while the pool and the counters live on, so the frame
    // count can be checked before and after.
    ContextThread io;
    OpenOnExit opener(gate);
    auto post = [&]() -> asio::awaitable<void> {
      FrameGone guard{&framesGone};
      auto job = [&gate] { gate.Wait(); };
      co_await pool.Run(job);
      resumed = true;
    };
    asio::co_spawn(io.context(), post(), asio::detached);
    // The job must be running before the context stops; otherwise the coroutine might not have
    // started and there would be no completion to post.
    ASSERT_TRUE(CountsBecome(pool, 0, 0, 1));
    io.Stop();
    gate.Open();
    // The completion is posted into the stopped context and waits there.
    ASSERT_TRUE(CountsBecome(pool, 0, 0, 0));
    EXPECT_EQ(framesGone, 0);
  }
  EXPECT_FALSE(resumed);
  EXPECT_EQ(framesGone, 1);
}

TEST(BlockingPool, ShutdownFailsWorkNotStartedAndFinishesRunningWork) {
  Gate gate;
  auto pool = std::make_unique<BlockingPool>(1, 1);
  ContextThread io;
  OpenOnExit opener(gate);
  auto post = [&](bool block) -> asio::awaitable<std::string> {
    auto job = [&gate, block] {
      if (block) gate.Wait();
      return std::string("done");
    };
    // Turns the pool's refusal into text, so one future type carries both outcomes and the test
    // can compare strings.
    try {
      co_return co_await pool->Run(job);
    } catch (const std::system_error& failure) {
      co_return std::string(failure.what());
    }
  };
  auto running = asio::co_spawn(io.context(), post(true), asio::use_future);
  auto queued = asio::co_spawn(io.context(), post(false), asio::use_future);
  auto waiting = asio::co_spawn(io.context(), post(false), asio::use_future);
  ASSERT_TRUE(CountsBecome(*pool, 1, 1, 1));

  // Shutdown gets its own thread because the running job is still held at the gate. Both refusals
  // are collected before the gate opens, so they must arrive without waiting for that job.
  std::thread stopper([&] { pool->Shutdown(); });
  const std::string refused =
      std::string(kPoolShutDown) + ": " + std::make_error_code(std::errc::operation_canceled).message();
  EXPECT_EQ(queued.get(), refused);
  EXPECT_EQ(waiting.get(), refused);
  gate.Open();
  stopper.join();
  EXPECT_EQ(running.get(), "done");

  // Work offered after the shutdown gets the same refusal as work that was queued or waiting
  // during it.
  EXPECT_EQ(asio::co_spawn(io.context(), post(false), asio::use_future).get(), refused);
  pool.reset();
}

TEST(BlockingPool, TheProcessPoolRunsWork) {
  asio::io_context context;
  auto where = [] { return std::this_thread::get_id(); };
  // Await runs the coroutine on this thread, so a different id shows that the work was handed to
  // another one.
  EXPECT_NE(Await(context, RunBlocking(where)), std::this_thread::get_id());
}

}  // namespace
}  // namespace bx::support
