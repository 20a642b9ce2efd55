/*
 * Loads the reports of one page and makes that page. The constructor parses each meta file into
 * master, flattens its styles and string parameters into dictionaries, and opens the data file as
 * an rptRow, which holds one CSV record at a time. MakeForSearchList then hands the helper to
 * WriteReportBody, and the lookups here answer by report position, the shared index of styles,
 * props and rows. Problems are raised as ReportFailure, which MakeForSearchList turns into an
 * error text for its caller.
 */
#include "report/report_helper.hpp"

#include "bt/ezjson.hpp"
#include "report/templates.hpp"
#include "support/log.hpp"

#include <boost/json/array.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace bx::report {

namespace json = boost::json;

namespace {

constexpr std::string_view kNoFieldNames = "First line of CSV file must contain field names.";
constexpr std::string_view kNoFields = "CSV records must contain at least 1 field.";

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

rptRow::rptRow(int file) : csvFile(file), csvReader(std::make_unique<support::CsvReader>(file, kMaxCsvRecordBytes)) {
  // The header goes into row itself, so until the first NextRow Item gives back column names
  // instead of data.
  const auto result = csvReader->Read(row);
  if (result == support::CsvReader::Result::kEnd) throw ReportFailure(std::string(kNoFieldNames));
  if (result == support::CsvReader::Result::kError) throw ReportFailure(csvReader->Error());
  if (row.empty()) throw ReportFailure(std::string(kNoFields));
  for (std::size_t column = 0; column < row.size(); ++column) {
    // A repeated name keeps its last column: "id,name,id" maps id to 2 and name to 1.
    csvFields[row[column]] = IntHolder{static_cast<std::int64_t>(column)};
  }
}

rptRow::~rptRow() { Close(); }

void rptRow::Close() {
  if (csvFile >= 0) ::close(csvFile);
  // The -1 makes a second Close do nothing, as happens when the destructor follows Cleanup, and
  // makes NextRow answer false.
  csvFile = -1;
}

std::string rptRow::Item(std::string_view field) const {
  const auto found = csvFields.find(field);
  // An unknown field does not fail the page; its cell shows, for example, "Age: is not in report".
  if (found == csvFields.end()) return std::string(field) + ": is not in report";
  return row[static_cast<std::size_t>(found->second.Val)];
}

std::optional<std::size_t> rptRow::Column(std::string_view field) const {
  const auto found = csvFields.find(field);
  if (found == csvFields.end()) return std::nullopt;
  return static_cast<std::size_t>(found->second.Val);
}

bool rptRow::NextRow() {
  if (csvFile < 0) return false;
  // Read into next_ so that row still holds the last record once the data ends, and Item can go on
  // being used after the final row. The swap lets the two buffers take turns.
  const auto result = csvReader->Read(next_);
  if (result == support::CsvReader::Result::kEnd) return false;
  if (result == support::CsvReader::Result::kError) throw ReportFailure(csvReader->Error());
  row.swap(next_);
  return true;
}

reportHelper::reportHelper(std::vector<RptPaths> paths, std::string title_in)
    : rptPaths(std::move(paths)), title(std::move(title_in)) {
  for (std::size_t p = 0; p < rptPaths.size(); ++p) {
    auto meta = bt::ezjson::FromFile(rptPaths[p].MetaPath);
    if (!meta.ok()) throw ReportFailure(*meta.error);
    json::object parsed = meta.value ? std::move(*meta.value) : json::object();

    StringDict style;
    // Styles are flattened to "section.property": {"page": {"style": {"margin": "5"}}} becomes
    // "page.margin" with the value "5". Members without a style object and values that are not
    // strings are passed over.
    for (const auto& member : parsed) {
      if (!member.value().is_object()) continue;
      const auto* section_style = member.value().get_object().if_contains("style");
      if (section_style == nullptr || !section_style->is_object()) continue;
      for (const auto& property : section_style->get_object()) {
        if (!property.value().is_string()) continue;
        style[std::string(member.key()) + "." + std::string(property.key())] =
            StringHolder{std::string(property.value().get_string())};
      }
    }

    const auto param = bt::ezjson::KnownMap(parsed, "param");
    if (!param.ok()) throw ReportFailure(*param.error);
    StringDict parameters;
    for (const auto& member : param.value) {
      if (member.value().is_string()) parameters[std::string(member.key())] = StringHolder{std::string(member.value().get_string())};
    }

    // Moved only after the styles and parameters have been read, as parsed is empty afterwards.
    // The key is the position in decimal, which is how Section's path "0/rpt_row/placement" finds
    // it.
    master[std::to_string(p)] = std::move(parsed);

    const int file = ::open(rptPaths[p].DataPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) throw ReportFailure("open " + rptPaths[p].DataPath + ": " + std::strerror(errno));
    auto row = std::make_unique<rptRow>(file);

    styles.push_back(std::move(style));
    props.push_back(std::move(parameters));
    rows.push_back(std::move(row));
  }
}

reportHelper::~reportHelper() = default;

std::unique_ptr<reportHelper> NewReportHelper(std::vector<RptPaths> paths, std::string title) {
  return std::make_unique<reportHelper>(std::move(paths), std::move(title));
}

std::string reportHelper::Item(int rptPos, std::string_view key) {
  if (rptPos < 0 || rptPos >= NumReports()) throw ReportFailure("report position out of range");
  const auto p = static_cast<std::size_t>(rptPos);
  // "style.page.margin" looks up "page.margin". An unknown style is logged and gives an empty
  // text.
  if (key.size() > 5 && StartsWith(key, "style.")) {
    const auto found = styles[p].find(key.substr(6));
    if (found != styles[p].end()) return found->second.Val;
    support::DebugLog().Println(rptPos, key, "nil");
    return {};
  }
  if (key.size() < 4) return std::string(key);
  if (StartsWith(key, "row.")) return rows[p]->Item(key.substr(4));
  // A key without a known prefix is its own value, so "Total" comes back as "Total" and fixed text
  // can take the same way as data. An unknown parameter gives an empty text, without a log line.
  if (key.size() < 6 || !StartsWith(key, "param.")) return std::string(key);
  const auto found = props[p].find(key.substr(6));
  return found == props[p].end() ? std::string() : found->second.Val;
}

// The header is read once, so a column found here holds for all rows of the report. Unlike Item, a
// bad position gives no value instead of raising.
std::optional<std::size_t> reportHelper::RowColumn(int rptPos, std::string_view key) {
  // Item reads "style." keys before "row." ones; no "row." key starts with "style.".
  if (rptPos < 0 || rptPos >= NumReports() || !StartsWith(key, "row.")) return std::nullopt;
  return rows[static_cast<std::size_t>(rptPos)]->Column(key.substr(4));
}

bool reportHelper::NextRow(int rptPos) {
  if (rptPos < 0 || rptPos >= NumReports()) throw ReportFailure("report position out of range");
  return rows[static_cast<std::size_t>(rptPos)]->NextRow();
}

Controls reportHelper::Section(int rptPos, std::string_view section) {
  auto key = std::make_pair(rptPos, std::string(section));
  if (const auto cached = sections_.find(key); cached != sections_.end()) return cached->second;
  const std::string path = std::to_string(rptPos) + "/" + std::string(section) + "/placement";
  const auto placement = bt::ezjson::KnownArray(master, path);
  Controls controls;
  // A section without a usable placement array is simply empty, and this result is not cached.
  if (!placement.ok()) return controls;
  for (std::size_t i = 0; i < placement.value.size(); ++i) {
    const auto& element = placement.value[i];
    if (!element.is_object()) {
      throw ReportFailure(std::string(section) + " placement element " + std::to_string(i) + " is not an object");
    }
    // Controls are pointers, not copies: they hold only as long as the parsed placement stays in
    // place unchanged.
    controls.push_back(&element.get_object());
  }
  sections_.emplace(std::move(key), controls);
  return controls;
}

Controls reportHelper::PageFooterSetup(int) { return {}; }
Controls reportHelper::PageHeaderSetup(int) { return {}; }
Controls reportHelper::RptColumnHeaderSetup(int rptPos) { return Section(rptPos, "rpt_col_header"); }
Controls reportHelper::RptFooterSetup(int rptPos) { return Section(rptPos, "rpt_footer"); }
Controls reportHelper::RptHeaderSetup(int rptPos) { return Section(rptPos, "rpt_header"); }
Controls reportHelper::RptRowSetup(int rptPos) { return Section(rptPos, "rpt_row"); }

PageResult reportHelper::MakeForSearchList(const std::string& dir, const std::string& prefix) {
  PageResult result;
  result.path = (std::filesystem::path(dir + "/" + prefix + "_rpt.htm")).lexically_normal().string();
  std::string failure;
  int file = -1;
  try {
    // 0600, not the 0666 of a shared folder: the page holds client records.
    file = ::open(result.path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0) throw ReportFailure("open " + result.path + ": " + std::strerror(errno));
    // A page cut by a full disk fails like any other page failure instead of being served.
    if (auto error = WriteReportBody(file, *this)) throw ReportFailure(*error);
    const int closed = ::close(file);
    // Cleared before the result is tested, so that a failed close is not followed by a second one
    // after the catch, which could hit a descriptor opened by another thread.
    file = -1;
    if (closed != 0) throw ReportFailure("close " + result.path + ": " + std::strerror(errno));
    return result;
  } catch (const std::exception& caught) {
    failure = caught.what();
  }
  if (file >= 0) ::close(file);
  support::StdLog().Println("MakeForSearchList error:", failure, "n26a50fr0e");
  result.error = failure + " n26a50fr0e";
  return result;
}

void reportHelper::Cleanup() {
  for (std::size_t p = 0; p < rptPaths.size(); ++p) {
    // The reader is closed along with its files; NextRow then answers false, so the page must be
    // finished before this runs.
    if (p < rows.size()) rows[p]->Close();
    ::unlink(rptPaths[p].MetaPath.c_str());
    ::unlink(rptPaths[p].DataPath.c_str());
  }
}

}  // namespace bx::report
