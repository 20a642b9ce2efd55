#include "gateway/header_log.hpp"

#include "support/blocking_pool.hpp"
#include "support/log.hpp"

#include <boost/beast/core/string.hpp>

#include <cerrno>
#include <system_error>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace bx::gateway {

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

constexpr std::string_view kRedacted = "*REDACTED*";
// The files show headers, nothing private: readable by whoever may read the server's other logs.
constexpr mode_t kHeaderLogMode = 0644;
constexpr mode_t kFolderMode = 0755;

bool IsTokenByte(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
}

// "NAME=value; attributes" -> "NAME=*REDACTED*; attributes": the value is a session token (also in a removal).
std::string RedactSetCookie(std::string_view value) {
  std::size_t equals = value.find('=');
  if (equals == std::string_view::npos) return std::string(kRedacted);
  std::size_t attributes = value.find(';', equals);
  std::string out(value.substr(0, equals + 1));
  out += kRedacted;
  if (attributes != std::string_view::npos) out += value.substr(attributes);
  return out;
}

std::string ErrnoText(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name)
    if (!IsTokenByte(c)) return std::string(name);
  std::string key(name);
  bool upper = true;
  for (char& c : key) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return key;
}

std::vector<std::string_view> HeaderNames(const bhttp::fields& headers) {
  std::vector<std::string_view> names;
  for (const auto& field : headers) {
    bool seen = false;
    for (std::string_view name : names) seen = seen || boost::beast::iequals(name, field.name_string());
    if (!seen) names.push_back(field.name_string());
  }
  return names;
}

std::string HeaderLogText(const bhttp::fields& headers) {
  const std::vector<std::string_view> names = HeaderNames(headers);
  std::string text = "HTTP HEADER LOG\n";
  text.append(91, '*').push_back('\n');
  for (std::size_t n = 0; n < names.size(); ++n) {
    if (n > 0) text.append(55, '-').push_back('\n');
    std::string key = CanonicalHeaderKey(names[n]);
    text += std::to_string(n + 1) + ") Header key: " + key + "\n";
    text += "    Corresponding values:\n";
    bool cookie = boost::beast::iequals(key, "Set-Cookie");
    for (const auto& field : headers) {
      if (!boost::beast::iequals(field.name_string(), names[n])) continue;
      text += "    ";
      text += cookie ? RedactSetCookie(field.value()) : std::string(field.value());
      text += "\n";
    }
  }
  return text;
}

namespace {

// On a pool thread: stat, mkdir, mkstemp, write and rename may each stall on a disk.
void WriteHeaderLog(const std::string& folder, const std::string& fileName, const std::string& text) {
  auto& debug = support::DebugLog();
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0 && errno == ENOENT) {
    debug.Println("e4zzaovstu creating directory:", folder);
    // A folder that cannot be made shows up as the failure to create the file below.
    ::mkdir(folder.c_str(), kFolderMode);
    debug.Println("jcrgf12q61 directory created:", folder);
  } else {
    debug.Println("8vu40ktbvb directory already exists:", folder);
  }

  // The folder joined with the name by this platform's separator.
  const std::string target = (std::filesystem::path(folder) / std::filesystem::path(fileName)).string();
  std::string temporaryName(".");
  temporaryName.append(fileName).append(".XXXXXX");
  std::string temporary = (std::filesystem::path(folder) / temporaryName).string();
  int fd = ::mkstemp(temporary.data());
  if (fd < 0) {
    debug.Println("m20ysulu6j create http header log file failed", ErrnoText(errno));
    return;
  }

  std::size_t written = 0;
  int failure = ::fchmod(fd, kHeaderLogMode) == 0 ? 0 : errno;
  while (failure == 0 && written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failure = n < 0 ? errno : EIO;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && failure == 0) failure = errno;
  if (failure == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) failure = errno;
  if (failure != 0) {
    ::unlink(temporary.c_str());
    debug.Println("4sgv612hz9 error writing http header log:", ErrnoText(failure));
    return;
  }
  debug.Println("ozfqundwaf http header log written successfully to", target, ",", written, "bytes written");
}

}  // namespace

asio::awaitable<void> LogHttpHeader(std::string folder, const bhttp::fields& headers, std::string fileName) {
  // A named object: GCC 12 copies a lambda temporary passed to a coroutine inside a co_await expression byte
  // by byte, so its short strings would point into the caller's frame.
  auto write = [folder = std::move(folder), fileName = std::move(fileName), text = HeaderLogText(headers)] {
    WriteHeaderLog(folder, fileName, text);
  };
  try {
    co_await support::RunBlocking(std::move(write));
  } catch (const std::exception& failure) {
    // The pool shut down before the write, or the write ran out of memory: no file, as for a refused write.
    support::DebugLog().Println("4sgv612hz9 error writing http header log:", failure.what());
  }
}

}  // namespace bx::gateway
