#include "fakes/testkit.hpp"

#include <cstdlib>
#include <stdexcept>

namespace bx::testkit {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "bxtest-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace bx::testkit
