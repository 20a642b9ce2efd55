#include "bt/envelope.hpp"

#include "fakes/log_capture.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <string>

namespace bx::bt {
namespace {

namespace json = boost::json;

json::object Obj(std::string_view text) { return json::parse(text).as_object(); }

TEST(Envelope, SplitThenCombineGivesTheSameEnvelopeAndLeavesItUnchanged) {
  const json::object envelope =
      Obj(R"({"o":{"page_id":"p1","extra":[1,{"a":2}],"i":{"T>":"jParameterList","params":{"x":1}}}})");
  const json::object before = envelope;

  OiParts parts = Split_oi(envelope);
  ASSERT_TRUE(parts.o && parts.i);
  EXPECT_FALSE(parts.o->contains("i"));
  EXPECT_EQ(j_str(parts.o->if_contains("page_id")), "p1");
  EXPECT_EQ(envelope, before);

  parts.i->at("params").as_object()["x"] = 2;  // the parts are copies
  EXPECT_EQ(envelope, before);
  parts.i->at("params").as_object()["x"] = 1;

  std::optional<json::object> joined = Combine_oi(std::move(parts.o), std::move(parts.i));
  ASSERT_TRUE(joined);
  EXPECT_EQ(*joined, envelope);
}

TEST(Envelope, SplitGivesNothingUnlessOAndIAreObjects) {
  const char* cases[] = {
      R"({})",
      R"({"o":"text"})",
      R"({"o":{"page_id":"p1"}})",
      R"({"o":{"page_id":"p1","i":null}})",
      R"({"o":{"page_id":"p1","i":[1]}})",
      R"({"i":{},"page_id":"p1"})",
  };
  for (const char* text : cases) {
    OiParts parts = Split_oi(Obj(text));
    EXPECT_FALSE(parts.o) << text;
    EXPECT_FALSE(parts.i) << text;
  }
}

TEST(Envelope, CombineWithoutOIsAbsent) {
  EXPECT_FALSE(Combine_oi(std::nullopt, json::object{{"a", 1}}));
  std::optional<json::object> no_i = Combine_oi(json::object{{"page_id", "p"}}, std::nullopt);
  ASSERT_TRUE(no_i);
  EXPECT_EQ(Map_to_json(*no_i), R"({"o":{"i":null,"page_id":"p"}})");
}

TEST(Envelope, JStrGivesStringsOnly) {
  const json::object values = Obj(R"({"s":"abc","n":1,"b":true,"z":null,"o":{},"e":""})");
  EXPECT_EQ(j_str(values.if_contains("s")), "abc");
  EXPECT_EQ(j_str(values.if_contains("e")), "");
  for (const char* key : {"n", "b", "z", "o", "missing"}) EXPECT_EQ(j_str(values.if_contains(key)), "") << key;
}

TEST(Envelope, DecodeObjectAcceptsOnlyOneBoundedObject) {
  // The object itself is one level, so these reach exactly the limit and one beyond it.
  std::string at_limit = std::string(kMaxJsonDepth - 1, '[') + std::string(kMaxJsonDepth - 1, ']');
  std::string too_deep = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"a":1})", true},
      {R"({"a":)" + at_limit + "}", true},
      {R"({"a":)" + too_deep + "}", false},
      {"", false},
      {"<html><body>Bad gateway</body></html>", false},
      {R"({"a":1)", false},
      {R"({"a":1} trailing)", false},
      {R"([{"a":1}])", false},
      {R"("text")", false},
      {"null", false},
  };
  for (const Case& c : cases) {
    DecodedObject decoded = DecodeObject(c.text);
    EXPECT_EQ(decoded.object.has_value(), c.ok) << c.text.substr(0, 80);
    EXPECT_EQ(decoded.error.empty(), c.ok) << c.text.substr(0, 80);
  }
}

TEST(Envelope, NumbersKeepTheirExactValue) {
  DecodedObject decoded = DecodeObject(R"({"big":9007199254740993,"neg":-9223372036854775808,"f":2.5,"e":1E2})");
  ASSERT_TRUE(decoded.object);
  EXPECT_EQ(Map_to_json(*decoded.object), R"({"big":9007199254740993,"e":100,"f":2.5,"neg":-9223372036854775808})");
}

TEST(Envelope, DuplicateKeysTakeTheLastValue) {
  DecodedObject decoded = DecodeObject(R"({"a":1,"a":2})");
  ASSERT_TRUE(decoded.object);
  EXPECT_EQ(decoded.object->at("a"), 2);
}

TEST(Envelope, SendJsonReplacesContentTypeAndKeepsStatus) {
  http::Response response;
  response.set_status(http::bhttp::status::not_found);
  response.header.set(http::bhttp::field::content_type, "text/plain");
  SendJSON(R"({"a":1})", response);
  EXPECT_EQ(response.header[http::bhttp::field::content_type], "application/json");
  EXPECT_EQ(response.header.count(http::bhttp::field::content_type), 1u);
  EXPECT_EQ(response.header.result(), http::bhttp::status::not_found);
  EXPECT_EQ(response.body, R"({"a":1})");
}

TEST(Envelope, AnswerErrorIsAnErrorObjectWithStatus200AndTheCauseInTheLog) {
  struct Case {
    const char* name;
    std::string_view detail;
    const char* logged;  // after the id
  } cases[] = {
      {"with a detail", "the detail", " SourceId: tag4answer Err: the cause the detail"},
      // An empty detail leaves the line ending in a blank.
      {"without a detail", {}, " SourceId: tag4answer Err: the cause "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::LogCapture log;
    http::Response response;
    response.set_status(http::bhttp::status::not_found);
    response.header.set(http::bhttp::field::content_type, "text/plain");
    response.header.set("X-Kept", "yes");
    response.body = "earlier";
    if (c.detail.empty())
      AnswerError(response, "tag4answer", "the cause");
    else
      AnswerError(response, "tag4answer", "the cause", c.detail);

    EXPECT_EQ(response.header.result(), http::bhttp::status::ok);
    EXPECT_EQ(response.header[http::bhttp::field::content_type], "application/json");
    EXPECT_EQ(response.header["X-Kept"], "yes");
    json::object error = Obj(response.body);
    ASSERT_EQ(error.size(), 3u) << response.body;
    EXPECT_EQ(error.at("err"), "Check http server log for error details");
    EXPECT_EQ(error.at("err_obj"), "{}");
    ASSERT_EQ(log.lines().size(), 1u) << log.text();
    EXPECT_EQ(log.lines()[0], "Id: " + std::string(error.at("err_id").as_string()) + c.logged);
  }
}

}  // namespace
}  // namespace bx::bt
