#include "files/upload_docs.hpp"

#include "fakes/testkit.hpp"
#include "support/json_writer.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bx::files {
namespace {

namespace json = boost::json;

json::value Fixture(const std::string& name) {
  return json::parse(testkit::ReadFile(std::string(BX_TEST_DATA) + "/files/" + name));
}

// A final chunk of a 409,610-byte file: only the 10 bytes read go into Data, though the buffer is a full chunk.
TEST(UploadDocs, ChunkRequestMatchesFixture) {
  std::vector<char> buffer(204800, 'x');
  std::string ten = "0123456789";
  std::copy(ten.begin(), ten.end(), buffer.begin());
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
