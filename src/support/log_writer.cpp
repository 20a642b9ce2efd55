#include "support/log_writer.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bx::support {

namespace {

namespace fs = std::filesystem;

// How long lines may wait in memory before a batch takes them to the disk.
constexpr std::chrono::seconds kTickPeriod{10};
// Pruning deletes while this many files (or more) match, so five remain.
constexpr std::size_t kPruneAt = 6;
constexpr mode_t kFileMode = 0755;
constexpr mode_t kFolderMode = 0700;

std::string SystemError(std::string_view operation, const std::string& path, int error) {
  std::string text;
  text.append(operation).append(" ").append(path).append(": ").append(std::strerror(error));
  return text;
}

// False with errno set when the bytes could not all be written.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void PrintToStdout(std::string_view text) {
  WriteAll(STDOUT_FILENO, text);
}

// Bare line feeds become CR LF; a text holding any carriage return is taken as already converted.
std::string ConvertLineEnds(std::string_view bytes, bool useLineFeed) {
  if (!useLineFeed || bytes.find('\n') == std::string_view::npos || bytes.find('\r') != std::string_view::npos) {
    return std::string(bytes);
  }
  std::string out;
  out.reserve(bytes.size() + static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')));
  for (char c : bytes) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

// The prefix, any run of characters, ".txt".
bool MatchesPattern(std::string_view name, std::string_view prefix) {
  constexpr std::string_view suffix = ".txt";
  return name.size() >= prefix.size() + suffix.size() && name.substr(0, prefix.size()) == prefix &&
         name.substr(name.size() - suffix.size()) == suffix;
}

void CreateFolder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), kFolderMode) == 0 || errno != ENOENT) return;
  std::error_code ignored;
  fs::create_directories(folder.parent_path(), ignored);
  ::mkdir(folder.c_str(), kFolderMode);
}

// Deletes the oldest matching files until five remain. The error is for the record only: callers go on.
std::optional<std::string> Prune(const fs::path& folder, std::string_view prefix) {
  CreateFolder(folder);
  for (;;) {
    struct Entry {
      std::string name;
      std::chrono::system_clock::time_point modified;
    };
    std::vector<Entry> matching;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (!MatchesPattern(name, prefix)) continue;
      // The entry's own time: a link whose target is gone must not stop pruning for good.
      struct stat info {};
      if (::lstat(it->path().c_str(), &info) != 0) {
        if (errno == ENOENT) continue;  // removed since the listing
        ec.assign(errno, std::generic_category());
        break;
      }
      auto since_epoch = std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
      std::chrono::system_clock::time_point modified(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
      matching.push_back({std::move(name), modified});
    }
    if (ec) return SystemError("list", folder.string(), ec.value());
    auto moment = std::chrono::system_clock::now();
    std::sort(matching.begin(), matching.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });

    const Entry* oldest = nullptr;
    for (const Entry& entry : matching) {
      if (entry.modified < moment && (!oldest || entry.modified < oldest->modified)) oldest = &entry;
    }
    if (matching.size() < kPruneAt || !oldest) return std::nullopt;
    fs::remove(folder / oldest->name, ec);
    if (ec) return SystemError("remove", (folder / oldest->name).string(), ec.value());
    if (matching.size() == kPruneAt) return std::nullopt;
  }
}

std::string DayFileName(std::string_view prefix, std::chrono::system_clock::time_point when) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&seconds, &local);
  char date[32];
  std::size_t n = std::strftime(date, sizeof date, "%Y_%m_%d", &local);
  std::string name(prefix);
  name.append("_").append(date, n).append("_log.txt");
  return name;
}

struct WriteEvent {
  std::string bytes;
};
struct CloseEvent {
  std::promise<void> reply;
};
struct TickEvent {
  std::optional<std::promise<void>> reply;  // a test waiting for the batch this tick starts
};
struct ResultEvent {
  std::optional<std::string> error;
};
using Event = std::variant<WriteEvent, CloseEvent, TickEvent, ResultEvent>;

}  // namespace

struct LogWriter::Impl {
  // Fixed at creation.
  fs::path folder;
  std::string prefix;
  bool echoFmt = false;
  bool useLineFeed = true;
  std::string appNameAndVersion;
  Hooks hooks;

  // Set once a close request is accepted; read without the lock by Write and Close.
  std::atomic<bool> closed{false};

  // The hand-over to the service thread.
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Event> inbox;
  bool gone = false;  // the service thread has ended
  std::thread service;

  // Owned by the service thread.
  std::vector<std::string> pending;
  bool writing = false;
  std::thread write_task;
  std::optional<std::promise<void>> close_waiter;
  std::vector<std::promise<void>> tick_waiters;

  void Post(Event event) {
    {
      std::lock_guard lock(mutex);
      inbox.push_back(std::move(event));
    }
    wake.notify_one();
  }

  void Run();
  bool Handle(Event& event);  // false ends the service
  void StartWrite();
  std::optional<std::string> WriteBatch(const std::vector<std::string>& batch);
  int OpenDayFile(std::string& path, std::string& error);
};

void LogWriter::Impl::Run() {
  Prune(folder, prefix);
  auto next_tick = std::chrono::steady_clock::now() + kTickPeriod;
  for (bool running = true; running;) {
    Event event;
    {
      std::unique_lock lock(mutex);
      bool ticked = false;
      while (inbox.empty() && !ticked) {
        if (hooks.manual_ticks) {
          wake.wait(lock);
        } else if (wake.wait_until(lock, next_tick) == std::cv_status::timeout) {
          ticked = inbox.empty();
        }
      }
      if (ticked) {
        event = TickEvent{};
        // A late wake-up (suspended machine) gives one tick, not a burst of them.
        next_tick = std::max(next_tick + kTickPeriod, std::chrono::steady_clock::now());
      } else {
        event = std::move(inbox.front());
        inbox.pop_front();
      }
    }
    running = Handle(event);
  }

  std::deque<Event> left;
  {
    std::lock_guard lock(mutex);
    gone = true;
    left.swap(inbox);
  }
  // Only ticks can still be queued: Close refuses writes and closes once the close request is queued.
  for (Event& event : left) {
    if (auto* tick = std::get_if<TickEvent>(&event); tick && tick->reply) tick->reply->set_value();
    if (auto* close = std::get_if<CloseEvent>(&event)) close->reply.set_value();
  }
  for (auto& waiter : tick_waiters) waiter.set_value();
  tick_waiters.clear();
  if (close_waiter) close_waiter->set_value();
}

bool LogWriter::Impl::Handle(Event& event) {
  if (auto* write = std::get_if<WriteEvent>(&event)) {
    // Writes queued ahead of the close request still count: the inbox keeps their order.
    std::string line = ConvertLineEnds(write->bytes, useLineFeed);
    if (echoFmt) PrintToStdout(line);
    pending.push_back(std::move(line));
    return true;
  }
  if (auto* tick = std::get_if<TickEvent>(&event)) {
    bool started = !writing && !pending.empty();
    if (started) StartWrite();
    if (tick->reply) {
      if (started) tick_waiters.push_back(std::move(*tick->reply));
      else tick->reply->set_value();
    }
    return true;
  }
  if (auto* result = std::get_if<ResultEvent>(&event)) {
    if (write_task.joinable()) write_task.join();
    if (result->error) {
      std::string message = "Unable to write to log file: " + *result->error + "\n";
      PrintToStdout(message);
    }
    writing = false;
    for (auto& waiter : tick_waiters) waiter.set_value();
    tick_waiters.clear();
    if (close_waiter) {
      if (pending.empty()) return false;
      // Lines that arrived during the last batch go now rather than at the next tick.
      StartWrite();
    }
    return true;
  }
  auto& close = std::get<CloseEvent>(event);
  close_waiter = std::move(close.reply);
  if (writing) return true;
  if (pending.empty()) return false;
  StartWrite();
  return true;
}

void LogWriter::Impl::StartWrite() {
  auto batch = std::make_shared<std::vector<std::string>>();
  batch->swap(pending);
  writing = true;
  try {
    write_task = std::thread([this, batch] { Post(ResultEvent{WriteBatch(*batch)}); });
  } catch (const std::system_error&) {
    // No thread to spare: write on this one rather than lose the batch.
    Post(ResultEvent{WriteBatch(*batch)});
  }
}

int LogWriter::Impl::OpenDayFile(std::string& path, std::string& error) {
  auto when = hooks.now ? hooks.now() : std::chrono::system_clock::now();
  path = (folder / DayFileName(prefix, when)).string();
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 || errno != ENOENT) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC, kFileMode);
    if (fd < 0) error = SystemError("open", path, errno);
    return fd;
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    error = SystemError("open", path, errno);
    return fd;
  }
  Prune(folder, prefix);
  if (!appNameAndVersion.empty()) WriteAll(fd, ConvertLineEnds(appNameAndVersion + " Log\n", useLineFeed));
  return fd;
}

std::optional<std::string> LogWriter::Impl::WriteBatch(const std::vector<std::string>& batch) {
  std::string path, error;
  int fd = OpenDayFile(path, error);
  if (fd < 0) return error;
  // Any failed line is reported, also when a later line of the batch succeeds.
  std::optional<std::string> result;
  for (const std::string& line : batch) {
    if (!WriteAll(fd, line)) result = SystemError("write", path, errno);
  }
  ::close(fd);
  return result;
}

std::shared_ptr<LogWriter> LogWriter::NewLogWriter(std::string folder, std::string prefix, bool echoFmt,
                                                   std::string appNameAndVersion, Hooks hooks) {
  auto impl = std::make_shared<Impl>();
  impl->folder = std::move(folder);
  impl->prefix = std::move(prefix);
  impl->echoFmt = echoFmt;
  impl->appNameAndVersion = std::move(appNameAndVersion);
  impl->hooks = std::move(hooks);
  try {
    impl->service = std::thread([raw = impl.get()] { raw->Run(); });
  } catch (const std::system_error& e) {
    impl->closed = true;
    impl->gone = true;
    std::string message = std::string("Unable to start the log writer: ") + e.what() + "\n";
    WriteAll(STDERR_FILENO, message);
  }
  return std::shared_ptr<LogWriter>(new LogWriter(std::move(impl)));
}

LogWriter::~LogWriter() {
  Close();
  if (impl_->service.joinable()) impl_->service.join();
}

WriteResult LogWriter::Write(std::string_view bytes) {
  if (impl_->closed.load()) return {0, std::string(kWriterClosed)};
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->gone) return {0, std::string(kWriterClosed)};
    // Closed between the check above and the lock: the request comes after the close.
    if (impl_->closed.load()) return {bytes.size(), std::string(kFileClosed)};
    if (bytes.empty()) return {0, std::nullopt};
    impl_->inbox.push_back(WriteEvent{std::string(bytes)});
  }
  impl_->wake.notify_one();
  return {bytes.size(), std::nullopt};
}

std::optional<std::string> LogWriter::Close() {
  if (impl_->closed.load()) return std::string(kWriterClosed);
  std::future<void> done;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->gone || impl_->closed.load()) return std::string(kWriterClosed);
    impl_->closed.store(true);
    CloseEvent event;
    done = event.reply.get_future();
    impl_->inbox.push_back(std::move(event));
  }
  impl_->wake.notify_one();
  done.wait();
  return std::nullopt;
}

void LogWriter::Tick() {
  std::future<void> done;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->gone) return;
    TickEvent event;
    event.reply.emplace();
    done = event.reply->get_future();
    impl_->inbox.push_back(std::move(event));
  }
  impl_->wake.notify_one();
  done.wait();
}

}  // namespace bx::support
