/*
 * Starts a program with its output on pipes, and receives datagrams on a Unix socket, so that
 * tests can follow a real process. Child's constructor forks and executes; ReadLine then takes
 * standard output line by line, and Wait collects the rest together with the exit code. Both kinds
 * of waiting for text have a time limit, but Wait has none. The destructor kills a child that was
 * not waited for.
 */
#include "fakes/child.hpp"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace bx::testkit {

namespace {

void ReadAll(int fd, std::string& into) {
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) into.append(buffer, static_cast<std::size_t>(n));
}

}  // namespace

Child::Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
             const std::vector<std::string>& unset) {
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string var(*e);
    std::string key = var.substr(0, var.find('='));
    // Inherited variables that are overridden or unset are left out, so no name appears twice in
    // the new environment.
    bool drop = env.count(key) > 0;
    for (const auto& u : unset) drop = drop || key == u;
    if (!drop) vars.push_back(var);
  }
  for (const auto& [key, value] : env) vars.push_back(key + "=" + value);

  int out[2], err[2];
  // Close-on-exec keeps the pipe ends out of the executed program; the copies made by dup2 do not
  // carry the flag and survive.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& v : vars) envp.push_back(const_cast<char*>(v.c_str()));
    envp.push_back(nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The parent has just closed its write ends; otherwise its reads would never see end of file.
  outFd_ = out[0];
  errFd_ = err[0];
}

Child::~Child() {
  if (!waited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
}

std::optional<std::string> Child::ReadLine(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto end = out_.find('\n'); end != std::string::npos) {
      std::string line = out_.substr(0, end);
      // Text behind the newline stays buffered for the next call.
      out_.erase(0, end + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{outFd_, POLLIN, 0};
    // A timeout or an interrupted poll returns to the deadline check, so repeated interruptions
    // cannot extend the limit.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::read(outFd_, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    out_.append(buffer, static_cast<std::size_t>(n));
  }
}

void Child::Signal(int signal) const { ::kill(pid_, signal); }

int Child::Wait() {
  // Appends to what ReadLine left over, and returns only once every holder of the write end has
  // closed it.
  ReadAll(outFd_, out_);
  ReadAll(errFd_, err_);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  waited_ = true;
  // A child ended by a signal has no exit code and gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

NotifySocket::NotifySocket(const std::filesystem::path& path) {
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must be shorter than the field, so that the zeroed structure still supplies the
  // terminator.
  if (path.string().size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(address.sun_path, path.c_str(), path.string().size());
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("cannot bind " + path.string());
}

NotifySocket::~NotifySocket() { ::close(fd_); }

std::optional<std::string> NotifySocket::Receive(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
  char buffer[4096];
  ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  if (n < 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

// A limit of zero makes Receive return at once when the queue is empty, which ends the loop.
std::vector<std::string> NotifySocket::Pending() {
  std::vector<std::string> messages;
  while (auto m = Receive(std::chrono::milliseconds(0))) messages.push_back(*m);
  return messages;
}

}  // namespace bx::testkit
