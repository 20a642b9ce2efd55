#include "bt/fields.hpp"

#include "fakes/log_capture.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace bx::bt {
namespace {

namespace json = boost::json;
using testkit::LogCapture;

// Columns: Name (0), Count (1), Data (2); row 1 is too short for Data.
const json::object& Document() {
  static const json::object document = json::parse(R"({
    "T>": "jDocument",
    "Columns": [{"T>": "jColumnInfo", "columnName": "Name"},
                {"T>": "jColumnInfo", "columnName": "Count"},
                {"T>": "jColumnInfo", "columnName": "Data"}],
    "Rows": [["first", 3, {"T>": "Byte[]", "=": "AQI="}],
             ["12", "-7"],
             [2.5, true],
             ["abc", "9223372036854775808"],
             [null, 4.0, "x"],
             "not a row"],
    "CustomObject": {"SessionToken": "s3cr3t"}
  })").as_object();
  return document;
}

TEST(Fields, ColumnLookup) {
  struct Case {
    const char* document;
    const char* column;
    int index;
    const char* error;  // empty: none
  } cases[] = {
      {R"({"Columns":[{"columnName":"A"},{"columnName":"B"},{"columnName":"B"}]})", "B", 1, ""},
      {R"({"Columns":[{"columnName":"A"}]})", "a", -1, "Not Found"},
      {R"({"Columns":[]})", "A", -1, "Not Found"},
      {R"({"Columns":[{"columnName":"A"},"text",{"columnName":"B"}]})", "B", -1, "invalid column object"},
      {R"({"Columns":[{"columnName":1},{"columnName":"B"}]})", "B", -1, "Value is not a string"},
      {R"({"Columns":[{"name":"B"}]})", "B", -1, "columnName not found"},
      {R"({"Columns":{"columnName":"B"}})", "B", -1, "Value is not aa array"},
      {R"({})", "B", -1, "Columns not found"},
  };
  for (const Case& c : cases) {
    auto found = ColNumFromDoc(c.column, json::parse(c.document).as_object());
    EXPECT_EQ(found.value, c.index) << c.document;
    EXPECT_EQ(found.error.value_or(""), c.error) << c.document;
  }
}

TEST(Fields, CellReaders) {
  LogCapture log;
  const json::object& document = Document();

  auto data = MapFieldFromDoc(0, "Data", document);
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(data.value.at("="), "AQI=");
  EXPECT_EQ(StrFieldFromDoc(0, "Name", document).value, "first");

  struct IntCase {
    int row;
    const char* column;
    std::int64_t value;
    bool ok;
  } ints[] = {
      {0, "Count", 3, true},  {1, "Name", 12, true},  {1, "Count", -7, true}, {4, "Count", 4, true},
      {2, "Name", 0, false},  {2, "Count", 0, false}, {3, "Name", 0, false},  {3, "Count", 0, false},
      {4, "Name", 0, false},  {0, "Data", 0, false},
  };
  for (const IntCase& c : ints) {
    auto found = IntFieldFromDoc(c.row, c.column, document);
    EXPECT_EQ(found.ok(), c.ok) << c.row << " " << c.column;
    EXPECT_EQ(found.value, c.value) << c.row << " " << c.column;
  }

  struct ErrorCase {
    const char* name;
    std::optional<std::string> error;
    std::string start;
  } errors[] = {
      {"not a string", StrFieldFromDoc(0, "Count", document).error, "value is not a string."},
      {"not a map", MapFieldFromDoc(0, "Name", document).error, "value is not a map."},
      {"row not an array", StrFieldFromDoc(5, "Name", document).error, "A row must be an array"},
      {"short row", StrFieldFromDoc(1, "Data", document).error, "index 2 out of range for length 2 bk7pcjlgoo"},
      {"row = count", StrFieldFromDoc(6, "Name", document).error, "index 6 out of range for length 6 l42pxrbexv {"},
      {"negative row", StrFieldFromDoc(-1, "Name", document).error, "index -1 out of range for length 6 l42pxrbexv {"},
      {"column case", StrFieldFromDoc(0, "name", document).error, "Not Found"},
  };
  for (const ErrorCase& c : errors) {
    ASSERT_TRUE(c.error) << c.name;
    EXPECT_EQ(c.error->substr(0, c.start.size()), c.start) << c.name;
  }
  EXPECT_EQ(StrFieldFromDoc(0, "Count", document).value, "");

  // Every failed cell read gives the empty string.
  auto missing = IfaceFromDoc(6, "Name", document);
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.value, "");

  // The out-of-range row errors carry (and log) the document with its tokens redacted.
  const std::string text = log.text();
  EXPECT_NE(text.find("GetRowFromDoc index 6 out of range for length 6 l42pxrbexv {"), std::string::npos);
  EXPECT_NE(text.find("IfaceFromDoc index 2 out of range for length 2 bk7pcjlgoo"), std::string::npos);
  EXPECT_NE(text.find(R"("SessionToken":"*REDACTED*")"), std::string::npos);
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(StrFieldFromDoc(6, "Name", document).error->find("s3cr3t"), std::string::npos);
}

TEST(Fields, RowCount) {
  EXPECT_EQ(docRowCount(Document()).value, 6);
  EXPECT_EQ(docRowCount(json::parse(R"({"Rows":[]})").as_object()).value, 0);
  auto missing = docRowCount(json::parse(R"({"Rows":"x"})").as_object());
  EXPECT_EQ(missing.value, -1);
  EXPECT_EQ(missing.error.value_or(""), "Value is not aa array");
  EXPECT_EQ(docRowCount(json::object()).error.value_or(""), "Rows not found");
}

}  // namespace
}  // namespace bx::bt
