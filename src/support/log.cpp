/*
 * Stamps messages with a prefix and the local time and hands each finished line to a replaceable
 * sink. Emit formats the line and passes it on, while SetOutput can swap the sink at run time. The
 * two process-wide loggers differ in their prefix and first sink.
 */
#include "support/log.hpp"

#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace bx::support {

namespace {

class Stderr final : public LineSink {
 public:
  void WriteLine(std::string_view line) override {
    // One write per line so concurrent lines never interleave.
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
  }
};

}  // namespace

std::shared_ptr<LineSink> StderrSink() {
  static const std::shared_ptr<LineSink> sink = std::make_shared<Stderr>();
  return sink;
}

Logger::Logger(std::string prefix, std::shared_ptr<LineSink> output) : prefix_(std::move(prefix)) {
  SetOutput(std::move(output));
}

void Logger::SetOutput(std::shared_ptr<LineSink> output) {
  std::lock_guard lock(mutex_);
  // Mirrors output_ so that Println can skip a silent logger without taking the lock. Emit still
  // tests the pointer, as the output may have gone since.
  enabled_.store(output != nullptr, std::memory_order_relaxed);
  output_ = std::move(output);
}

std::string Logger::FormatLine(std::string_view message) const {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line;
  line.reserve(prefix_.size() + n + message.size() + 1);
  line.append(prefix_).append(stamp, n).append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void Logger::Emit(std::string_view message) {
  // This reference keeps the sink alive if SetOutput replaces it meanwhile, and a slow WriteLine
  // runs without the lock.
  std::shared_ptr<LineSink> output;
  {
    std::lock_guard lock(mutex_);
    output = output_;
  }
  if (output) output->WriteLine(FormatLine(message));
}

Logger& StdLog() {
  static Logger logger("", StderrSink());
  return logger;
}

Logger& DebugLog() {
  static Logger logger("debug: ", nullptr);
  return logger;
}

}  // namespace bx::support
