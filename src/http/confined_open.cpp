/*
 * Opens names below a folder whose descriptor the object owns, returning a descriptor the caller
 * must close. Open lets openat2 confine the whole lookup in the kernel and falls back to
 * OpenByWalk, one openat per element, when that call is refused. The fallback is remembered
 * process-wide, for every root.
 */
#include "http/confined_open.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

namespace bx::http {

namespace {

constexpr int kFileFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

std::atomic<bool> forceWalk{false};
// Set once the kernel has said it has no openat2 (or a filter forbids it), so later opens walk at once.
std::atomic<bool> noOpenat2{false};

int openat2Confined(int dirfd, const std::string& name) {
  open_how how{};
  how.flags = kFileFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dirfd, name.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  return static_cast<int>(fd);
}

}  // namespace

ConfinedRoot::ConfinedRoot(const std::string& folder)
    : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

ConfinedRoot::~ConfinedRoot() {
  if (fd_ >= 0) ::close(fd_);
}

ConfinedRoot::ConfinedRoot(ConfinedRoot&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ConfinedRoot& ConfinedRoot::operator=(ConfinedRoot&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void ConfinedRoot::ForceWalkForTests(bool on) { forceWalk = on; }

int ConfinedRoot::Open(std::string_view name) const {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  if (!forceWalk.load(std::memory_order_relaxed) && !noOpenat2.load(std::memory_order_relaxed)) {
    int fd = openat2Confined(fd_, std::string(name));
    // Only these two errors lead to the walk; any other, such as EXDEV for a name that leaves the
    // folder, is final.
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return fd;
    noOpenat2 = true;
  }
  return OpenByWalk(name);
}

int ConfinedRoot::OpenByWalk(std::string_view name) const {
  int dir = fd_;
  // The intermediate directory this walk must close; -1 while dir is still fd_, which the object
  // keeps.
  int owned = -1;
  while (true) {
    std::size_t slash = name.find('/');
    std::string element(name.substr(0, slash));
    // Leading, trailing and doubled slashes give an empty element: "a//b" opens "a", then fails on
    // "".
    if (element.empty() || element == "." || element == "..") {
      if (owned >= 0) ::close(owned);
      errno = ENOENT;
      return -1;
    }
    const bool last = slash == std::string_view::npos;
    // O_NOFOLLOW covers just the last component of a path, hence one element per openat.
    int flags = last ? kFileFlags | O_NOFOLLOW : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd;
    do {
      fd = ::openat(dir, element.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    // Closing the parent may overwrite errno, so openat's value is kept.
    int saved = errno;
    if (owned >= 0) ::close(owned);
    if (fd < 0 || last) {
      errno = saved;
      return fd;
    }
    dir = owned = fd;
    name.remove_prefix(slash + 1);
  }
}

}  // namespace bx::http
