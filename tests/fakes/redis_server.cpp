/*
 * Forks a redis-server on a port drawn once per object and steers it with signals. Start builds
 * the arguments, forks and polls the port; Stop kills the process and reaps it. The methods share
 * pid_, which is above 0 while there is a process to signal or reap and -1 otherwise, so a
 * repeated Start or Stop does nothing.
 */
#include "fakes/redis_server.hpp"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace bx::testkit {

namespace {
// redis-server is ready in a few milliseconds; a loaded machine running many suites at once may take longer.
constexpr std::chrono::seconds kStartLimit{20};
}  // namespace

RedisServer::RedisServer(std::string password) : password_(std::move(password)), port_(FreePort()) { Start(); }

RedisServer::RedisServer(std::string password, Tls tls)
    : password_(std::move(password)), tls_(std::move(tls)), port_(FreePort()) {
  Start();
}

RedisServer::~RedisServer() { Stop(); }

// The password is not part of the address; a client has to be given it separately.
std::string RedisServer::Url(int db) const {
  return std::string(tls_.cert.empty() ? "redis" : "rediss") + "://127.0.0.1:" + std::to_string(port_) + "/" +
         std::to_string(db);
}

void RedisServer::Start() {
  if (pid_ > 0) return;
  std::vector<std::string> args{"redis-server", "--port", std::to_string(port_), "--bind",     "127.0.0.1",
                                "--save",       "",       "--appendonly",        "no",         "--daemonize",
                                "no",           "--dir",  dir_.path().string(),  "--loglevel", "warning"};
  if (!tls_.cert.empty()) {
    // Index 2 is the value after "--port", so the order of the list above matters. The same port_
    // goes to --tls-port, which lets PortOpen and Url serve both kinds.
    args[2] = "0";  // no plain port
    const std::vector<std::string> tls{"--tls-port",     std::to_string(port_), "--tls-cert-file",     tls_.cert,
                                       "--tls-key-file", tls_.key,              "--tls-auth-clients", "no"};
    args.insert(args.end(), tls.begin(), tls.end());
  }
  if (!password_.empty()) {
    args.push_back("--requirepass");
    args.push_back(password_);
  }
  const std::string log = (dir_.path() / "redis.log").string();
  pid_ = fork();
  if (pid_ == 0) {
    // A test that crashes must not leave its store running.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    // O_APPEND keeps the output of earlier runs, so after a restart the log quoted below can begin
    // with older lines.
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(out, 1);
    dup2(out, 2);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execvp("redis-server", argv.data());
    // Reached only when execvp fails. _exit skips the exit handlers and stream buffers copied from
    // the test process.
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (!PortOpen(port_)) {
    int status = 0;
    // This waitpid has reaped the child, so pid_ is reset; a later Stop would otherwise signal a
    // number that the kernel may have reused.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("redis-server ended at start: " + ReadFile(log));
    }
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("redis-server did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The listening socket stays open and the kernel still completes connections for it, so PortOpen
// can be true during a pause.
void RedisServer::Pause() {
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

void RedisServer::Resume() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

void RedisServer::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  kill(pid_, SIGCONT);
  int status = 0;
  // Waiting leaves no zombie and makes sure the listening socket is closed before Start binds the
  // port again.
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace bx::testkit
