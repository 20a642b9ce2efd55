/*
 * Keeps two places under the root folder in order at start-up. setupLogos puts the current default
 * picture where no left logo exists, then lets deepCompare decide whether the logo in place is
 * still the superseded default and, if so, has copyFileContents overwrite it. makeAndPurgeTempRpt
 * works independently of these and clears the report folder. Low-level reads and writes go through
 * descriptors held by Fd, so early returns close them.
 */
#include "server/logos.hpp"

#include "support/log.hpp"

#include <algorithm>
#include <utility>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace bx::server {

namespace fs = std::filesystem;

namespace {

// The comparison reads both files in chunks of this size.
constexpr std::size_t kCompareChunk = 64000;

std::string errnoText(const std::string& path) { return "open " + path + ": " + std::strerror(errno); }

// Reads up to size bytes, retrying short reads so the two files' chunks line up.
ssize_t readChunk(int fd, char* into, std::size_t size) {
  std::size_t done = 0;
  // A result below size therefore means end of file: 150000 bytes arrive as 64000, 64000, 22000
  // and then 0.
  while (done < size) {
    ssize_t n = ::read(fd, into + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor over and leaves -1 behind, so the destructor does not close it a second
  // time.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

bool deepCompare(const std::string& first, const std::string& second) {
  // A file that cannot be read counts as different: a missing default picture must not take the service down.
  Fd a(::open(first.c_str(), O_RDONLY | O_CLOEXEC));
  if (a.get() < 0) {
    support::StdLog().Println(errnoText(first));
    return false;
  }
  Fd b(::open(second.c_str(), O_RDONLY | O_CLOEXEC));
  if (b.get() < 0) {
    support::StdLog().Println(errnoText(second));
    return false;
  }
  std::vector<char> chunkA(kCompareChunk), chunkB(kCompareChunk);
  for (;;) {
    ssize_t na = readChunk(a.get(), chunkA.data(), kCompareChunk);
    // Saved at once, because the read of the second file may overwrite errno before the message is
    // built.
    int errA = errno;
    ssize_t nb = readChunk(b.get(), chunkB.data(), kCompareChunk);
    int errB = errno;
    if (na < 0 || nb < 0) {
      support::StdLog().Println(na < 0 ? std::string("read ") + first + ": " + std::strerror(errA) : "",
                                nb < 0 ? std::string("read ") + second + ": " + std::strerror(errB) : "");
      return false;
    }
    if (na == 0 && nb == 0) return true;
    if (na == 0 || nb == 0) return false;
    // Lengths are compared first, so memcmp looks only at bytes that both reads filled.
    if (na != nb || std::memcmp(chunkA.data(), chunkB.data(), static_cast<std::size_t>(na)) != 0) return false;
  }
}

// Returns nullopt on success, otherwise the text of the first failure. The source is opened first,
// so a missing source leaves the destination untouched.
std::optional<std::string> copyFileContents(const std::string& src, const std::string& dst) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return errnoText(src);
  Fd out(::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) return errnoText(dst);
  std::optional<std::string> result;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = std::string("read ") + src + ": " + std::strerror(errno);
      break;
    }
    if (n == 0) break;
    // write may take fewer bytes than offered: if 4096 of 65536 are accepted, the next call starts
    // at buffer + 4096 with 61440 left.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.get(), buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        result = std::string("write ") + dst + ": " + std::strerror(errno);
        break;
      }
      done += w;
    }
    // The break after a failed write leaves only the inner loop; this one ends the copy.
    if (result) break;
  }
  if (!result && ::fsync(out.get()) != 0) result = std::string("sync ") + dst + ": " + std::strerror(errno);
  // Closed by hand rather than by Fd because close can report a failure too; an earlier error
  // keeps precedence.
  if (::close(out.release()) != 0 && !result) result = std::string("close ") + dst + ": " + std::strerror(errno);
  return result;
}

void setupLogos(const std::string& rootPath) {
  fs::path root(rootPath);
  std::error_code ec;
  fs::path logos = root / "rs" / "logos";
  if (!fs::exists(logos, ec)) fs::create_directories(logos, ec);
  std::string left = (root / kLeftLogo).string();
  std::string current = (root / kCurrentLogo).string();
  if (!fs::exists(left, ec)) copyFileContents(current, left);
  if (deepCompare(left, (root / kSupersededLogo).string())) copyFileContents(current, left);
}

std::optional<std::string> makeAndPurgeTempRpt(const std::string& rootPath) {
  fs::path folder = fs::path(rootPath) / kTempReportFolder;
  std::error_code ec;
  // Permissions are set only on a folder created here; an existing one keeps its mode.
  if (!fs::exists(folder, ec) && fs::create_directories(folder, ec)) {
    fs::permissions(folder, fs::perms::owner_all, ec);
  }
  // Paths are collected before anything is removed, so the iteration never runs over a folder that
  // is changing.
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) return ec.message();
  std::sort(entries.begin(), entries.end());
  for (const auto& entry : entries) {
    fs::remove_all(entry, ec);
    if (ec) return ec.message();
  }
  return std::nullopt;
}

}  // namespace bx::server
