// Renders a report page from local files, without server or business tier: for profiling the renderer and
// comparing its pages byte for byte before and after a change.
//   bx_report_render OUT_DIR PREFIX TITLE META.json DATA.csv [META.json DATA.csv ...]
// Writes OUT_DIR/PREFIX_rpt.htm and prints the seconds it took; the input files are left in place.
#include "report/report_helper.hpp"

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 6 || (argc - 4) % 2 != 0) {
    std::fprintf(stderr, "usage: %s OUT_DIR PREFIX TITLE META.json DATA.csv [META.json DATA.csv ...]\n", argv[0]);
    return 2;
  }
  std::vector<bx::report::RptPaths> paths;
  for (int i = 4; i < argc; i += 2) paths.push_back({argv[i], argv[i + 1]});
  const auto started = std::chrono::steady_clock::now();
  try {
    auto helper = bx::report::NewReportHelper(std::move(paths), argv[3]);
    const auto page = helper->MakeForSearchList(argv[1], argv[2]);
    if (page.error) {
      std::fprintf(stderr, "%s\n", page.error->c_str());
      return 1;
    }
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    return 1;
  }
  std::printf("%.3f s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  return 0;
}
