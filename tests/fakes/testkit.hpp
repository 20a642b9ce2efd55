// Shared by the tests: temporary folders that remove themselves.
#pragma once

#include <filesystem>
#include <string>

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

}  // namespace bx::testkit
