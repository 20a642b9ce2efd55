/*
 * Checks the Base64 encoder and decoder over several forms that differ in alphabet, padding, line
 * breaks and spare bits. Fixed rows come first, for good and bad texts alike, then long texts with
 * a fault or break moved through them, because whole groups are decoded in larger steps than the
 * rest. The last tests compare results with plain bit-by-bit readings written out here, apart from
 * the library's code. An error names the byte offset in the input, counted with the line breaks,
 * and Base64Decode then gives no bytes.
 */
#include "support/base64.hpp"

#include <gtest/gtest.h>

namespace bx::support {
namespace {

struct CodecCase {
  const char* name;
  std::string bytes;
  Base64Form form;
  const char* text;
};

TEST(Base64, EncodesAndDecodesEveryForm) {
  const std::string binary("\xfb\xff\xbf", 3);  // sextets 62 and 63: "+/" against "-_"
  const CodecCase cases[] = {
      {"empty", "", kBase64Std, ""},
      {"one byte padded", "f", kBase64Std, "Zg=="},
      {"two bytes padded", "fo", kBase64Std, "Zm8="},
      {"three bytes", "foo", kBase64Std, "Zm9v"},
      {"rfc vector", "foobar", kBase64Std, "Zm9vYmFy"},
      {"one byte raw", "f", kBase64RawStd, "Zg"},
      {"two bytes raw", "fo", kBase64RawUrl, "Zm8"},
      {"standard alphabet", binary, kBase64Std, "+/+/"},
      {"url alphabet", binary, kBase64RawUrl, "-_-_"},
      {"url padded", binary + "a", kBase64Url, "-_-_YQ=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Base64Encode(c.bytes, c.form), c.text);
    Base64Decoded decoded = Base64Decode(c.text, c.form);
    ASSERT_FALSE(decoded.error) << *decoded.error;
    EXPECT_EQ(decoded.bytes, c.bytes);
  }
}

TEST(Base64, AllByteValuesRoundTrip) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  for (Base64Form form : {kBase64Std, kBase64RawStd, kBase64Url, kBase64RawUrl}) {
    // 0 to 3 cover each possible rest after groups of three; 255 is a whole number of groups and
    // 256 leaves one byte over.
    for (std::size_t len : {0u, 1u, 2u, 3u, 255u, 256u}) {
      Base64Decoded decoded = Base64Decode(Base64Encode(bytes.substr(0, len), form), form);
      ASSERT_FALSE(decoded.error);
      EXPECT_EQ(decoded.bytes, bytes.substr(0, len));
    }
  }
}

TEST(Base64, RefusesWhatTheFormDoesNotAllow) {
  struct Bad {
    const char* name;
    const char* text;
    Base64Form form;
    const char* error;
  };
  // An illegal character is named at its own place, but an unfinished group at its first
  // character: Zg without padding gives 0, and the lone Y in Zm9vY gives 4. Z=== gives 1, the
  // first = that stands too early.
  const Bad cases[] = {
      {"plus in url form", "ab+d", kBase64RawUrl, "illegal base64 data at input byte 2"},
      {"slash in url form", "ab/d", kBase64RawUrl, "illegal base64 data at input byte 2"},
      {"padding in raw url form", "Zg==", kBase64RawUrl, "illegal base64 data at input byte 2"},
      {"dash in standard form", "ab-d", kBase64Std, "illegal base64 data at input byte 2"},
      {"lone final sextet", "Zm9vY", kBase64RawUrl, "illegal base64 data at input byte 4"},
      {"missing padding", "Zg", kBase64Std, "illegal base64 data at input byte 0"},
      {"padding too early", "Z===", kBase64Std, "illegal base64 data at input byte 1"},
      {"text after padding", "Zg==Zg==", kBase64Std, "illegal base64 data at input byte 4"},
      {"half padding", "Zg=a", kBase64Std, "illegal base64 data at input byte 3"},
      {"line feed", "Zm9v\nYmFy", kBase64Std, "illegal base64 data at input byte 4"},
      {"high byte", "Zm9\xc3", kBase64Std, "illegal base64 data at input byte 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Base64Decoded decoded = Base64Decode(c.text, c.form);
    ASSERT_TRUE(decoded.error);
    EXPECT_EQ(*decoded.error, c.error);
    // Holds even where whole groups came before the fault, as in Zm9vY.
    EXPECT_TRUE(decoded.bytes.empty());
  }
}

TEST(Base64, FaultsAreFoundAtTheirPlaceInLongTexts) {
  // Whole groups are decoded eight bytes at a stretch; a fault at any offset of a long text is still named at
  // its own byte, and line breaks anywhere are passed over where the form allows them.
  std::string bytes;
  // 300 bytes make exactly 400 characters without padding, so every offset in the loop falls on an
  // alphabet character.
  for (int k = 0; k < 300; ++k) bytes += static_cast<char>(k * 7);
  const std::string text = Base64Encode(bytes, kBase64Std);
  ASSERT_EQ(Base64Decode(text, kBase64Std).bytes, bytes);
  for (std::size_t at = 0; at < text.size(); ++at) {
    std::string broken = text;
    broken[at] = '*';
    EXPECT_EQ(Base64Decode(broken, kBase64Std).error, "illegal base64 data at input byte " + std::to_string(at));
    std::string broken_by_a_break = text;
    broken_by_a_break.insert(at, "\n");
    // Same alphabet as kBase64Std, but line breaks are passed over. Below, the one text decodes
    // under this form and is refused under kBase64Std at the break.
    const Base64Form skipping{Base64Alphabet::standard, true, true, false};
    EXPECT_EQ(Base64Decode(broken_by_a_break, skipping).bytes, bytes) << at;
    EXPECT_EQ(Base64Decode(broken_by_a_break, kBase64Std).error, "illegal base64 data at input byte " + std::to_string(at));
  }
}

TEST(Base64, SignOnFormSkipsLineBreaksAndWantsZeroSpareBits) {
  struct Case {
    const char* name;
    std::string text;
    const char* bytes;  // null when refused
    const char* error;
  };
  // The last character of a short group carries spare bits that must be zero. Zg ends in 32,
  // binary 100000, whose last four bits are clear; Zh ends in 33 and is refused at byte 1. Zm9
  // ends in 61, binary 111101, with one of its two spare bits set. Positions count skipped breaks:
  // with a line feed after Zm, the 9 is byte 3.
  const Case cases[] = {
      {"empty", "", "", nullptr},
      {"only line breaks", "\r\n\n", "", nullptr},
      {"line feed between groups", "Zm9v\nYmFy", "foobar", nullptr},
      {"breaks inside a group and at the end", "Zm\r\n9vYm\nE\r\n", "fooba", nullptr},
      {"url alphabet", "-_-_", "\xfb\xff\xbf", nullptr},
      {"4 spare bits zero", "Zg", "f", nullptr},
      {"2 spare bits zero", "Zm8", "fo", nullptr},
      {"4 spare bits set", "Zh", nullptr, "illegal base64 data at input byte 1"},
      {"2 spare bits set", "Zm9", nullptr, "illegal base64 data at input byte 2"},
      {"spare bits set after a break", "Zm\n9", nullptr, "illegal base64 data at input byte 3"},
      {"padding", "Zg==", nullptr, "illegal base64 data at input byte 2"},
      {"padding of one", "Zm8=", nullptr, "illegal base64 data at input byte 3"},
      {"plus", "Zm+v", nullptr, "illegal base64 data at input byte 2"},
      {"slash", "/m9v", nullptr, "illegal base64 data at input byte 0"},
      {"dangling character", "Zm9vY", nullptr, "illegal base64 data at input byte 4"},
      {"dangling after a break", "Zm9v\r\nY", nullptr, "illegal base64 data at input byte 6"},
      {"dangling before a break", "Zm9vY\n", nullptr, "illegal base64 data at input byte 4"},
      {"break counted in the position", "Zm\n9v+", nullptr, "illegal base64 data at input byte 5"},
      {"other blank", "Zm9v YmFy", nullptr, "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Base64Decoded decoded = Base64Decode(c.text, kBase64SignOn);
    if (c.bytes) {
      ASSERT_FALSE(decoded.error) << *decoded.error;
      EXPECT_EQ(decoded.bytes, c.bytes);
    } else {
      ASSERT_TRUE(decoded.error);
      EXPECT_EQ(*decoded.error, c.error);
      EXPECT_TRUE(decoded.bytes.empty());
    }
  }
}

TEST(Base64, SignOnFormReadsWhatTheRawUrlFormWrites) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(255 - i));
  for (std::size_t len : {0u, 1u, 2u, 3u, 31u, 32u, 33u, 256u}) {
    std::string text = Base64Encode(bytes.substr(0, len), kBase64RawUrl);
    // Encoding with the sign-on form writes neither padding nor breaks; its leniency applies to
    // reading alone.
    EXPECT_EQ(Base64Encode(bytes.substr(0, len), kBase64SignOn), text);
    Base64Decoded decoded = Base64Decode(text, kBase64SignOn);
    ASSERT_FALSE(decoded.error) << *decoded.error;
    EXPECT_EQ(decoded.bytes, bytes.substr(0, len));
  }
}

// Texts longer than a few groups: whole groups are decoded in blocks, so a bad character or a break is placed
// at block edges and in the middle, and the position in the error is still the first bad byte.
TEST(Base64, LongTextsDecodeAndNameTheFirstBadByte) {
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>(i * 7 + 3));
  const std::string text = Base64Encode(bytes, kBase64RawUrl);  // 1334 characters, the last group of 2
  // 1331 is the end of the last whole group, and 1332 and 1333 are the short group after it.
  for (std::size_t at : {0u, 3u, 4u, 255u, 256u, 257u, 511u, 512u, 700u, 1331u, 1332u, 1333u}) {
    SCOPED_TRACE(at);
    // Each of these is refused for its own reason: the other alphabet's character, padding, a
    // break the form does not skip, and a byte above the ASCII range.
    for (char bad : {'+', '=', '\n', '\xff'}) {
      std::string broken = text;
      broken[at] = bad;
      Base64Decoded decoded = Base64Decode(broken, kBase64RawUrl);
      ASSERT_TRUE(decoded.error);
      EXPECT_EQ(*decoded.error, "illegal base64 data at input byte " + std::to_string(at));
      EXPECT_TRUE(decoded.bytes.empty());
    }
  }
  Base64Decoded whole = Base64Decode(text, kBase64RawUrl);
  ASSERT_FALSE(whole.error);
  EXPECT_EQ(whole.bytes, bytes);

  // Line breaks every 76 characters, and one inside a group, in the sign-on form; "=" ending the padded form.
  std::string broken_lines;
  for (std::size_t i = 0; i < text.size(); i += 76) broken_lines += text.substr(i, 76) + "\r\n";
  // Each line now takes 78 bytes, so offset 301 is 67 into the fourth line and stands before
  // character 295 of the text. 295 is 73 * 4 + 3, so the break parts the last character of a group
  // from the rest.
  broken_lines.insert(301, "\n");
  Base64Decoded lines = Base64Decode(broken_lines, kBase64SignOn);
  ASSERT_FALSE(lines.error) << *lines.error;
  EXPECT_EQ(lines.bytes, bytes);
  Base64Decoded padded = Base64Decode(Base64Encode(bytes, kBase64Std), kBase64Std);
  ASSERT_FALSE(padded.error);
  EXPECT_EQ(padded.bytes, bytes);
}

// One buffer decoding text after text: each answer is that text's bytes alone, whatever the buffer held before.
TEST(Base64, DecodingIntoAReusedBufferStartsItAfresh) {
  struct Case {
    const char* name;
    std::string text;
    Base64Form form;
    std::string bytes;  // when it decodes
    bool ok;
  };
  const std::string long_bytes(500, 'x');
  // The order of the rows matters: a long text before a short one would show bytes left over, and
  // a good one after a bad one would show a failure that lingers.
  const Case cases[] = {
      {"long first", Base64Encode(long_bytes, kBase64RawUrl), kBase64RawUrl, long_bytes, true},
      {"short after long", "Zm8", kBase64RawUrl, "fo", true},
      {"empty", "", kBase64RawUrl, "", true},
      {"bad byte", "Zm8*", kBase64RawUrl, "", false},
      {"good after bad", "Zm9v", kBase64RawUrl, "foo", true},
  };
  std::string buffer;
  for (const Case& row : cases) {
    std::optional<std::string> error = Base64DecodeTo(row.text, row.form, buffer);
    EXPECT_EQ(!error, row.ok) << row.name;
    if (row.ok) {
      EXPECT_EQ(buffer, row.bytes) << row.name;
    } else {
      // On failure only the error is compared, so callers must not count on what the buffer then
      // holds.
      EXPECT_EQ(*error, *Base64Decode(row.text, row.form).error) << row.name;
    }
  }
}

}  // namespace
}  // namespace bx::support

namespace bx::support {
namespace {

// The index of a character is the value of its sextet; the two alphabets differ only at 62 and 63.
constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Every byte value at every place of a text long enough for the decoder's wide way and its tail: what is in the
// alphabet decodes as a plain reading of the sextets says, anything else is named at its place.
TEST(Base64, EveryByteAtEveryPlaceOfALongText) {
  constexpr std::string_view kAlphabet = kStd;
  std::string bytes(300, '\0');
  for (std::size_t at = 0; at < bytes.size(); ++at) bytes[at] = static_cast<char>(at * 37 + at / 9);
  const std::string text = Base64Encode(bytes);
  ASSERT_EQ(text.size(), 400u);
  for (std::size_t place = 0; place < text.size(); ++place) {
    for (int value = 0; value < 256; ++value) {
      std::string changed = text;
      changed[place] = static_cast<char>(value);
      const Base64Decoded decoded = Base64Decode(changed);
      // find gives the sextet's value, or npos for a byte outside the alphabet.
      const std::size_t sextet = kAlphabet.find(static_cast<char>(value));
      if (sextet != std::string_view::npos) {
        // The plain reading: the changed sextet's six bits land in the bytes of its group.
        std::string expected = bytes;
        // Character 5 covers bits 30 to 35, which are the last two bits of byte 3 and the first
        // four of byte 4. Bits count from the highest of each byte, hence the shift of 0x80.
        const std::size_t bit = place * 6;
        for (int k = 0; k < 6; ++k) {
          const std::size_t b = bit + static_cast<std::size_t>(k);
          const char mask = static_cast<char>(0x80 >> (b % 8));
          if (sextet >> (5 - k) & 1)
            expected[b / 8] = static_cast<char>(expected[b / 8] | mask);
          else
            expected[b / 8] = static_cast<char>(expected[b / 8] & ~mask);
        }
        ASSERT_FALSE(decoded.error) << place << " " << value;
        ASSERT_EQ(decoded.bytes, expected) << place << " " << value;
      } else if (value != '=') {
        ASSERT_EQ(decoded.error, "illegal base64 data at input byte " + std::to_string(place)) << value;
      } else if (place < text.size() - 1) {
        // At the very end "=" is padding that makes the last group one of two bytes.
        ASSERT_TRUE(decoded.error) << place;
      }
    }
  }
}

// Six bits at a time, the way RFC 4648 describes it: the reference for the fast ways of the encoder.
std::string PlainEncode(std::string_view bytes, std::string_view alphabet) {
  std::string text;
  const std::size_t bits = bytes.size() * 8;
  for (std::size_t at = 0; at < bits; at += 6) {
    unsigned sextet = 0;
    for (std::size_t k = 0; k < 6; ++k) {
      const std::size_t b = at + k;
      // Bits past the end count as zero. One byte f is 01100110, read as 011001 and 100000, or 25
      // and 32: Zg, then == to fill the group.
      const unsigned bit = b < bits ? (static_cast<unsigned char>(bytes[b / 8]) >> (7 - b % 8)) & 1u : 0u;
      sextet = sextet << 1 | bit;
    }
    text += alphabet[sextet];
  }
  while (text.size() % 4 != 0) text += '=';
  return text;
}

TEST(Base64, EncodesEveryLengthAsTheRfcReadsIt) {
  for (std::size_t size = 0; size <= 700; ++size) {
    std::string bytes(size, '\0');
    // The size is part of the pattern, so that texts of neighbouring lengths do not simply start
    // alike.
    for (std::size_t at = 0; at < size; ++at) bytes[at] = static_cast<char>((at + size) * 151 + at / 5);
    ASSERT_EQ(Base64Encode(bytes), PlainEncode(bytes, kStd)) << size;
    ASSERT_EQ(Base64Encode(bytes, kBase64Url), PlainEncode(bytes, kUrl)) << size;
  }
  // Every byte value in every place of a long run.
  std::string all;
  for (int round = 0; round < 40; ++round)
    for (int value = 0; value < 256; ++value) all += static_cast<char>(value + round);
  // The run holds 10240 bytes. Dropping 0, 1 or 2 of them leaves 1, 0 and 2 bytes after the last
  // whole group, and moves every byte to another place in its group.
  for (std::size_t shift = 0; shift < 3; ++shift)
    ASSERT_EQ(Base64Encode(std::string_view(all).substr(shift)), PlainEncode(std::string_view(all).substr(shift), kStd));
}

TEST(Base64, RoundTripsOfEveryLengthUpToAFewHundred) {
  for (std::size_t size = 0; size <= 700; ++size) {
    std::string bytes(size, '\0');
    for (std::size_t at = 0; at < size; ++at) bytes[at] = static_cast<char>((at + size) * 131 + at / 3);
    // A round trip alone would miss a fault that encoder and decoder share; the comparisons with
    // PlainEncode and the plain sextet reading cover that.
    for (Base64Form form : {kBase64Std, kBase64RawStd, kBase64Url, kBase64RawUrl}) {
      const Base64Decoded decoded = Base64Decode(Base64Encode(bytes, form), form);
      ASSERT_FALSE(decoded.error) << size;
      ASSERT_EQ(decoded.bytes, bytes) << size;
    }
  }
}

}  // namespace
}  // namespace bx::support
