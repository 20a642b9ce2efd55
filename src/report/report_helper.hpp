// The report data model: the meta files (layout, styles, parameters, controls) and data files (CSV rows) of the
// reports of one request, read for the page template and written into one page file.
#pragma once

#include "support/csv.hpp"

#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace bx::report {

// One data record in memory at a time; a record that size is far past any real report row (a few hundred
// bytes) and still keeps a bad file from holding the request's memory.
inline constexpr std::size_t kMaxCsvRecordBytes = 16 * 1024 * 1024;

// The renderer's own failure, raised by loading and row reading and caught by MakeForSearchList or the handler.
class ReportFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct RptPaths {
  std::string MetaPath;
  std::string DataPath;
};

struct StringHolder {
  std::string Val;
};

struct IntHolder {
  std::int64_t Val = 0;
};

using StringDict = std::map<std::string, StringHolder, std::less<>>;
// Control objects of one section; they point into the ReportHelper's parsed meta files.
using Controls = std::vector<const boost::json::object*>;

// The reading state of one report's data file.
class rptRow {
 public:
  // Takes the open data file and reads its field-name line.
  explicit rptRow(int file);
  ~rptRow();
  rptRow(const rptRow&) = delete;
  rptRow& operator=(const rptRow&) = delete;

  // The current record's value in the named field's column, or "<field>: is not in report".
  std::string Item(std::string_view field) const;
  // The named field's column, looked up once for a section's rows; none when the data file has no such field.
  std::optional<std::size_t> Column(std::string_view field) const;
  // The current record's value in a column from Column, without a copy.
  std::string_view Value(std::size_t column) const { return row[column]; }
  // The next data record; false at the end, which keeps the current record.
  bool NextRow();
  void Close();

 private:
  int csvFile = -1;
  std::unique_ptr<support::CsvReader> csvReader;
  std::map<std::string, IntHolder, std::less<>> csvFields;
  std::vector<std::string> row;
  std::vector<std::string> next_;
};

// What the page template reads.
class ReportHelper {
 public:
  virtual ~ReportHelper() = default;
  virtual std::string Item(int rptPos, std::string_view key) = 0;
  virtual bool NextRow(int rptPos) = 0;
  virtual int NumReports() const = 0;
  virtual Controls PageFooterSetup(int rptPos) = 0;
  virtual Controls PageHeaderSetup(int rptPos) = 0;
  virtual Controls RptColumnHeaderSetup(int rptPos) = 0;
  virtual Controls RptFooterSetup(int rptPos) = 0;
  virtual Controls RptHeaderSetup(int rptPos) = 0;
  virtual Controls RptRowSetup(int rptPos) = 0;
  virtual std::string Title() const = 0;
  // For the page's rows, which ask for every cell of every record: the column of a "row." key looked up once,
  // then Item's value for that key in each record without a lookup or a copy (valid until the next NextRow).
  // None where Item has to answer the key.
  virtual std::optional<std::size_t> RowColumn(int, std::string_view) { return std::nullopt; }
  virtual std::string_view RowValue(int, std::size_t) { return {}; }
};

struct PageResult {
  std::string path;
  std::optional<std::string> error;
};

class reportHelper final : public ReportHelper {
 public:
  reportHelper(std::vector<RptPaths> paths, std::string title);
  ~reportHelper() override;

  std::string Item(int rptPos, std::string_view key) override;
  bool NextRow(int rptPos) override;
  int NumReports() const override { return static_cast<int>(rows.size()); }
  Controls PageFooterSetup(int rptPos) override;
  Controls PageHeaderSetup(int rptPos) override;
  Controls RptColumnHeaderSetup(int rptPos) override;
  Controls RptFooterSetup(int rptPos) override;
  Controls RptHeaderSetup(int rptPos) override;
  Controls RptRowSetup(int rptPos) override;
  std::string Title() const override { return title; }
  std::optional<std::size_t> RowColumn(int rptPos, std::string_view key) override;
  std::string_view RowValue(int rptPos, std::size_t column) override {
    return rows[static_cast<std::size_t>(rptPos)]->Value(column);
  }
  // One report's style dictionary, read without the debug line of Item.
  const StringDict& Styles(int rptPos) const { return styles.at(static_cast<std::size_t>(rptPos)); }

  // Writes the page "<dir>/<prefix>_rpt.htm" (mode 0600: it holds client records).
  PageResult MakeForSearchList(const std::string& dir, const std::string& prefix);
  // Closes the data files and deletes both files of every report; errors are ignored.
  void Cleanup();

 private:
  Controls Section(int rptPos, std::string_view section);

  std::vector<RptPaths> rptPaths;
  std::vector<StringDict> styles;
  std::vector<StringDict> props;
  std::vector<std::unique_ptr<rptRow>> rows;
  boost::json::object master;
  std::string title;
  // The row section is asked for once per data record; master never changes after loading.
  std::map<std::pair<int, std::string>, Controls, std::less<>> sections_;
};

// Loads every report of the list; raises ReportFailure on any bad file.
std::unique_ptr<reportHelper> NewReportHelper(std::vector<RptPaths> paths, std::string title);

}  // namespace bx::report
