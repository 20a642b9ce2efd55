// The two sample reports: each a meta file (the layout, from the data folder) and a CSV data file made from the
// demonstration's records when it starts.
#pragma once

#include <boost/json/array.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace bx::demo {

// Rows of the long report: enough to make the page and the PDF span many sheets.
inline constexpr int kVisitRows = 3000;

struct ReportFiles {
  std::shared_ptr<const std::string> meta;
  std::shared_ptr<const std::string> data;
};

// By report id, the taskToken of the report URL: "clients" and "visits".
std::map<std::string, ReportFiles> MakeReports(const boost::json::array& clients,
                                               const std::filesystem::path& data_folder);

}  // namespace bx::demo
