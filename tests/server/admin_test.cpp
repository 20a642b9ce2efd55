// The admin listener of the real bx_http: health, readiness that follows the business tier and the grant store,
// metrics read back by the Prometheus client library's own parser, and no route of either listener on the other.
#include "fakes/fake_bt.hpp"
#include "fakes/redis_server.hpp"
#include "fakes/testkit.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <thread>

namespace bx::server {
namespace {

using testkit::WaitFor;

using namespace std::chrono_literals;
using testkit::HttpAnswer;
using testkit::HttpRequest;

// The scrape through prometheus_client's text parser (Debian's python3-prometheus-client), as JSON:
// {"sample name{label=value,...}": value}, labels sorted by name.
boost::json::object Parsed(const std::string& scrape, const testkit::TempDir& dir) {
  // Both files keep fixed names in the caller's folder, so when the metrics test polls, each round
  // replaces the scrape and the script of the round before.
  const auto input = dir.path() / "scrape.txt";
  testkit::WriteFile(input, scrape);
  const std::string script =
      "import json,sys\n"
      "from prometheus_client.parser import text_string_to_metric_families\n"
      "out = {}\n"
      "for family in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
      "    for s in family.samples:\n"
      "        labels = ','.join(k + '=' + v for k, v in sorted(s.labels.items()))\n"
      "        out[s.name + '{' + labels + '}'] = s.value\n"
      "print(json.dumps(out))\n";
  const auto program = dir.path() / "parse.py";
  testkit::WriteFile(program, script);
  // Joining stderr to stdout puts a Python traceback or a missing module's message into the text
  // read below, where it fails as JSON and is printed by the expectation.
  const std::string command = "/usr/bin/python3 " + program.string() + " " + input.string() + " 2>&1";
  // The deleter is pclose, not fclose, because it also waits for the Python process to end. If
  // popen fails, the pointer is null, the read loop is skipped and the empty text then fails to
  // parse.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  std::array<char, 4096> chunk;
  while (pipe && std::fgets(chunk.data(), chunk.size(), pipe.get())) out += chunk.data();
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(out, ec);
  // An EXPECT, since ASSERT macros cannot be used in a function that returns a value. The caller
  // then gets an empty object, in which Value finds no sample.
  EXPECT_FALSE(ec) << out;
  return ec || !value.is_object() ? boost::json::object{} : value.as_object();
}

// A missing sample reads as -1, which no counter can hold, so absent and zero stay apart: a check
// against 0 also demands that the series was exported.
double Value(const boost::json::object& samples, const std::string& key) {
  const auto* found = samples.if_contains(key);
  return found ? found->to_number<double>() : -1;
}

// GoogleTest builds a new fixture for each test, so each one has its own ports and server process.
// Members are destroyed in reverse order: the server goes first, then the store and the fake
// business tier it talks to.
class AdminListener : public ::testing::Test {
 protected:
  // Starts the fakes before the server, because their URLs have to be in the settings the server
  // is given. It returns void, as the ASSERT macros inside need.
  void Start(bool with_store) {
    fake_ = std::make_unique<testkit::FakeBt>();
    // The JSON text is left open after admin_listen, so that the grant store's URL can still be
    // added inside locals; the two closing braces come with the ServerProcess below.
    std::string settings = R"({"locals":{"get_doc_url":")" + fake_->Url() + R"(","use_unencrypted_http":true,"port":)" +
                           std::to_string(port_) + R"(,"admin_listen":"127.0.0.1:)" + std::to_string(admin_) + "\"";
    if (with_store) {
      redis_ = std::make_unique<testkit::RedisServer>();
      settings += R"(,"grant_store_url":")" + redis_->Url() + "\"";
    }
    server_ = std::make_unique<testkit::ServerProcess>(settings + "}}");
    server_->Start();
    // Waiting for both ports lets a test send to either listener straight away.
    ASSERT_TRUE(server_->WaitForPort(port_)) << server_->Stderr();
    ASSERT_TRUE(server_->WaitForPort(admin_)) << server_->LogFile();
  }
  unsigned Status(const std::string& target) { return HttpRequest(admin_, "GET", target).status; }

  unsigned short port_ = testkit::FreePort();
  unsigned short admin_ = testkit::FreePort();
  std::unique_ptr<testkit::FakeBt> fake_;
  std::unique_ptr<testkit::RedisServer> redis_;
  std::unique_ptr<testkit::ServerProcess> server_;
};

TEST_F(AdminListener, HealthAndReadinessFollowTheBusinessTier) {
  Start(false);
  HttpAnswer health = HttpRequest(admin_, "GET", "/healthz");
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.body, "ok\n");
  // A 405, not a 404: the path is known and only the method is refused.
  EXPECT_EQ(HttpRequest(admin_, "POST", "/healthz", {}, "x").status, 405u);

  // Polled, because the port can be open before the server has found its business tier ready.
  EXPECT_TRUE(WaitFor([&] { return Status("/readyz") == 200; }));
  // A business tier that takes connections and answers nothing, then one that answers again, then none at all.
  fake_->SetDefaultAnswer({.drop = true});
  EXPECT_TRUE(WaitFor([&] { return Status("/readyz") == 503; }));
  // Asked again because Status keeps only the code, and the reason is in the body.
  HttpAnswer not_ready = HttpRequest(admin_, "GET", "/readyz");
  EXPECT_NE(not_ready.body.find("the business tier has not answered"), std::string::npos) << not_ready.body;
  EXPECT_EQ(Status("/healthz"), 200u) << "alive, if not ready";

  fake_->SetDefaultAnswer({});
  EXPECT_TRUE(WaitFor([&] { return Status("/readyz") == 200; }));
  fake_.reset();
  EXPECT_TRUE(WaitFor([&] { return Status("/readyz") == 503; }));
}

// The fake business tier stays up throughout, so a change of readiness here comes from the store
// alone.
TEST_F(AdminListener, ReadinessFollowsTheGrantStore) {
  Start(true);
  EXPECT_TRUE(WaitFor([&] { return Status("/readyz") == 200; })) << server_->LogFile();
  redis_->Stop();
  EXPECT_TRUE(WaitFor([&] { return Status("/readyz") == 503; }));
  EXPECT_NE(HttpRequest(admin_, "GET", "/readyz").body.find("the grant store cannot be reached"), std::string::npos);
  // The server read the store's URL once, at its start, so coming back to 200 means it reached the
  // store again without a restart.
  redis_->Start();
  EXPECT_TRUE(WaitFor([&] { return Status("/readyz") == 200; }));
}

TEST_F(AdminListener, NeitherListenerServesTheOthersRoutes) {
  Start(false);
  for (const char* target : {"/healthz", "/readyz", "/metrics", "/brindlex/healthz"})
    EXPECT_EQ(HttpRequest(port_, "GET", target).status, 404u) << target;
  // These are paths of the public listener; a 404 shows that the admin listener does not know them
  // at all.
  for (const char* target : {"/brindlex/", "/brindlex/aj", "/brindlex/oauth2/token"})
    EXPECT_EQ(HttpRequest(admin_, "GET", target).status, 404u) << target;
}

TEST_F(AdminListener, AScrapeParsesAndCountsThePublicRequests) {
  Start(true);
  testkit::TempDir dir;
  const std::string envelope =
      R"({"o":{"page_id":"p1","i":{"T>":"jParameterList","params":{"requestedDocumentID":"Echo"}}}})";
  // Three posts without a bearer, and the one below with an unknown bearer, make the four 2xx
  // answers expected for /brindlex/aj.
  for (int n = 0; n < 3; ++n)
    EXPECT_EQ(HttpRequest(port_, "POST", "/brindlex/aj", {{"Content-Type", "application/json"}}, envelope).status,
              200u);
  HttpRequest(port_, "POST", "/brindlex/aj", {{"Authorization", "Bearer AAAAAAAAAAAAAAAA"}}, envelope);
  // An unknown path is counted under route=/ and not under its own name, which gives the single
  // 4xx answer.
  HttpRequest(port_, "GET", "/nothing-here");
  // Readiness needs the grant store, so waiting for it here settles the grant_store_up value
  // checked below.
  ASSERT_TRUE(WaitFor([&] { return Status("/readyz") == 200; }));

  // An answer is counted once its write has finished, which can be just after the client read it.
  HttpAnswer scrape;
  boost::json::object samples;
  EXPECT_TRUE(WaitFor([&] {
    scrape = HttpRequest(admin_, "GET", "/metrics");
    samples = Parsed(scrape.body, dir);
    // The wait uses >= so that a count that is too high ends it at once; the exact checks further
    // down then report the wrong number.
    return Value(samples, "bx_http_answers_total{class=2xx,route=/brindlex/aj}") >= 4 &&
           Value(samples, "bx_http_answers_total{class=4xx,route=/}") >= 1;
  }, 10s));
  // scrape and samples still hold the last round's answer, so the checks from here on read one and
  // the same snapshot.
  ASSERT_EQ(scrape.status, 200u);
  EXPECT_EQ(scrape.headers["Content-Type"], "text/plain; version=0.0.4; charset=utf-8");
  // The bearer sent above must not turn up in the metrics, as a label or otherwise.
  EXPECT_EQ(scrape.body.find("AAAAAAAAAAAAAAAA"), std::string::npos);
  ASSERT_FALSE(samples.empty());

  EXPECT_EQ(Value(samples, "bx_http_answers_total{class=2xx,route=/brindlex/aj}"), 4);
  EXPECT_EQ(Value(samples, "bx_http_answers_total{class=4xx,route=/}"), 1);
  EXPECT_EQ(Value(samples, "bx_http_request_duration_seconds_count{route=/brindlex/aj}"), 4);
  // Histogram buckets are cumulative, so the +Inf bucket has to equal the count of 4.
  EXPECT_EQ(Value(samples, "bx_http_request_duration_seconds_bucket{le=+Inf,route=/brindlex/aj}"), 4);
  EXPECT_GT(Value(samples, "bx_http_request_duration_seconds_sum{route=/brindlex/aj}"), 0);
  EXPECT_GE(Value(samples, "bx_http_bt_exchanges_total{}"), 3);
  EXPECT_EQ(Value(samples, "bx_http_grant_refusals_total{}"), 1) << "the unknown bearer";
  EXPECT_EQ(Value(samples, "bx_http_errors_total{tag=y2b44kd8a2}"), 1);
  EXPECT_EQ(Value(samples, "bx_http_grant_store_up{}"), 1);
  EXPECT_GE(Value(samples, "bx_http_grant_store_pool_connections{}"), 1);  // one per core of the server
  EXPECT_GE(Value(samples, "bx_http_open_connections{}"), 0);
  // The admin listener does not count its own requests.
  EXPECT_EQ(Value(samples, "bx_http_answers_total{class=2xx,route=/readyz}"), 0);
}

}  // namespace
}  // namespace bx::server
