/*
 * Builds report helpers from pairs of a JSON metadata file and a CSV data file, and checks what
 * they return or throw. Missing or malformed files surface as a ReportFailure when the helper is
 * made, while a wrong placement surfaces when its section is asked for. The first argument of a
 * call picks the report, and each report keeps its own row position, moved by NextRow and read
 * through Item.
 */
#include "report/report_helper.hpp"

#include "fakes/log_capture.hpp"
#include "fakes/testkit.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace bx::report {
namespace {

std::string Fixture(const std::string& name) { return std::string(BX_TEST_DATA) + "/report/" + name; }

RptPaths Paths(const std::string& meta, const std::string& data) { return {Fixture(meta), Fixture(data)}; }

// The failure text of loading, or empty when it loads.
std::string LoadFailure(const std::string& meta, const std::string& data) {
  // The helper is dropped at once, as just the throw matters. Another exception type is not caught
  // here and fails the test in gtest.
  try {
    NewReportHelper({Paths(meta, data)}, "t");
  } catch (const ReportFailure& failure) {
    return failure.what();
  }
  return {};
}

TEST(ReportHelper, LoadFailures) {
  struct Case {
    const char* meta;
    const char* data;
    std::string failure;  // a part of the failure's text
  };
  const Case cases[] = {
      {"meta_a.json", "data_a.csv", ""},
      {"meta_no_param.json", "data_a.csv", "param not found"},
      {"meta_param_array.json", "data_a.csv", "Value is not a map"},
      {"meta_broken.json", "data_a.csv", "incomplete JSON"},
      {"missing.json", "data_a.csv", "open " + Fixture("missing.json") + ": No such file or directory"},
      {"meta_a.json", "missing.csv", "open " + Fixture("missing.csv") + ": No such file or directory"},
      {"meta_a.json", "data_empty.csv", "First line of CSV file must contain field names."},
      {"meta_a.json", "data_blank.csv", "First line of CSV file must contain field names."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.meta + std::string(" ") + c.data);
    const std::string failure = LoadFailure(c.meta, c.data);
    // An empty text is found in any string, at position 0, so the row that must load needs the
    // exact comparison.
    if (c.failure.empty()) {
      EXPECT_EQ(failure, "");
    } else {
      EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
    }
  }
}

TEST(ReportHelper, ItemKeys) {
  testkit::LogCapture debug(testkit::Logs::Debug);
  auto helper = NewReportHelper({Paths("meta_a.json", "data_a.csv"), Paths("meta_b.json", "data_header_only.csv")},
                                "Title & co");
  EXPECT_EQ(helper->Title(), "Title & co");
  EXPECT_EQ(helper->NumReports(), 2);
  // The order of the style rows is also the order of the expected debug lines. Misses in row and
  // param leave no such line, and a key with none of the dotted prefixes, such as par, comes back
  // unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"style.rpt_row.width", "7in"},
      {"style.page.width", "8.5in"},
      {"style.rpt_header.z-index", ""},  // a number in "style" is not a style
      {"style.extra.x", ""},
      {"style.", ""},
      {"row.name", "name"},  // the field-name line before the first NextRow
      {"row.nope", "nope: is not in report"},
      {"row.", ": is not in report"},
      {"param.title", "Clients"},
      {"param.count", ""},
      {"param.nope", ""},
      {"par", "par"},
      {"Amount", "Amount"},
      {"param", "param"},
      {"", ""},
  };
  for (const auto& [key, value] : cases) EXPECT_EQ(helper->Item(0, key), value) << key;
  EXPECT_EQ(helper->Item(1, "style.rpt_row.width"), "5in");
  EXPECT_EQ(helper->Item(1, "style.page.width"), "");
  EXPECT_EQ(debug.lines(), (std::vector<std::string>{"0 style.rpt_header.z-index nil", "0 style.extra.x nil", "0 style. nil",
                                                     "1 style.page.width nil"}));

  ASSERT_TRUE(helper->NextRow(0));
  // The hex bytes are UTF-8 for a u with two dots and the euro sign; they and the comma must come
  // through the CSV reader unchanged.
  EXPECT_EQ(helper->Item(0, "row.name"), "M\xc3\xbcller \xe2\x82\xac, Anna");
  ASSERT_TRUE(helper->NextRow(0));
  // Asked twice, since the end must stay the end and not wrap to the first record.
  EXPECT_FALSE(helper->NextRow(0));
  EXPECT_FALSE(helper->NextRow(0));
  EXPECT_EQ(helper->Item(0, "row.name"), "B & C");  // the last record stays
  EXPECT_EQ(helper->Item(0, "row.amount"), "2");

  // No record follows the field names, so they stay the current row and x reads back as its own
  // name.
  EXPECT_FALSE(helper->NextRow(1));
  EXPECT_EQ(helper->Item(1, "row.x"), "x");
}

TEST(ReportHelper, RowsAndSections) {
  auto dup = NewReportHelper({Paths("meta_b.json", "data_dup.csv")}, "t");
  ASSERT_TRUE(dup->NextRow(0));
  EXPECT_EQ(dup->Item(0, "row.name"), "second");
  EXPECT_EQ(dup->Item(0, "row.id"), "1");

  auto short_row = NewReportHelper({Paths("meta_b.json", "data_short_row.csv")}, "t");
  ASSERT_TRUE(short_row->NextRow(0));
  try {
    short_row->NextRow(0);
    ADD_FAILURE() << "a short record was read";
  } catch (const ReportFailure& failure) {
    EXPECT_STREQ(failure.what(), "record on line 3: wrong number of fields");
  }

  auto a = NewReportHelper({Paths("meta_a.json", "data_a.csv"), Paths("meta_b.json", "data_a.csv")}, "t");
  EXPECT_EQ(a->RptHeaderSetup(0).size(), 1u);
  EXPECT_EQ(a->RptColumnHeaderSetup(0).size(), 2u);
  ASSERT_EQ(a->RptRowSetup(0).size(), 3u);
  EXPECT_EQ(a->RptRowSetup(0)[2]->at("type").as_string(), "img");
  EXPECT_EQ(a->RptFooterSetup(0).size(), 1u);
  EXPECT_TRUE(a->PageHeaderSetup(0).empty());
  EXPECT_TRUE(a->PageFooterSetup(0).empty());
  EXPECT_TRUE(a->RptHeaderSetup(1).empty());  // no section
  EXPECT_TRUE(a->RptFooterSetup(1).empty());  // placement not an array
  EXPECT_EQ(a->RptRowSetup(1).size(), 1u);

  // Made outside EXPECT_THROW: loading accepts this metadata, and the placement is checked when
  // the section is fetched.
  auto number = NewReportHelper({Paths("meta_placement_number.json", "data_a.csv")}, "t");
  EXPECT_THROW(number->RptRowSetup(0), ReportFailure);
}

TEST(ReportHelper, CleanupDeletesBothFilesOfEveryReport) {
  testkit::TempDir dir;
  std::vector<RptPaths> paths;
  // Works on copies, because Cleanup deletes the paths it was given and would otherwise remove the
  // shared fixtures.
  for (int p = 0; p < 2; ++p) {
    RptPaths copy{(dir.path() / ("m" + std::to_string(p))).string(), (dir.path() / ("d" + std::to_string(p))).string()};
    std::filesystem::copy_file(Fixture("meta_a.json"), copy.MetaPath);
    std::filesystem::copy_file(Fixture("data_a.csv"), copy.DataPath);
    paths.push_back(copy);
  }
  testkit::WriteFile(dir.path() / "x_rpt.htm", "page");
  auto helper = NewReportHelper(paths, "t");
  helper->Cleanup();
  helper->Cleanup();  // already deleted: ignored
  // Counts directory entries: m0, d0, m1, d1 and the page before the cleanup, one after it. The
  // page was not among the helper's paths.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "x_rpt.htm"));
}

}  // namespace
}  // namespace bx::report
