#include "report/converter.hpp"

#include "support/ascii.hpp"
#include "support/log.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bx::report {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// A bounded set of converter runs; later runs wait in order without holding a thread.
class Slots {
 public:
  explicit Slots(std::size_t count) : free_(count) {}

  struct Waiter {
    explicit Waiter(asio::any_io_executor executor) : timer(executor) {}
    asio::steady_timer timer;
    bool granted = false;  // under the mutex
  };

  // True with a slot, false when the deadline came first.
  asio::awaitable<bool> Acquire(std::chrono::steady_clock::time_point deadline) {
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    {
      std::lock_guard lock(mutex_);
      if (free_ > 0) {
        --free_;
        co_return true;
      }
      waiter->timer.expires_at(deadline);
      waiters_.push_back(waiter);
    }
    // Whatever ends the wait (grant, deadline, the coroutine's destruction), the queue forgets this waiter
    // and a slot granted to it is not lost.
    struct Leave {
      Slots& slots;
      std::shared_ptr<Waiter> waiter;
      bool keep = false;
      ~Leave() {
        std::lock_guard lock(slots.mutex_);
        if (waiter->granted) {
          if (!keep) slots.ReleaseLocked();
          return;
        }
        std::erase(slots.waiters_, waiter);
      }
    } leave{*this, waiter};
    boost::system::error_code ec;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::lock_guard lock(mutex_);
    leave.keep = waiter->granted;
    co_return waiter->granted;
  }

  void Release() {
    std::lock_guard lock(mutex_);
    ReleaseLocked();
  }

 private:
  void ReleaseLocked() {
    if (waiters_.empty()) {
      ++free_;
      return;
    }
    auto next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;
    // The timer belongs to the waiter's thread.
    asio::post(next->timer.get_executor(), [next] { next->timer.cancel(); });
  }

  std::mutex mutex_;
  std::size_t free_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

Slots& ConverterSlots() {
  static Slots slots(ConverterSlotCount());
  return slots;
}

struct SlotHold {
  bool held = false;
  ~SlotHold() {
    if (held) ConverterSlots().Release();
  }
};

// A length of the page style in millimetres: a decimal number and one of the converter's units.
std::optional<double> LengthMm(std::string_view text) {
  static constexpr std::pair<std::string_view, double> kUnits[] = {
      {"in", 25.4}, {"cm", 10.0}, {"mm", 1.0}, {"pt", 25.4 / 72.0}, {"px", 25.4 / 96.0}};
  if (text.size() < 3) return std::nullopt;
  const std::string unit = support::AsciiLower(text.substr(text.size() - 2));
  const std::string_view number = text.substr(0, text.size() - 2);
  bool digit = false;
  bool point = false;
  for (char c : number) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return std::nullopt;
    }
  }
  if (!digit) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  for (const auto& [name, mm] : kUnits) {
    if (unit == name) return value * mm;
  }
  return std::nullopt;
}

std::string MmText(double mm) {
  char text[64];
  const auto [end, error] = std::to_chars(text, text + sizeof text, mm, std::chars_format::fixed, 2);
  return std::string(text, error == std::errc() ? end : text) + "mm";
}

std::string Style(const StringDict& style, std::string_view member) {
  const auto found = style.find("page." + std::string(member));
  return found == style.end() ? std::string() : found->second.Val;
}

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Reaps a child that has ended (or is about to, after SIGKILL).
siginfo_t Reap(int pidfd) {
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) < 0 && errno == EINTR) {
  }
  return info;
}

// The child of one run: killed and reaped when the run ends any other way than by its exit.
struct Child {
  pid_t pid = -1;
  int pidfd = -1;
  bool reaped = false;
  ~Child() {
    Finish();
    if (pidfd >= 0) ::close(pidfd);
  }
  void Finish() {
    if (pid > 0 && !reaped) {
      ::kill(pid, SIGKILL);
      // A killed child ends at once; the coroutine is being destroyed and cannot await it.
      if (pidfd >= 0) {
        Reap(pidfd);
      } else {
        int status = 0;
        ::waitpid(pid, &status, 0);
      }
    }
  }
};

}  // namespace

std::size_t ConverterSlotCount() { return std::max(1u, std::thread::hardware_concurrency()); }

std::optional<std::string> FindConverter(const std::string& exe_dir) {
  const std::string local = exe_dir + (exe_dir.ends_with('/') ? "" : "/") + kConverterName;
  if (::access(local.c_str(), X_OK) == 0) return local;
  if (::access(kSystemConverter, X_OK) == 0) return std::string(kSystemConverter);
  return std::nullopt;
}

std::vector<std::string> PageArguments(const StringDict& style) {
  std::vector<std::string> arguments;
  const std::string width = Style(style, "width");
  const std::string height = Style(style, "height");
  const std::string orientation = support::AsciiLower(Style(style, "orientation"));
  const auto width_mm = LengthMm(width);
  const auto height_mm = LengthMm(height);
  bool landscape = orientation == "landscape";
  if (width_mm && height_mm) {
    // The converter turns whatever sizes it gets when told Landscape, so it always gets the portrait sheet.
    const bool wide = *width_mm > *height_mm;
    arguments.insert(arguments.end(), {"--page-width", wide ? height : width, "--page-height", wide ? width : height});
    if (orientation.empty()) landscape = wide;
  }
  if (landscape) arguments.insert(arguments.end(), {"--orientation", "Landscape"});
  // The converter refuses mixed margin units, its defaults included, and ignores millimetres unless all four
  // are given: all four go in millimetres, the ones left out at its default of 10 mm.
  static constexpr std::pair<std::string_view, std::string_view> kMargins[] = {
      {"margin-top", "--margin-top"}, {"margin-right", "--margin-right"},
      {"margin-bottom", "--margin-bottom"}, {"margin-left", "--margin-left"}};
  std::vector<std::string> margins;
  bool any = false;
  for (const auto& [member, option] : kMargins) {
    const auto mm = LengthMm(Style(style, member));
    any = any || mm.has_value();
    margins.insert(margins.end(), {std::string(option), MmText(mm.value_or(10.0))});
  }
  if (any) arguments.insert(arguments.end(), margins.begin(), margins.end());
  return arguments;
}

std::vector<std::string> ConverterArguments(const StringDict& page_style, const std::string& page_path,
                                            const std::string& pdf_path) {
  // Without --encoding the page (it declares no charset) is read as Latin-1; JavaScript and local files would
  // let report content run code or print other files of this machine into the PDF.
  std::vector<std::string> arguments{"--quiet", "--encoding", "utf-8", "--disable-javascript",
                                     "--disable-local-file-access"};
  const auto page = PageArguments(page_style);
  arguments.insert(arguments.end(), page.begin(), page.end());
  arguments.push_back(page_path);
  arguments.push_back(pdf_path);
  return arguments;
}

asio::awaitable<ConverterRun> RunConverter(std::string program, std::vector<std::string> arguments,
                                           std::string work_dir, std::chrono::milliseconds limit) {
  ConverterRun run;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  SlotHold slot;
  if (!(co_await ConverterSlots().Acquire(deadline))) {
    run.started = true;
    run.timed_out = true;
    run.exit_error = "time limit reached waiting for a converter slot";
    co_return run;
  }
  slot.held = true;

  std::vector<std::string> environment{"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "HOME=" + work_dir,
                                       "XDG_RUNTIME_DIR=" + work_dir};
  std::vector<char*> argv{program.data()};
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributes);
  for (int fd = 0; fd < 3; ++fd) {
    ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // Asio's sockets are not close-on-exec: without this the converter would hold the listener and clients'
  // connections open.
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  // The server ignores SIGPIPE, which a started program would inherit.
  ::posix_spawnattr_setsigdefault(&attributes, &all);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  Child child;
  const int spawned = ::posix_spawn(&child.pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    child.pid = -1;
    run.start_error = "fork/exec " + program + ": " + std::strerror(spawned);
    co_return run;
  }
  run.started = true;
  run.pid = child.pid;

  child.pidfd = PidfdOpen(child.pid);
  siginfo_t info{};
  if (child.pidfd < 0) {
    // Without pidfd_open the wait cannot be awaited on this thread; a blocking wait would freeze its core.
    support::StdLog().Println("pidfd_open failed:", std::strerror(errno));
    ::kill(child.pid, SIGKILL);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    child.reaped = true;
    run.exit_error = "unable to wait for the converter";
    co_return run;
  }
  const auto executor = co_await asio::this_coro::executor;
  // The descriptor object closes what it holds; the child's own copy stays for the reap in its guard.
  const int watched = ::dup(child.pidfd);
  if (watched < 0) {
    run.exit_error = std::string("dup: ") + std::strerror(errno);
    co_return run;
  }
  asio::posix::stream_descriptor process(executor, watched);
  asio::steady_timer timer(executor);
  timer.expires_at(deadline);
  auto ended = co_await (process.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable) ||
                         timer.async_wait(asio::use_awaitable));
  if (ended.index() == 1) {
    ::kill(child.pid, SIGKILL);
    run.timed_out = true;
    // A killed child ends at once; its pidfd turns readable when it has.
    boost::system::error_code ec;
    co_await process.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  }
  info = Reap(child.pidfd);
  child.reaped = true;
  if (run.timed_out) {
    run.exit_error = "time limit of " + std::to_string(limit.count()) + " ms reached";
  } else if (info.si_code == CLD_EXITED) {
    run.exited = true;
    if (info.si_status != 0) run.exit_error = "exit status " + std::to_string(info.si_status);
  } else {
    run.exit_error = "signal: " + std::to_string(info.si_status);
  }
  co_return run;
}

}  // namespace bx::report
