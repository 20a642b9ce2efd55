// The one way to standard output: text is queued for an echo thread of its own, so a console that stops
// reading (an undrained pipe, a stalled journal) never holds up a request thread or the file log. When the
// queue is full, text is dropped and counted, and the count is printed once the console takes output again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace bx::support {

// Console text that may wait for the echo thread. Some seconds of what the console prints in ordinary use
// (the service events and, with echo on, every log line of a busy minute), so a slow terminal loses
// nothing; a reader further behind than this is not reading, and the day file keeps every log line anyway.
inline constexpr std::size_t kConsoleQueueBytes = 1024 * 1024;
// Each queued text also costs its string and its place in the queue; counted so that a flood of tiny texts
// is bounded as well.
inline constexpr std::size_t kConsoleTextOverhead = 64;
// How long the end of the process waits for queued console text (the last service events). Long enough for
// any console that is reading, short enough that a stuck one does not hold up a stop.
inline constexpr std::chrono::milliseconds kConsoleExitWait{2000};

// The line printed after texts were dropped, with its line feed.
std::string DroppedNotice(std::uint64_t count);

class ConsoleEcho {
 public:
  // Puts the whole text out, waiting as long as the console needs (it runs on the echo thread only).
  using Output = std::function<void(std::string_view text)>;

  explicit ConsoleEcho(Output output, std::size_t limit = kConsoleQueueBytes);
  // Ends the echo thread after what is queued; only for echoes whose output will finish.
  ~ConsoleEcho();
  ConsoleEcho(const ConsoleEcho&) = delete;
  ConsoleEcho& operator=(const ConsoleEcho&) = delete;

  // Queues the text exactly as given and returns at once; false when it was dropped.
  bool Print(std::string_view text);
  // Waits up to limit for everything queued before the call to be put out; false on time-out.
  bool Flush(std::chrono::milliseconds limit);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Standard output's echo, started on first use and kept to the end of the process (which waits up to
// kConsoleExitWait for it).
ConsoleEcho& Console();
inline void ConsolePrint(std::string_view text) { Console().Print(text); }

// For the failures of the console and of the log themselves: the pieces as one line straight to standard
// error, allocating nothing (the failure may be the lack of memory).
void ReportToStderr(std::initializer_list<std::string_view> pieces) noexcept;
// The text of the exception being handled; inside a catch block only.
const char* HandledFailureText() noexcept;

}  // namespace bx::support
