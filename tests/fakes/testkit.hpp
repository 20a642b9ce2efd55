// Shared by the tests: temporary folders, free ports, a plain blocking HTTP client, and the real bx_http
// program run in a temporary root.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/status.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace bx::testkit {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& content);

// Percent-encodes every byte outside A-Z, a-z, 0-9 and "-._~" (a blank as "%20"), as a form or URL value.
std::string FormEncode(std::string_view text);

// Polls condition until it holds or the limit passes: true when it held.
template <class Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// How many times part occurs in text (overlapping occurrences too).
std::size_t Count(std::string_view text, std::string_view part);

// A port that was free a moment ago, below the range the kernel takes ports from for outgoing connections.
unsigned short FreePort();
// True when something accepts connections on 127.0.0.1:port.
bool PortOpen(unsigned short port);

struct HttpAnswer {
  unsigned status = 0;
  boost::beast::http::fields headers;
  std::string body;
  bool ok = false;  // false when the exchange failed (no connection, cut answer)
};

// One request on a fresh connection to 127.0.0.1:port.
HttpAnswer HttpRequest(unsigned short port, const std::string& method, const std::string& target,
                       const std::map<std::string, std::string>& headers = {}, const std::string& body = {});

// The real bx_http, linked into a temporary folder so its root is <folder>/bxhttp.
class ServerProcess {
 public:
  // settings: the settings file's content, or empty to let the server write the default one.
  explicit ServerProcess(const std::string& settings = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  const std::filesystem::path& root() const { return root_; }
  // Before Start: standard output goes to a pipe that the test reads, or leaves unread, instead of a file.
  void PipeStdout() { pipe_stdout_ = true; }
  // The pipe's reading end, -1 without PipeStdout.
  int stdout_pipe() const { return stdout_pipe_; }
  void Start(const std::vector<std::string>& args = {"debug"});
  // Waits until the port accepts connections or the process ends; false on time-out or exit.
  bool WaitForPort(unsigned short port, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits for the process to end by itself; the exit status, or -1 on time-out.
  int WaitExit(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Sends the signal and waits for the exit status (-1 on time-out).
  int Signal(int signal, std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool running();
  pid_t pid() const { return pid_; }  // -1 before Start
  std::string Stdout() const;
  std::string Stderr() const;
  // The content of today's information log file.
  std::string LogFile() const;

 private:
  TempDir dir_;
  std::filesystem::path root_;
  pid_t pid_ = -1;
  int status_ = -1;
  bool pipe_stdout_ = false;
  int stdout_pipe_ = -1;
};

}  // namespace bx::testkit
