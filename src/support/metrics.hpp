// The process's counters for the admin listener's /metrics, in the Prometheus text format. A count on the
// request path is one relaxed add to a cell of the calling thread's shard, so threads never share a cache line
// while they count; a scrape sums the shards.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace bx::support::metrics {

// Shards per counter: at least the cores of the machines the server runs on, so threads rarely share one.
inline constexpr std::size_t kShards = 32;
// Upper bounds of the duration histograms' buckets, in seconds: from a cached static file (well under a
// millisecond) to a relay waiting on a slow business-tier document (seconds).
inline constexpr std::array<double, 10> kDurationBounds{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.5, 2.5};
// Distinct source tags counted by name; tags beyond it count under "other", so a scrape stays bounded.
inline constexpr std::size_t kMaxTags = 512;

std::size_t ShardOfThisThread();

class Counter {
 public:
  void Add(std::uint64_t n = 1) { cells_[ShardOfThisThread()].value.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Value() const;

 private:
  struct alignas(64) Cell {
    std::atomic<std::uint64_t> value{0};
  };
  std::array<Cell, kShards> cells_;
};

class Gauge {
 public:
  void Add(std::int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

class Histogram {
 public:
  void Observe(std::chrono::steady_clock::duration elapsed);
  // Cumulative counts per bound and the +Inf count, the sum in seconds.
  struct Snapshot {
    std::array<std::uint64_t, kDurationBounds.size() + 1> cumulative{};
    double sum = 0;
  };
  Snapshot Read() const;

 private:
  struct alignas(64) Cell {
    std::array<std::atomic<std::uint64_t>, kDurationBounds.size() + 1> buckets{};
    std::atomic<std::uint64_t> sum_ns{0};
  };
  std::array<Cell, kShards> cells_;
};

// Requests of one route: answers by status class (1xx to 5xx) and their durations.
struct RouteStats {
  std::array<Counter, 5> answers;
  Histogram duration;
  void Record(unsigned status, std::chrono::steady_clock::duration elapsed) {
    if (status >= 100 && status < 600) answers[status / 100 - 1].Add();
    duration.Observe(elapsed);
  }
};

// The one RouteStats of a route pattern, made on first use and kept for the process's life, so a restart of
// the server counts on. "" stands for requests that matched no route. Not for the request path: routes keep
// the pointer they got at registration.
RouteStats* RouteStatsFor(std::string_view pattern);

// The process's other figures.
struct Figures {
  Gauge open_connections;
  Counter bt_exchanges;          // documents posted to the business tier
  Counter bt_exchange_failures;  // of those, no answer (connection, time-out, cut answer)
  Counter grants_issued;
  Counter grant_lookups;       // bearer lookups that found a live grant
  Counter grant_refusals;      // adds and lookups refused by the store's rules
  Counter grant_store_errors;  // adds and lookups the store could not carry out
  // When the business tier last answered, steady-clock nanoseconds since its epoch; 0 never.
  std::atomic<std::int64_t> bt_last_answer_ns{0};
  std::atomic<std::int64_t> bt_last_failure_ns{0};
};
Figures& Process();

// One error object of the given source tag.
void CountErrorTag(std::string_view tag);

// Every figure above in the text format (version 0.0.4), each family with its HELP and TYPE lines.
std::string RenderText();

}  // namespace bx::support::metrics
