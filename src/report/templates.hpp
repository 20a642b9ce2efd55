// The report page: one self-contained HTML file with a style sheet for every section and control of the
// request's reports, then each report's header, table of rows and footer, streamed to the page file.
#pragma once

#include "report/report_helper.hpp"

#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace bx::report {

// Page bytes gathered before a write call: a few pages of a disk file per call keeps a million-row page
// from costing a system call per row.
inline constexpr std::size_t kPageBufferBytes = 64 * 1024;

// Tag of the log line for a CSS value that could break out of its declaration.
inline constexpr std::string_view kRefusedCssTag = "r5cssx0q8w";

// Writes the page to a descriptor through one buffer. The first write error is kept and later writes are
// skipped; Finish reports it, so a cut page is never taken for a whole one.
class TemplateWriter {
 public:
  explicit TemplateWriter(int fd);
  TemplateWriter(const TemplateWriter&) = delete;
  TemplateWriter& operator=(const TemplateWriter&) = delete;

  // Inline: a million-row page makes tens of millions of these calls, nearly all of a few bytes.
  void Raw(std::string_view text) {
    if (text.size() <= kPageBufferBytes - used_) {
      if (text.empty()) return;  // an empty view may hold no pointer, which memcpy must not get
      std::memcpy(buffer_.get() + used_, text.data(), text.size());
      used_ += text.size();
      return;
    }
    RawOverflow(text);
  }
  // With <, >, ", ' and & as "&lt;", "&gt;", "&quot;", "&#39;" and "&amp;".
  void Escaped(std::string_view text);
  void Int(std::int64_t value);
  // Writes what is buffered; the first write error, if any.
  std::optional<std::string> Finish();

 private:
  void RawOverflow(std::string_view text);
  void Drain();
  void WriteOut(std::string_view bytes);

  int fd_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  std::optional<std::string> error_;
};

// The whole page; the writer's error, if a write failed.
std::optional<std::string> WriteReportBody(int fd, ReportHelper& helper);
void StreamReportBody(TemplateWriter& w, ReportHelper& helper);
void StreamAllReportTextCSS(TemplateWriter& w, int rptPos, ReportHelper& helper);
void StreamReportTextCSS(TemplateWriter& w, std::string_view sectionName, std::size_t i,
                         const boost::json::object& control, int rptPos);
void StreamAddControls(TemplateWriter& w, const Controls& controls, std::string_view sectionName,
                       ReportHelper& helper, int rptPos);
void StreamReportText(TemplateWriter& w, std::string_view text, std::string_view cls);
void StreamReportImg(TemplateWriter& w, std::string_view url, std::string_view cls);
std::string ClassesForReportText(std::string_view sectionName, std::size_t i, const boost::json::object& control);
std::int64_t MaxWrapLines(const boost::json::object& control);
std::int64_t FontPoints(const boost::json::object& control);
std::string CalcHeightForLines(std::string_view unit, const boost::json::object& control);

// `where` names the report and the section or control for the log line of a refused value.
void StreamSetCSSPropIfThere(TemplateWriter& w, std::string_view cssName, std::string_view memberName,
                             const boost::json::object& control, std::string_view where);
void StreamSetCSSPropIfInItems(TemplateWriter& w, std::string_view cssName, std::string_view itemKey,
                               ReportHelper& helper, int rptPos, std::string_view where);
void StreamSetCSSPropIfInItemsWithDefault(TemplateWriter& w, std::string_view cssName, std::string_view itemKey,
                                          ReportHelper& helper, int rptPos, std::string_view defaultValue,
                                          std::string_view where);

// True when the value cannot end its declaration, rule or style element: no <, {, }, ; or control byte.
bool SafeCssValue(std::string_view value);

}  // namespace bx::report
