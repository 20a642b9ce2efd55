#include "bt/errors.hpp"
#include "bt/redact.hpp"

#include "fakes/log_capture.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <set>
#include <string>

namespace bx::bt {
namespace {

namespace json = boost::json;
using testkit::LogCapture;

constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kLettersDigits = "abcdefghijklmnopqrstuvwxyz0123456789";

TEST(MakeKey, LengthAndAlphabet) {
  EXPECT_EQ(make_key(0), "");
  std::set<char> first_seen, rest_seen;
  for (int round = 0; round < 3000; ++round) {
    std::string key = make_key(round % 2 ? 6 : 16);
    ASSERT_EQ(key.size(), round % 2 ? 6u : 16u);
    ASSERT_NE(kLetters.find(key[0]), std::string_view::npos) << key;
    first_seen.insert(key[0]);
    for (char c : key.substr(1)) {
      ASSERT_NE(kLettersDigits.find(c), std::string_view::npos) << key;
      rest_seen.insert(c);
    }
  }
  // Every character of each alphabet turns up: a draw that skipped part of its range would show here.
  EXPECT_EQ(first_seen.size(), kLetters.size());
  EXPECT_EQ(rest_seen.size(), kLettersDigits.size());
}

TEST(MakeErr, LogsTheCauseButTheObjectCarriesOnlyTheId) {
  LogCapture log;
  json::object error = Make_err("l5gj8chmha", "secret cause", "some detail");
  json::object plain = Make_err("eryujhgf", "cause two", "");

  ASSERT_EQ(error.size(), 3u);
  const std::string id = std::string(error.at("err_id").as_string());
  EXPECT_EQ(id.size(), 6u);
  EXPECT_EQ(error.at("err"), "Check http server log for error details");
  EXPECT_EQ(error.at("err_obj"), "{}");
  EXPECT_EQ(map_to_str(error).find("secret"), std::string::npos);

  const std::string id2 = std::string(plain.at("err_id").as_string());
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[0], "Id: " + id + " SourceId: l5gj8chmha Err: secret cause some detail");
  // An empty detail leaves the line ending in a blank.
  EXPECT_EQ(log.lines()[1], "Id: " + id2 + " SourceId: eryujhgf Err: cause two ");
}

TEST(SessError, EachUseMakesAFreshErrorObject) {
  LogCapture log;
  Sess_error failure{"i1cuz3vsdx", "page_id is required", ""};
  json::object first = failure.Mapify();
  json::object second = json::parse(failure.Error()).as_object();
  EXPECT_NE(first.at("err_id"), second.at("err_id"));
  EXPECT_EQ(second.at("err"), "Check http server log for error details");
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[1], "Id: " + std::string(second.at("err_id").as_string()) +
                                " SourceId: i1cuz3vsdx Err: page_id is required ");
}

TEST(ErrToFmt, LogsCompactRedactedText) {
  LogCapture log;
  err_to_fmt(json::parse(R"({"b":[1,2.5],"a":"x","Token":"abc"})").as_object());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], R"({"Token":"*REDACTED*","a":"x","b":[1,2.5]})");
}

TEST(Redact, TokensAreReplacedAtAnyDepth) {
  struct Case {
    const char* name;
    const char* document;
    const char* expected;
  } cases[] = {
      {"top level", R"({"sessionToken":"s3cr3t","page_id":"p"})", R"({"page_id":"p","sessionToken":"*REDACTED*"})"},
      {"every name",
       R"({"SessionToken":"a","Token":"b","FileToken":"c","MetaFileToken":"d","DataFileToken":"e","Other":"f"})",
       R"({"DataFileToken":"*REDACTED*","FileToken":"*REDACTED*","MetaFileToken":"*REDACTED*","Other":"f",)"
       R"("SessionToken":"*REDACTED*","Token":"*REDACTED*"})"},
      {"inside envelope",
       R"({"o":{"i":{"params":{"Token":"jwt","BTID":"b"},"T>":"jParameterList"},"page_id":"x"}})",
       R"({"o":{"i":{"T>":"jParameterList","params":{"BTID":"b","Token":"*REDACTED*"}},"page_id":"x"}})"},
      {"inside arrays", R"({"Rows":[[{"FileToken":"f1"}],[{"x":[{"sessionToken":"s"}]}]]})",
       R"({"Rows":[[{"FileToken":"*REDACTED*"}],[{"x":[{"sessionToken":"*REDACTED*"}]}]]})"},
      {"non-string value", R"({"CustomObject":{"SessionToken":{"v":"s"}}})",
       R"({"CustomObject":{"SessionToken":"*REDACTED*"}})"},
      {"other case", R"({"SESSIONTOKEN":"s","sessiontoken":"t"})",
       R"({"SESSIONTOKEN":"*REDACTED*","sessiontoken":"*REDACTED*"})"},
      {"jDocument cells under a token column",
       R"({"Columns":[{"columnName":"Name"},{"columnName":"FileToken"},"odd"],"Rows":[["n1","f1"],["n2"],"x",)"
       R"([{"a":1},{"v":"f3"},"k"]]})",
       R"({"Columns":[{"columnName":"Name"},{"columnName":"FileToken"},"odd"],"Rows":[["n1","*REDACTED*"],["n2"],)"
       R"("x",[{"a":1},"*REDACTED*","k"]]})"},
      {"jDocument as a parameter",
       R"({"params":{"Document":{"Columns":[{"columnName":"SessionToken"}],"Rows":[["s"]]}}})",
       R"({"params":{"Document":{"Columns":[{"columnName":"SessionToken"}],"Rows":[["*REDACTED*"]]}}})"},
      {"similar names kept", R"({"Tokens":"a","taskToken":"b","token_id":"c"})",
       R"({"Tokens":"a","taskToken":"b","token_id":"c"})"},
  };
  for (const Case& c : cases) {
    json::value document = json::parse(c.document);
    const json::value before = document;
    EXPECT_EQ(RedactedJson(document), c.expected) << c.name;
    EXPECT_EQ(RedactedJson(document.as_object()), c.expected) << c.name;
    EXPECT_EQ(document, before) << c.name;
  }
}

}  // namespace
}  // namespace bx::bt
