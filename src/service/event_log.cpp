#include "service/event_log.hpp"

#include "support/console.hpp"

#include <syslog.h>

namespace bx::service {

namespace {

class ConsoleLog final : public EventLog {
 public:
  explicit ConsoleLog(std::string name) : name_(std::move(name)) {}
  void Info(int id, std::string_view message) override { Write("info", id, message); }
  void Error(int id, std::string_view message) override { Write("error", id, message); }
  // The last events are out before the process may end, unless the console is stuck.
  void Close() override { support::Console().Flush(support::kConsoleExitWait); }

 private:
  void Write(std::string_view kind, int id, std::string_view message) {
    std::string line = name_ + "." + std::string(kind) + "(" + std::to_string(id) + "): ";
    line.append(message).push_back('\n');
    // Through the console's queue, which keeps each line whole and in order and never waits.
    support::ConsolePrint(line);
  }
  std::string name_;
};

class Syslog final : public EventLog {
 public:
  // openlog keeps the pointer, so the identifier must live as long as the log.
  explicit Syslog(std::string name) : ident_(std::move(name)) { ::openlog(ident_.c_str(), LOG_PID, LOG_DAEMON); }
  ~Syslog() override { Close(); }
  void Info(int, std::string_view message) override { Write(LOG_INFO, message); }
  void Error(int, std::string_view message) override { Write(LOG_ERR, message); }
  void Close() override {
    if (open_) ::closelog();
    open_ = false;
  }

 private:
  void Write(int priority, std::string_view message) {
    if (open_) ::syslog(priority, "%.*s", static_cast<int>(message.size()), message.data());
  }
  std::string ident_;
  bool open_ = true;
};

}  // namespace

std::shared_ptr<EventLog> NewConsoleLog(std::string name) { return std::make_shared<ConsoleLog>(std::move(name)); }
std::shared_ptr<EventLog> NewSyslog(std::string name) { return std::make_shared<Syslog>(std::move(name)); }

}  // namespace bx::service
