// For the tests: a child process (chosen environment, standard input from /dev/null, standard output and
// error on pipes), ended by its pid when the object goes; and a stand-in for systemd's notification socket.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace bx::testkit {

class Child {
 public:
  // env: variables to set; unset: variables to leave out of the parent's environment.
  Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
        const std::vector<std::string>& unset = {});
  ~Child();

  // The next line of standard output (without its line feed), or none at end of stream or after limit.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(30));
  void Signal(int signal) const;
  // Waits for the exit and returns its status (-1 when killed by a signal); reads what is left of
  // standard output into rest() and standard error into err().
  int Wait();
  const std::string& rest() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
  bool waited_ = false;
};

// A datagram socket bound at path, as NOTIFY_SOCKET names it.
class NotifySocket {
 public:
  explicit NotifySocket(const std::filesystem::path& path);
  ~NotifySocket();
  // The next message, or none after limit.
  std::optional<std::string> Receive(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Every message already received.
  std::vector<std::string> Pending();

 private:
  int fd_ = -1;
};

}  // namespace bx::testkit
