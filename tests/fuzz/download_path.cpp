// The download URL's splitting: the pieces are the lower-cased path after the prefix, cut at every slash, and
// join back to it.
#include "fuzz_input.hpp"

#include "files/download.hpp"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bx;
  fuzz::QuietLogs();
  const std::string_view path = fuzz::Text(data, size);
  const files::DownloadPath split = files::SplitDownloadPath(path, "/brindlex");
  fuzz::Require(!split.parts.empty(), "at least one piece");
  std::string joined;
  for (std::size_t i = 0; i < split.parts.size(); ++i) {
    fuzz::Require(split.parts[i].find('/') == std::string::npos, "no piece holds a slash");
    if (i > 0) joined.push_back('/');
    joined += split.parts[i];
  }
  fuzz::Require(joined == split.path, "the pieces join back to the path");
  fuzz::Require(split.path.size() <= path.size(), "the path after the prefix is no longer than the request's");
  return 0;
}
