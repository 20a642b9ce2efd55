// The report data files' CSV reader over a file holding the input, read to its end or first error with a small
// record bound; every record read stays within that bound.
#include "fuzz_input.hpp"

#include "support/csv.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bx;
  fuzz::QuietLogs();
  static const int fd = ::memfd_create("bx_fuzz_csv", MFD_CLOEXEC);
  fuzz::Require(fd >= 0, "a memory file");
  fuzz::Require(::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0, "the memory file emptied");
  for (std::size_t written = 0; written < size;) {
    const ssize_t n = ::write(fd, data + written, size - written);
    fuzz::Require(n > 0, "the input written");
    written += static_cast<std::size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);

  constexpr std::size_t kBound = 512;
  support::CsvReader reader(fd, kBound);
  std::vector<std::string> record;
  for (std::size_t records = 0; records <= size + 1; ++records) {
    const support::CsvReader::Result result = reader.Read(record);
    if (result != support::CsvReader::Result::kRecord) {
      if (result == support::CsvReader::Result::kError) {
        fuzz::Require(reader.Read(record) == support::CsvReader::Result::kError, "an error stays");
      }
      return 0;
    }
    std::size_t bytes = 0;
    for (const std::string& field : record) bytes += field.size();
    fuzz::Require(bytes <= kBound, "a record within its bound");
  }
  fuzz::Require(false, "the reader ends");
  return 0;
}
