/*
 * Checks how JwtService issues, looks up, counts, expires and purges grants. The fixture turns
 * each coroutine call into a blocking one with RunSync and gives the service a clock read from
 * now_ms, so a test moves time with At and purges with Tick. A refusal comes back in the reply's
 * Error next to an empty GrantId. Two later suites build their own service: one on a thread pool
 * with the default options, one with a running ticker whose clock fails at first.
 */
#include "gateway/grant_store.hpp"

#include "fakes/log_capture.hpp"
#include "gateway/gateway_testing.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <set>

namespace bx::gateway {
namespace {

using namespace std::chrono_literals;
using testing::Assertion;
using testing::RunSync;

// The fixture's clock starts 100 seconds before this, so a grant with this exp is live until a
// test moves the time.
constexpr std::int64_t kExp = 1900000000;

class GrantStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock reads now_ms at the time of the call, so At works on the running service. With
    // manual_ticks no timer stays pending on io, which would keep io.run() in RunSync from
    // returning.
    service = JwtService::NewJwtService(
        io.get_executor(), {.now = [this] { return std::chrono::system_clock::time_point(now_ms.load() * 1ms); },
                            .manual_ticks = true});
  }
  // At(kExp, 999) sets 1900000000999 ms, a moment still inside second 1900000000.
  void At(std::int64_t seconds, std::int64_t extra_ms = 0) { now_ms = seconds * 1000 + extra_ms; }
  jwtAddReply Add(std::string_view payload, std::string session = "session-1") {
    return RunSync(io, service->Add(Assertion(payload), std::move(session)));
  }
  jwtLookupReply Lookup(const std::string& grant) { return RunSync(io, service->Lookup(grant)); }
  // The captured this lives in the closure, a temporary that lasts to the end of the full
  // expression. RunSync has finished the coroutine by then.
  void Tick() { RunSync(io, [this]() -> asio::awaitable<int> { co_await service->Tick(); co_return 0; }()); }

  asio::io_context io;
  std::atomic<std::int64_t> now_ms{(kExp - 100) * 1000};
  // Declared last and so released first, while the now_ms that its clock reads still exists.
  std::shared_ptr<JwtService> service;
};

TEST_F(GrantStore, LookupUntilTheExactSecondThenExpiredThenGone) {
  testkit::LogCapture log(testkit::Logs::Both);
  jwtAddReply added = Add(R"({"exp": 1900000000, "jti": "a"})", "the-session");
  ASSERT_FALSE(added.Error) << *added.Error;
  EXPECT_EQ(added.GrantId.size(), kGrantIdLength);
  EXPECT_TRUE(log.Contains("New OAuth2 grant issued."));

  for (std::int64_t extra_ms : {0, 999}) {  // the current time is cut to whole seconds
    At(kExp, extra_ms);
    jwtLookupReply found = Lookup(added.GrantId);
    EXPECT_FALSE(found.Error);
    EXPECT_EQ(found.SessionId, "the-session");
  }
  // One second past exp the grant is refused but still stored: Lookup answers expired here, and
  // not found once Tick has run.
  At(kExp + 1);
  jwtLookupReply expired = Lookup(added.GrantId);
  EXPECT_EQ(expired.Error, std::string(kGrantExpired));
  EXPECT_EQ(expired.SessionId, "");

  Tick();
  EXPECT_EQ(Lookup(added.GrantId).Error, std::string(kGrantNotFound));
  // Three lookups came before the purge, but the refused one is not counted as a use.
  EXPECT_TRUE(log.Contains("Grant with 2 uses removed."));
  EXPECT_FALSE(log.Contains(added.GrantId));
  EXPECT_FALSE(log.Contains("the-session"));
}

TEST_F(GrantStore, PurgeRemovesOnlyGrantsExpiredBeforeTheTick) {
  testkit::LogCapture log(testkit::Logs::Both);
  // This one has no jti and the next has a named one, because two assertions without a jti would
  // clash.
  jwtAddReply early = Add(R"({"exp": 1899999999})");
  jwtAddReply due = Add(R"({"exp": 1900000000, "jti": "due"})");
  ASSERT_FALSE(early.Error);
  ASSERT_FALSE(due.Error);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(Lookup(early.GrantId).Error);
  At(kExp, 500);  // whole second kExp: "due" expires at, not before, it
  // The purge compares whole seconds: 1899999999 is before 1900000000 and goes, while 1900000000
  // is not before itself and stays.
  Tick();
  EXPECT_EQ(Lookup(early.GrantId).Error, std::string(kGrantNotFound));
  EXPECT_EQ(Lookup(due.GrantId).Error, std::nullopt);
  EXPECT_TRUE(log.Contains("Grant with 3 uses removed."));
}

TEST_F(GrantStore, JtiIsBlockedWhileItsGrantExists) {
  for (std::string_view jti : {R"("jti": "x", )", ""}) {  // a named jti, and the empty one of assertions without
    SCOPED_TRACE(std::string(jti));
    At(kExp - 100);
    std::string payload = "{";
    // Gives {"jti": "x", "exp": 1900000000} in the first round and {"exp": 1900000000} in the
    // second.
    payload.append(jti).append(R"("exp": 1900000000})");
    ASSERT_FALSE(Add(payload).Error);
    EXPECT_EQ(Add(payload).Error, std::string(kJtiReuse));
    At(kExp + 1);
    Tick();
    // Time goes back so that the same payload, its exp unchanged, lies ahead of the clock again.
    // The purge at the end of the round then clears the store for the next one.
    At(kExp - 100);
    EXPECT_FALSE(Add(payload).Error);
    At(kExp + 1);
    Tick();
  }
}

TEST_F(GrantStore, RefusedAssertions) {
  struct Case {
    const char* name;
    std::string jwt;
    // Empty where the wording of the JSON error is left open; the loop then looks for the
    // message's tag instead.
    std::string error_start;
  };
  const std::string header = "eyJhbGciOiJSUzI1NiJ9";
  // The position in a base64 error counts from the start of the payload segment: '=' is at index 3
  // of "e30=" and '+' at index 2 of "e3+". As a number 19e8 equals 1900000000, yet it is refused,
  // so the written form of exp matters too.
  const Case cases[] = {
      {"two parts", header + ".e30", "Invalid JWT format"},
      {"four parts", Assertion(R"({"exp": 1})") + ".x", "Invalid JWT format"},
      {"padding in payload", header + ".e30=.sig", "illegal base64 data at input byte 3"},
      {"plus in payload", header + ".e3+.sig", "illegal base64 data at input byte 2"},
      {"not json", Assertion("not json"), ""},
      {"array payload", Assertion("[1]"), ""},
      {"exp missing", Assertion(R"({"jti": "m1"})"), "Missing exp"},
      {"exp zero", Assertion(R"({"jti": "m2", "exp": 0})"), "Missing exp"},
      {"exp a string", Assertion(R"({"jti": "m3", "exp": "1900000000"})"), "Missing exp"},
      {"exp with a fraction", Assertion(R"({"jti": "m4", "exp": 1900000000.5})"), "Missing exp"},
      {"exp with an exponent", Assertion(R"({"jti": "m5", "exp": 19e8})"), "Missing exp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls the service directly, since c.jwt is already a whole token and the fixture's Add would
    // wrap it once more.
    jwtAddReply reply = RunSync(io, service->Add(c.jwt, "s"));
    ASSERT_TRUE(reply.Error);
    EXPECT_TRUE(reply.Error->starts_with(c.error_start)) << *reply.Error;
    if (c.error_start.empty()) {
      EXPECT_NE(reply.Error->find("w75lxygi4w"), std::string::npos) << *reply.Error;
    }
    EXPECT_EQ(reply.GrantId, "");
  }
  // Nothing refused was stored: every jti above is still free.
  for (const char* jti : {"m1", "m2", "m3", "m4", "m5"})
    EXPECT_FALSE(Add(std::string(R"({"exp": 1900000000, "jti": ")") + jti + "\"}").Error);
}

TEST_F(GrantStore, PayloadInTheUrlSafeAlphabetDecodes) {
  // "~~~" encodes to "fn5-" and "???" to "Pz8_": the two characters only base64url has.
  for (const char* jti : {"~~~", "???"}) {
    std::string payload = std::string(R"({"exp":1900000000,"jti":")") + jti + "\"}";
    std::string segment = support::Base64Encode(payload, support::kBase64RawUrl);
    ASSERT_NE(segment.find_first_of("-_"), std::string::npos);
    EXPECT_FALSE(RunSync(io, service->Add("h." + segment + ".s", "s")).Error);
  }
}

TEST(GrantStoreService, ServesConcurrentRequestersAndStopsItsTicker) {
  asio::thread_pool pool(4);
  auto service = JwtService::NewJwtService(pool.get_executor());
  constexpr int kClients = 200;
  std::mutex mutex;
  std::set<std::string> grants;
  std::atomic<int> failures{0};
  for (int i = 0; i < kClients; ++i) {
    // Each closure holds its own reference to the service. The locals captured by reference stay
    // valid because pool.join() returns before they are destroyed.
    asio::co_spawn(
        pool,
        [&, i, service = service]() -> asio::awaitable<void> {
          const std::string number = std::to_string(i);
          std::string session("s");
          session += number;
          std::string payload(R"({"exp": 4102444800, "jti": ")");
          payload.append(number).append("\"}");
          jwtAddReply added = co_await service->Add(Assertion(payload), session);
          jwtLookupReply found = co_await service->Lookup(added.GrantId);
          if (added.Error || found.Error || found.SessionId != session) ++failures;
          std::lock_guard lock(mutex);
          grants.insert(added.GrantId);
        },
        asio::detached);
  }
  service.reset();  // pending requests are still served; the 60-second ticker must not keep the pool busy
  pool.join();
  EXPECT_EQ(failures.load(), 0);
  // The set drops duplicates, so 200 entries mean 200 different grant ids.
  EXPECT_EQ(grants.size(), static_cast<std::size_t>(kClients));
}

TEST(Base64UrlDecode, JwtSegments) {
  EXPECT_EQ(Base64UrlDecode("eyJhIjoxfQ").bytes, R"({"a":1})");
  // The first ten characters are the valid segment above, so the first '=' is at index 10.
  EXPECT_EQ(Base64UrlDecode("eyJhIjoxfQ==").error, "illegal base64 data at input byte 10");
}

// A purge that fails (here its clock) is logged once, and the ticker goes on purging.
TEST(GrantStoreTicker, AFailedPurgeIsLoggedOnceAndTheTickerGoesOn) {
  testkit::LogCapture log(testkit::Logs::Both);
  asio::io_context io;
  std::atomic<int> calls{0};
  std::atomic<std::int64_t> now_s{kExp - 10};
  auto service = JwtService::NewJwtService(
      io.get_executor(), {.now =
                              [&] {
                                // The first three purges find a broken clock.
                                if (++calls <= 3) throw std::runtime_error("clock broken");
                                return std::chrono::system_clock::time_point(now_s.load() * 1s);
                              },
                          .purge_interval = 5ms});
  io.run_for(100ms);
  ASSERT_GT(calls.load(), 3);
  // The ticker keeps the context busy for good, so the add runs for a bounded time rather than to the end.
  auto added_future = asio::co_spawn(io, service->Add(Assertion(R"({"exp": 1900000000, "jti": "t"})"), "s"),
                                     asio::use_future);
  // At most 200 rounds of 5 ms, about a second, and it stops as soon as the reply is there.
  for (int i = 0; i < 200 && added_future.wait_for(0s) != std::future_status::ready; ++i) io.run_for(5ms);
  ASSERT_EQ(added_future.wait_for(0s), std::future_status::ready);
  jwtAddReply added = added_future.get();
  ASSERT_FALSE(added.Error) << *added.Error;
  now_s = kExp + 1;
  for (int i = 0; i < 200 && !log.Contains("Grant with 0 uses removed."); ++i) io.run_for(5ms);
  EXPECT_TRUE(log.Contains("Grant with 0 uses removed.")) << log.text();
  std::size_t failures = 0;
  // Compares the whole line, so the sum counts exact matches: three purges threw, but one line is
  // expected.
  for (const auto& line : log.lines()) failures += line == "grant store: purge failed: clock broken";
  EXPECT_EQ(failures, 1u) << log.text();
  service.reset();
  // Lets handlers still queued run while calls and now_s exist. Both are declared after io and so
  // are destroyed before it, and the clock refers to them.
  io.run_for(20ms);
}

}  // namespace
}  // namespace bx::gateway
