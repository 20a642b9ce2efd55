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
    EXPECT_TRUE(decoded.bytes.empty());
  }
}

}  // namespace
}  // namespace bx::support
