// Opens files below one folder without ever leaving it: no element may step outside, also not through a
// symbolic link. The folder's descriptor is opened once.
#pragma once

#include <string>
#include <string_view>

namespace bx::http {

class ConfinedRoot {
 public:
  ConfinedRoot() = default;
  explicit ConfinedRoot(const std::string& folder);
  ~ConfinedRoot();
  ConfinedRoot(ConfinedRoot&& other) noexcept;
  ConfinedRoot& operator=(ConfinedRoot&& other) noexcept;

  bool valid() const { return fd_ >= 0; }
  // A descriptor for the relative name (read-only, non-blocking so a FIFO or device never blocks), or -1 with
  // errno set. Symbolic links are followed while they stay inside; where the kernel cannot confine the
  // lookup itself, every symbolic link is refused.
  int Open(std::string_view name) const;

  // Test seam: take the element-by-element walk even where the kernel could confine the lookup.
  static void ForceWalkForTests(bool on);

 private:
  int OpenByWalk(std::string_view name) const;
  int fd_ = -1;
};

}  // namespace bx::http
