#include "support/log_writer.hpp"

#include "support/console.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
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
// Lines handed to the kernel in one call: the most one writev takes (IOV_MAX on Linux).
constexpr int kLinesPerCall = 1024;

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
  std::size_t charge = 0;  // what the line counts against the hold limit until it is pending
};
struct CloseEvent {
  std::promise<void> reply;
};
struct TickEvent {
  std::optional<std::promise<void>> reply;  // a test waiting for the batch this tick starts
};
using Event = std::variant<WriteEvent, CloseEvent, TickEvent>;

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
  std::condition_variable wake;  // the service thread: an event or a finished batch
  std::condition_variable room;  // writers waiting for the hold limit
  std::vector<Event> inbox;
  std::size_t held = 0;  // charges of the lines queued, pending or being written
  // A finished batch reports here rather than through the inbox: the report allocates nothing, so it
  // cannot fail and leave the service waiting for a batch that never ends.
  bool batch_done = false;
  std::optional<std::string> batch_error;
  bool gone = false;  // the service thread has ended
  std::thread service;

  // Owned by the service thread.
  std::vector<std::string> pending;
  std::size_t pending_bytes = 0;
  std::size_t pending_charge = 0;
  std::size_t writing_charge = 0;
  bool writing = false;
  std::thread write_task;
  std::optional<std::promise<void>> close_waiter;
  std::vector<std::promise<void>> tick_waiters;
  std::chrono::steady_clock::time_point next_tick;

  void Run();
  void Serve();
  bool Step(Event& event);     // false ends the service
  bool Handle(Event& event);
  bool TickIfDue();  // false ends the service
  void OnTick(TickEvent& tick);
  bool OnBatchWritten(std::optional<std::string> error);
  void Release(std::size_t charge);
  void StartWrite();
  void WriteTask(const std::vector<std::string>& batch);
  std::optional<std::string> WriteBatch(const std::vector<std::string>& batch);
  int OpenDayFile(std::string& path, std::string& error);
  void Finish();
};

void LogWriter::Impl::Run() {
  try {
    Serve();
  } catch (...) {
    ReportToStderr({"log writer: the service thread failed: ", HandledFailureText(),
                    "; writing what it holds and closing\n"});
  }
  Finish();
}

void LogWriter::Impl::Serve() {
  try {
    Prune(folder, prefix);
  } catch (...) {
    ReportToStderr({"log writer: pruning failed: ", HandledFailureText(), "\n"});
  }
  next_tick = std::chrono::steady_clock::now() + kTickPeriod;
  std::vector<Event> events;
  for (;;) {
    std::optional<std::optional<std::string>> written;
    {
      std::unique_lock lock(mutex);
      auto ready = [&] { return !inbox.empty() || batch_done; };
      if (hooks.manual_ticks) {
        wake.wait(lock, ready);
      } else {
        wake.wait_until(lock, next_tick, ready);
      }
      events.swap(inbox);
      if (batch_done) {
        batch_done = false;
        written = std::move(batch_error);
        batch_error.reset();
      }
    }
    // What follows the end (ticks after the close, lines after a failure) goes back for Finish.
    auto give_back = [&](std::size_t from) {
      std::lock_guard lock(mutex);
      inbox.insert(inbox.begin(), std::make_move_iterator(events.begin() + static_cast<std::ptrdiff_t>(from)),
                   std::make_move_iterator(events.end()));
    };
    if (written) {
      bool going_on = true;
      try {
        going_on = OnBatchWritten(std::move(*written));
      } catch (...) {
        ReportToStderr({"log writer: ", HandledFailureText(), "\n"});
        going_on = !close_waiter || writing;
      }
      if (!going_on) return give_back(0);
    }
    for (std::size_t i = 0; i < events.size(); ++i) {
      // A steady stream of lines must not keep the tick away.
      if (!TickIfDue()) return give_back(i);
      if (!Step(events[i])) return give_back(i + 1);
    }
    events.clear();
    if (!TickIfDue()) return;
  }
}

bool LogWriter::Impl::TickIfDue() {
  if (hooks.manual_ticks) return true;
  auto now = std::chrono::steady_clock::now();
  if (now < next_tick) return true;
  next_tick += kTickPeriod;
  // A late wake-up (suspended machine) gives one tick, not a burst of them.
  if (next_tick <= now) next_tick = now + kTickPeriod;
  Event tick = TickEvent{};
  return Step(tick);
}

bool LogWriter::Impl::Step(Event& event) {
  try {
    return Handle(event);
  } catch (...) {
    // The log is what failed, so standard error hears of it.
    ReportToStderr({"log writer: ", HandledFailureText(), "\n"});
    // A line that never became pending gives its room back.
    if (auto* write = std::get_if<WriteEvent>(&event)) Release(std::exchange(write->charge, 0));
    // A close that waits with no batch under way would wait for ever: end, and Finish writes what is pending.
    return !close_waiter || writing;
  }
}

bool LogWriter::Impl::Handle(Event& event) {
  if (auto* write = std::get_if<WriteEvent>(&event)) {
    // Writes queued ahead of the close request still count: the inbox keeps their order.
    std::string line = ConvertLineEnds(write->bytes, useLineFeed);
    if (hooks.on_accept) hooks.on_accept(line);
    if (echoFmt) ConsolePrint(line);
    const std::size_t size = line.size();
    pending.push_back(std::move(line));
    pending_bytes += size;
    pending_charge += std::exchange(write->charge, 0);
    if (!writing && pending_bytes >= kLogBatchBytes) StartWrite();
    return true;
  }
  if (auto* tick = std::get_if<TickEvent>(&event)) {
    OnTick(*tick);
    return true;
  }
  auto& close = std::get<CloseEvent>(event);
  close_waiter = std::move(close.reply);
  if (writing) return true;
  if (pending.empty()) return false;
  StartWrite();
  return true;
}

void LogWriter::Impl::OnTick(TickEvent& tick) {
  bool started = !writing && !pending.empty();
  if (started) StartWrite();
  if (tick.reply) {
    if (started) {
      tick_waiters.push_back(std::move(*tick.reply));
    } else {
      tick.reply->set_value();
    }
  }
}

bool LogWriter::Impl::OnBatchWritten(std::optional<std::string> error) {
  if (write_task.joinable()) write_task.join();
  writing = false;
  Release(std::exchange(writing_charge, 0));
  if (error) ConsolePrint("Unable to write to log file: " + *error + "\n");
  for (auto& waiter : tick_waiters) waiter.set_value();
  tick_waiters.clear();
  if (close_waiter) {
    if (pending.empty()) return false;
    // Lines that arrived during the last batch go now rather than at the next tick.
    StartWrite();
    return true;
  }
  if (pending_bytes >= kLogBatchBytes) StartWrite();
  return true;
}

void LogWriter::Impl::Release(std::size_t charge) {
  if (charge == 0) return;
  {
    std::lock_guard lock(mutex);
    held -= charge;
  }
  room.notify_all();
}

void LogWriter::Impl::StartWrite() {
  auto batch = std::make_shared<std::vector<std::string>>();
  batch->swap(pending);
  writing_charge = std::exchange(pending_charge, 0);
  pending_bytes = 0;
  writing = true;
  try {
    write_task = std::thread([this, batch] { WriteTask(*batch); });
  } catch (const std::system_error&) {
    // No thread to spare: write on this one rather than lose the batch.
    WriteTask(*batch);
  }
}

void LogWriter::Impl::WriteTask(const std::vector<std::string>& batch) {
  std::optional<std::string> error;
  try {
    error = WriteBatch(batch);
  } catch (...) {
    try {
      error = HandledFailureText();
    } catch (...) {
      error.reset();  // no memory even for the text: the batch still reports, unexplained
    }
  }
  {
    std::lock_guard lock(mutex);
    batch_done = true;
    batch_error = std::move(error);
  }
  wake.notify_one();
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
  struct CloseFile {
    int fd;
    ~CloseFile() { ::close(fd); }
  } close_file{fd};
  // Many lines per call; a failed call costs the line it was on, and the lines after it are still tried.
  // Any failed line is reported, also when a later line of the batch succeeds.
  std::optional<std::string> result;
  std::size_t line = 0, offset = 0;  // the next byte to write
  while (line < batch.size()) {
    iovec parts[kLinesPerCall];
    int count = 0;
    for (std::size_t i = line; i < batch.size() && count < kLinesPerCall; ++i) {
      std::size_t skip = i == line ? offset : 0;
      parts[count++] = {const_cast<char*>(batch[i].data()) + skip, batch[i].size() - skip};
    }
    ssize_t n = ::writev(fd, parts, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      result = SystemError("write", path, n < 0 ? errno : EIO);
      ++line;
      offset = 0;
      continue;
    }
    for (auto left = static_cast<std::size_t>(n); left > 0 && line < batch.size();) {
      std::size_t rest = batch[line].size() - offset;
      if (left < rest) {
        offset += left;
        break;
      }
      left -= rest;
      ++line;
      offset = 0;
    }
  }
  return result;
}

void LogWriter::Impl::Finish() {
  std::vector<Event> left;
  {
    std::lock_guard lock(mutex);
    gone = true;
    closed = true;
    left.swap(inbox);
  }
  room.notify_all();
  // After a failure lines may still be pending or queued: write them here, so ending loses nothing.
  try {
    if (write_task.joinable()) write_task.join();
    for (Event& event : left) {
      if (auto* write = std::get_if<WriteEvent>(&event)) pending.push_back(ConvertLineEnds(write->bytes, useLineFeed));
    }
    if (!pending.empty()) {
      if (auto error = WriteBatch(pending)) ConsolePrint("Unable to write to log file: " + *error + "\n");
      pending.clear();
    }
  } catch (...) {
    ReportToStderr({"log writer: lines lost at the end: ", HandledFailureText(), "\n"});
  }
  for (Event& event : left) {
    if (auto* tick = std::get_if<TickEvent>(&event); tick && tick->reply) tick->reply->set_value();
    if (auto* close = std::get_if<CloseEvent>(&event)) close->reply.set_value();
  }
  for (auto& waiter : tick_waiters) waiter.set_value();
  tick_waiters.clear();
  if (close_waiter) close_waiter->set_value();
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
  Impl& impl = *impl_;
  if (impl.closed.load()) return {0, std::string(kWriterClosed)};
  const std::size_t charge = bytes.size() + kLogLineOverhead;
  {
    std::unique_lock lock(impl.mutex);
    if (impl.gone) return {0, std::string(kWriterClosed)};
    // Closed between the check above and the lock: the request comes after the close.
    if (impl.closed.load()) return {bytes.size(), std::string(kFileClosed)};
    if (bytes.empty()) return {0, std::nullopt};
    // Back-pressure instead of an unbounded backlog; a line larger than the limit goes when nothing is held.
    impl.room.wait(lock, [&] {
      return impl.gone || impl.closed.load() || impl.held == 0 || impl.held + charge <= kLogHoldLimit;
    });
    if (impl.gone) return {0, std::string(kWriterClosed)};
    if (impl.closed.load()) return {bytes.size(), std::string(kFileClosed)};
    impl.inbox.push_back(WriteEvent{std::string(bytes), charge});
    impl.held += charge;
  }
  impl.wake.notify_one();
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
  // Writers waiting for room come after the close.
  impl_->room.notify_all();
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
