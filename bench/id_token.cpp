// bx_idtoken_bench: ID-token verifications per second on this thread, one algorithm after the other.
//
//   bx_idtoken_bench [--seconds S | --count N] [--only RS256,PS256,ES256,EdDSA] [--stages] [--allocations]
//
// The path a login takes: VerifyWithProvider against a provider whose key set was fetched once from a
// loopback server (tests/data/oidc/fixtures.json's keys), with the tokens of that file and its clock. Each
// algorithm verifies its one token repeatedly for S seconds (3 by default) after a short warm-up; every result
// must be good. Prints "<alg> verify/s <rate>" per algorithm and the number of key-set fetches (1: the keys
// were parsed once); --stages adds the time of the verifier's parts. Run it pinned (taskset -c N) beside `openssl
// speed` on the same core: bench/bench.py --only idtoken does both. --count N verifies N times instead of for a
// time, so that two runs under callgrind differ by a known number of verifications. --allocations counts, after
// the timed run, the heap allocations of C++ and of OpenSSL per verification (OpenSSL's are counted through its
// memory hooks, which stay out of the timed runs without the option).
#include "fakes/fake_bt.hpp"
#include "fakes/testkit.hpp"
#include "signon/oidc_provider.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <openssl/crypto.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace bx;
using namespace bx::signon;
namespace json = boost::json;
using Steady = std::chrono::steady_clock;

// Enough for OpenSSL's lazy set-up and the caches to settle before the clock starts.
constexpr int kWarmUp = 200;
// Verifications between two reads of the clock: a run overshoots its seconds by at most these.
constexpr long kClockEvery = 8;
// Verifications whose allocations are counted: enough that a rare one (a pool's growth) shows as a fraction.
constexpr int kCountedVerifications = 1000;

// Allocations while counting is on; one thread verifies, the others (none here) would only add.
std::atomic<bool> counting{false};
std::atomic<long> cxx_allocations{0};
std::atomic<long> openssl_allocations{0};

void* CountedMalloc(std::size_t size, const char*, int) {
  if (counting.load(std::memory_order_relaxed)) openssl_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size);
}
void* CountedRealloc(void* old, std::size_t size, const char*, int) {
  if (counting.load(std::memory_order_relaxed)) openssl_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(old, size);
}
void CountedFree(void* block, const char*, int) { std::free(block); }

struct Row {
  const char* alg;
  const char* fixture;  // the case of fixtures.json signed with it
  double per_second = 0;
  long count = 0;
};

struct Bench {
  json::object fixtures;
  std::shared_ptr<http::Client> client;
  IDTokenVerifier verifier;
  std::chrono::system_clock::time_point now;
  std::string nonce;
  std::string failure;
  bool stages = false;
  bool allocations = false;
  long fixed_count = 0;  // verifications per row; 0: for the given seconds

  std::string Token(std::string_view name) const {
    for (const auto& row : fixtures.at("cases").as_array())
      if (row.at("name").as_string() == name) return std::string(row.at("token").as_string());
    return {};
  }

  // Where one verification's time goes: the token taken apart into kept buffers, the signature check alone,
  // the verifier without the key-set read; each the mean of as many runs as the row made.
  void Stages(const std::string& token, long count) const {
    const JwkSet& keys = verifier.provider->keys->keys;
    auto time = [&](auto&& step) {
      const auto started = Steady::now();
      for (long i = 0; i < count; ++i) step();
      return std::chrono::duration<double, std::micro>(Steady::now() - started).count() / static_cast<double>(count);
    };
    const CompactJws jws = SplitCompactJws(token).jws;
    JwsBuffers buffers;
    JwsParts parts;
    const double split = time([&] { SplitCompactJws(token, buffers, parts); });
    const double signature = time([&] { CheckSignature(jws, keys); });
    const double verify = time([&] { VerifyIdToken(token, verifier.settings, keys, nonce, now); });
    std::printf("       us each: split %.2f, signature %.2f, VerifyIdToken %.2f\n", split, signature, verify);
  }

  asio::awaitable<bool> Once(const std::string& token) {
    IdTokenResult result = co_await VerifyWithProvider(client, verifier, token, nonce, now);
    if (!result.error.empty()) failure = result.error;
    co_return result.error.empty();
  }

  asio::awaitable<void> Run(std::vector<Row>& rows, double seconds) {
    for (Row& row : rows) {
      const std::string token = Token(row.fixture);
      if (token.empty()) {
        failure = std::string("no fixture ") + row.fixture;
        co_return;
      }
      for (int i = 0; i < kWarmUp; ++i)
        if (!co_await Once(token)) co_return;
      const auto started = Steady::now();
      const auto until = started + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds));
      long count = 0;
      auto at = started;
      while (fixed_count ? count < fixed_count : at < until) {
        if (!co_await Once(token)) co_return;
        // The clock read every few verifications: each read costs about a tenth of a microsecond.
        if (++count % kClockEvery == 0 || fixed_count) at = Steady::now();
      }
      at = Steady::now();
      row.count = count;
      row.per_second = static_cast<double>(count) / std::chrono::duration<double>(at - started).count();
      std::printf("%-6s verify/s %10.1f  (%ld in %.2f s)\n", row.alg, row.per_second, count,
                  std::chrono::duration<double>(at - started).count());
      if (stages) Stages(token, count);
      if (allocations) {
        cxx_allocations = 0;
        openssl_allocations = 0;
        counting = true;
        for (int i = 0; i < kCountedVerifications; ++i)
          if (!co_await Once(token)) break;
        counting = false;
        std::printf("       allocations per verify: C++ %.2f, OpenSSL %.2f\n",
                    static_cast<double>(cxx_allocations) / kCountedVerifications,
                    static_cast<double>(openssl_allocations) / kCountedVerifications);
      }
      std::fflush(stdout);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  Bench bench;
  double seconds = 3;
  std::set<std::string> only;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (arg == "--count" && i + 1 < argc) {
      bench.fixed_count = std::atol(argv[++i]);
    } else if (arg == "--stages") {
      bench.stages = true;
    } else if (arg == "--allocations") {
      bench.allocations = true;
    } else if (arg == "--only" && i + 1 < argc) {
      std::string list = argv[++i];
      for (std::size_t start = 0; start <= list.size();) {
        std::size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        only.insert(list.substr(start, comma - start));
        start = comma + 1;
      }
    } else {
      std::fprintf(stderr,
                   "usage: %s [--seconds S | --count N] [--only RS256,PS256,ES256,EdDSA] [--stages] [--allocations]\n",
                   argv[0]);
      return 2;
    }
  }
  // OpenSSL takes its memory hooks only before its first allocation.
  if (bench.allocations && CRYPTO_set_mem_functions(CountedMalloc, CountedRealloc, CountedFree) != 1) {
    std::fprintf(stderr, "OpenSSL allocated before its memory hooks could be set\n");
    return 2;
  }

  bench.fixtures =
      json::parse(testkit::ReadFile(std::filesystem::path(BX_TEST_DATA) / "oidc" / "fixtures.json")).as_object();
  testkit::FakeBt jwks;
  jwks.SetDefaultAnswer(testkit::FakeAnswer{.body = json::serialize(bench.fixtures.at("jwks"))});
  auto provider = std::make_shared<Provider>();
  provider->issuer = std::string(bench.fixtures.at("issuer").as_string());
  provider->jwks_uri = jwks.Url("/jwks");
  for (const auto& name : bench.fixtures.at("algs").as_array())
    provider->algs.push_back(*ParseJwsAlg(name.as_string()));
  bench.verifier = IDTokenVerifier{provider, {provider->issuer, std::string(bench.fixtures.at("clientId").as_string()),
                                              provider->algs}};
  bench.client = http::Client::Make(nullptr, true, OidcClientLimits());
  bench.now = std::chrono::system_clock::time_point(std::chrono::seconds(bench.fixtures.at("now").as_int64()));
  bench.nonce = std::string(bench.fixtures.at("nonce").as_string());

  std::vector<Row> rows;
  for (Row row : {Row{"RS256", "rs256"}, Row{"PS256", "ps256"}, Row{"ES256", "es256"}, Row{"EdDSA", "eddsa"}})
    if (only.empty() || only.count(row.alg)) rows.push_back(row);

  // One context on this thread: the verifications run where the process is pinned, as on a server thread.
  asio::io_context io(1);
  // The pooled key-set connection would keep the context running: stop it when the rows are done.
  asio::co_spawn(io, bench.Run(rows, seconds), [&](std::exception_ptr) {
    bench.client->CloseIdle();
    io.stop();
  });
  io.run();

  std::printf("key-set fetches %zu\n", jwks.requests_received());
  if (!bench.failure.empty()) {
    std::fprintf(stderr, "verification failed: %s\n", bench.failure.c_str());
    return 1;
  }
  return 0;
}

// Every C++ allocation of the program, counted while counting is on.
void* operator new(std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) cxx_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* block = std::malloc(size ? size : 1)) return block;
  throw std::bad_alloc();
}
// Out of line: inlined, GCC takes the free for a mismatch with the new it sees.
__attribute__((noinline)) void operator delete(void* block) noexcept { std::free(block); }
__attribute__((noinline)) void operator delete(void* block, std::size_t) noexcept { std::free(block); }
