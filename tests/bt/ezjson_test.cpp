#include "bt/ezjson.hpp"

#include "fakes/testkit.hpp"
#include "support/console.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

namespace bx::bt::ezjson {
namespace {

const boost::json::object& Sample() {
  static const boost::json::object sample = boost::json::parse(R"({
    "locals": {"s": "x", "b": true, "n": 2, "o": {"k": 1}, "a": [1, 2], "z": null, "": {"": "empty"}},
    "str": "top"})").as_object();
  return sample;
}

struct LookupCase {
  const char* path;
  const char* value;  // KnownString's result
  const char* error;  // nullptr: none
};

TEST(EzJson, StringLookupAndPathRules) {
  const LookupCase cases[] = {
      {"locals/s", "x", nullptr},
      {"str", "top", nullptr},
      {"locals", "", "Value is not a string"},
      {"locals/z", "", "Value is not a string"},  // found, but null
      {"locals/nope", "", "nope not found"},
      {"missing/s", "", "missing is missing, not a map"},
      {"str/s", "", "str is a string, not a map"},
      {"locals/z/s", "", "z is null, not a map"},
      {"locals/a/0", "", "a is an array, not a map"},
      {"", "", " not found"},
      {"locals//", "empty", nullptr},  // empty elements count
  };
  for (const auto& c : cases) {
    auto found = KnownString(Sample(), c.path);
    EXPECT_EQ(found.value, c.value) << c.path;
    if (c.error) {
      EXPECT_EQ(found.error, std::optional<std::string>(c.error)) << c.path;
    } else {
      EXPECT_TRUE(found.ok()) << c.path << ": " << *found.error;
    }
  }
  auto null_value = getInterface(Sample(), "locals/z");
  ASSERT_TRUE(null_value.ok());
  EXPECT_TRUE(null_value.value->is_null());
  EXPECT_EQ(getInterface(Sample(), "locals/nope").value, nullptr);
}

TEST(EzJson, OtherSeparators) {
  const std::string saved = EzJsonPathSeperator;
  EzJsonPathSeperator = "::";
  EXPECT_EQ(KnownString(Sample(), "locals::s").value, "x");
  EXPECT_EQ(KnownString(Sample(), "locals/s").error, std::optional<std::string>("locals/s not found"));
  EzJsonPathSeperator = saved;
}

TEST(EzJson, TypedLookups) {
  EXPECT_TRUE(KnownBool(Sample(), "locals/b").value);
  auto not_bool = KnownBool(Sample(), "locals/s");
  EXPECT_FALSE(not_bool.value);
  EXPECT_EQ(not_bool.error, std::optional<std::string>("Value is not a bool"));

  auto map = KnownMap(Sample(), "locals/o");
  ASSERT_TRUE(map.ok());
  EXPECT_EQ(&map.value, &Sample().at("locals").at("o").as_object());
  auto missing_map = KnownMap(Sample(), "locals/nope");
  EXPECT_TRUE(missing_map.value.empty());
  EXPECT_EQ(missing_map.error, std::optional<std::string>("nope not found"));
  EXPECT_EQ(KnownMap(Sample(), "locals/a").error, std::optional<std::string>("Value is not a map"));

  EXPECT_EQ(KnownArray(Sample(), "locals/a").value.size(), 2u);
  auto not_array = KnownArray(Sample(), "locals/o");
  EXPECT_TRUE(not_array.value.empty());
  EXPECT_EQ(not_array.error, std::optional<std::string>("Value is not aa array"));
}

TEST(EzJson, KnownInt64RoundsAndClamps) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* json;
    std::int64_t value;
    bool error;
  };
  const Case cases[] = {
      {"2", 2, false},
      {"-7", -7, false},
      {"2.5", 2, false},
      {"3.5", 4, false},
      {"-2.5", -2, false},
      {"2.4999", 2, false},
      {"-0.4", 0, false},
      {"1e3", 1000, false},
      {"9223372036854775807", kMax, false},
      {"-9223372036854775808", kMin, false},
      {"9223372036854775808", kMax, true},  // uint64 kind above the range
      {"9.2233720368547758e18", kMax, true},
      {"1e300", kMax, true},
      {"-1e19", kMin, true},
      {"\"2\"", 0, true},
      {"true", 0, true},
      {"null", 0, true},
  };
  for (const auto& c : cases) {
    boost::json::object object;
    object["v"] = boost::json::parse(c.json);
    auto found = KnownInt64(object, "v");
    EXPECT_EQ(found.value, c.value) << c.json;
    EXPECT_EQ(found.error.has_value(), c.error) << c.json;
  }
  EXPECT_EQ(KnownInt64(Sample(), "locals/none").error, std::optional<std::string>("none not found"));
}

TEST(EzJson, FromFile) {
  testkit::TempDir dir;
  auto write = [&](const char* name, const char* content) {
    std::string path = (dir.path() / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  };
  struct Case {
    const char* name;
    std::string path;
    bool ok;
  };
  const Case cases[] = {
      {"object", write("good.json", R"({"a":1,"b":{"c":"d"},"a":3})"), true},
      {"missing", (dir.path() / "absent.json").string(), false},
      {"folder", dir.path().string(), false},
      {"malformed", write("bad.json", R"({"a":)"), false},
      {"trailing text", write("trailing.json", "{} x"), false},
      {"not an object", write("array.json", "[1]"), false},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    auto found = FromFile(c.path);
    ASSERT_TRUE(support::Console().Flush(std::chrono::seconds(30)));
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(found.ok(), c.ok) << c.name;
    EXPECT_EQ(found.value.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(printed, "") << c.name;
    } else {
      EXPECT_EQ(printed, *found.error) << c.name;  // the error itself, with no line end
      EXPECT_FALSE(printed.empty()) << c.name;
    }
  }
  // The errors name the step and the path.
  const std::string huge = write("huge.json", "{}");
  std::filesystem::resize_file(huge, kMaxJsonFileBytes + 1);
  const std::pair<std::string, std::string> errors[] = {
      {cases[1].path, "open " + cases[1].path + ": No such file or directory"},
      {cases[2].path, "read " + cases[2].path + ": Is a directory"},
      {huge, "read " + huge + ": larger than 16777216 bytes"},
  };
  for (const auto& [path, error] : errors) {
    testing::internal::CaptureStdout();
    auto found = FromFile(path);
    ASSERT_TRUE(support::Console().Flush(std::chrono::seconds(30)));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), error);
    EXPECT_EQ(found.error, std::optional<std::string>(error));
  }
  auto good = FromFile(cases[0].path);
  // A key given twice keeps its last value.
  EXPECT_EQ(KnownInt64(*good.value, "a").value, 3);
  EXPECT_EQ(KnownString(*good.value, "b/c").value, "d");
}

TEST(EzJson, ByteifyAndToJStr) {
  auto object = boost::json::parse(R"({"b":[1,0.5],"a":{"c":"\n"},"e":{}})").as_object();
  EXPECT_EQ(Byteify(object, true).value,
            "{\n\t\"a\": {\n\t\t\"c\": \"\\n\"\n\t},\n\t\"b\": [\n\t\t1,\n\t\t0.5\n\t],\n\t\"e\": {}\n}");
  const char* compact = R"({"a":{"c":"\n"},"b":[1,0.5],"e":{}})";
  EXPECT_EQ(Byteify(object, false).value, compact);
  EXPECT_EQ(ToJStr(object).value, compact);
  EXPECT_TRUE(ToJStr(object).ok());
}

}  // namespace
}  // namespace bx::bt::ezjson
