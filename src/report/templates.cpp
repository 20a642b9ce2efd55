/*
 * Streams one HTML page from a ReportHelper: a style sheet with rules for all reports first, then
 * each report's header, table of rows and footer. The two halves meet in class names built from
 * section, report number and control index, such as rpt_row0_col2, so both have to form them
 * alike. Style values pass SafeCssValue before they are written, while text and class attributes
 * are HTML-escaped. Output goes through the writer's single buffer, and a write error stays in it
 * until Finish, which is why the drawing functions return nothing.
 */
#include "report/templates.hpp"

#include "bt/ezjson.hpp"
#include "support/ascii.hpp"
#include "support/log.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

namespace bx::report {

namespace json = boost::json;

// The buffer starts uninitialised, and used_ marks the part that holds page bytes. There is no
// destructor to flush it or close the descriptor, so the page is complete only after Finish, and
// the descriptor stays the caller's.
TemplateWriter::TemplateWriter(int fd) : fd_(fd), buffer_(new char[kPageBufferBytes]) {}

namespace {

// Index into kReplacements of each byte's replacement; 0 for the bytes written as they are.
struct EscapeTable {
  // Zeroed, so a byte that no table function sets is kept as it is.
  unsigned char index[256] = {};
};

constexpr EscapeTable MakeEscapeTable() {
  EscapeTable table;
  table.index[static_cast<unsigned char>('<')] = 1;
  table.index[static_cast<unsigned char>('>')] = 2;
  table.index[static_cast<unsigned char>('"')] = 3;
  table.index[static_cast<unsigned char>('\'')] = 4;
  table.index[static_cast<unsigned char>('&')] = 5;
  return table;
}

constexpr EscapeTable kEscapes = MakeEscapeTable();
// The order has to match the numbers given in MakeEscapeTable. Entry 0 only fills the place of "no
// replacement" and is not written.
constexpr std::string_view kReplacements[] = {"", "&lt;", "&gt;", "&quot;", "&#39;", "&amp;"};

// For a control's text: the escapes, and the line ends.
constexpr unsigned char kLineFeed = 6;
// This and kLineFeed lie past the end of kReplacements (last index 5), so code using kTextBytes
// must handle both before it indexes that array.
constexpr unsigned char kCarriageReturn = 7;
constexpr EscapeTable MakeTextTable() {
  EscapeTable table = MakeEscapeTable();
  table.index[static_cast<unsigned char>('\n')] = kLineFeed;
  table.index[static_cast<unsigned char>('\r')] = kCarriageReturn;
  return table;
}
constexpr EscapeTable kTextBytes = MakeTextTable();

// Calls out(run) for each run of bytes kept as they are and out(replacement) for each replaced byte, in order.
template <class Out>
void ForEachEscapedPiece(std::string_view text, Out&& out) {
  // For "a<b" the calls are out("a"), out("&lt;"), out("b"). Runs are views into the text, so
  // nothing is copied here, and empty runs are skipped.
  const char* run = text.data();
  const char* const end = run + text.size();
  for (const char* at = run; at != end; ++at) {
    // Without the cast, a byte above 0x7f would give a negative index where char is signed.
    const unsigned char index = kEscapes.index[static_cast<unsigned char>(*at)];
    if (index == 0) continue;
    if (at != run) out(std::string_view(run, static_cast<std::size_t>(at - run)));
    out(kReplacements[index]);
    run = at + 1;
  }
  if (run != end) out(std::string_view(run, static_cast<std::size_t>(end - run)));
}

// The text with Escaped's five replacements, for tags made once.
std::string EscapedText(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  ForEachEscapedPiece(text, [&escaped](std::string_view piece) { escaped.append(piece); });
  return escaped;
}

}  // namespace

// Reached when the text does not fit in the free part of the buffer. Draining first keeps the
// bytes in order: with 65,530 bytes used and 10 to add, only 6 are free, so the buffer is written
// out and the 10 bytes start at position 0.
void TemplateWriter::RawOverflow(std::string_view text) {
  Drain();
  if (error_) return;
  // A text as large as the buffer or larger is written directly, since it could not be gathered
  // with anything else.
  if (text.size() >= kPageBufferBytes) return WriteOut(text);
  std::memcpy(buffer_.get(), text.data(), text.size());
  used_ = text.size();
}

void TemplateWriter::Escaped(std::string_view text) {
  ForEachEscapedPiece(text, [this](std::string_view piece) { Raw(piece); });
}

void TemplateWriter::Int(std::int64_t value) {
  // The longest 64-bit value, -9223372036854775808, takes 20 characters. to_chars adds no
  // terminator, so the length comes from the returned pointer.
  char text[24];
  const auto result = std::to_chars(text, text + sizeof text, value);
  Raw(std::string_view(text, static_cast<std::size_t>(result.ptr - text)));
}

// After the first error nothing more reaches the file.
void TemplateWriter::WriteOut(std::string_view bytes) {
  // write may take fewer bytes than offered, so the loop goes on from what is done. An interrupted
  // call is repeated, and a return of 0 counts as an error because repeating it could loop
  // forever.
  std::size_t done = 0;
  while (!error_ && done < bytes.size()) {
    const ssize_t wrote = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      error_ = std::string("write report page: ") + (wrote < 0 ? std::strerror(errno) : "nothing written");
      break;
    }
    done += static_cast<std::size_t>(wrote);
  }
}

void TemplateWriter::Drain() {
  WriteOut(std::string_view(buffer_.get(), used_));
  // Reset after a failed write too: the bytes are dropped, and Raw keeps finding room in the
  // buffer for the rest of the page.
  used_ = 0;
}

std::optional<std::string> TemplateWriter::Finish() {
  Drain();
  return error_;
}

namespace {

// Integer text with an optional sign that fits in 64 bits, nothing else.
std::optional<std::int64_t> ParseInt64(std::string_view text) {
  // from_chars takes a minus sign but no plus, so one plus is removed first: "+5" gives 5 and
  // "++5" gives none.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing characters such as "12x"; a number too large for 64 bits comes
  // back as an error.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The pointer leads into the control and is valid only as long as that object is unchanged. A
// member of another JSON type counts as missing.
const json::string* StringMember(const json::object& control, std::string_view name) {
  const auto* value = control.if_contains(name);
  return value != nullptr && value->is_string() ? &value->get_string() : nullptr;
}

// Logs where the value stood and which member it was, not the value itself.
void LogRefused(std::string_view where, std::string_view member) {
  support::StdLog().Println("Report CSS value left out:", where, "member", member, kRefusedCssTag);
}

// A value usable in the style sheet; a refused one is logged and counts as empty.
std::string CssItem(ReportHelper& helper, int rptPos, std::string_view itemKey, std::string_view where,
                    std::string_view member) {
  std::string value = helper.Item(rptPos, itemKey);
  // Clearing a refused value makes it fail Usable, so callers that test it drop the property or
  // take their default.
  if (!SafeCssValue(value)) {
    LogRefused(where, member);
    value.clear();
  }
  return value;
}

// An answer containing "not found" counts as missing, just like an empty one, and so does not end
// up as a property's value.
bool Usable(std::string_view value) { return !value.empty() && value.find("not found") == std::string_view::npos; }

// The order matters: a browser keeps the last display value it understands, so the prefixed forms
// stand before the plain one.
constexpr std::string_view kFlexDeclarations =
    "display: -webkit-box;\ndisplay: -webkit-flex;\n-webkit-flex-wrap: wrap;\ndisplay: flex;\nflex-direction: row;\n"
    "flex-wrap: wrap;\n";

constexpr std::string_view kBoxMembers[] = {"border-style", "border-color", "border-width", "background-color",
                                            "background-clip", "margin-top", "margin-bottom"};

// These names serve both as the control's member and as the CSS property. font-size is not among
// them because StreamReportTextCSS writes it from FontPoints.
constexpr std::string_view kFirstCopied[] = {"position", "z-index", "left", "top", "width", "height", "text-align",
                                             "text-decoration", "font-family", "font-weight", "font-style", "color"};
// border-style sets all four sides, so it has to come before the single-side styles; after them it
// would undo them.
constexpr std::string_view kLaterCopied[] = {"border-width", "padding-right", "border-color", "border-style",
                                             "border-top-style", "border-right-style", "border-bottom-style",
                                             "border-left-style", "background-color", "background-clip", "word-wrap"};

// Gives keys such as "style.rpt_row.min-height". The report number is not part of the key; it is
// passed to Item separately.
std::string StyleKey(std::string_view section, std::string_view member) {
  return "style." + std::string(section) + "." + std::string(member);
}

// One style rule being written: the constructor opens it, each method appends declarations at
// once, and End must be called last because no destructor closes the brace. section is only a
// view, so the name passed in has to outlive the rule.
struct SectionRule {
  TemplateWriter& w;
  ReportHelper& helper;
  int p;
  std::string_view section;
  std::string where;

  SectionRule(TemplateWriter& writer, ReportHelper& h, int rptPos, std::string_view name)
      : w(writer), helper(h), p(rptPos), section(name),
        where("report " + std::to_string(rptPos) + " section " + std::string(name)) {
    // For report 0 and section rpt_row this opens ".rpt_row0{", the class StreamReportBody puts on
    // the element.
    w.Raw(".");
    w.Raw(section);
    w.Int(p);
    w.Raw("{\n");
  }
  // Unlike Optional, this writes the declaration even when the value is empty; CSS parsers drop a
  // "width: ;".
  void Width() {
    w.Raw("width: ");
    w.Raw(CssItem(helper, p, StyleKey(section, "width"), where, "width"));
    w.Raw(";\n");
  }
  // Leaves the property out when the report's style has no usable value for it.
  void Optional(std::string_view member) {
    StreamSetCSSPropIfInItems(w, member, StyleKey(section, member), helper, p, where);
  }
  // Writes the property in any case: a missing, empty or refused min-height becomes
  // "min-height:.25in;" when that is the default.
  void Defaulted(std::string_view member, std::string_view defaultValue) {
    StreamSetCSSPropIfInItemsWithDefault(w, member, StyleKey(section, member), helper, p, defaultValue, where);
    w.Raw("\n");
  }
  void Box() {
    for (auto member : kBoxMembers) Optional(member);
    w.Raw("\n");
  }
  void End() { w.Raw("}\n"); }
};

// The blocks only limit the scope of each rule variable. Each rule must end before the next is
// constructed, since both write to the same stream.
void StreamSectionRules(TemplateWriter& w, ReportHelper& helper, int p) {
  {
    SectionRule rule(w, helper, p, "rpt_row");
    rule.Width();
    // Fixed for rows, so a style's height for rpt_row has no effect; only min-height can be set.
    // The page-break line below asks the browser to keep a row on one printed page.
    w.Raw("height: auto;\n");
    rule.Box();
    rule.Defaulted("min-height", ".25in");
    w.Raw(kFlexDeclarations);
    w.Raw("page-break-inside:avoid;\n");
    rule.End();
  }
  {
    SectionRule rule(w, helper, p, "rpt_header");
    rule.Width();
    rule.Defaulted("height", "auto");
    rule.Defaulted("min-height", ".25in");
    rule.Defaulted("position", "auto");
    rule.Box();
    w.Raw(kFlexDeclarations);
    rule.End();
  }
  {
    SectionRule rule(w, helper, p, "rpt_table");
    rule.Optional("margin-left");
    w.Raw(";\n");  // the extra ";" the page has always had
    rule.End();
  }
  {
    SectionRule rule(w, helper, p, "rpt_col_header");
    rule.Width();
    rule.Defaulted("height", "auto");
    rule.Defaulted("min-height", ".25in");
    rule.Box();
    w.Raw(kFlexDeclarations);
    w.Raw("text-align: left;\n");
    rule.End();
  }
  {
    SectionRule rule(w, helper, p, "rpt_footer");
    rule.Width();
    w.Raw("height: auto;\n");
    rule.Defaulted("min-height", ".25in");
    rule.Box();
    w.Raw(kFlexDeclarations);
    rule.End();
  }
}

// A single @page rule covers the whole document, so its settings come from report 0 alone,
// whatever the later reports hold.
void StreamPageRule(TemplateWriter& w, ReportHelper& helper) {
  static constexpr std::string_view kPageMembers[] = {"width",      "height",        "orientation", "margin-top",
                                                      "margin-left", "margin-bottom", "margin-right"};
  w.Raw("@page {\n");
  for (auto member : kPageMembers) {
    w.Raw(member);
    w.Raw(": ");
    w.Escaped(CssItem(helper, 0, StyleKey("page", member), "report 0 section page", member));
    w.Raw(";\n");
  }
  w.Raw("}\n");
}

}  // namespace

namespace {

// The element a text control is written in, by the section its class names.
struct TextElement {
  // Ends inside the open quote of the class attribute; the caller adds the escaped class and then
  // the closing quote and bracket.
  std::string_view open;
  std::string_view close;
};

// Searches for the section name because the class carries more, as in "rpt_header0_col2
// text_single_line". "rpt_col_header" does not contain "rpt_header", so column headers pass the
// first test and become th.
TextElement TextElementFor(std::string_view cls) {
  if (cls.find("rpt_header") != std::string_view::npos || cls.find("rpt_footer") != std::string_view::npos) {
    return {"<div class=\"", "</div>\n"};
  }
  if (cls.find("rpt_col_header") != std::string_view::npos) return {"<th class=\"", "</th>\n"};
  return {"<td class=\"", "</td>\n"};
}

// Lines at LF, without the CR before it; a final LF makes no empty last line. Every line is kept whole:
// the record limit of the data file bounds it. One pass finds the line ends and the bytes to escape.
void WriteTextLines(TemplateWriter& w, std::string_view text) {
  // "a\r\nb\n" becomes "a<br>b": at the CR the run "a" is written and the CR skipped, the first LF
  // gives the break, and the last LF gives nothing.
  const char* run = text.data();
  const char* const end = run + text.size();
  // Writes the pending run but does not move its start; each caller sets run afterwards.
  auto flush = [&w, &run](const char* at) {
    if (at != run) w.Raw(std::string_view(run, static_cast<std::size_t>(at - run)));
  };
  for (const char* at = run; at != end; ++at) {
    const unsigned char index = kTextBytes.index[static_cast<unsigned char>(*at)];
    if (index == 0) continue;
    if (index == kCarriageReturn) {
      // Only a CR directly before an LF is dropped; any other stays in the run. The end test comes
      // first so that at[1] is not read past the text.
      if (at + 1 != end && at[1] == '\n') {
        flush(at);
        run = at + 1;
      }
      continue;
    }
    flush(at);
    if (index == kLineFeed) {
      if (at + 1 != end) w.Raw("<br>");
    } else {
      w.Raw(kReplacements[index]);
    }
    run = at + 1;
  }
  flush(end);
}

// What a control's element needs apart from the current record: worked out once per section, not per row.
struct PreparedControl {
  bool image = false;
  // The source address of an image, written as it stands, or the key by which a text control's
  // value is looked up.
  std::string content;
  std::string cls;
  std::string open;        // a text control's opening tag with its class, as StreamReportText writes it
  std::string_view close;  // and its closing tag
  std::optional<std::size_t> column;  // the data column of a "row." content
};

// Keeps one entry per control in the section's order, so that the index in each class agrees with
// the one StreamReportTextCSS counts.
std::vector<PreparedControl> PrepareControls(const Controls& controls, std::string_view sectionName,
                                             ReportHelper& helper, int rptPos) {
  std::vector<PreparedControl> prepared;
  prepared.reserve(controls.size());
  for (std::size_t i = 0; i < controls.size(); ++i) {
    const json::object& control = *controls[i];
    const auto type = bt::ezjson::KnownString(control, "type");
    // Error text stands in for a value that could not be read, here and for the content below, so
    // a bad control does not stop the page. Whatever the type text is, only "img" makes an image.
    const std::string type_text = type.ok() ? type.value : *type.error;
    const auto content = bt::ezjson::KnownString(control, "content");
    PreparedControl one;
    one.image = type_text == "img";
    one.content = content.ok() ? content.value : *content.error;
    // An image gets the column class alone; a text control also gets the shared class for
    // single-line or wrapped text.
    one.cls = one.image ? std::string(sectionName) + "_col" + std::to_string(i)
                        : ClassesForReportText(sectionName, i, control);
    if (!one.image) {
      const TextElement element = TextElementFor(one.cls);
      one.open = std::string(element.open) + EscapedText(one.cls) + "\">";
      one.close = element.close;
      // Stays empty for a key that is not a plain data column; WriteControls then asks Item for
      // each record.
      one.column = helper.RowColumn(rptPos, one.content);
    }
    prepared.push_back(std::move(one));
  }
  return prepared;
}

// Reads values from the helper's current record at the time of the call. Image sources are not
// looked up, so they are the same in every row.
void WriteControls(TemplateWriter& w, const std::vector<PreparedControl>& controls, ReportHelper& helper, int rptPos) {
  for (const PreparedControl& control : controls) {
    if (control.image) {
      StreamReportImg(w, control.content, control.cls);
    } else {
      w.Raw(control.open);
      if (control.column) {
        // The view points into the current record and is used up here, before the caller can move
        // on with NextRow.
        WriteTextLines(w, helper.RowValue(rptPos, *control.column));
      } else {
        WriteTextLines(w, helper.Item(rptPos, control.content));
      }
      w.Raw(control.close);
    }
  }
}

}  // namespace

// Quotes, commas and brackets pass, so a font list like "Arial, 'Times New Roman'" is accepted,
// while "red;}" is refused. The loop variable is unsigned so that UTF-8 bytes above 0x7f are not
// taken for control bytes.
bool SafeCssValue(std::string_view value) {
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f || c == '<' || c == '{' || c == '}' || c == ';') return false;
  }
  return true;
}

// If the helper raises, Finish is not reached, and bytes still in the buffer do not get to the
// file.
std::optional<std::string> WriteReportBody(int fd, ReportHelper& helper) {
  TemplateWriter w(fd);
  StreamReportBody(w, helper);
  return w.Finish();
}

void StreamReportBody(TemplateWriter& w, ReportHelper& helper) {
  const int reports = helper.NumReports();
  w.Raw("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<title>BX6 - ");
  w.Escaped(helper.Title());
  w.Raw("</title>\n<link rel=\"shortcut icon\" href=\"/brindlex/rs/img/mirvek.ico\" />\n<style>\n<!--\n");
  // With no report there is no page setting: Item raises and the page fails.
  StreamPageRule(w, helper);
  w.Raw(".clearfix:after{\ncontent: \"\";\ndisplay: table;\nclear: both;\n}\n");
  w.Raw(".text_single_line{\nwhite-space: nowrap;\noverflow: hidden;\ntext-overflow: ellipsis;\n"
        "padding: .06in .06in .06in .06in;\n}\n");
  w.Raw(".text_multi_line{\nwhite-space: wrap;\noverflow: hidden;\n");
  // Also page-wide and therefore taken from report 0; a line-height of 1.5 applies when its style
  // gives none.
  StreamSetCSSPropIfInItemsWithDefault(w, "line-height", "style.page.line-height", helper, 0, "1.5",
                                       "report 0 section page");
  w.Raw("\ntext-overflow: ellipsis;\npadding: .06in .06in 0in .06in;\n}\n");
  w.Raw(".img_defaults{\n}\n");
  // Rules for all reports go into the one style sheet before the body begins. The report number in
  // each class keeps one report's styles off another's elements.
  for (int p = 0; p < reports; ++p) {
    StreamSectionRules(w, helper, p);
    StreamAllReportTextCSS(w, p, helper);
  }
  w.Raw("-->\n</style>\n</head>\n<body>\n<h1 hidden>Header not used</h1>\n");
  for (int p = 0; p < reports; ++p) {
    const std::string n = std::to_string(p);
    w.Raw("<div class=\"rpt_header" + n + "\">\n");
    StreamAddControls(w, helper.RptHeaderSetup(p), "rpt_header" + n, helper, p);
    w.Raw("</div>\n<table class=\"rpt_table" + n + "\">\n<tr class=\"rpt_col_header" + n + "\">\n");
    StreamAddControls(w, helper.RptColumnHeaderSetup(p), "rpt_col_header" + n, helper, p);
    w.Raw("</tr>\n");
    const std::string row_section = "rpt_row" + n;
    const std::string row_open = "<tr class=\"" + row_section + "\">\n";
    // The row section's controls do not change from row to row: prepared once, each row only resolves its items.
    std::optional<std::vector<PreparedControl>> row_controls;
    while (helper.NextRow(p)) {
      w.Raw(row_open);
      // Reached only once a record has been read: a report without data gets a table with just its
      // column header row.
      if (!row_controls) row_controls = PrepareControls(helper.RptRowSetup(p), row_section, helper, p);
      WriteControls(w, *row_controls, helper, p);
      w.Raw("</tr>\n");
    }
    w.Raw("</table>\n<div class=\"rpt_footer" + n + "\">\n");
    // NextRow keeps the last record when it returns false, so a footer control with "row." content
    // shows the last record's value.
    StreamAddControls(w, helper.RptFooterSetup(p), "rpt_footer" + n, helper, p);
    w.Raw("</div>\n");
    // Needs exactly the text "true". The last report gets no break, which would only add an empty
    // page at the end.
    if (helper.Item(p, "param.page_break_after_report") == "true" && p != reports - 1) {
      w.Raw("<p style=\"page-break-before: always\">\n");
    }
  }
  w.Raw("</body>\n</html>\n");
}

void StreamAllReportTextCSS(TemplateWriter& w, int rptPos, ReportHelper& helper) {
  const std::string n = std::to_string(rptPos);
  // These names must equal those StreamReportBody passes to StreamAddControls, or the rules match
  // no element.
  const std::pair<Controls, std::string> sections[] = {
      {helper.RptHeaderSetup(rptPos), "rpt_header" + n},
      {helper.RptColumnHeaderSetup(rptPos), "rpt_col_header" + n},
      {helper.RptRowSetup(rptPos), "rpt_row" + n},
      {helper.RptFooterSetup(rptPos), "rpt_footer" + n},
  };
  for (const auto& [controls, section] : sections) {
    for (std::size_t i = 0; i < controls.size(); ++i) StreamReportTextCSS(w, section, i, *controls[i], rptPos);
  }
}

void StreamReportTextCSS(TemplateWriter& w, std::string_view sectionName, std::size_t i,
                         const json::object& control, int rptPos) {
  const std::string where =
      "report " + std::to_string(rptPos) + " control " + std::string(sectionName) + "_col" + std::to_string(i);
  w.Raw(".");
  w.Escaped(sectionName);
  w.Raw("_col");
  w.Int(static_cast<std::int64_t>(i));
  w.Raw("{");
  for (auto member : kFirstCopied) StreamSetCSSPropIfThere(w, member, member, control, where);
  // Written for every control, since FontPoints falls back to a default: "12pt" gives
  // "font-size:12pt;" and "16px" gives "font-size:11pt;".
  w.Raw("font-size:");
  w.Int(FontPoints(control));
  w.Raw("pt;");
  for (auto member : kLaterCopied) StreamSetCSSPropIfThere(w, member, member, control, where);
  // Works with the text_multi_line class, whose hidden overflow cuts what goes past this height.
  // As the last declaration it needs no semicolon.
  if (MaxWrapLines(control) > 0) {
    w.Raw("max-height:");
    w.Raw(CalcHeightForLines("in", control));
  }
  w.Raw("}\n");
}

void StreamAddControls(TemplateWriter& w, const Controls& controls, std::string_view sectionName,
                       ReportHelper& helper, int rptPos) {
  // For sections written once per report; the row loop keeps the prepared list instead of building
  // it for each record.
  WriteControls(w, PrepareControls(controls, sectionName, helper, rptPos), helper, rptPos);
}

void StreamReportText(TemplateWriter& w, std::string_view text, std::string_view cls) {
  const TextElement element = TextElementFor(cls);
  // Produces the same tag as PrepareControls stores in open, so a change to one belongs in the
  // other.
  w.Raw(element.open);
  w.Escaped(cls);
  w.Raw("\">");
  WriteTextLines(w, text);
  w.Raw(element.close);
}

void StreamReportImg(TemplateWriter& w, std::string_view url, std::string_view cls) {
  // An img straight in a table row is moved out of the table by HTML parsers, so in a row it gets a cell.
  std::string_view open;
  std::string_view close;
  // Header and footer controls stand in a div, where a bare image is allowed, so both tags stay
  // empty.
  if (cls.find("rpt_header") == std::string_view::npos && cls.find("rpt_footer") == std::string_view::npos) {
    if (cls.find("rpt_col_header") != std::string_view::npos) {
      open = "<th>";
      close = "</th>";
    } else {
      open = "<td>";
      close = "</td>";
    }
  }
  w.Raw(open);
  w.Raw("<img src=\"");
  w.Escaped(url);
  w.Raw("\" alt=\"report image\" class=\"");
  w.Escaped(cls);
  w.Raw("\" >");
  w.Raw(close);
  w.Raw("\n");
}

// Gives for example "rpt_row0_col2 text_single_line": the first class selects the control's own
// rule, the second the shared one for its kind of text.
std::string ClassesForReportText(std::string_view sectionName, std::size_t i, const json::object& control) {
  return std::string(sectionName) + "_col" + std::to_string(i) + " " +
         (MaxWrapLines(control) > 0 ? "text_multi_line" : "text_single_line");
}

// The string "3" gives 3, while a JSON number 3, a missing member or unreadable text gives 0.
// Negative values are returned as they are; callers test for more than 0, so those mean
// single-line text too.
std::int64_t MaxWrapLines(const json::object& control) {
  const auto* value = StringMember(control, "max-wrap-lines");
  if (value == nullptr) return 0;
  return ParseInt64(*value).value_or(0);
}

std::int64_t FontPoints(const json::object& control) {
  constexpr std::int64_t kDefaultPoints = 11;
  const auto* value = StringMember(control, "font-size");
  // The length test keeps size() - 2 below from wrapping around on a shorter text.
  if (value == nullptr || value->size() < 2) return kDefaultPoints;
  const std::string_view text(*value);
  if (support::AsciiLower(text.substr(text.size() - 2)) != "pt") return kDefaultPoints;
  // Only whole numbers directly before the unit count: "12PT" gives 12, but "12.5pt" and "12 pt"
  // fall back to 11.
  return ParseInt64(text.substr(0, text.size() - 2)).value_or(kDefaultPoints);
}

// Allows one and a half font heights per line plus one more. With 11 points and 2 lines in inches,
// h is about 0.1528 and the height 3h + h = 0.611, giving "0.61in". Any unit other than "cm" is
// taken as inches.
std::string CalcHeightForLines(std::string_view unit, const json::object& control) {
  const bool cm = unit == "cm";
  const double h = static_cast<double>(FontPoints(control)) * (cm ? 0.0352778 : 0.0138889);
  const double n = static_cast<double>(MaxWrapLines(control));
  const double height = h * (n + 1) + 0.5 * h * n;
  // %.2f of the largest double is about 310 characters.
  char text[400];
  std::snprintf(text, sizeof text, "%.2f", height);
  return std::string(text) + (cm ? "cm" : "in");
}

// A missing or refused member writes nothing, which leaves the property to the browser's other
// rules for the element.
void StreamSetCSSPropIfThere(TemplateWriter& w, std::string_view cssName, std::string_view memberName,
                             const json::object& control, std::string_view where) {
  const auto* value = StringMember(control, memberName);
  if (value == nullptr) return;
  if (!SafeCssValue(*value)) {
    LogRefused(where, memberName);
    return;
  }
  w.Escaped(cssName);
  w.Raw(":");
  w.Raw(*value);
  w.Raw(";");
}

void StreamSetCSSPropIfInItems(TemplateWriter& w, std::string_view cssName, std::string_view itemKey,
                               ReportHelper& helper, int rptPos, std::string_view where) {
  const std::string value = CssItem(helper, rptPos, itemKey, where, cssName);
  if (!Usable(value)) return;
  w.Escaped(cssName);
  w.Raw(":");
  w.Raw(value);
  w.Raw(";");
}

// The default is written without a check, so it has to be a fixed text that is valid for the
// property.
void StreamSetCSSPropIfInItemsWithDefault(TemplateWriter& w, std::string_view cssName, std::string_view itemKey,
                                          ReportHelper& helper, int rptPos, std::string_view defaultValue,
                                          std::string_view where) {
  const std::string value = CssItem(helper, rptPos, itemKey, where, cssName);
  w.Escaped(cssName);
  w.Raw(":");
  w.Raw(Usable(value) ? std::string_view(value) : defaultValue);
  w.Raw(";");
}

}  // namespace bx::report
