// LogWriter: accepts complete log lines from any thread and hands them to one service thread that owns the
// log folder and writes them in batches (every ten seconds) to one file per local calendar day, keeping the
// newest five files.
#pragma once

#include "support/log.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace bx::support {

// Error texts of the writer.
inline constexpr std::string_view kWriterClosed = "Log writer is closed";
inline constexpr std::string_view kFileClosed = "Log File is closed.";

struct WriteResult {
  std::size_t count = 0;
  std::optional<std::string> error;
};

// Tests inject the clock (local time of a batch's file) and drive the ticker by hand. (Outside the class:
// GCC rejects a nested struct with member initialisers as a default argument inside its own class.)
struct LogWriterHooks {
  std::function<std::chrono::system_clock::time_point()> now;  // default: system clock
  bool manual_ticks = false;                                   // no ten-second ticker; call Tick()
};

class LogWriter : public LineSink {
 public:
  using Hooks = LogWriterHooks;

  static std::shared_ptr<LogWriter> NewLogWriter(std::string folder, std::string prefix, bool echoFmt,
                                                 std::string appNameAndVersion, Hooks hooks = {});
  ~LogWriter() override;

  WriteResult Write(std::string_view bytes);
  // Returns once everything pending is in the file; a second call gives "Log writer is closed".
  std::optional<std::string> Close();
  void WriteLine(std::string_view line) override { Write(line); }

  // Test seam: one tick of the ticker, returns when the batch it started (if any) is written.
  void Tick();

  struct Impl;

 private:
  explicit LogWriter(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace bx::support
