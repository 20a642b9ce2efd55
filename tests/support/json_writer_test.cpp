/*
 * Checks the JSON writer from its parts up to whole documents: number layout, string escaping,
 * then WriteJson and the streaming JsonWriter. Output is compared with fixed texts and in places
 * parsed again by Boost.JSON. The string writers work on several bytes at a time or in pieces, so
 * they are also compared with ReferenceEscape, a byte-by-byte version, over random texts, all
 * split points being possible, and over each short length.
 */
#include "support/json_writer.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>

namespace bx::support {
namespace {

struct NumberCase {
  double value;
  const char* text;
};

TEST(FormatNumber, EcmaScriptLayout) {
  const double inf = std::numeric_limits<double>::infinity();
  // Plain digits are used from 1e-6 up to but not including 1e21, and an exponent outside that
  // range. The digits are the fewest that name the double, padded with zeros where needed:
  // 1.2345678901234568e20 has 17 digits and gets four zeros. Minus zero loses its sign, and NaN
  // and the infinities become null, since JSON has no text for them.
  const NumberCase cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {1.0, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123.456, "123.456"},
      {100.0, "100"},
      {9007199254740992.0, "9007199254740992"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {-1e21, "-1e+21"},
      {1e-6, "0.000001"},
      {1.25e-6, "0.00000125"},
      {0.000123, "0.000123"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-1.5e-7, "-1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatNumber(c.value), c.text) << "value " << c.value;
  }
}

TEST(FormatNumber, ReadsBackAsTheSameDouble) {
  // A fixed seed makes a failing value come back on the next run.
  std::mt19937_64 random(12345);
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = random();
    double value;
    // Random bits rather than random numbers, so that tiny, huge and subnormal values all turn up.
    // Patterns that are NaN or infinity are skipped below, as they are written as null.
    std::memcpy(&value, &bits, sizeof value);
    if (!std::isfinite(value)) continue;
    std::string text = FormatNumber(value);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), value == 0 ? 0.0 : value) << text;
    // The layout must also be JSON, not only something strtod accepts.
    boost::system::error_code ec;
    boost::json::parse(text, ec);
    EXPECT_FALSE(ec) << text;
  }
}

TEST(JsonString, Escapes) {
  struct Case {
    std::string input;
    const char* expected;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c/", R"("a\"b\\c/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},                                   // truncated at the end
      {"\xe2\x82" "x", R"("\ufffd\ufffdx")"},                     // truncated before an ASCII byte
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                          // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},                // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},      // above U+10FFFF
      {"\x80", R"("\ufffd")"},                                    // lone continuation byte
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.input);
    EXPECT_EQ(out, c.expected);
    boost::system::error_code ec;
    boost::json::parse(out, ec);
    ASSERT_FALSE(ec) << out;
  }
}

TEST(JsonString, EachByteThatNeedsCareIsFoundWhereverItStands) {
  // The writer scans eight bytes at a time: a special byte at every offset of texts of every length around
  // that width gives the same text as escaping the parts around it one by one.
  const std::string specials[] = {"\"", "\\", std::string(1, '\0'), "\x1f", "\n", "\x7f", "\xc3\xa9", "\xff",
                                  "\xe2\x82"};
  for (const std::string& special : specials) {
    // Lengths up to 24 cover three whole words of eight and the remainders between them.
    for (std::size_t length = 0; length <= 24; ++length) {
      for (std::size_t at = 0; at <= length; ++at) {
        // The special text has only ASCII letters or the end of the text next to it, so a cut-off
        // sequence such as e2 82 cannot be completed by its neighbours. That is why escaping the
        // three parts separately must give the same result.
        const std::string before(at, 'a'), after(length - at, 'b');
        std::string whole;
        AppendJsonString(whole, before + special + after);
        std::string left, middle, right;
        AppendJsonString(left, before);
        AppendJsonString(middle, special);
        AppendJsonString(right, after);
        // Joined without the inner quotes: "a.." + "x" + "..b".
        const std::string joined =
            left.substr(0, left.size() - 1) + middle.substr(1, middle.size() - 2) + right.substr(1);
        // With one a, a newline and two b's the parts are "a", "\n" and "bb". Dropping the closing
        // quote of the first, both of the second and the opening one of the third leaves "a\nbb".
        ASSERT_EQ(whole, joined) << "special " << middle << " at " << at << " of " << length;
      }
    }
  }
}

// The escaping rules one byte at a time, as plainly as they can be written: the reference for the writer,
// which scans words and writes long texts in pieces.
std::string ReferenceEscape(std::string_view text) {
  // Through unsigned char, because a plain char may be signed and bytes from 0x80 up would then
  // compare as negative.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  // The length is checked first, so a sequence cut off at the end of the text counts as broken and
  // nothing past the end is read.
  auto continuation = [&](std::size_t k, unsigned char low, unsigned char high) {
    return k < text.size() && byte(k) >= low && byte(k) <= high;
  };
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = byte(i);
    // Stays 0 unless a complete, valid sequence starts here. Lone continuation bytes and the leads
    // c0, c1 and f5 to ff match none of the ranges and so remain 0.
    std::size_t length = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      length = continuation(i + 1, 0x80, 0xBF) ? 2 : 0;
    } else if (c >= 0xE0 && c <= 0xEF) {
      // The second byte has a narrower range after two of the leads: e0 needs at least a0, or the
      // form is overlong, and ed allows at most 9f, or it is a surrogate. For ed a0 80 the a0 is
      // too high, so the lead is replaced, and then the two bytes after it, each alone.
      const unsigned char low = c == 0xE0 ? 0xA0 : 0x80, high = c == 0xED ? 0x9F : 0xBF;
      length = continuation(i + 1, low, high) && continuation(i + 2, 0x80, 0xBF) ? 3 : 0;
    } else if (c >= 0xF0 && c <= 0xF4) {
      // The same idea for four bytes: f0 below 90 would be overlong, and f4 above 8f would pass
      // U+10FFFF.
      const unsigned char low = c == 0xF0 ? 0x90 : 0x80, high = c == 0xF4 ? 0x8F : 0xBF;
      length = continuation(i + 1, low, high) && continuation(i + 2, 0x80, 0xBF) &&
                       continuation(i + 3, 0x80, 0xBF) ? 4 : 0;
    }
    if (c >= 0x80) {
      if (length == 0) {
        out += "\\ufffd";
        // Only one byte is skipped, so the next one is judged afresh and may itself start a valid
        // sequence or be plain ASCII.
        ++i;
      } else {
        out.append(text.substr(i, length));
        i += length;
      }
      continue;
    }
    static const char* const named[] = {"\\\"", "\\\\", "\\b", "\\f", "\\n", "\\r", "\\t"};
    const char* const special = "\"\\\b\f\n\r\t";
    if (const char* at = c ? std::strchr(special, c) : nullptr) {
      out += named[at - special];
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  return out + "\"";
}

TEST(JsonString, LongTextsOfEveryKindOfByteAsTheReferenceEscapesThem) {
  // Pieces that stop the word scan and sequences that straddle the writer's pieces (512 bytes in
  // AppendJsonString, any split in WriteJsonStringPart).
  const std::string pieces[] = {"plain text ", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xff", "\xc3",
                                "\xed\xa0\x80", "\"", "\\", std::string(1, '\0'), "\x1f", "\n", "\x7f", "x"};
  std::mt19937 random(512);
  for (int round = 0; round < 400; ++round) {
    std::string text;
    // Up to 1599 bytes, plus the overshoot of the last piece, so that many texts cross the
    // 512-byte boundary more than once.
    const std::size_t length = random() % 1600;
    while (text.size() < length) text += pieces[random() % std::size(pieces)];
    ASSERT_EQ([&] { std::string out; AppendJsonString(out, text); return out; }(), ReferenceEscape(text));
    // The same text written in two parts split anywhere.
    const std::size_t split = text.empty() ? 0 : random() % text.size();
    std::string room(JsonEscapedRoom(text.size()) + 8, '#');
    std::size_t at = 0;
    // The call moves at forward to the first byte not yet written and returns the end of its
    // output. Both carry over to the second call, which continues from there.
    char* end = WriteJsonStringPart(room.data(), text, at, split);
    // The first part may run past the split to keep a sequence whole: with a two-byte character at
    // offsets 4 and 5 and a split at 5, at can come back as 6.
    ASSERT_GE(at, split);
    end = WriteJsonStringPart(end, text, at, text.size());
    ASSERT_EQ(at, text.size());
    // WriteJsonStringPart adds no quotes, so they are put around its output before comparing.
    ASSERT_EQ('"' + std::string(room.data(), end) + '"', ReferenceEscape(text)) << "split at " << split;
  }
}

TEST(JsonString, ShortTextsAreWrittenWholeOrLeftToTheLongWay) {
  // Every length the short writer takes, with each kind of byte at each place: it writes the reference's text,
  // or leaves the text to WriteJsonStringPart when a byte needs more than itself. Each text sits at the very
  // end of its own allocation, so a read past it is a fault under the sanitizers.
  const unsigned char kinds[] = {'a', ' ', '~', 0x7f, '"', '\\', 0x00, 0x1f, '\n', 0x80, 0xc3, 0xff};
  for (std::size_t length = 0; length <= kShortJsonString; ++length) {
    // At least one round, so the empty text is tried too.
    for (std::size_t at = 0; at < std::max<std::size_t>(length, 1); ++at) {
      for (unsigned char kind : kinds) {
        std::string text(length, 'x');
        if (length > 0) text[at] = static_cast<char>(kind);
        // A zero length still gets one byte, but the view passed on has the true length of 0.
        const auto exact = std::make_unique<char[]>(std::max<std::size_t>(length, 1));
        std::memcpy(exact.get(), text.data(), length);
        char room[kShortJsonStringRoom];
        const char* end = WriteShortJsonString(room, std::string_view(exact.get(), length));
        // Plain means the byte stands for itself: 0x20 to 0x7f without the quote and the
        // backslash. Anything from 0x80 up is left to the long way, and the null result tells the
        // caller so.
        const bool plain = length == 0 || (kind >= 0x20 && kind < 0x80 && kind != '"' && kind != '\\');
        ASSERT_EQ(end != nullptr, plain) << "byte " << int(kind) << " at " << at << " of " << length;
        if (end)
          ASSERT_EQ(std::string(static_cast<const char*>(room), end), ReferenceEscape(text)) << "length " << length;
      }
    }
  }
}

TEST(WriteJson, Shapes) {
  const auto value = boost::json::parse(R"({"b":[1,2.5,"x"],"a":{},"c":[],"d":{"z":null,"y":true}})");
  struct Case {
    const char* name;
    JsonStyle style;
    const char* expected;
  };
  // The default style is compact with sorted keys. Indented output keeps empty objects and arrays
  // on one line. The prefix goes at the start of each line except the first, before the
  // indentation, because the caller is expected to have placed the first line itself.
  const Case cases[] = {
      {"compact sorted", {}, R"({"a":{},"b":[1,2.5,"x"],"c":[],"d":{"y":true,"z":null}})"},
      {"compact in given order", {.sort_keys = false}, R"({"b":[1,2.5,"x"],"a":{},"c":[],"d":{"z":null,"y":true}})"},
      {"tab indented", {.indent = true},
       "{\n\t\"a\": {},\n\t\"b\": [\n\t\t1,\n\t\t2.5,\n\t\t\"x\"\n\t],\n\t\"c\": [],\n"
       "\t\"d\": {\n\t\t\"y\": true,\n\t\t\"z\": null\n\t}\n}"},
      {"prefix and two blanks", {.indent = true, .indent_text = "  ", .prefix = "> "},
       "{\n>   \"a\": {},\n>   \"b\": [\n>     1,\n>     2.5,\n>     \"x\"\n>   ],\n>   \"c\": [],\n"
       ">   \"d\": {\n>     \"y\": true,\n>     \"z\": null\n>   }\n> }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WriteJson(value, c.style), c.expected) << c.name;
  }
  JsonStyle indented{.indent = true};
  EXPECT_EQ(WriteJson(boost::json::object{}, indented), "{}");
  EXPECT_EQ(WriteJson(boost::json::array{}, indented), "[]");
  EXPECT_EQ(WriteJson(boost::json::value("s"), indented), "\"s\"");
}

TEST(WriteJson, KeysInByteOrderAndNumbersByKind) {
  boost::json::object object;
  object["\xc3\xa9"] = 1;
  object["a"] = 2;
  object["Z"] = 3;
  object["B"] = 4;
  object["aa"] = 5;
  // The order is that of unsigned bytes: capitals before small letters, "a" before its extension
  // "aa", and c3 last. Compared as signed chars, the c3 key would come first.
  EXPECT_EQ(WriteJson(object), "{\"B\":4,\"Z\":3,\"a\":2,\"aa\":5,\"\xc3\xa9\":1}");

  // Each element takes its kind from its C++ type. The two 64-bit limits stay exact as integers,
  // while the doubles go by the FormatNumber rules, so 1.0 loses its fraction and -0.0 its sign.
  boost::json::array numbers{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max(),
                             1.0, 1e21, -0.0, 0.5};
  EXPECT_EQ(WriteJson(numbers), "[-9223372036854775808,18446744073709551615,1,1e+21,0,0.5]");
}

TEST(JsonWriter, StreamsInCallerOrder) {
  JsonWriter writer({.indent = true});
  writer.BeginObject();
  writer.Key("z");
  // The literal is written as given: 1.50 keeps its last zero, which a trip through double would
  // lose.
  writer.NumberLiteral("1.50");
  writer.Key("a");
  writer.BeginArray();
  // Streamed keys stay in the caller's order, z before a, but a whole value is written by the
  // style's rules, so its j comes before its k and its lines continue at the current depth.
  writer.Value(boost::json::parse(R"({"k":[],"j":1})"));
  writer.Double(std::numeric_limits<double>::quiet_NaN());
  writer.EndArray();
  writer.EndObject();
  EXPECT_EQ(writer.str(), "{\n\t\"z\": 1.50,\n\t\"a\": [\n\t\t{\n\t\t\t\"j\": 1,\n\t\t\t\"k\": []\n\t\t},\n\t\tnull\n\t]\n}");
}

}  // namespace
}  // namespace bx::support
