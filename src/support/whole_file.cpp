/*
 * Reads a file through a plain descriptor into a string, and hands back a failed open or read as a
 * value holding the errno.
 */
#include "support/whole_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bx::support {

namespace {

// One read's size: a settings or PEM file comes in one.
constexpr std::size_t kReadChunk = 64 * 1024;

}  // namespace

std::string WholeFileError::Reason() const {
  if (kind == Kind::too_large) return "larger than " + std::to_string(limit) + " bytes";
  return std::strerror(number);
}

WholeFile ReadWholeFile(const std::string& path, std::size_t limit) {
  WholeFile file;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    file.error = WholeFileError{WholeFileError::Kind::open, errno, limit};
    return file;
  }
  // One byte beyond the cap tells a file of exactly the cap from a larger one.
  const std::size_t most = limit < std::numeric_limits<std::size_t>::max() ? limit + 1 : limit;
  // The size is only a hint for the reservation: the loop goes by what read returns, whatever
  // fstat said.
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode))
    file.bytes.reserve(std::min(static_cast<std::size_t>(info.st_size) + 1, most));
  char buffer[kReadChunk];
  for (;;) {
    const std::size_t room = std::min(sizeof buffer, most - file.bytes.size());
    // With a limit of 10, most is 11: an 11-byte file fills it and is refused below, a 10-byte one
    // ends with a read of 0.
    if (room == 0) break;
    const ssize_t n = ::read(fd, buffer, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      file.error = WholeFileError{WholeFileError::Kind::read, errno, limit};
      break;
    }
    if (n == 0) break;
    file.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!file.error && file.bytes.size() > limit) {
    file.error = WholeFileError{WholeFileError::Kind::too_large, 0, limit};
  }
  // A failed read may leave a part behind; the caller gets the whole file or no bytes.
  if (file.error) file.bytes = std::string();
  return file;
}

}  // namespace bx::support
