/*
 * Gives the tests their tools on the operating system: temporary folders, file access, ports, a
 * blocking HTTP client and control of a server process. ServerProcess prepares a folder with a
 * link to the executable, and Start forks it with its output going to files there or to a pipe.
 * The waiting methods then poll. running() is the one place that reaps the child and keeps its
 * exit code, so the waiting methods, Signal and the destructor go through it.
 */
#include "fakes/testkit.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <cctype>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace bx::testkit {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "bxtest-XXXXXX").string();
  // mkdtemp overwrites the six X in place, so pattern holds the real folder name afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error_code, file system errors are ignored here instead of being thrown out of a
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty text and no exception, so a log that does not
  // exist yet reads as empty.
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string FormEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  // The unsigned type keeps bytes above 127 valid for isalnum and as table indexes: the UTF-8
  // bytes C3 A9 become %C3%A9. A space becomes %20, not a plus sign.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void WriteFile(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

namespace {

// The first port the kernel hands out for outgoing connections and for port 0 (32768 by default).
unsigned EphemeralLow() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0;
  // An unreadable range gives 0, which sends FreePort to its fallback.
  return range >> low ? low : 0;
}

bool Bindable(asio::io_context& io, unsigned short port) {
  boost::system::error_code ec;
  tcp::acceptor acceptor(io);
  acceptor.open(tcp::v4(), ec);
  // Address reuse lets the bind pass over old connections in TIME_WAIT, while a listening socket
  // still makes it fail.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::any(), port), ec);
  return !ec;
}

}  // namespace

unsigned short FreePort() {
  // Picked below the ephemeral range: a port the kernel chose would be free only until it hands the same number
  // to some test's outgoing connection, and a server that starts on it later (or again) would find it taken.
  // Random, so the test processes that run at once pick apart; never twice in one process.
  constexpr unsigned kLowest = 10000;
  static const unsigned ephemeral_low = EphemeralLow();
  // Guards given and random, which all threads of the process share.
  static std::mutex mutex;
  static std::set<unsigned short> given;
  static std::mt19937 random(static_cast<unsigned>(::getpid()) * 7919u + static_cast<unsigned>(std::time(nullptr)));
  asio::io_context io;
  // With a low end of 32768 the draw covers 10000 to 32767. At 11000 or below the kernel chooses
  // instead.
  if (ephemeral_low > kLowest + 1000) {
    std::lock_guard lock(mutex);
    std::uniform_int_distribution<unsigned> pick(kLowest, ephemeral_low - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
      const auto port = static_cast<unsigned short>(pick(random));
      if (given.contains(port) || !Bindable(io, port)) continue;
      given.insert(port);
      return port;
    }
  }
  // Also reached after 200 draws without a usable port. This port is not entered in given.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// The probe is a real connection that closes at once, so the server sees it among its connections.
bool PortOpen(unsigned short port) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

HttpAnswer HttpRequest(unsigned short port, const std::string& method, const std::string& target,
                       const std::map<std::string, std::string>& headers, const std::string& body) {
  HttpAnswer answer;
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  // A failure at any network step returns before ok is set, so callers can tell it from an HTTP
  // error status.
  if (ec) return answer;
  bhttp::request<bhttp::string_body> req(bhttp::string_to_verb(method), target, 11);
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  // Set after Host, so a caller's own Host header replaces the default.
  for (const auto& [name, value] : headers) req.set(name, value);
  req.body() = body;
  // An empty POST still gets its Content-Length: 0 this way.
  if (!body.empty() || method == "POST") req.prepare_payload();
  bhttp::write(socket, req, ec);
  if (ec) return answer;
  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // Raises Beast's default limit for response bodies; an answer over 64 MiB fails the read.
  parser.body_limit(64 * 1024 * 1024);
  // A HEAD answer may announce a length without sending a body; the read would otherwise wait for
  // those bytes.
  if (method == "HEAD") parser.skip(true);
  bhttp::read(socket, buffer, parser, ec);
  if (ec) return answer;
  auto& res = parser.get();
  answer.status = res.result_int();
  for (const auto& field : res) answer.headers.insert(field.name_string(), field.value());
  answer.body = res.body();
  answer.ok = true;
  return answer;
}

ServerProcess::ServerProcess(const std::string& settings) {
  std::filesystem::path exe = dir_.path() / "bx_http";
  std::filesystem::create_symlink(BX_HTTP_EXE, exe);
  root_ = dir_.path() / "bxhttp";
  if (!settings.empty()) WriteFile(root_ / "res_admin" / "res_admin_settings.txt", settings);
}

ServerProcess::~ServerProcess() {
  // Signal also waits for the exit, and dir_ is destroyed only after this body has run.
  if (pid_ > 0 && running()) Signal(SIGKILL);
  if (stdout_pipe_ >= 0) close(stdout_pipe_);
}

void ServerProcess::Start(const std::vector<std::string>& args) {
  std::string exe = (dir_.path() / "bx_http").string();
  std::string out = (dir_.path() / "stdout.txt").string();
  std::string err = (dir_.path() / "stderr.txt").string();
  int pipe_ends[2] = {-1, -1};
  // O_CLOEXEC keeps the original pipe ends out of executed programs. The copy that dup2 makes at
  // descriptor 1 does not carry the flag, so it survives execv.
  if (pipe_stdout_ && pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  pid_ = fork();
  if (pid_ == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    int o = pipe_stdout_ ? pipe_ends[1] : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    // systemd sets this variable for its services; the child must not inherit it when the tests
    // themselves run under one.
    unsetenv("INVOCATION_ID");
    std::vector<char*> argv;
    argv.push_back(exe.data());
    std::vector<std::string> copies(args);
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  if (pipe_stdout_) {
    // While the parent held the writing end, a reader of stdout_pipe_ would never see the end of
    // the output.
    close(pipe_ends[1]);
    stdout_pipe_ = pipe_ends[0];
  }
}

bool ServerProcess::running() {
  if (pid_ <= 0) return false;
  // A child can be reaped only once, so the kept code answers from then on.
  if (status_ != -1) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    // An exit with 3 gives 3; death by SIGKILL gives 128 + 9 = 137, as in a shell.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

bool ServerProcess::WaitForPort(unsigned short port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (PortOpen(port)) return true;
    // Ends the wait early when the child has gone and can no longer open the port.
    if (!running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int ServerProcess::WaitExit(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!running()) return status_;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Here -1 means that the process was still running when the limit passed.
  return -1;
}

int ServerProcess::Signal(int signal, std::chrono::milliseconds limit) {
  if (running()) kill(pid_, signal);
  return WaitExit(limit);
}

// Empty when stdout goes to the pipe, because Start then does not create this file.
std::string ServerProcess::Stdout() const { return ReadFile(dir_.path() / "stdout.txt"); }
std::string ServerProcess::Stderr() const { return ReadFile(dir_.path() / "stderr.txt"); }

std::string ServerProcess::LogFile() const {
  // The name follows the local date at the moment of the call, so after midnight this reads the
  // new day's file.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char name[64];
  std::strftime(name, sizeof name, "log_%Y_%m_%d_log.txt", &local);
  return ReadFile(root_ / "logs" / name);
}

std::size_t Count(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  // Going on from at + 1 counts overlapping matches: "aa" is found twice in "aaa". An empty part
  // matches at each position and at the end, 3 times in "ab".
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

}  // namespace bx::testkit
