/*
 * Counts what the process does and renders the counts as Prometheus text. Counts are spread over
 * cells: a thread draws its shard number on first use, durations are added to that shard's cell
 * without a lock, and reading sums the cells. Route stats and error tags sit in one registry whose
 * mutex guards the containers, so a caller can keep its stats pointer and update through it
 * without that mutex. RenderText walks the registry and the process-wide figures and returns one
 * string.
 */
#include "support/metrics.hpp"

#include <charconv>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace bx::support::metrics {

namespace {

std::atomic<std::size_t> nextShard{0};

// The mutex guards the shape of the containers, not the route counts, which are atomics and go on
// moving while it is held.
struct Registry {
  std::mutex mutex;
  // A deque: the stats never move, so routes keep their pointers.
  std::deque<std::pair<std::string, RouteStats>> routes;
  std::map<std::string, std::unique_ptr<Counter>, std::less<>> tags;
  Counter other_tags;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;  // never destroyed: runtime threads may count during exit
  return *registry;
}

// to_chars ignores the locale and gives the shortest text that reads back as the same double, so
// 0.25 becomes "0.25". It writes no terminator, hence the explicit end; on failure nothing is
// appended.
void AppendNumber(std::string& out, double value) {
  char text[32];
  auto [end, status] = std::to_chars(text, text + sizeof text, value);
  out.append(text, status == std::errc() ? end : text);
}

void AppendNumber(std::string& out, std::uint64_t value) { out += std::to_string(value); }
void AppendNumber(std::string& out, std::int64_t value) { out += std::to_string(value); }

// A label value: backslash, double quote and line feed escaped as the format asks.
std::string Label(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out.push_back(c);
  }
  return out;
}

void Family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// The labels arrive joined and escaped. With none the braces are left out too, giving "name 5"
// rather than "name{} 5".
template <class Number>
void Sample(std::string& out, std::string_view name, std::string_view labels, Number value) {
  out.append(name);
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out.push_back(' ');
  AppendNumber(out, value);
  out.push_back('\n');
}

std::string RouteLabel(const std::string& pattern) {
  return "route=\"" + Label(pattern.empty() ? "(none)" : pattern) + "\"";
}

}  // namespace

// The number is drawn once per thread and then kept. Threads take shards in turn: were kShards 8,
// the tenth thread would draw 9 and get shard 1. Threads can therefore share a cell, which is why
// cells need atomic adds.
std::size_t ShardOfThisThread() {
  thread_local const std::size_t shard = nextShard.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shard;
}

// The cells are read one after another, so an add made during the loop may or may not be included.
std::uint64_t Counter::Value() const {
  std::uint64_t total = 0;
  for (const Cell& cell : cells_) total += cell.value.load(std::memory_order_relaxed);
  return total;
}

void Histogram::Observe(std::chrono::steady_clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // Bounds are inclusive and must ascend: with bounds 0.1 and 0.5, exactly 0.1 s stays in bucket 0
  // and 0.2 s goes to bucket 1. A time above the last bound ends at index kDurationBounds.size(),
  // the "+Inf" bucket.
  std::size_t bucket = 0;
  while (bucket < kDurationBounds.size() && seconds > kDurationBounds[bucket]) ++bucket;
  Cell& cell = cells_[ShardOfThisThread()];
  cell.buckets[bucket].fetch_add(1, std::memory_order_relaxed);
  // Whole nanoseconds keep the sum an exact integer add; Read turns it into seconds.
  cell.sum_ns.fetch_add(static_cast<std::uint64_t>(std::chrono::nanoseconds(elapsed).count()),
                        std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot snapshot;
  std::uint64_t sum_ns = 0;
  for (const Cell& cell : cells_) {
    for (std::size_t i = 0; i < cell.buckets.size(); ++i)
      snapshot.cumulative[i] += cell.buckets[i].load(std::memory_order_relaxed);
    sum_ns += cell.sum_ns.load(std::memory_order_relaxed);
  }
  // Observe counts a time in one bucket, but the format wants each bucket to include those below
  // it. Counts of 2, 3, 1 become 2, 5, 6, and the last is the total.
  for (std::size_t i = 1; i < snapshot.cumulative.size(); ++i) snapshot.cumulative[i] += snapshot.cumulative[i - 1];
  snapshot.sum = static_cast<double>(sum_ns) / 1e9;
  return snapshot;
}

// The search is linear and under the lock, so it suits set-up rather than each request. The same
// pattern gives the same stats again, and entries are not removed.
RouteStats* RouteStatsFor(std::string_view pattern) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  for (auto& [name, stats] : registry.routes)
    if (name == pattern) return &stats;
  // Built in place, because the atomics inside RouteStats can be neither copied nor moved.
  registry.routes.emplace_back(std::piecewise_construct, std::forward_as_tuple(pattern), std::forward_as_tuple());
  return &registry.routes.back().second;
}

Figures& Process() {
  static Figures* figures = new Figures;  // never destroyed, as the registry
  return *figures;
}

void CountErrorTag(std::string_view tag) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  auto found = registry.tags.find(tag);
  if (found == registry.tags.end()) {
    // Caps the number of series: once kMaxTags tags are known, a new one counts under "other"
    // while known tags keep their own counter.
    if (registry.tags.size() >= kMaxTags) return registry.other_tags.Add();
    found = registry.tags.emplace(std::string(tag), std::make_unique<Counter>()).first;
  }
  found->second->Add();
}

std::string RenderText() {
  Registry& registry = TheRegistry();
  const Figures& figures = Process();
  std::string out;
  // Held until the text is complete, so no route or tag can be added during the loops;
  // RouteStatsFor and CountErrorTag wait meanwhile.
  std::lock_guard lock(registry.mutex);

  Family(out, "bx_http_answers_total", "counter", "Requests answered, by route pattern and status class.");
  // The position matches the index into answers: answers[0] holds the 1xx count and answers[4] the
  // 5xx count.
  static constexpr std::array<std::string_view, 5> kClasses{"1xx", "2xx", "3xx", "4xx", "5xx"};
  for (const auto& [pattern, stats] : registry.routes)
    for (std::size_t i = 0; i < kClasses.size(); ++i)
      Sample(out, "bx_http_answers_total", RouteLabel(pattern) + ",class=\"" + std::string(kClasses[i]) + "\"",
             stats.answers[i].Value());

  Family(out, "bx_http_request_duration_seconds", "histogram",
         "Time from a request's header to the end of its answer, by route pattern.");
  for (const auto& [pattern, stats] : registry.routes) {
    // One snapshot serves all lines of the route, so the "+Inf" bucket and the count agree even
    // while requests are being observed.
    const Histogram::Snapshot snapshot = stats.duration.Read();
    const std::string route = RouteLabel(pattern);
    for (std::size_t i = 0; i < kDurationBounds.size(); ++i) {
      std::string le;
      AppendNumber(le, kDurationBounds[i]);
      Sample(out, "bx_http_request_duration_seconds_bucket", route + ",le=\"" + le + "\"", snapshot.cumulative[i]);
    }
    Sample(out, "bx_http_request_duration_seconds_bucket", route + ",le=\"+Inf\"", snapshot.cumulative.back());
    Sample(out, "bx_http_request_duration_seconds_sum", route, snapshot.sum);
    Sample(out, "bx_http_request_duration_seconds_count", route, snapshot.cumulative.back());
  }

  Family(out, "bx_http_open_connections", "gauge", "Connections open on the public listener.");
  Sample(out, "bx_http_open_connections", "", figures.open_connections.Value());
  Family(out, "bx_http_bt_exchanges_total", "counter", "Documents posted to the business tier.");
  Sample(out, "bx_http_bt_exchanges_total", "", figures.bt_exchanges.Value());
  Family(out, "bx_http_bt_exchange_failures_total", "counter",
         "Documents posted to the business tier that got no whole answer.");
  Sample(out, "bx_http_bt_exchange_failures_total", "", figures.bt_exchange_failures.Value());
  Family(out, "bx_http_errors_total", "counter", "Error objects and error answers, by source tag.");
  for (const auto& [tag, counter] : registry.tags)
    Sample(out, "bx_http_errors_total", "tag=\"" + Label(tag) + "\"", counter->Value());
  Sample(out, "bx_http_errors_total", "tag=\"other\"", registry.other_tags.Value());
  // These figures carry no labels and are written even at zero, so their series exist from the
  // first read.
  Family(out, "bx_http_grants_issued_total", "counter", "OAuth2 grants issued.");
  Sample(out, "bx_http_grants_issued_total", "", figures.grants_issued.Value());
  Family(out, "bx_http_grant_lookups_total", "counter", "Bearer lookups that found a live grant.");
  Sample(out, "bx_http_grant_lookups_total", "", figures.grant_lookups.Value());
  Family(out, "bx_http_grant_refusals_total", "counter", "Grant adds and lookups refused by the store's rules.");
  Sample(out, "bx_http_grant_refusals_total", "", figures.grant_refusals.Value());
  Family(out, "bx_http_grant_store_errors_total", "counter", "Grant adds and lookups the store could not carry out.");
  Sample(out, "bx_http_grant_store_errors_total", "", figures.grant_store_errors.Value());
  return out;
}

}  // namespace bx::support::metrics
