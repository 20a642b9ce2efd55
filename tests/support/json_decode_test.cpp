/*
 * Compares DecodeJson and ExactDouble with two references. For decimals it is strtod, since
 * Boost.JSON's own parser can land on a neighbouring double; for errors, structure and options it
 * is Boost's parser, whose behaviour the decoder has to keep.
 */
#include "support/json_decode.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace bx::support {
namespace {

namespace json = boost::json;

// Shortest round-trip texts of doubles that Boost.JSON 1.81 reads to a neighbour, and long fractions.
const char* const kMisread[] = {
    "402043.76231858204",       "-10864.817740831175",        "-924651.8321932609",
    "-954028.7032338155",       "-925265.7699561255",         "-1.9934908051011654e+189",
    "1.1430767782883795e-192",  "2.1542687414875476e-293",    "7.0601377554791924e+151",
    "0.1000000000000000055511151231257827021181583404541015625",
};

TEST(JsonDecode, DecimalsAreTheDoublesTheirTextNames) {
  for (const char* literal : kMisread) {
    SCOPED_TRACE(literal);
    boost::system::error_code ec;
    const json::value value = DecodeJson(literal, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(value.is_double());
    EXPECT_EQ(value.get_double(), std::strtod(literal, nullptr));
    EXPECT_EQ(ExactDouble(literal), std::strtod(literal, nullptr));
  }
  // Most of them are why this decoder exists.
  int neighbours = 0;
  // Counts the texts that json::parse itself reads wrongly. At least 8 of the 10 must differ, so a
  // Boost whose parser rounds correctly would fail this check although the decoder is still right.
  for (const char* literal : kMisread) neighbours += json::parse(literal).get_double() != std::strtod(literal, nullptr);
  EXPECT_GE(neighbours, 8);
}

// Beyond the range: infinity or zero, as Boost.JSON reads them; a zero with a huge exponent is still zero.
TEST(JsonDecode, BeyondTheDoubleRange) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* literal;
    double value;
  };
  // The value counts, not the exponent alone: 0.00001e-330 is 1e-335, below the smallest double
  // 4.9e-324, so it becomes zero.
  const Case cases[] = {{"1e400", inf},     {"-1E+400", -inf},   {"1e-400", 0.0},          {"-0.5e-999", -0.0},
                        {"0.00001e-330", 0.0}, {"123.5e99999999999999", inf}, {"0.0e400", 0.0},
                        {"4.9e-324", 4.9e-324}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    EXPECT_EQ(ExactDouble(c.literal), c.value);
    // Needed because 0.0 == -0.0 holds, so the comparison above cannot see a lost minus sign.
    EXPECT_EQ(std::signbit(ExactDouble(c.literal)), std::signbit(c.value));
    // Boost's parser refuses an exponent it cannot count; this one does the same.
    boost::system::error_code ec, boost_ec;
    const json::value decoded = DecodeJson(c.literal, ec);
    const json::value boost_decoded = json::parse(c.literal, boost_ec);
    EXPECT_EQ(ec, boost_ec);
    if (!ec) EXPECT_EQ(decoded.get_double(), c.value);  // Boost reads 0.0e400 as NaN
  }
  // Four hundred nines exceed the range through digits alone, with no exponent to give it away.
  const std::string digits(400, '9');
  EXPECT_EQ(ExactDouble(digits), inf);
  EXPECT_EQ(ExactDouble("-" + digits + ".5"), -inf);
}

TEST(JsonDecode, TheRestAsJsonParse) {
  // The integers are the ends of the unsigned and signed 64-bit ranges, which a detour through
  // double would round. The repeated key must resolve as json::parse resolves it.
  const char* const texts[] = {
      R"({"a":[1,-2,18446744073709551615,-9223372036854775808,true,false,null,"x\u00e9\n"],"b":{"c":{}}})",
      " [ 1.5 , 2e3, \"a\\\"b\" ] ",
      R"({"k":"v","k":"w"})",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    boost::system::error_code ec;
    EXPECT_EQ(DecodeJson(text, ec), json::parse(text));
    EXPECT_FALSE(ec);
  }
  struct Bad {
    const char* text;
    json::error error;
  };
  const Bad bad[] = {{"[1] x", json::error::extra_data}, {"[1", json::error::incomplete}, {"{1:2}", json::error::syntax}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.text);
    boost::system::error_code ec;
    // A failed decode returns null, which is also a valid document, so callers have to look at the
    // error code.
    EXPECT_TRUE(DecodeJson(b.text, ec).is_null());
    EXPECT_EQ(ec, b.error);
  }
  json::parse_options shallow;
  // Three nested arrays against a depth of two show that the options reach the parser.
  shallow.max_depth = 2;
  boost::system::error_code ec;
  DecodeJson("[[[1]]]", ec, {}, shallow);
  EXPECT_EQ(ec, json::error::too_deep);
}

}  // namespace
}  // namespace bx::support
