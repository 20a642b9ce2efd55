/*
 * Checks that CatchAll runs a coroutine to its end and turns whatever escapes from it into one
 * call of the failure handler with a text. The first test drives Body through different ways to
 * fail and compares the recorded steps in order. The second lets a response fail before or after
 * its first chunk, with RecordingExchange in place of a connection, and has the handler choose its
 * answer by what was already sent.
 */
#include "bt/catch_all.hpp"

#include "fakes/fake_bt.hpp"
#include "http/message.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace bx::bt {
namespace {

using namespace std::chrono_literals;

// What a body does before it fails (or finishes).
enum class Before { nothing, timer, nested };

struct Trace {
  // In the order they happened; the tests compare the whole list, so a missing, extra or swapped
  // step fails.
  std::vector<std::string> steps;
};

// Records its step when the body's frame unwinds.
struct Unwound {
  Trace& trace;
  ~Unwound() { trace.steps.push_back("body unwound"); }
};

struct NotAnException {
  int code;
};

// A coroutine of its own, so that the exception crosses an inner awaitable before it reaches Body.
// The reference holds because Body keeps the function in its frame while it waits.
asio::awaitable<void> Throw(const std::function<void()>& raise) {
  raise();
  co_return;
}

// raise is taken by value and lives in the coroutine's frame; trace is a reference and must
// outlive the run. An empty raise lets the body finish.
asio::awaitable<void> Body(Trace& trace, Before before, std::function<void()> raise) {
  // The first local, so the last to be destroyed: its step comes after "body finished", or once an
  // exception leaves the body.
  Unwound guard{trace};
  if (before == Before::timer) {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
    // After this wait the exception is thrown from a resumed coroutine and not from its first
    // stretch.
    co_await timer.async_wait(asio::use_awaitable);
  }
  if (before == Before::nested && raise) co_await Throw(raise);
  if (raise) raise();
  trace.steps.push_back("body finished");
}

struct EmptyWhat : std::exception {
  const char* what() const noexcept override { return ""; }
};

// In each failing row "body unwound" comes before the failure: the body's locals are gone when the
// handler runs, so a handler must not refer to them. An empty what() is handed on as it is;
// "unknown failure" is for types outside std::exception.
TEST(CatchAll, EveryFailureOfTheBodyReachesOnFailureWithItsText) {
  struct Case {
    const char* name;
    Before before;
    std::function<void()> raise;
    std::vector<std::string> steps;
  } cases[] = {
      {"finishes", Before::timer, nullptr, {"body finished", "body unwound"}},
      {"std::exception at once", Before::nothing, [] { throw std::runtime_error("disk full"); },
       {"body unwound", "failure: disk full"}},
      {"std::exception after a wait", Before::timer, [] { throw std::out_of_range("index 9"); },
       {"body unwound", "failure: index 9"}},
      {"std::exception in a nested coroutine", Before::nested, [] { throw std::length_error("too long"); },
       {"body unwound", "failure: too long"}},
      {"std::exception with an empty text", Before::nothing, [] { throw EmptyWhat(); },
       {"body unwound", "failure: "}},
      {"an int", Before::nothing, [] { throw 42; }, {"body unwound", "failure: unknown failure"}},
      {"a type of its own after a wait", Before::timer, [] { throw NotAnException{7}; },
       {"body unwound", "failure: unknown failure"}},
      {"a non-std failure in a nested coroutine", Before::nested, [] { throw "text"; },
       {"body unwound", "failure: unknown failure"}},
  };
  testkit::IoThreads io(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Trace trace;
    io.Run(CatchAll(Body(trace, c.before, c.raise), [&trace](std::string_view failure) {
      trace.steps.push_back("failure: " + std::string(failure));
    }));
    EXPECT_EQ(trace.steps, c.steps);
  }
}

// The exchange behind a response, recording what went out.
class RecordingExchange final : public http::Exchange {
 public:
  asio::awaitable<std::size_t> ReadBody(std::span<char>, boost::system::error_code&) override { co_return 0; }
  bool BodyDone() const override { return true; }
  // Copies the data, which is only a view, and leaves the error code untouched, so each write
  // counts as a success.
  asio::awaitable<void> WriteChunk(http::bhttp::response_header<>&, std::string_view data,
                                   boost::system::error_code&) override {
    header_sent = true;
    chunks.emplace_back(data);
    co_return;
  }
  asio::awaitable<void> FinishChunks(http::bhttp::response_header<>&, boost::system::error_code&) override {
    header_sent = true;
    co_return;
  }
  bool HeaderSent() const override { return header_sent; }

  bool header_sent = false;
  std::vector<std::string> chunks;
};

// Takes the response by reference, so the handler sees the state this coroutine left in it.
asio::awaitable<void> StreamThenFail(http::Response& resp, bool stream) {
  boost::system::error_code ec;
  if (stream) co_await resp.WriteChunk("first part", ec);
  throw std::runtime_error("chunk 2 failed");
}

// The failure answer is the caller's: it can still answer while nothing went out, and must cut a stream
// whose header was sent.
TEST(CatchAll, OnFailureSeesWhetherAStreamedAnswerHasBegun) {
  testkit::IoThreads io(1);
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "not streamed");
    RecordingExchange exchange;
    http::Response resp;
    resp.attach(&exchange);
    std::string seen;
    io.Run(CatchAll(StreamThenFail(resp, stream), [&](std::string_view failure) {
      seen = failure;
      // Once the header is out the status can't be changed, so the stream is cut and NotFound is
      // not reached.
      if (resp.streaming()) return resp.Abort();
      resp.NotFound();
    }));
    EXPECT_EQ(seen, "chunk 2 failed");
    EXPECT_EQ(resp.streaming(), stream);
    EXPECT_EQ(resp.aborted(), stream);
    EXPECT_EQ(exchange.chunks, stream ? std::vector<std::string>{"first part"} : std::vector<std::string>{});
    // The streamed answer keeps the 200 it began with; the other one becomes a complete 404 with a
    // body.
    EXPECT_EQ(resp.header.result_int(), stream ? 200u : 404u);
    EXPECT_EQ(resp.body, stream ? "" : "404 page not found\n");
  }
}

}  // namespace
}  // namespace bx::bt
