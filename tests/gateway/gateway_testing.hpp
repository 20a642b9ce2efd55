// Test helpers of the gateway: log capture, running a coroutine to its end, unsigned assertions for grants.
#pragma once

#include "support/base64.hpp"
#include "support/log.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace bx::gateway::testing {

class CapturedLines : public support::LineSink {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The lines with their date stamp (and the debug prefix) and final line feed cut off.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (std::string line : lines()) {
      if (line.starts_with("debug: ")) line.erase(0, 7);
      line.erase(0, std::string_view("YYYY/MM/DD HH:MM:SS ").size());
      if (!line.empty() && line.back() == '\n') line.pop_back();
      out.push_back(line);
    }
    return out;
  }
  bool Contains(std::string_view text) const {
    for (const auto& line : lines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Both logs go to one capture while it lives; the debug log is silent again and the standard log back on
// standard error afterwards.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<CapturedLines>()) {
    support::StdLog().SetOutput(sink_);
    support::DebugLog().SetOutput(sink_);
  }
  ~LogCapture() {
    support::StdLog().SetOutput(support::StderrSink());
    support::DebugLog().SetOutput(nullptr);
  }
  CapturedLines& operator*() { return *sink_; }
  CapturedLines* operator->() { return sink_.get(); }

 private:
  std::shared_ptr<CapturedLines> sink_;
};

// Runs the coroutine on its own io_context until it is done and gives its result.
template <class T>
T RunSync(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.restart();
  io.run();
  return result.get();
}

// An unsigned three-part assertion with the given payload (the grant store checks no signature).
inline std::string Assertion(std::string_view payload_json) {
  return support::Base64Encode(R"({"alg":"RS256"})", support::kBase64RawUrl) + "." +
         support::Base64Encode(payload_json, support::kBase64RawUrl) + ".c2ln";
}

}  // namespace bx::gateway::testing
