/*
 * Holds the JSON that an upload sends to the business tier against known good results. The chunk
 * and store requests are built with fixed arguments and compared with fixture files, and the
 * smaller builders for byte data and columns are checked directly. The last test takes
 * ChunkRequestText, which writes a chunk request straight to text, and compares it with the text
 * of the same request built as a JSON tree.
 */
#include "files/upload_docs.hpp"

#include "bt/envelope.hpp"
#include "fakes/testkit.hpp"
#include "support/json_writer.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bx::files {
namespace {

namespace json = boost::json;

// The result is compared as a parsed value, so key order and white space in a fixture file don't
// matter. A file that isn't valid JSON makes parse throw and fails the test.
json::value Fixture(const std::string& name) {
  return json::parse(testkit::ReadFile(std::string(BX_TEST_DATA) + "/files/" + name));
}

// A final chunk of a 409,610-byte file: only the 10 bytes read go into Data, though the buffer is a full chunk.
TEST(UploadDocs, ChunkRequestMatchesFixture) {
  // The filler 'x' shows up a wrong length: encoding past the first ten bytes would change Data
  // and break the match.
  std::vector<char> buffer(204800, 'x');
  std::string ten = "0123456789";
  std::copy(ten.begin(), ten.end(), buffer.begin());
  // 409610 is 2 * 204800 + 10, so chunk 3 of 3 holds ten bytes.
  json::object list = Chunk_param_list("sess-7Qw", 3, 3, buffer, ten.size(), 409610, "ftok-91");
  EXPECT_EQ(json::value(list), Fixture("chunk_request.json"));
  // Integers stay integers on the wire.
  std::string text = support::WriteJson(json::value(list));
  EXPECT_NE(text.find("[3,3,{"), std::string::npos) << text;
  EXPECT_NE(text.find("\"ftok-91\",409610]"), std::string::npos) << text;
}

TEST(UploadDocs, StoreRequestMatchesFixtureWithNonAsciiNameUnchanged) {
  json::object list = Upload_To_DB("sess-7Qw", "ftok-91", 409610, "doc-5", "Bericht \xC3\x9C" "bersicht \xE6\x8A\xA5\xE5\x91\x8A.pdf");
  EXPECT_EQ(json::value(list), Fixture("store_request.json"));
}

TEST(UploadDocs, ByteDataEncodesOnlyTheBytesUsed) {
  // The length 6 is given because the first byte is NUL, which would otherwise end the string at
  // once. The literal is split so that "abc" isn't read as more hex digits of \x10.
  std::string bytes("\x00\xFF\x10" "abc", 6);
  EXPECT_EQ(mk_byte_data(bytes, 6).at("=").as_string(), "AP8QYWJj");
  EXPECT_EQ(mk_byte_data(bytes, 1).at("=").as_string(), "AA==");
  EXPECT_EQ(mk_byte_data(bytes, 0).at("=").as_string(), "");
  EXPECT_EQ(mk_byte_data(bytes, 0).at("T>").as_string(), "Byte[]");
}

TEST(UploadDocs, SharedColumnsAreDescribedAlike) {
  json::array chunk = mk_cols();
  json::array store = mk_upload_cols();
  auto find = [](const json::array& columns, std::string_view name) -> const json::object& {
    for (const auto& column : columns)
      if (column.as_object().at("columnName").as_string() == name) return column.as_object();
    ADD_FAILURE() << "no column " << name;
    // Static, because the lambda returns a reference that must outlive the call. The object is
    // empty, so the at() calls in the loop below throw once the failure is recorded.
    static const json::object none;
    return none;
  };
  for (std::string_view name : {"FileToken", "FileSize"}) {
    const json::object& a = find(chunk, name);
    const json::object& b = find(store, name);
    for (std::string_view member : {"columnName", "columnDescription", "dataType"})
      EXPECT_EQ(a.at(member), b.at(member)) << name << " " << member;
  }
}

}  // namespace
}  // namespace bx::files

namespace bx::files {
namespace {

// The chunk request text made without a tree is the text the document request writes for the tree, byte for
// byte, whatever "o" holds and wherever its keys sort beside "i".
TEST(ChunkRequestText, IsTheWritersTextOfTheTree) {
  struct Case {
    const char* name;
    const char* o;
    std::string session_token;
    std::string file_token;
    std::int64_t chunk_number;
    std::int64_t number_of_chunks;
    std::size_t bytes;
  };
  const Case cases[] = {
      {"page id only, last chunk of one byte", R"({"page_id":"pg"})", "s", "t", 1, 1, 1},
      {"two bytes, padding of one", R"({"page_id":"pg"})", "s", "t", 2, 2, 2},
      {"a full chunk", R"({"page_id":"pg-up","extra":7})", "sess-Q7", "ftok-secret-1", 9, 10, 204800},
      {"number of more digits than the template's",
       R"({"page_id":"p","zz":[1,2.5,-0.0,1e300],"A":{"b":null}})", "s", "t", 12345, 123456, 3},
      {"keys around i, escapes and non-ASCII",
       R"({"h":"\"q\"\\\n","j":"Bericht \u00dc \ud83d\ude00","i":"replaced","page_id":"\u0001"})",
       "se\"ss\\ion", "f\u00e4\"tok", 7, 8, 1000},
      {"an \"=\" and a digit 0 in o", R"({"=":"","0":0,"page_id":"p","n":[0,"0"]})", "0", "0", 10, 10, 5},
      {"big integers", R"({"page_id":"p","u":18446744073709551615,"i64":-9223372036854775808})", "s", "t", 3, 3,
       204799},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::object o = json::parse(c.o).as_object();
    std::vector<char> buffer(c.bytes);
    for (std::size_t at = 0; at < buffer.size(); ++at) buffer[at] = static_cast<char>(at * 13 + at / 7);
    // Whole chunks only, whatever c.bytes is: 123456 chunks give 25283788800, a size that doesn't
    // fit 32 bits.
    const std::int64_t size = c.number_of_chunks * 204800;
    const ChunkRequestText text(o, c.session_token, c.number_of_chunks, size, c.file_token);
    // Dereferencing the tree needs an o that Combine_oi accepts, so a new case should carry a
    // page_id as these do.
    const std::optional<json::object> tree = bt::Combine_oi(
        bt::Deep_copy(o),
        Chunk_param_list(c.session_token, c.chunk_number, c.number_of_chunks, buffer, c.bytes, size, c.file_token));
    EXPECT_EQ(text.Write(c.chunk_number, buffer), support::WriteJson(json::value(*tree)));
  }
}

}  // namespace
}  // namespace bx::files
