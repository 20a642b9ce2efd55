#include "support/console.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

namespace bx::support {

namespace {

void WriteStdout(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Standard output may be shared with a parent that made it non-blocking.
      if (errno == EAGAIN) {
        pollfd ready{STDOUT_FILENO, POLLOUT, 0};
        ::poll(&ready, 1, -1);
        continue;
      }
      return;  // closed or broken: the text is lost, as a direct write would lose it
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void ReportToStderr(std::initializer_list<std::string_view> pieces) noexcept {
  constexpr std::size_t kMostPieces = 8;
  iovec parts[kMostPieces];
  int count = 0;
  for (std::string_view piece : pieces) {
    if (count == static_cast<int>(kMostPieces)) break;
    parts[count++] = {const_cast<char*>(piece.data()), piece.size()};
  }
  // One call, so that concurrent lines do not interleave.
  ssize_t ignored = ::writev(STDERR_FILENO, parts, count);
  (void)ignored;
}

const char* HandledFailureText() noexcept {
  try {
    throw;
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
    return "unknown failure";
  }
}

std::string DroppedNotice(std::uint64_t count) {
  return "console: " + std::to_string(count) + (count == 1 ? " line" : " lines") +
         " dropped while standard output was not keeping up\n";
}

struct ConsoleEcho::State {
  Output output;
  std::size_t limit = 0;

  std::mutex mutex;
  std::condition_variable wake;     // the echo thread: text queued, texts dropped or the end
  std::condition_variable written;  // Flush
  std::vector<std::string> queue;
  std::size_t queued_bytes = 0;
  // Once one text is dropped every later one is, until the echo thread takes the queue, so the notice
  // stands exactly where the texts went missing.
  bool dropping = false;
  std::uint64_t dropped = 0;
  // Texts accepted (a notice counts as one) and texts put out, for Flush.
  std::uint64_t accepted = 0;
  std::uint64_t done = 0;
  bool running = false;
  bool stopping = false;
  bool failure_reported = false;
  std::thread thread;

  void Run();
  void PutOut(const std::vector<std::string>& batch, std::uint64_t lost);
};

void ConsoleEcho::State::Run() {
  try {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return !queue.empty() || dropped > 0 || stopping; });
      if (queue.empty() && dropped == 0) break;
      std::vector<std::string> batch;
      batch.swap(queue);
      queued_bytes = 0;
      const std::uint64_t lost = dropped;
      dropped = 0;
      dropping = false;
      const std::uint64_t upto = accepted;
      lock.unlock();
      PutOut(batch, lost);
      batch = {};
      lock.lock();
      done = upto;
      written.notify_all();
    }
  } catch (...) {
    ReportToStderr(
        {"console: the echo thread failed: ", HandledFailureText(), "; console text is dropped from now on\n"});
  }
  std::lock_guard lock(mutex);
  running = false;
  written.notify_all();
}

void ConsoleEcho::State::PutOut(const std::vector<std::string>& batch, std::uint64_t lost) {
  try {
    std::string text;
    std::size_t size = 0;
    for (const std::string& piece : batch) size += piece.size();
    text.reserve(size);
    for (const std::string& piece : batch) text.append(piece);
    if (lost > 0) text.append(DroppedNotice(lost));
    output(text);
  } catch (...) {
    // Once: an output that always fails must not fill standard error as well.
    if (failure_reported) return;
    failure_reported = true;
    ReportToStderr({"console: writing to standard output failed: ", HandledFailureText(), "\n"});
  }
}

ConsoleEcho::ConsoleEcho(Output output, std::size_t limit) : state_(std::make_shared<State>()) {
  state_->output = std::move(output);
  state_->limit = limit;
  state_->running = true;
  try {
    state_->thread = std::thread([state = state_.get()] { state->Run(); });
  } catch (const std::system_error& failure) {
    state_->running = false;
    ReportToStderr({"console: cannot start the echo thread: ", failure.what(), "\n"});
  }
}

ConsoleEcho::~ConsoleEcho() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_one();
  if (state_->thread.joinable()) state_->thread.join();
}

bool ConsoleEcho::Print(std::string_view text) {
  if (text.empty()) return true;
  State& state = *state_;
  bool queued = false;
  {
    std::lock_guard lock(state.mutex);
    if (!state.running) return false;
    const std::size_t charge = text.size() + kConsoleTextOverhead;
    // One text larger than the whole queue still goes when nothing waits before it.
    if (!state.dropping && (state.queue.empty() || state.queued_bytes + charge <= state.limit)) {
      try {
        state.queue.emplace_back(text);
        state.queued_bytes += charge;
        ++state.accepted;
        queued = true;
      } catch (const std::exception&) {
        // No memory for it: dropped like any text that finds no room.
      }
    }
    if (!queued) {
      if (!state.dropping) ++state.accepted;  // the notice's place
      state.dropping = true;
      ++state.dropped;
    }
  }
  state.wake.notify_one();
  return queued;
}

bool ConsoleEcho::Flush(std::chrono::milliseconds limit) {
  State& state = *state_;
  std::unique_lock lock(state.mutex);
  const std::uint64_t target = state.accepted;
  state.written.wait_for(lock, limit, [&] { return state.done >= target || !state.running; });
  return state.done >= target;
}

ConsoleEcho& Console() {
  // Never destroyed: its thread may be stuck on a console that does not read, and must not hold up the end.
  static ConsoleEcho* const echo = [] {
    auto* created = new ConsoleEcho(WriteStdout);
    std::atexit([] { Console().Flush(kConsoleExitWait); });
    return created;
  }();
  return *echo;
}

}  // namespace bx::support
