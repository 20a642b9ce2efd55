// LogWriter: accepts complete log lines from any thread and hands them to one service thread that owns the
// log folder and writes them in batches (every ten seconds, or sooner when a megabyte waits) to one file per
// local calendar day, keeping the newest five files. Writers wait when too much is held in memory.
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

// Bytes of lines the writer holds before they are on the disk (queued, pending and the batch being
// written). A Write that finds no room waits, so a disk that cannot keep up slows the writers down instead
// of filling memory. About a second of the busiest logging seen (debug on at some 180k static requests/s:
// two lines, 170 bytes, a request); the writer itself takes some 200 MB/s, so writers wait only when the
// disk stalls.
inline constexpr std::size_t kLogHoldLimit = 32 * 1024 * 1024;
// Pending lines of this size are written at once instead of at the next tick: under a flood, batches
// follow the disk rather than the ticker, and one batch is written in a few milliseconds.
inline constexpr std::size_t kLogBatchBytes = 1024 * 1024;
// What a held line costs beyond its bytes (its string and its places in the queues).
inline constexpr std::size_t kLogLineOverhead = 64;

struct WriteResult {
  std::size_t count = 0;
  std::optional<std::string> error;
};

// Tests inject the clock (local time of a batch's file) and drive the ticker by hand. (Outside the class:
// GCC rejects a nested struct with member initialisers as a default argument inside its own class.)
struct LogWriterHooks {
  std::function<std::chrono::system_clock::time_point()> now;  // default: system clock
  bool manual_ticks = false;                                   // no ten-second ticker; call Tick()
  // Runs on the service thread for each line it accepts, before the line is pending (tests make it throw).
  std::function<void(std::string_view line)> on_accept;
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
