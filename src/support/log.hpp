// The standard log and the debug log: one complete line per call, stamped with the local date and time,
// written to a sink (standard error until start-up connects the information log).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>

namespace bx::support {

// Where a logger's lines go. The information log (LogWriter) is one; standard error is another.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void WriteLine(std::string_view line) = 0;
};

std::shared_ptr<LineSink> StderrSink();

class Logger {
 public:
  explicit Logger(std::string prefix, std::shared_ptr<LineSink> output);

  // Items are joined by single spaces. Nothing is formatted while the logger has no output.
  template <class... Items>
  void Println(const Items&... items) {
    if (!enabled()) return;
    std::ostringstream text;
    bool first = true;
    ((text << (first ? "" : " ") << items, first = false), ...);
    Emit(text.str());
  }

  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }
  // A null output drops every line.
  void SetOutput(std::shared_ptr<LineSink> output);

  // Prefix, "YYYY/MM/DD HH:MM:SS ", message, and a line feed unless the message ends with one.
  std::string FormatLine(std::string_view message) const;

 private:
  void Emit(std::string_view message);

  std::string prefix_;
  mutable std::mutex mutex_;
  std::shared_ptr<LineSink> output_;
  std::atomic<bool> enabled_{false};
};

// The standard log: no prefix, standard error until start-up connects the information log.
Logger& StdLog();
// The debug log: prefix "debug: ", drops everything until start-up connects it.
Logger& DebugLog();

}  // namespace bx::support
