/*
 * Checks the HTML page written for reports and the pieces it is built from: font sizes and line
 * counts read from a control's JSON, heights, text escaping and splitting, and the refusal of some
 * CSS values. Whole pages go through MakeForSearchList, which here returns a path or an error text
 * instead of throwing, and logs the error. Text pieces are written through a TemplateWriter into a
 * temporary file and read back.
 */
#include "report/templates.hpp"

#include "fakes/log_capture.hpp"
#include "fakes/testkit.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace bx::report {
namespace {

namespace json = boost::json;

std::string Fixture(const std::string& name) { return std::string(BX_TEST_DATA) + "/report/" + name; }

json::object Control(std::string_view text) { return json::parse(text).as_object(); }

// What a piece of the template writes, through a real file.
template <class Write>
std::string Written(Write write) {
  testkit::TempDir dir;
  const auto path = dir.path() / "out";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  {
    // The inner block ends the writer's life before its descriptor is closed, and Finish has to
    // report no error before the file is read.
    TemplateWriter w(fd);
    write(w);
    EXPECT_EQ(w.Finish(), std::nullopt);
  }
  ::close(fd);
  return testkit::ReadFile(path);
}

// The page of two reports pinned byte for byte: rule order, blanks, the escaped @page values and raw CSS
// values, the image cell, the multi-line control, the unclosed page break and missing styles.
TEST(Templates, GoldenPageOfTwoReports) {
  testkit::TempDir dir;
  auto helper = NewReportHelper({{Fixture("meta_a.json"), Fixture("data_a.csv")},
                                 {Fixture("meta_c.json"), Fixture("data_c.csv")}},
                                "Clients & <notes>");
  // The folder is given with a trailing /./ and must still yield a plain path, with the key abc
  // put before _rpt.htm.
  const auto page = helper->MakeForSearchList(dir.path().string() + "/./", "abc");
  EXPECT_EQ(page.error, std::nullopt);
  EXPECT_EQ(page.path, (dir.path() / "abc_rpt.htm").string());
  EXPECT_EQ(std::filesystem::status(page.path).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::string written = testkit::ReadFile(page.path);
  // With the variable set to 1 the page replaces the golden file first, so that run compares the
  // page with itself. Another value changes nothing.
  if (const char* update = std::getenv("BX_UPDATE_GOLDEN")) {
    if (std::string(update) == "1") testkit::WriteFile(Fixture("golden_two_reports.htm"), written);
  }
  EXPECT_EQ(written, testkit::ReadFile(Fixture("golden_two_reports.htm")));
}

TEST(Templates, PageFailures) {
  testkit::TempDir dir;
  testkit::LogCapture log;
  // Loading accepts both files; the error appears when the rows are read for the page.
  auto short_row = NewReportHelper({{Fixture("meta_b.json"), Fixture("data_short_row.csv")}}, "t");
  const auto cut = short_row->MakeForSearchList(dir.path().string(), "k");
  EXPECT_EQ(cut.error, "record on line 3: wrong number of fields n26a50fr0e");
  auto number = NewReportHelper({{Fixture("meta_placement_number.json"), Fixture("data_a.csv")}}, "t");
  const auto bad = number->MakeForSearchList(dir.path().string(), "n");
  EXPECT_EQ(bad.error, "rpt_row placement element 1 is not an object n26a50fr0e");
  auto fine = NewReportHelper({{Fixture("meta_b.json"), Fixture("data_a.csv")}}, "t");
  const auto missing = fine->MakeForSearchList((dir.path() / "nope").string(), "m");
  ASSERT_TRUE(missing.error);
  EXPECT_NE(missing.error->find("No such file or directory n26a50fr0e"), std::string::npos);
  // The last entry cuts 11 characters, a space and the ten-character code, and adds them again, so
  // it equals the returned error behind the prefix. The list is compared before the full-disk
  // case, whose own error is therefore not in it.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "MakeForSearchList error: record on line 3: wrong number of fields n26a50fr0e",
                             "MakeForSearchList error: rpt_row placement element 1 is not an object n26a50fr0e",
                             "MakeForSearchList error: " + missing.error->substr(0, missing.error->size() - 11) +
                                 " n26a50fr0e"}));
  // A full disk fails the page instead of leaving a cut one to be served.
  if (std::filesystem::exists("/dev/full")) {
    auto full = NewReportHelper({{Fixture("meta_a.json"), Fixture("data_a.csv")}}, "t");
    // Writes to /dev/full fail with "No space left on device". The link has the name that the key
    // f produces, so the page is written through it.
    std::filesystem::create_symlink("/dev/full", dir.path() / "f_rpt.htm");
    const auto page = full->MakeForSearchList(dir.path().string(), "f");
    EXPECT_EQ(page.error, "write report page: No space left on device n26a50fr0e");
  }
}

TEST(Templates, FontPointsAndWrapLines) {
  // A whole number with an optional sign, directly followed by pt in either case, is taken: +9Pt
  // gives 9. The other forms here, such as a fraction, px, a JSON number, a leading blank or a
  // number too large for 64 bits, give 11.
  const std::pair<const char*, std::int64_t> points[] = {
      {R"({"font-size": "10pt"})", 10}, {R"({"font-size": "12PT"})", 12}, {R"({"font-size": "+9Pt"})", 9},
      {R"({"font-size": "10.5pt"})", 11}, {R"({"font-size": "12px"})", 11}, {R"({"font-size": 12})", 11},
      {R"({"font-size": " 2pt"})", 11}, {R"({"font-size": "pt"})", 11}, {R"({})", 11},
      {R"({"font-size": "99999999999999999999pt"})", 11},
  };
  for (const auto& [control, expected] : points) EXPECT_EQ(FontPoints(Control(control)), expected) << control;
  // Here the text must be a whole number and nothing more, and the fallback is 0. The greatest
  // signed 64-bit value is still taken; one more gives 0.
  const std::pair<const char*, std::int64_t> lines[] = {
      {R"({"max-wrap-lines": "2"})", 2}, {R"({"max-wrap-lines": "-3"})", -3}, {R"({"max-wrap-lines": "0"})", 0},
      {R"({"max-wrap-lines": " 2"})", 0}, {R"({"max-wrap-lines": "2.0"})", 0}, {R"({"max-wrap-lines": 2})", 0},
      {R"({"max-wrap-lines": "++2"})", 0}, {R"({"max-wrap-lines": "9223372036854775807"})", INT64_MAX},
      {R"({"max-wrap-lines": "9223372036854775808"})", 0}, {R"({})", 0},
  };
  for (const auto& [control, expected] : lines) EXPECT_EQ(MaxWrapLines(Control(control)), expected) << control;
  EXPECT_EQ(ClassesForReportText("rpt_row1", 3, Control(R"({"max-wrap-lines": "2"})")), "rpt_row1_col3 text_multi_line");
  EXPECT_EQ(ClassesForReportText("rpt_row1", 0, Control(R"({"max-wrap-lines": "0"})")), "rpt_row1_col0 text_single_line");
}

TEST(Templates, CalcHeightForLines) {
  // The expected heights agree with points / 72 * (1 + 1.5 * lines) inches: 11 points and two
  // lines give 11 / 72 * 4 = 0.61. For cm this is multiplied by 2.54, giving 1.55. The unit mm
  // gets inches, so 20 points and two lines give 1.11in.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"in", R"({"max-wrap-lines": "1"})", "0.38in"},  {"in", R"({"max-wrap-lines": "2"})", "0.61in"},
      {"in", R"({"max-wrap-lines": "3"})", "0.84in"},  {"cm", R"({"max-wrap-lines": "2"})", "1.55cm"},
      {"mm", R"({"max-wrap-lines": "2", "font-size": "20pt"})", "1.11in"},
  };
  for (const auto& [unit, control, expected] : cases) EXPECT_EQ(CalcHeightForLines(unit, Control(control)), expected);
}

TEST(Templates, TextSplit) {
  // Longer than 65536 characters, so the line would not fit a 64 KiB buffer and must still come
  // out whole.
  const std::string long_line(70000, 'x');
  // The class name picks the tag: th for rpt_col_header, div for rpt_header and rpt_footer, td for
  // the others here. A line ends at LF, with at most one CR before it dropped, so a CR without an
  // LF stays in the text. A final line end adds no break: CR LF, x, LF, LF is an empty line, x and
  // an empty line, joined by two breaks.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"one & two\nthree", "rpt_row0_col0 text_single_line",
       "<td class=\"rpt_row0_col0 text_single_line\">one &amp; two<br>three</td>\n"},
      {"a\r\nb\r\n", "rpt_header1_col0 x", "<div class=\"rpt_header1_col0 x\">a<br>b</div>\n"},
      {"a\rb\r", "rpt_footer0_col2", "<div class=\"rpt_footer0_col2\">a\rb\r</div>\n"},
      {"\n\nc", "rpt_col_header0_col1", "<th class=\"rpt_col_header0_col1\"><br><br>c</th>\n"},
      {"", "rpt_row0_col1", "<td class=\"rpt_row0_col1\"></td>\n"},
      {"\"q\" 'a' <b>", "c\"", "<td class=\"c&quot;\">&quot;q&quot; &#39;a&#39; &lt;b&gt;</td>\n"},
      {long_line + "\nend", "rpt_row0_col0", "<td class=\"rpt_row0_col0\">" + long_line + "<br>end</td>\n"},
      {"a\r\r\n", "rpt_row0_col0", "<td class=\"rpt_row0_col0\">a\r</td>\n"},
      {"\r\nx\n\n", "rpt_row0_col0", "<td class=\"rpt_row0_col0\"><br>x<br></td>\n"},
      {"<\r\n>&\n'", "rpt_row0_col0", "<td class=\"rpt_row0_col0\">&lt;<br>&gt;&amp;<br>&#39;</td>\n"},
  };
  for (const auto& [text, cls, expected] : cases) {
    EXPECT_EQ(Written([&](TemplateWriter& w) { StreamReportText(w, text, cls); }), expected) << cls;
  }
}

// A value that could close the style element or add declarations is left out and logged, never written.
TEST(Templates, CssValuesThatBreakOutAreRefused) {
  testkit::TempDir dir;
  const auto meta = dir.path() / "meta.json";
  // Each value to be refused holds at least one of < ; { or }, while the quotes and the ampersand
  // in font-family must be let through.
  testkit::WriteFile(meta, R"({
    "param": {},
    "page": {"style": {"width": "8in</style><script>x()</script>", "height": "11in", "line-height": "2;x:y"}},
    "rpt_row": {"style": {"width": "1in}", "border-color": "red;x:y", "min-height": "1in{"},
                "placement": [{"content": "a", "color": "red</style><i>", "font-family": "'A' \"B\" & C"}]}
  })");
  const auto data = dir.path() / "data.csv";
  // Field names without a record are enough, as the style rules are written even when there are no
  // rows.
  testkit::WriteFile(data, "a\n");
  testkit::LogCapture log;
  auto helper = NewReportHelper({{meta.string(), data.string()}}, "t");
  const auto page = helper->MakeForSearchList(dir.path().string(), "p");
  ASSERT_EQ(page.error, std::nullopt);
  const std::string written = testkit::ReadFile(page.path);
  EXPECT_EQ(written.find("</style>"), written.rfind("</style>"));
  EXPECT_EQ(written.find("x:y"), std::string::npos);
  EXPECT_EQ(written.find("script"), std::string::npos);
  // A refused page width leaves an empty value and the height beside it stays, whereas line-height
  // becomes 1.5 and min-height .25in.
  EXPECT_NE(written.find("@page {\nwidth: ;\nheight: 11in;"), std::string::npos);
  EXPECT_NE(written.find("line-height:1.5;"), std::string::npos);
  EXPECT_NE(written.find(".rpt_row0{\nwidth: ;\nheight: auto;\n\nmin-height:.25in;\n"), std::string::npos);
  // The refused color is left out entirely, font-family is written raw and not HTML-escaped, and
  // the absent font-size becomes 11pt.
  EXPECT_NE(written.find(".rpt_row0_col0{font-family:'A' \"B\" & C;font-size:11pt;}"), std::string::npos);
  // One line for each refused value, in the order page, row section, control; it names the place
  // but does not repeat the value.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "Report CSS value left out: report 0 section page member width r5cssx0q8w",
                             "Report CSS value left out: report 0 section page member line-height r5cssx0q8w",
                             "Report CSS value left out: report 0 section rpt_row member width r5cssx0q8w",
                             "Report CSS value left out: report 0 section rpt_row member border-color r5cssx0q8w",
                             "Report CSS value left out: report 0 section rpt_row member min-height r5cssx0q8w",
                             "Report CSS value left out: report 0 control rpt_row0_col0 member color r5cssx0q8w",
                         }));
}

}  // namespace
}  // namespace bx::report
