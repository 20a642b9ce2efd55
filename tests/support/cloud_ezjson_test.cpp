/*
 * Checks decoding, encoding and typed path lookups of JSON objects whose failures come back as an
 * error beside the value. An error is a text of several lines, innermost message first, and each
 * message ends in a short code that the tests compare literally. Because the first line also
 * carries a time stamp, errors go through a helper that checks and removes it before the
 * comparison. The lookup tests share one fixture object that mixes decoded values with ones set
 * directly, and the larger tests are tables of named cases run in a loop.
 */
#include "support/cloud_ezjson.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <regex>
#include <sstream>

namespace bx::support::cloud {
namespace {

// Splits a traced error into its lines; the first line's time stamp is checked and cut off.
std::vector<std::string> Lines(const Err& err) {
  std::vector<std::string> lines;
  // No error gives an empty list, so a call that wrongly succeeds fails the comparison instead of
  // dereferencing null.
  if (!err) return lines;
  std::istringstream in(err->text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The greedy first group keeps the message and its code, including any " - " inside them, and
  // leaves just the stamp at the end to be cut. The stamp must close with Z or a numeric offset.
  static const std::regex stamped(R"((.*) - \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))");
  std::smatch m;
  if (!lines.empty() && std::regex_match(lines[0], m, stamped)) lines[0] = m[1];
  else if (!lines.empty()) lines[0] = "no time stamp: " + lines[0];
  return lines;
}

Object Fixture() {
  auto [object, err] = DecodeStr(R"({
    "n": 12, "neg": -7, "f": 1.5, "e": 1e3, "big": 99999999999999999999,
    "s": "text", "t": "true", "b": true, "z": null, "a": {},
    "m": {"k": {"deep": "v"}}, "arr": [1]
  })");
  // The streamed message is evaluated only when the check fails, so err->text is not touched while
  // err is null.
  EXPECT_FALSE(err) << err->text;
  // Values that only callers put in.
  object["three"] = 3.0;
  object["threehalf"] = 3.5;
  object["huge"] = 1e19;
  object["i64"] = std::int64_t{-42};
  return object;
}

TEST(CloudEzjson, DecodeKeepsNumberLiteralsAndLastDuplicate) {
  auto [object, err] = DecodeStr(R"({"n": 12, "f": 1.50, "e": 1E+3, "big": 12345678901234567890123,
                                     "dup": 1, "dup": "second", "list": [0, -0.0, true, null, {"x": []}]})");
  ASSERT_FALSE(err) << err->text;
  // Numbers compare by their text, so 1.50 must keep its zero and 1E+3 its spelling, and the long
  // integer may not lose digits. For the repeated key the later value wins, though its type
  // differs.
  Object expected{
      {"n", Number{"12"}},
      {"f", Number{"1.50"}},
      {"e", Number{"1E+3"}},
      {"big", Number{"12345678901234567890123"}},
      {"dup", "second"},
      {"list", Array{Number{"0"}, Number{"-0.0"}, true, nullptr, Object{{"x", Array{}}}}},
  };
  EXPECT_EQ(object, expected);
  // The literal becomes an integer at lookup, not while decoding.
  EXPECT_EQ(GetInt64(object, {"n"}).value, 12);
}

TEST(CloudEzjson, DecodeWantsAnObjectFirstAndIgnoresWhatFollows) {
  // Decoding stops at the brace that closes the first object, so what follows may be anything. The
  // input must still begin with an object, apart from white space. Nesting 100000 arrays deep has
  // to come back as an error, while the 200 levels tried after the loop must pass.
  struct Case {
    const char* name;
    std::string input;
    bool ok;
  } cases[] = {
      {"object then text", R"({"a": 1} trailing words)", true},
      {"two objects", R"({"a": 1}{"b": 2})", true},
      {"leading white space", " \n\t{\"a\": 1}", true},
      {"array", "[1, 2]", false},
      {"number", "12", false},
      {"null", "null", false},
      {"empty input", "", false},
      {"unfinished object", R"({"a": 1)", false},
      {"syntax error", R"({"a" 1})", false},
      {"very deep nesting", "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}", false},
  };
  for (const auto& c : cases) {
    auto [object, err] = DecodeStr(c.input);
    EXPECT_EQ(!err, c.ok) << c.name << ": " << (err ? err->text : "no error");
    if (c.ok) {
      // The same result is expected from each good input; for two objects this shows that the
      // second is not merged into the first.
      EXPECT_EQ(object, (Object{{"a", Number{"1"}}})) << c.name;
    } else {
      auto lines = Lines(err);
      ASSERT_EQ(lines.size(), 1u) << c.name;
      // The wording depends on the input, so the loop checks the code at the end; one full message
      // is compared after it.
      EXPECT_TRUE(lines[0].ends_with(" - w75lxygi4w")) << c.name << ": " << lines[0];
    }
  }
  // Nesting that real documents use is fine.
  std::string nested = "{\"a\":" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_FALSE(DecodeStr(nested).err);
  EXPECT_EQ(Lines(DecodeStr("[1]").err), (std::vector<std::string>{"JSON value is array, not an object - w75lxygi4w"}));
}

TEST(CloudEzjson, DecodeFromAStreamAcrossReadBoundaries) {
  // The number literal straddles the parser's 4096-byte read step.
  std::string pad(4078, 'x');
  // The text before the number is 8 + 4078 + 6 = 4092 bytes long, so the digits 1234 end the first
  // 4096 bytes and 567890 begins the next step.
  std::istringstream reader("{\"pad\":\"" + pad + "\",\"n\":1234567890} [not read]");
  auto [object, err] = Decode(reader);
  ASSERT_FALSE(err) << err->text;
  EXPECT_EQ(object, (Object{{"pad", pad}, {"n", Number{"1234567890"}}}));

  std::istringstream broken("{\"n\": ");
  EXPECT_TRUE(Decode(broken).err);
}

TEST(CloudEzjson, ByteifyCompactAndIndented) {
  // The keys are given out of order on purpose: the output lists them sorted, as a, b, d, e, m.
  // The value 1.50 is a literal and is written digit for digit, while 7 and 0.5 are formatted from
  // an int64 and a double.
  Object object{
      {"b", Number{"1.50"}},
      {"a", Array{true, nullptr, "x"}},
      {"m", Object{{"k", std::int64_t{7}}}},
      {"d", 0.5},
      {"e", Array{}},
  };
  auto compact = Byteify(object, false);
  ASSERT_FALSE(compact.err) << compact.err->text;
  EXPECT_EQ(compact.value, R"({"a":[true,null,"x"],"b":1.50,"d":0.5,"e":[],"m":{"k":7}})");

  // Indenting uses one tab per level, keeps an empty array as [] on its line, and adds no newline
  // after the last brace.
  auto pretty = Byteify(object, true);
  ASSERT_FALSE(pretty.err) << pretty.err->text;
  EXPECT_EQ(pretty.value,
            "{\n\t\"a\": [\n\t\ttrue,\n\t\tnull,\n\t\t\"x\"\n\t],\n\t\"b\": 1.50,\n\t\"d\": 0.5,\n\t\"e\": [],\n"
            "\t\"m\": {\n\t\t\"k\": 7\n\t}\n}");

  // What is decoded and written again comes back the same, digits included.
  auto again = DecodeStr(compact.value);
  ASSERT_FALSE(again.err);
  // The texts are compared, not the objects, because 7 and 0.5 come back from decoding as Number
  // literals.
  EXPECT_EQ(Byteify(again.value, false).value, compact.value);
}

TEST(CloudEzjson, ByteifyRefusesValuesJsonCannotHold) {
  struct Case {
    const char* name;
    Value value;
    const char* message;
  } cases[] = {
      {"not a number", std::numeric_limits<double>::quiet_NaN(), "unsupported value: nan"},
      {"infinity", std::numeric_limits<double>::infinity(), "unsupported value: inf"},
      {"bad literal", Number{"1."}, "invalid number literal \"1.\""},
      {"empty literal", Number{""}, "invalid number literal \"\""},
  };
  for (const auto& c : cases) {
    // The bad value sits one object down, so the refusal has to come from inside the nesting and
    // still reach the caller.
    Object object{{"x", Object{{"y", c.value}}}};
    // The indented and the compact form report the same message under different codes, so each
    // needs its own expectation.
    EXPECT_EQ(Lines(Byteify(object, true).err), (std::vector<std::string>{std::string(c.message) + " - awuw6r"}))
        << c.name;
    EXPECT_EQ(Lines(Byteify(object, false).err), (std::vector<std::string>{std::string(c.message) + " - y9xl0j"}))
        << c.name;
  }
}

TEST(CloudEzjson, TypedLookups) {
  const Object object = Fixture();
  EXPECT_EQ(GetInt64(object, {"n"}).value, 12);
  EXPECT_EQ(GetInt64(object, {"neg"}).value, -7);
  // A double is accepted when it is a whole number within range; 3.0 gives 3, whereas 3.5 is
  // refused in the error table.
  EXPECT_EQ(GetInt64(object, {"three"}).value, 3);
  EXPECT_EQ(GetInt64(object, {"i64"}).value, -42);
  EXPECT_EQ(GetString(object, {"m", "k", "deep"}).value, "v");
  EXPECT_TRUE(GetBool(object, {"b"}).value);
  // A null that is present counts as a value and not as a missing key.
  EXPECT_EQ(GetInterface(object, {"z"}).value, Value(nullptr));
  EXPECT_EQ(GetInterface(object, {"m", "k"}).value, Value(Object{{"deep", "v"}}));
  // An empty path yields the very object passed in, so the pointers are compared. The other
  // getters refuse an empty path.
  EXPECT_EQ(GetMap(object, {}).value, &object);
  auto inner = GetMap(object, {"m", "k"});
  ASSERT_FALSE(inner.err);
  EXPECT_EQ(*inner.value, (Object{{"deep", "v"}}));
  // The checks above look at the values alone. Here one successful call of each getter must also
  // leave its error unset.
  for (const auto& err : {GetInt64(object, {"n"}).err, GetString(object, {"s"}).err, GetBool(object, {"b"}).err,
                          GetInterface(object, {"z"}).err, GetMap(object, {"m"}).err}) {
    EXPECT_FALSE(err) << err->text;
  }
}

TEST(CloudEzjson, LookupErrorsAreTraced) {
  const Object object = Fixture();
  using Lines_ = std::vector<std::string>;
  // Rows show which step failed. A missing key reports gfj3n4 when it is the last of the path and
  // d2v0h1 when a map was needed there: for a, b, c the object a is empty, so b is named and c is
  // not reached. GetMap needs a map at each key, so even its last one reports d2v0h1. Callers
  // further out add the lines that start with ">".
  struct Case {
    const char* name;
    // Wrapping the call lets getters with different result types share one table; each row keeps
    // just the error.
    std::function<Err()> call;
    Lines_ want;
  } cases[] = {
      {"worked example", [&] { return GetString(object, {"a", "b", "c"}).err; },
       {"b does not exist - d2v0h1", ">Getting interface. - tmt0h6", ">Getting string - l1752e"}},
      {"fraction literal", [&] { return GetInt64(object, {"f"}).err; },
       {"json.Number is not a int64. - g2lcfi", ">Key is f - rtoumf"}},
      {"exponent literal", [&] { return GetInt64(object, {"e"}).err; },
       {"json.Number is not a int64. - g2lcfi", ">Key is e - rtoumf"}},
      {"literal out of range", [&] { return GetInt64(object, {"big"}).err; },
       {"json.Number is not a int64. - g2lcfi", ">Key is big - rtoumf"}},
      {"double with a fraction", [&] { return GetInt64(object, {"threehalf"}).err; },
       {"json.Number is out of range: 3.5 - jbx4yo", ">Key is threehalf - rtoumf"}},
      {"double beyond int64", [&] { return GetInt64(object, {"huge"}).err; },
       {"json.Number is out of range: 1e+19 - jbx4yo", ">Key is huge - rtoumf"}},
      {"string as int64", [&] { return GetInt64(object, {"s"}).err; },
       {"value is type string, not an 40. - wc7epu", ">Key is s - rtoumf"}},
      {"null as int64", [&] { return GetInt64(object, {"z"}).err; },
       {"value is type null, not an 40. - wc7epu", ">Key is z - rtoumf"}},
      {"missing int64", [&] { return GetInt64(object, {"m", "nope"}).err; },
       {"nope does not exist. - gfj3n4", ">Getting int64 - tgldgx"}},
      {"empty path", [&] { return GetInterface(object, {}).err; }, {"Path is required - v6v3ai"}},
      {"empty path for a bool", [&] { return GetBool(object, {}).err; },
       {"Path is required - v6v3ai", ">Getting bool. - cdqmrr"}},
      {"string true is no bool", [&] { return GetBool(object, {"t"}).err; }, {"t is not a bool - z44u2v"}},
      {"bool is no string", [&] { return GetString(object, {"b"}).err; }, {"b is not a string - mu3n13"}},
      {"number is no string", [&] { return GetString(object, {"m", "k"}).err; }, {"k is not a string - mu3n13"}},
      {"through a string", [&] { return GetString(object, {"s", "x"}).err; },
       {"s not a map - j3tprh", ">Getting interface. - tmt0h6", ">Getting string - l1752e"}},
      {"null is no map", [&] { return GetMap(object, {"z"}).err; }, {"z not a map - j3tprh"}},
      {"array is no map", [&] { return GetMap(object, {"arr"}).err; }, {"arr not a map - j3tprh"}},
      {"missing map", [&] { return GetMap(object, {"m", "q"}).err; }, {"q does not exist - d2v0h1"}},
      {"no object reads as empty", [&] { return GetBool(nullptr, {"b"}).err; },
       {"b does not exist. - gfj3n4", ">Getting bool. - cdqmrr"}},
      {"no object, deeper path", [&] { return GetMap(nullptr, {"m"}).err; }, {"m does not exist - d2v0h1"}},
      {"IfaceToBool", [&] { return IfaceToBool(Value("true")).err; }, {"not a bool - dsb59k"}},
      {"IfaceToString", [&] { return IfaceToString(Value(Number{"1"})).err; }, {"not a string - wrst3z"}},
      {"IfaceToInt64 of an array", [&] { return IfaceToInt64(Value(Array{})).err; },
       {"value is type array, not an 40. - wc7epu"}},
      {"IfaceToInt64 of an object", [&] { return IfaceToInt64(Value(Object{})).err; },
       {"value is type object, not an 40. - wc7epu"}},
      {"IfaceToInt64 of a bool", [&] { return IfaceToInt64(Value(true)).err; },
       {"value is type bool, not an 40. - wc7epu"}},
  };
  // Whole traces are compared, so an extra, missing or reordered line fails the row that is named.
  for (const auto& c : cases) EXPECT_EQ(Lines(c.call()), c.want) << c.name;
}

TEST(CloudEzjson, FailedLookupsGiveEmptyValues) {
  const Object object = Fixture();
  // A failed lookup gives an empty string here, not null, so the value alone cannot tell a missing
  // key from an empty text; callers have to look at the error.
  EXPECT_EQ(GetInterface(object, {"nope"}).value, Value(std::string()));
  EXPECT_EQ(GetString(object, {"b"}).value, "");
  EXPECT_FALSE(GetBool(object, {"t"}).value);
  EXPECT_EQ(GetInt64(object, {"f"}).value, 0);
  // A failed GetMap gives a null pointer, so the error must be checked before dereferencing.
  EXPECT_EQ(GetMap(object, {"z"}).value, nullptr);
  // No object with an empty path is a success and points to an empty object, which is why the
  // result can be dereferenced at once.
  EXPECT_TRUE(GetMap(nullptr, {}).value->empty());
}

TEST(CloudEzjson, IfaceToInt64Limits) {
  // Literals must be plain integers within range: -0 gives 0, but +1 is refused. Doubles are
  // judged by value. -2^63 is exact and fits, 2^63 is one past INT64_MAX and does not. Doubles
  // just below 2^63 lie 1024 apart, so the largest that fits is 9223372036854775808 - 1024 =
  // 9223372036854774784.
  struct Case {
    const char* name;
    Value value;
    // Empty means that the conversion has to report an error.
    std::optional<std::int64_t> want;
  } cases[] = {
      {"largest literal", Number{"9223372036854775807"}, INT64_MAX},
      {"smallest literal", Number{"-9223372036854775808"}, INT64_MIN},
      {"one past the largest", Number{"9223372036854775808"}, std::nullopt},
      {"negative zero literal", Number{"-0"}, 0},
      {"plus sign", Number{"+1"}, std::nullopt},
      {"empty literal", Number{""}, std::nullopt},
      {"-2^63 as double", -9223372036854775808.0, INT64_MIN},
      {"2^63 as double", 9223372036854775808.0, std::nullopt},
      {"largest double below 2^63", std::nextafter(9223372036854775808.0, 0.0), 9223372036854774784},
      {"not a number", std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {"int64 value", std::int64_t{INT64_MAX}, INT64_MAX},
  };
  for (const auto& c : cases) {
    auto [value, err] = IfaceToInt64(c.value);
    // Success must match in both directions, so an unexpected error and an unexpected success both
    // fail.
    EXPECT_EQ(!err, c.want.has_value()) << c.name;
    if (c.want) {
      EXPECT_EQ(value, *c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace bx::support::cloud
