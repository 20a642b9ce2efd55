/*
 * Feeds CSV text through a real file descriptor and compares the records and the final error with
 * what is expected. ReadAll does the work for all the tests: it writes the content to a temporary
 * file, reads record by record until the end or an error, and keeps what came before the error.
 * The cases cover quoting, line ends, blank lines, error positions, the record limit, and input
 * that straddles the reader's buffer.
 */
#include "support/csv.hpp"

#include "fakes/testkit.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace bx::support {
namespace {

using Records = std::vector<std::vector<std::string>>;

// Both fields can be filled at once: records read before an error stay, so a test can check how
// far the reader got.
struct Outcome {
  Records records;
  std::string error;  // empty when the file read to its end
};

Outcome ReadAll(const std::string& content, std::size_t max_record_bytes = 1024) {
  testkit::TempDir dir;
  const auto path = dir.path() / "data.csv";
  testkit::WriteFile(path, content);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot be
  // used in a function that returns one.
  EXPECT_GE(fd, 0);
  CsvReader reader(fd, max_record_bytes);
  Outcome outcome;
  std::vector<std::string> record;
  for (;;) {
    const auto result = reader.Read(record);
    if (result == CsvReader::Result::kEnd) break;
    if (result == CsvReader::Result::kError) {
      outcome.error = reader.Error();
      // An error is final: reading again must give the same error with the same text, not carry on
      // with the next record.
      EXPECT_EQ(reader.Read(record), CsvReader::Result::kError);
      EXPECT_EQ(reader.Error(), outcome.error);
      break;
    }
    // The same vector is passed to each Read, so the record is copied out here before the next
    // call refills it.
    outcome.records.push_back(record);
  }
  ::close(fd);
  return outcome;
}

TEST(CsvReader, Cases) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    const char* name;
    std::string input;
    Records records;
    std::string error;
  };
  const Case cases[] = {
      {"plain", "a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}, ""},
      {"no final LF", "a,b\n1,2", {{"a", "b"}, {"1", "2"}}, ""},
      {"CRLF", "a,b\r\n1,2\r\n", {{"a", "b"}, {"1", "2"}}, ""},
      {"CR as last byte", "a,b\r\n1,2\r", {{"a", "b"}, {"1", "2"}}, ""},
      {"other CR is data", "a\rb,c\r\r\n", {{"a\rb", "c\r"}}, ""},
      {"lone CR opens a record", "a\n\rb\n", {{"a"}, {"\rb"}}, ""},
      {"blank and CRLF lines", "\n\r\na,b\n\n\r\n1,2\n\n", {{"a", "b"}, {"1", "2"}}, ""},
      {"blanks are data", "a, b \n", {{"a", " b "}}, ""},
      {"trailing comma", "a,b,\n1,2,\n", {{"a", "b", ""}, {"1", "2", ""}}, ""},
      {"trailing comma at end", "a,", {{"a", ""}}, ""},
      {"quoted", "\"a,b\",\"c\"\"d\"\n", {{"a,b", "c\"d"}}, ""},
      {"quoted empty", "\"\",x\n", {{"", "x"}}, ""},
      {"LF in quotes", "\"a\nb\",c\n", {{"a\nb", "c"}}, ""},
      {"CRLF in quotes", "\"a\r\nb\",c\r\n", {{"a\nb", "c"}}, ""},
      {"lone CR in quotes", "\"a\rb\"\n", {{"a\rb"}}, ""},
      {"quoted then CRLF", "\"a\"\r\n\"b\"", {{"a"}, {"b"}}, ""},
      {"quoted then CR at end", "\"a\"\r", {{"a"}}, ""},
      {"BOM stays in the first name", bom + "id,name\n1,x\n", {{bom + "id", "name"}, {"1", "x"}}, ""},
      {"empty file", "", {}, ""},
      {"blank lines only", "\n\r\n\n", {}, ""},
      {"bare quote", "a,b\n1,x\"y\n", {{"a", "b"}},
       "parse error on line 2, column 4: bare \" in non-quoted-field"},
      {"quote after blanks", "a\n \"b\"\n", {{"a"}}, "parse error on line 2, column 2: bare \" in non-quoted-field"},
      {"BOM before a quoted name", bom + "\"id\"\n", {}, "parse error on line 1, column 4: bare \" in non-quoted-field"},
      {"text after closing quote", "a,b\n\"x\"y,2\n", {{"a", "b"}},
       "parse error on line 2, column 4: extraneous or missing \" in quoted-field"},
      {"CR then text after closing quote", "\"x\"\rz\n", {},
       "parse error on line 1, column 4: extraneous or missing \" in quoted-field"},
      {"unterminated quote", "a\n\"x\ny", {{"a"}}, "parse error on line 3, column 1: extraneous or missing \" in quoted-field"},
      {"more fields", "a,b\n1,2\n1,2,3\n", {{"a", "b"}, {"1", "2"}}, "record on line 3: wrong number of fields"},
      {"fewer fields", "a,b\n\n1\n", {{"a", "b"}}, "record on line 3: wrong number of fields"},
      {"fields count over a quoted LF", "a,b\n\"x\ny\"\n", {{"a", "b"}}, "record on line 2: wrong number of fields"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = ReadAll(c.input);
    EXPECT_EQ(outcome.records, c.records);
    EXPECT_EQ(outcome.error, c.error);
  }
}

// Records across many buffer refills, and a record over the limit stops at the limit instead of growing.
TEST(CsvReader, LongFileAndRecordLimit) {
  std::string content = "n,text\n";
  // A row comes out as 7,"row 7 ""q""" with CRLF, so the refills fall at varying places among
  // quotes, doubled quotes and line ends.
  for (int i = 0; i < 20000; ++i) content += std::to_string(i) + ",\"row " + std::to_string(i) + " \"\"q\"\"\"\r\n";
  const Outcome many = ReadAll(content);
  ASSERT_EQ(many.error, "");
  ASSERT_EQ(many.records.size(), 20001u);
  // The header is record 0, so record 12345 holds the row made with i = 12344.
  EXPECT_EQ(many.records[12345], (std::vector<std::string>{"12344", "row 12344 \"q\""}));

  // The record is 300 KiB against a limit of 200 * 1024 = 204800 bytes. It is tried unquoted,
  // quoted, and as bare commas, where the fields are all empty and only the separators can reach
  // the limit.
  const std::string big(300 * 1024, 'x');
  const Outcome over = ReadAll("a\n" + big + "\nb\n", 200 * 1024);
  EXPECT_EQ(over.records, (Records{{"a"}}));
  EXPECT_EQ(over.error, "record on line 2: longer than 204800 bytes");
  const Outcome quoted_over = ReadAll("\"" + big + "\"\n", 200 * 1024);
  EXPECT_EQ(quoted_over.error, "record on line 1: longer than 204800 bytes");
  const Outcome commas = ReadAll(std::string(300 * 1024, ','), 200 * 1024);
  EXPECT_EQ(commas.error, "record on line 1: longer than 204800 bytes");
  // Ten bytes and the LF make 11, exactly the limit: an unquoted record's line end is counted, and
  // reaching the limit is not yet an error.
  const Outcome at_limit = ReadAll(std::string(10, 'y') + "\n", 11);
  EXPECT_EQ(at_limit.error, "");
}

// Runs of plain bytes are taken whole: quotes, line ends and separators split across the buffer's edge, and
// the record limit still counted byte for byte (a quoted field's closing line end is not counted).
TEST(CsvReader, RunsAcrossTheBufferEdge) {
  const std::size_t edge = CsvReader::kBufferBytes;
  // The three bytes before it, n, LF and the opening quote, put q at offsets 3 to edge - 2. The
  // first byte of the doubled quote or of the CRLF is then at edge - 1, the last of a full buffer,
  // and its partner opens the next one.
  const std::string q(edge - 4, 'q');
  struct Case {
    const char* name;
    std::string input;
    std::size_t max_record_bytes;
    Records records;
    std::string error;
  };
  // Limits of 2 * edge keep the record limit out of the cases that test only the split. In the
  // others the sum is exact: edge + 9 bytes and an LF need edge + 10, and edge quoted bytes with
  // their two quotes need edge + 2.
  const Case cases[] = {
      {"unquoted field over the edge", "n,v\n" + std::string(edge, 'a') + ",b\n", 2 * edge,
       {{"n", "v"}, {std::string(edge, 'a'), "b"}}, ""},
      {"doubled quote split by the edge", "n\n\"" + q + "\"\"z\"\n", 2 * edge, {{"n"}, {q + "\"z"}}, ""},
      {"CRLF in quotes split by the edge", "n\n\"" + q + "\r\nz\"\n", 2 * edge, {{"n"}, {q + "\nz"}}, ""},
      {"bare quote past the edge", "n\n" + std::string(edge, 'a') + "\"\n", 2 * edge, {{"n"}},
       "parse error on line 2, column " + std::to_string(edge + 1) + ": bare \" in non-quoted-field"},
      {"unquoted record at the limit", std::string(edge + 9, 'u') + "\n", edge + 10, {{std::string(edge + 9, 'u')}},
       ""},
      {"unquoted record one over", std::string(edge + 9, 'u') + "\n", edge + 9, {},
       "record on line 1: longer than " + std::to_string(edge + 9) + " bytes"},
      {"quoted record at the limit", "\"" + std::string(edge, 'v') + "\"\n", edge + 2, {{std::string(edge, 'v')}}, ""},
      {"quoted record one over", "\"" + std::string(edge, 'v') + "\"\n", edge + 1, {},
       "record on line 1: longer than " + std::to_string(edge + 1) + " bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = ReadAll(c.input, c.max_record_bytes);
    EXPECT_EQ(outcome.records, c.records);
    EXPECT_EQ(outcome.error, c.error);
  }
}

}  // namespace
}  // namespace bx::support
