// Captures the standard log's lines (without their date and time) for the duration of a test.
#pragma once

#include "support/log.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace bx::bt::testing {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) { support::StdLog().SetOutput(sink_); }
  ~LogCapture() { support::StdLog().SetOutput(support::StderrSink()); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->lines;
  }
  std::string all() const {
    std::string text;
    for (const auto& line : lines()) text += line + "\n";
    return text;
  }

 private:
  struct Sink final : support::LineSink {
    void WriteLine(std::string_view line) override {
      constexpr std::size_t kStamp = sizeof "YYYY/MM/DD HH:MM:SS " - 1;
      std::string text(line.substr(line.size() >= kStamp ? kStamp : 0));
      if (!text.empty() && text.back() == '\n') text.pop_back();
      std::lock_guard lock(mutex);
      lines.push_back(std::move(text));
    }
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace bx::bt::testing
