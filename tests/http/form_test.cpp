/*
 * Checks how urlencoded text, query strings and whole requests turn into form values. The parser
 * tests call ParseUrlEncoded and QueryValues directly. The ReadForm test sends requests to a
 * running server whose handler answers with a one-line description of the form it read, so the
 * expected result is compared as response text. Both styles write value lists through the same
 * helper, and the limits set on the routes decide which requests must fail.
 */
#include "http/form.hpp"

#include "fakes/testkit.hpp"
#include "http/serving.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bx::http {
namespace {

// name=value pairs as parsed, joined with "|"; a broken part is marked with "!".
std::string Pairs(const FormValues& values) {
  std::string out;
  for (const FormField& field : values.fields()) {
    if (!out.empty()) out += "|";
    // The mark stands right before the half that broke, so a bad value gives "x=!%zz" and a bad
    // name "!%g1=v".
    out += (field.name_broken ? "!" : "") + field.name + "=" + (field.value_broken ? "!" : "") + field.value;
  }
  return out;
}

// Splitting comes before decoding, and names are decoded like values: "n%61me" becomes "name", and
// an escaped "%2B" stays a plus sign while a bare "+" becomes a space. A half with a bad escape
// keeps its text as sent.
TEST(ParseUrlEncoded, PairsInOrder) {
  struct Case {
    const char* name;
    std::string text;
    // A std::string rather than a char pointer, so that the NUL expected from %00 doesn't end the
    // text early.
    std::string pairs;
  };
  const Case cases[] = {
      {"plain", "a=1&b=2", "a=1|b=2"},
      {"repeated name", "a=1&a=2", "a=1|a=2"},
      {"plus and escapes", "q=a+b%20c%2B%2b&n%61me=%C3%A9", "q=a b c++|name=\xC3\xA9"},
      {"empty pairs skipped, no equals sign", "&a&&b=&", "a=|b="},
      {"empty name", "=x", "=x"},
      {"only the first equals sign splits", "a=b=c", "a=b=c"},
      {"split at & only", "a=1;b=2", "a=1;b=2"},
      {"bytes of any value", "%00=%ff", std::string("\0", 1) + "=\xff"},
      {"broken value", "x=%zz&y=2", "x=!%zz|y=2"},
      {"broken name", "%g1=v", "!%g1=v"},
      {"escape cut short", "a=%4&b=%", "a=!%4|b=!%"},
  };
  for (const Case& c : cases) {
    FormValues values;
    // True for the rows with bad escapes too: a broken pair is marked in the result and doesn't
    // fail the parse.
    EXPECT_TRUE(ParseUrlEncoded(c.text, kMaxFormFields, values)) << c.name;
    EXPECT_EQ(Pairs(values), c.pairs) << c.name;
  }
}

// The text holds a with a broken value, a=2, b=1, a pair with a broken name, and a=4. First("a")
// therefore passes over one pair and gives "2", while Count and All still see three.
TEST(ParseUrlEncoded, LookupsAndBrokenPairs) {
  FormValues values;
  ASSERT_TRUE(ParseUrlEncoded("a=%zz&a=2&b=1&%g1=3&a=4", kMaxFormFields, values));
  // A broken value counts as absent for the first value, and as sent for the count.
  EXPECT_EQ(values.First("a"), "2");
  EXPECT_EQ(values.Count("a"), 3u);
  ASSERT_EQ(values.All("a").size(), 3u);
  // All keeps broken pairs in their place, so a caller that walks the list has to look at
  // value_broken before using a value.
  EXPECT_TRUE(values.All("a")[0]->value_broken);
  EXPECT_EQ(values.All("a")[2]->value, "4");
  EXPECT_EQ(values.First("c"), std::nullopt);
  EXPECT_EQ(values.Count("c"), 0u);
  // The caller learns which pair broke, as it was sent.
  ASSERT_NE(values.FirstBroken(), nullptr);
  EXPECT_EQ(values.FirstBroken()->name, "a");
  EXPECT_EQ(values.FirstBroken()->value, "%zz");
  // A broken name matches nothing, not even its own text.
  EXPECT_EQ(values.Count("%g1"), 0u);

  FormValues clean;
  ASSERT_TRUE(ParseUrlEncoded("a=1", kMaxFormFields, clean));
  EXPECT_EQ(clean.FirstBroken(), nullptr);
}

// Exactly the limit fits. One field more fails the whole parse and leaves the values empty, not
// filled with the first three.
TEST(ParseUrlEncoded, FieldLimit) {
  FormValues values;
  EXPECT_TRUE(ParseUrlEncoded("a&b&c", 3, values));
  EXPECT_EQ(values.fields().size(), 3u);
  FormValues more;
  EXPECT_FALSE(ParseUrlEncoded("a&b&c&d", 3, more));
  EXPECT_TRUE(more.empty());
  FormValues empties;
  EXPECT_TRUE(ParseUrlEncoded("&&&&&&&&a", 1, empties));  // empty pairs are no fields
}

TEST(QueryValues, FirstDecodedValueAndBrokenOrTooManyPairsAbsent) {
  Request req;
  req.query = "state=a+b%2Fc&state=second&code=%zz&code=late&sid=";
  FormValues query = QueryValues(req);
  EXPECT_EQ(query.First("state"), "a b/c");
  EXPECT_EQ(query.First("code"), "late");  // the broken first pair counts as absent
  // A name sent without a value gives an empty string, which differs from the missing name below,
  // where there is no value at all.
  EXPECT_EQ(query.First("sid"), "");
  EXPECT_FALSE(query.First("error"));
  req.query = "a=1&b=2&c=3";
  // Three pairs against a limit of two: the query counts as empty, and even a=1 can't be looked
  // up.
  EXPECT_TRUE(QueryValues(req, 2).empty());
}

// What ReadForm made of a request, in one line.
std::string Describe(const Form& form) {
  // Both tables are indexed by the enumerator's number, so their order must follow the enums, and
  // a new enumerator needs a text here.
  static const char* const kKinds[] = {"none", "urlencoded", "multipart"};
  static const char* const kErrors[] = {"none", "too_large", "read_failed", "malformed", "too_many_fields"};
  // The name a is the probe for Value: the body's a comes first, then the query's, and "-" stands
  // for neither.
  std::string out = std::string("body ") + kKinds[static_cast<int>(form.body_kind)] + " [" + Pairs(form.body) +
                    "] query [" + Pairs(form.query) + "] a=" + std::string(form.Value("a").value_or("-"));
  if (!form.ok()) out += std::string(" error ") + kErrors[static_cast<int>(form.error)] + ": " + form.error_text;
  return out;
}

// The same handler sits behind a buffered and a streamed route, so ReadForm has to give the same
// description whichever way the body arrives. The limits are small to let short requests pass
// them: "a=" and 999 letters make 1001 bytes, one too many.
Router FormRoutes() {
  Router router;
  auto handler = [](Request& req, Response& resp) -> asio::awaitable<void> {
    resp.body = Describe(co_await ReadForm(req, FormLimits{.body_limit = 1000, .max_fields = 5}));
  };
  router.Handle("/buffered", handler);
  router.Handle("/streamed", handler, RouteOptions{.stream_body = true});
  return router;
}

const std::string kBoundary = "xYzBoundary";
// Built from kBoundary during static initialization, which follows the order of declaration within
// a file, so it has to stay below it.
const std::string kMultipart = "multipart/form-data; boundary=" + kBoundary;

// Writes the delimiter line, one header, the blank line and the content. The closing CR LF belongs
// to the next delimiter, so the caller must add another part or the last "--boundary--"; the "cut
// short" row leaves that out on purpose.
std::string Part(std::string_view disposition, std::string_view content) {
  return "--" + kBoundary + "\r\nContent-Disposition: form-data; " + std::string(disposition) + "\r\n\r\n" +
         std::string(content) + "\r\n";
}

TEST(ReadForm, QueryAndBodyOverTheServer) {
  testing::Serving serving(FormRoutes());
  const std::string urlencoded = "application/x-www-form-urlencoded";
  // The plus sign in "from+part" must survive, since multipart values aren't urldecoded. The file
  // part leaves no value behind, yet it counts towards the limit: in the "too many parts" row the
  // sixth part is a file.
  const std::string form_parts = Part("name=\"a\"", "from+part") + Part("name=\"file\"; filename=\"x.bin\"", "DATA") +
                                 Part("name=\"b\"", "") + "--" + kBoundary + "--\r\n";
  struct Case {
    const char* name;
    std::string method, target, content_type, body;
    std::string expected;
  };
  const Case cases[] = {
      {"GET reads the query only", "GET", "/buffered?a=1&a=2&b=x+y", "", "", "body none [] query [a=1|a=2|b=x y] a=1"},
      {"the body's value hides the query's", "POST", "/streamed?a=query&c=3", urlencoded, "a=body",
       "body urlencoded [a=body] query [a=query|c=3] a=body"},
      {"type compared without case, parameters ignored", "POST", "/buffered",
       "Application/X-WWW-Form-URLencoded ; charset=UTF-8", "a=1", "body urlencoded [a=1] query [] a=1"},
      {"PUT", "PUT", "/streamed", urlencoded, "a=put", "body urlencoded [a=put] query [] a=put"},
      {"a body with another method is left alone", "DELETE", "/streamed?a=q", urlencoded, "a=body",
       "body none [] query [a=q] a=q"},
      {"a body of another type is left alone", "POST", "/streamed?a=q", "application/json", "a=body",
       "body none [] query [a=q] a=q"},
      {"multipart values as sent, the file part passed over", "POST", "/streamed", kMultipart, form_parts,
       "body multipart [a=from+part|b=] query [] a=from+part"},
      {"multipart buffered by the core", "POST", "/buffered", kMultipart, form_parts,
       "body multipart [a=from+part|b=] query [] a=from+part"},
      {"a broken escape marks its pair only", "POST", "/streamed", urlencoded, "a=%zz&b=1",
       "body urlencoded [a=!%zz|b=1] query [] a=-"},
      {"a body above the limit", "POST", "/streamed?a=q", urlencoded, "a=" + std::string(999, 'x'),
       "body urlencoded [] query [a=q] a=q error too_large: request body is larger than 1000 bytes"},
      {"too many fields in the body", "POST", "/streamed", urlencoded, "a&b&c&d&e&f",
       "body urlencoded [] query [] a=- error too_many_fields: form body has more than 5 fields"},
      {"too many fields in the query", "GET", "/streamed?a&b&c&d&e&f", "", "",
       "body none [] query [] a=- error too_many_fields: query has more than 5 fields"},
      {"multipart without a boundary", "POST", "/streamed", "multipart/form-data", form_parts,
       "body multipart [] query [] a=- error malformed: request Content-Type isn't multipart/form-data"},
      {"multipart cut short", "POST", "/streamed", kMultipart, Part("name=\"a\"", "1"),
       "body multipart [] query [] a=- error malformed: multipart body ended before its closing boundary"},
      {"too many parts", "POST", "/streamed", kMultipart,
       Part("name=\"a\"", "") + Part("name=\"b\"", "") + Part("name=\"c\"", "") + Part("name=\"d\"", "") +
           Part("name=\"e\"", "") + Part("name=\"f\"; filename=\"f\"", "") + "--" + kBoundary + "--",
       "body multipart [] query [] a=- error too_many_fields: form body has more than 5 fields"},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> headers;
    // Rows without a type send no Content-Type header at all, rather than an empty one.
    if (!c.content_type.empty()) headers["Content-Type"] = c.content_type;
    testkit::HttpAnswer answer = testkit::HttpRequest(serving.port(), c.method, c.target, headers, c.body);
    EXPECT_EQ(answer.body, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace bx::http
