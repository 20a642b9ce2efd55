// A whole file read into memory with a size cap, for files that are taken in whole (settings, PEM files, a CA
// bundle): the bytes, or why not.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace bx::support {

struct WholeFileError {
  enum class Kind { open, read, too_large };
  Kind kind = Kind::open;
  int number = 0;         // errno of a failed open or read
  std::size_t limit = 0;  // the cap, for too_large

  // The system's text for the errno ("No such file or directory"), or "larger than N bytes".
  std::string Reason() const;
};

struct WholeFile {
  std::string bytes;
  std::optional<WholeFileError> error;
  bool ok() const { return !error; }
};

// At most limit bytes (a file of exactly limit bytes is whole). Never reads more than limit + 1 bytes, so a
// file that is too large, grows or never ends (a device, a pipe) costs no more than that.
WholeFile ReadWholeFile(const std::string& path, std::size_t limit);

}  // namespace bx::support
