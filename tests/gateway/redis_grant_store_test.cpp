/*
 * Runs two gateway nodes against one redis-server and checks that together they act as a single
 * grant store. Nodes a and b have a client and a store each, so what one knows of the other's
 * grants has passed through the server; both read the settable clock now_s, and purges run when a
 * test calls Tick. Clients connect in the background, so tests wait for Reachable before they
 * count on an answer, and again after an outage. The later suites cover the forms of the Redis URL
 * and the password file and TLS roots given to MakeGrantStore.
 */
#include "gateway/redis_grant_store.hpp"

#include "fakes/fake_bt.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/redis_server.hpp"
#include "fakes/testkit.hpp"
#include "gateway/gateway_testing.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace bx::gateway {
namespace {

using testkit::WaitFor;

using namespace std::chrono_literals;
using testing::Assertion;

// The fixture's clock starts 100 seconds earlier, so grants with this exp are live at first.
constexpr std::int64_t kExp = 1900000000;

// Counts the lines of the capture that hold the text.
std::size_t CountLines(const testkit::LogCapture& log, std::string_view text) {
  std::size_t count = 0;
  // Adds one per line that holds the text, however often the text occurs in it.
  for (const std::string& line : log.lines()) count += line.find(text) != std::string::npos;
  return count;
}

// Waits with a generous limit for a condition that the store's client reaches in the background.
// Two nodes, A and B, each with its own client and store on one redis-server, and a clock the test sets.
class SharedGrants : public ::testing::Test {
 protected:
  struct Node {
    std::shared_ptr<RedisClient> client;
    std::shared_ptr<RedisGrantStore> store;
  };

  // Both nodes get the same clock, so a test that sets now_s moves time for a and b together. With
  // manual_ticks a purge happens on the node the test picks, which lets it tell which node removed
  // a grant.
  Node MakeNode(const RedisEndpoint& endpoint) {
    Node node;
    node.client =
        std::make_shared<RedisClient>(endpoint, std::vector<asio::any_io_executor>{io.context().get_executor()}, 2);
    node.store = RedisGrantStore::Make(
        node.client, io.context().get_executor(),
        {.now = [this] { return std::chrono::system_clock::time_point(now_s.load() * 1s); }, .manual_ticks = true});
    return node;
  }
  RedisEndpoint Endpoint() const { return {"127.0.0.1", redis.port(), 0, {}}; }

  void SetUp() override {
    a = MakeNode(Endpoint());
    b = MakeNode(Endpoint());
    // Until a client has connected, its store answers kGrantStoreUnavailable, and the first Add of
    // a test could fail for that reason alone.
    ASSERT_TRUE(WaitFor([&] { return a.client->Reachable() && b.client->Reachable(); }));
  }

  jwtAddReply Add(Node& node, std::string_view payload, std::string session = "session-1") {
    return io.Run(node.store->Add(Assertion(payload), std::move(session)));
  }
  jwtLookupReply Lookup(Node& node, const std::string& grant) { return io.Run(node.store->Lookup(grant)); }
  void Tick(Node& node) {
    // The store is passed as a parameter and not captured: a coroutine's parameters are copied
    // into its frame, so the store stays alive for as long as the coroutine runs.
    io.Run([](std::shared_ptr<RedisGrantStore> store) -> asio::awaitable<int> {
      co_await store->Tick();
      co_return 0;
    }(node.store));
  }
  // Goes past the store straight to Redis, for looking at keys or clearing them.
  RedisResult Command(Node& node, std::vector<std::string> args) {
    return io.Run(node.client->Execute(std::move(args)));
  }

  // The order matters at the end of a test: members are destroyed from the last to the first, so
  // the nodes go before the clock they read, the threads that run them and the server they talk
  // to.
  testkit::RedisServer redis;
  testkit::IoThreads io{2};
  std::atomic<std::int64_t> now_s{kExp - 100};
  Node a, b;
};

TEST_F(SharedGrants, AGrantFromOneNodeIsFoundOnTheOther) {
  jwtAddReply added = Add(a, R"({"exp": 1900000000, "jti": "x"})", "the-session");
  ASSERT_FALSE(added.Error) << *added.Error;
  EXPECT_EQ(added.GrantId.size(), kGrantIdLength);
  // Asks the node that did not issue the grant first, so its answer cannot stem from an earlier
  // lookup on the issuing node.
  for (Node* node : {&b, &a}) {
    jwtLookupReply found = Lookup(*node, added.GrantId);
    EXPECT_FALSE(found.Error) << *found.Error;
    EXPECT_EQ(found.SessionId, "the-session");
  }
  EXPECT_EQ(Lookup(b, "AAAAAAAAAAAAAAAA").Error, std::string(kGrantNotFound));
}

TEST_F(SharedGrants, TheRulesOfOneStoreHoldAcrossNodes) {
  struct Case {
    std::string name;
    std::string first;                 // added on A; empty for none
    std::string second;                // then added on B
    std::optional<std::string> error;  // of the second
  };
  // The error expected for a payload that is not JSON is taken from ReadAssertionClaims, so the
  // row demands the same text from the store without fixing the parser's wording. The row with a
  // taken jti and no exp settles the order of the checks: reuse is reported, not the missing exp.
  const std::vector<Case> cases{
      {"same jti on the other node", R"({"exp": 1900000000, "jti": "j"})", R"({"exp": 1900000001, "jti": "j"})",
       std::string(kJtiReuse)},
      {"another jti", R"({"exp": 1900000000, "jti": "j"})", R"({"exp": 1900000000, "jti": "k"})", std::nullopt},
      {"no jti twice", R"({"exp": 1900000000})", R"({"exp": 1900000000})", std::string(kJtiReuse)},
      {"a taken jti is reuse before exp is looked at", R"({"exp": 1900000000, "jti": "j"})", R"({"jti": "j"})",
       std::string(kJtiReuse)},
      {"missing exp", "", R"({"jti": "j"})", std::string(kMissingExp)},
      {"exp zero", "", R"({"exp": 0, "jti": "j"})", std::string(kMissingExp)},
      {"exp as a string", "", R"({"exp": "1900000000", "jti": "j"})", std::string(kMissingExp)},
      {"exp with a fraction", "", R"({"exp": 1900000000.5, "jti": "j"})", std::string(kMissingExp)},
      {"payload not JSON", "", "not json", ReadAssertionClaims(Assertion("not json")).error},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // Several rows use the jti "j", and a grant left by one row would block it in the next.
    ASSERT_FALSE(Command(a, {"FLUSHDB"}).failure);
    if (!row.first.empty()) ASSERT_FALSE(Add(a, row.first).Error);
    jwtAddReply second = Add(b, row.second);
    EXPECT_EQ(second.Error, row.error);
    // A grant id is present exactly when there is no error.
    EXPECT_EQ(second.GrantId.empty(), row.error.has_value());
  }
  jwtAddReply two_parts = io.Run(b.store->Add("a.b", "s"));
  EXPECT_EQ(two_parts.Error, std::string(kInvalidJwtFormat));
}

TEST_F(SharedGrants, ExpiryAndRemovalAcrossNodes) {
  testkit::LogCapture log(testkit::Logs::Both);
  jwtAddReply added = Add(a, R"({"exp": 1900000000, "jti": "e"})");
  ASSERT_FALSE(added.Error);
  EXPECT_TRUE(log.Contains("New OAuth2 grant issued."));
  // At the second of exp the grant is still good on both nodes. These two lookups, one through
  // each node, are the uses counted in the removal line below.
  now_s = kExp;
  EXPECT_FALSE(Lookup(b, added.GrantId).Error);
  EXPECT_FALSE(Lookup(a, added.GrantId).Error);
  now_s = kExp + 1;
  EXPECT_EQ(Lookup(a, added.GrantId).Error, std::string(kGrantExpired));
  // The later exp does not help: an expired grant goes on blocking its jti until a purge removes
  // it.
  EXPECT_EQ(Add(a, R"({"exp": 1900000100, "jti": "e"})").Error, std::string(kJtiReuse));

  // The first purge of any node removes it, and only that node writes the line.
  now_s = kExp;
  Tick(b);  // at the very second of exp the grant stays
  now_s = kExp + 1;
  // Expired, and not unknown, proves that the purge one second earlier left the grant in place.
  // This refused lookup adds no use.
  EXPECT_EQ(Lookup(b, added.GrantId).Error, std::string(kGrantExpired));
  Tick(b);
  // The second node finds nothing left to remove, so it writes no line and the total stays at one.
  Tick(a);
  EXPECT_EQ(CountLines(log, "Grant with 2 uses removed."), 1u) << log.text();
  EXPECT_EQ(CountLines(log, "uses removed."), 1u) << log.text();
  for (Node* node : {&a, &b}) EXPECT_EQ(Lookup(*node, added.GrantId).Error, std::string(kGrantNotFound));
  EXPECT_FALSE(Add(b, R"({"exp": 1900000100, "jti": "e"})").Error) << "the jti is free again";
}

TEST_F(SharedGrants, TheStoreAlsoRemovesAGrantWhenNoNodePurges) {
  // The store's own expiry lies a few purge intervals after the grant's; it runs on the store's clock.
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  now_s = now;
  jwtAddReply added = Add(a, R"({"exp": )" + std::to_string(now + 100) + R"(, "jti": "t"})");
  ASSERT_FALSE(added.Error);
  RedisResult keys = Command(a, {"KEYS", std::string(kGrantKeyPrefix) + "grant:*"});
  // One grant was added, so one key matches; the assertion also guards the access to element 0.
  ASSERT_EQ(keys.reply.elements.size(), 1u);
  RedisResult ttl = Command(a, {"EXPIRETIME", keys.reply.elements[0].str});
  // EXPIRETIME gives the expiry as Unix seconds, or -1 for a key without one. The margin of three
  // purge intervals gives the nodes time to purge the grant themselves, and log its uses, before
  // Redis drops it.
  EXPECT_EQ(ttl.reply.integer, now + 100 + 3 * kGrantPurgeInterval.count());
}

TEST_F(SharedGrants, OneAssertionOfferedToBothNodesAtOnceEarnsOneGrant) {
  constexpr int kAssertions = 40;
  std::vector<std::future<jwtAddReply>> replies;
  for (int n = 0; n < kAssertions; ++n) {
    const std::string payload = R"({"exp": 1900000000, "jti": "race-)" + std::to_string(n) + R"("})";
    // Both adds of one assertion are started before any reply is awaited, so they can overlap on
    // the two io threads. The replies of assertion n end up at 2 * n and 2 * n + 1; those of
    // assertion 3 are at 6 and 7.
    for (Node* node : {&a, &b})
      replies.push_back(asio::co_spawn(io.context(), node->store->Add(Assertion(payload), "s"), asio::use_future));
  }
  for (int n = 0; n < kAssertions; ++n) {
    jwtAddReply first = replies[2 * n].get();
    jwtAddReply second = replies[2 * n + 1].get();
    // Exactly one of the two has an error. Which node wins is left open, so the check picks the
    // refused reply before comparing its text.
    EXPECT_NE(first.Error.has_value(), second.Error.has_value()) << n;
    EXPECT_EQ((first.Error ? first : second).Error, std::string(kJtiReuse));
  }
}

TEST_F(SharedGrants, KeyNamesHoldNeitherGrantIdsNorJtis) {
  jwtAddReply added = Add(a, R"({"exp": 1900000000, "jti": "visible-jti"})", "secret-session");
  ASSERT_FALSE(added.Error);
  RedisResult keys = Command(b, {"KEYS", "*"});
  ASSERT_EQ(keys.reply.type, RedisReply::Type::array);
  EXPECT_EQ(keys.reply.elements.size(), 3u);  // the grant, its jti, the purge's order
  for (const RedisReply& key : keys.reply.elements) {
    // The shared prefix keeps the store's keys apart from others in the same database.
    EXPECT_TRUE(key.str.starts_with(kGrantKeyPrefix)) << key.str;
    for (const std::string& secret : {added.GrantId, std::string("visible-jti"), std::string("secret-session")})
      EXPECT_EQ(key.str.find(secret), std::string::npos) << key.str;
  }
}

TEST_F(SharedGrants, AStoreThatStopsIsRefusedThenFoundAgainWithOneLineEach) {
  // Dropping node B leaves the outage lines of one client in the capture, so the counts below can
  // be exact.
  b = {};  // each node logs its own outage; one node is watched here
  testkit::LogCapture log;
  jwtAddReply before = Add(a, R"({"exp": 1900000000, "jti": "s1"})");
  ASSERT_FALSE(before.Error);

  redis.Stop();
  // The client notices the lost connection a little later, so the refusals are checked after it
  // has.
  ASSERT_TRUE(WaitFor([&] { return !a.client->Reachable(); }));
  for (int n = 0; n < 3; ++n) {
    EXPECT_EQ(Add(a, R"({"exp": 1900000000, "jti": "s2"})").Error, std::string(kGrantStoreUnavailable));
    // An outage is reported as such and not as an unknown grant, though the lookup cannot find it
    // either.
    EXPECT_EQ(Lookup(a, before.GrantId).Error, std::string(kGrantStoreUnavailable));
  }
  // A few reconnection attempts fail meanwhile; none of them adds a line.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(CountLines(log, "cannot be reached"), 1u) << log.text();
  EXPECT_TRUE(log.Contains("grant store: 127.0.0.1:" + std::to_string(redis.port()) + " cannot be reached:"));

  redis.Start();
  ASSERT_TRUE(WaitFor([&] { return a.client->Reachable(); }));
  // The line may follow shortly after Reachable turns true, hence the second wait.
  EXPECT_TRUE(WaitFor([&] { return CountLines(log, "answers again") == 1; })) << log.text();
  // This store keeps nothing on disk, so its grants are gone; a new one is made as before.
  EXPECT_EQ(Lookup(a, before.GrantId).Error, std::string(kGrantNotFound));
  // The jti "s2" was refused three times during the outage. It is free now, so those refused adds
  // left nothing behind.
  EXPECT_FALSE(Add(a, R"({"exp": 1900000000, "jti": "s2"})").Error);
  EXPECT_EQ(CountLines(log, "cannot be reached"), 1u) << log.text();
  EXPECT_EQ(CountLines(log, "answers again"), 1u) << log.text();
}

TEST_F(SharedGrants, AStoreThatAnswersNothingFailsTheCommandWithinItsLimit) {
  // Unlike Stop, this keeps the server there but silent, so the command has to end through its
  // time limit and not through a closed connection.
  redis.Pause();
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(Add(a, R"({"exp": 1900000000, "jti": "p"})").Error, std::string(kGrantStoreUnavailable));
  // Generous: the limit is one second; the point is that the request does not wait for the store to return.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  redis.Resume();
  ASSERT_TRUE(WaitFor([&] { return a.client->Reachable(); }));
  // The store may still carry out the add that timed out once it runs again, so the retry uses another jti:
  // a timed-out add can block its jti, never grant it twice.
  EXPECT_TRUE(WaitFor([&] { return !Add(a, R"({"exp": 1900000000, "jti": "q"})").Error; }));
}

TEST(RedisUrl, Forms) {
  struct Case {
    std::string url;
    std::string host;
    std::uint16_t port;
    int db;
    bool ok;
  };
  // Port 6379 and database 0 are filled in when the URL leaves them out, and an IPv6 host loses
  // its brackets. User names and passwords in the URL are refused, as are a port above 65535, a
  // database that is not a number and a query.
  const std::vector<Case> cases{
      {"redis://127.0.0.1:6380/2", "127.0.0.1", 6380, 2, true},
      {"redis://store.example", "store.example", 6379, 0, true},
      {"redis://store.example/", "store.example", 6379, 0, true},
      {"redis://[::1]:7000/1", "::1", 7000, 1, true},
      {"redis://:secret@127.0.0.1:6379/0", "", 0, 0, false},
      {"redis://user@127.0.0.1:6379/0", "", 0, 0, false},
      {"rediss://127.0.0.1:6379/0", "127.0.0.1", 6379, 0, true},
      {"rediss://:secret@127.0.0.1:6379/0", "", 0, 0, false},
      {"http://127.0.0.1:6379/0", "", 0, 0, false},
      {"redis://127.0.0.1:99999/0", "", 0, 0, false},
      {"redis://127.0.0.1:6379/x", "", 0, 0, false},
      {"redis://127.0.0.1:6379/0?db=1", "", 0, 0, false},
      {"127.0.0.1:6379", "", 0, 0, false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.url);
    ParsedRedisUrl parsed = ParseRedisUrl(row.url);
    ASSERT_EQ(parsed.endpoint.has_value(), row.ok) << parsed.error;
    if (!row.ok) {
      EXPECT_FALSE(parsed.error.empty());
      // The error may describe the URL but must not repeat the password in it, since such texts
      // can end up in a log.
      EXPECT_EQ(parsed.error.find("secret"), std::string::npos);
      // A refused URL has no endpoint, so the checks below would read an empty optional.
      continue;
    }
    EXPECT_EQ(parsed.endpoint->host, row.host);
    EXPECT_EQ(parsed.endpoint->port, row.port);
    EXPECT_EQ(parsed.endpoint->db, row.db);
    EXPECT_EQ(parsed.endpoint->tls, row.url.starts_with("rediss:"));
  }
}

TEST(RedisPassword, ThePasswordComesFromItsFileAndNeverReachesALog) {
  testkit::RedisServer redis("s3cret-pass");
  testkit::TempDir dir;
  testkit::IoThreads io{1};
  testkit::LogCapture log(testkit::Logs::Both);
  const auto good = dir.path() / "good";
  const auto bad = dir.path() / "bad";
  // The line end is not part of the password: the server expects the text without it, and this
  // node still gets in.
  testkit::WriteFile(good, "s3cret-pass\n");
  testkit::WriteFile(bad, "wrong-pass");

  MadeGrantStore made =
      MakeGrantStore(redis.Url(), good.string(), {io.context().get_executor()}, io.context().get_executor());
  ASSERT_TRUE(made.store) << made.error;
  ASSERT_TRUE(WaitFor([&] { return made.client->Reachable(); }));
  jwtAddReply added = io.Run(made.store->Add(Assertion(R"({"exp": 1900000000})"), "s"));
  EXPECT_FALSE(added.Error);

  MadeGrantStore refused =
      MakeGrantStore(redis.Url(), bad.string(), {io.context().get_executor()}, io.context().get_executor());
  // A wrong password does not stop the store from being made, because the login happens later in
  // the background. It shows as a client that stays unreachable and a logged refusal.
  ASSERT_TRUE(refused.store) << refused.error;
  EXPECT_TRUE(WaitFor([&] { return log.Contains("cannot be reached: refused: WRONGPASS"); })) << log.text();
  EXPECT_FALSE(refused.client->Reachable());
  EXPECT_EQ(io.Run(refused.store->Add(Assertion(R"({"exp": 1900000000})"), "s")).Error,
            std::string(kGrantStoreUnavailable));

  EXPECT_FALSE(MakeGrantStore(redis.Url(), (dir.path() / "missing").string(), {io.context().get_executor()},
                              io.context().get_executor())
                   .store);
  // A file with just a line end holds no password. Like a missing file, it is noticed at once and
  // no store is made.
  testkit::WriteFile(dir.path() / "empty", "\n");
  EXPECT_FALSE(MakeGrantStore(redis.Url(), (dir.path() / "empty").string(), {io.context().get_executor()},
                              io.context().get_executor())
                   .store);
  EXPECT_FALSE(log.Contains("s3cret-pass"));
  EXPECT_FALSE(log.Contains("wrong-pass"));
}

// rediss://: the store's certificate must chain to a trusted root and name the host, as for the business tier.
TEST(RedisTls, AStoreOverTlsServesOnlyWithACertificateThatChainsAndNamesTheHost) {
  const std::filesystem::path tls = std::filesystem::path(BX_TEST_DATA) / "bt_tls";
  const std::string ca = (tls / "ca.crt").string();
  struct Case {
    std::string name;
    std::string leaf;     // the store's certificate and key, by name in tests/data/bt_tls
    std::string ca_file;  // the roots trusted beside the system's
    std::string refusal;  // empty: the store serves
  };
  // Each row changes one thing: the second keeps the trusted root but presents a certificate for
  // another host, the third keeps the right certificate but leaves out its root. The expected
  // texts are those of OpenSSL.
  const std::vector<Case> cases{
      {"chain and name hold", "localhost", ca, ""},
      {"another host's certificate", "wrong_host", ca, "IP address mismatch"},
      {"a root not trusted", "localhost", "", "unable to get local issuer certificate"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    testkit::RedisServer redis("", {(tls / (row.leaf + ".crt")).string(), (tls / (row.leaf + ".key")).string()});
    testkit::IoThreads io{1};
    testkit::LogCapture log;
    MadeGrantStore made = MakeGrantStore(redis.Url(), "", {io.context().get_executor()},
                                         io.context().get_executor(), row.ca_file);
    ASSERT_TRUE(made.store) << made.error;
    if (row.refusal.empty()) {
      ASSERT_TRUE(WaitFor([&] { return made.client->Reachable(); })) << log.text();
      jwtAddReply added = io.Run(made.store->Add(Assertion(R"({"exp": 1900000000, "jti": "tls-1"})"), "s"));
      ASSERT_FALSE(added.Error) << *added.Error;
      jwtLookupReply found = io.Run(made.store->Lookup(added.GrantId));
      EXPECT_FALSE(found.Error);
      EXPECT_EQ(found.SessionId, "s");
    } else {
      // The store is made even when the certificate will be refused, as the handshake runs in the
      // background; the log line is the sign that it has been tried.
      EXPECT_TRUE(WaitFor([&] { return log.Contains("cannot be reached: TLS handshake"); })) << log.text();
      EXPECT_TRUE(log.Contains(row.refusal)) << log.text();
      EXPECT_FALSE(made.client->Reachable());
      EXPECT_EQ(io.Run(made.store->Add(Assertion(R"({"exp": 1900000000})"), "s")).Error,
                std::string(kGrantStoreUnavailable));
    }
  }
  // A roots file with no certificate in it stops the start.
  testkit::IoThreads io{1};
  // A key file stands in for the roots here. Roots are read while the store is being made, so the
  // fault shows in the result and no server has to be running.
  MadeGrantStore unread = MakeGrantStore("rediss://127.0.0.1:6379", "", {io.context().get_executor()},
                                         io.context().get_executor(), (tls / "localhost.key").string());
  EXPECT_FALSE(unread.store);
  EXPECT_NE(unread.error.find("holds no certificate"), std::string::npos) << unread.error;
}

}  // namespace
}  // namespace bx::gateway
