// elog: where the service reports its events. The console when debugging, syslog (which the journal
// collects) under systemd.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace bx::service {

class EventLog {
 public:
  virtual ~EventLog() = default;
  virtual void Info(int id, std::string_view message) = 0;
  virtual void Error(int id, std::string_view message) = 0;
  virtual void Close() = 0;
};

// Writes "<name>.info(<id>): <message>" (or ".error") and a line feed to standard output.
std::shared_ptr<EventLog> NewConsoleLog(std::string name);
// syslog with the identifier name and the facility daemon.
std::shared_ptr<EventLog> NewSyslog(std::string name);

}  // namespace bx::service
