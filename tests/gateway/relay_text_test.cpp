#include "gateway/relay_text.hpp"

#include "bt/envelope.hpp"
#include "gateway/ajax.hpp"
#include "support/json_writer.hpp"

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <random>

namespace bx::gateway {
namespace {

namespace json = boost::json;

constexpr const char* kHost = "bx.example:8443";
constexpr const char* kToken = "tok\"en\x01";

// The relay as it was before the texts were written from the parser's events: decode into a tree, edit it,
// write it again. The new texts must be these, byte for byte.
struct TreeRelay {
  http::Request req;
  std::optional<json::object> browser_o;
  bool envelope = false;

  json::object* ObjectMember(json::object& object, std::string_view key) {
    json::value* member = object.if_contains(key);
    return member && member->is_object() ? &member->get_object() : nullptr;
  }

  static std::string Indented(const json::value& value) {
    return support::WriteJson(value, {.indent = true, .indent_text = "\t", .prefix = ""});
  }

  // The text, or the source tag of the failure.
  std::pair<std::string, std::string> Request(std::string_view body, std::string_view token) {
    bt::DecodedObject decoded = bt::DecodeObject(body);
    if (!decoded.object) return {"", "315se5zkta"};
    json::object& object = *decoded.object;
    json::object* o = ObjectMember(object, "o");
    json::object* i = o ? ObjectMember(*o, "i") : nullptr;
    envelope = i != nullptr;
    if (envelope) {
      tagIpAddrs(req, *i);
      json::object* params = ObjectMember(*i, "params");
      if (!params) return {"", "8eqvj6okm1"};
      (*params)["sessionToken"] = token;
      json::object joined;
      joined["o"] = std::move(object["o"]);
      object = std::move(joined);
      browser_o = object["o"].get_object();
      browser_o->erase("i");
    }
    return {Indented(object), ""};
  }

  // The text, the token taken out, or the source tag of the failure.
  std::tuple<std::string, std::string, std::string> Answer(std::string_view body) {
    bt::DecodedObject decoded = bt::DecodeObject(body);
    if (!decoded.object) return {"", "", "sz257syxyy"};
    std::optional<json::object> wrapped;
    if (envelope) {
      json::object commands;
      json::array cmds;
      cmds.emplace_back(std::move(*decoded.object));
      commands["cmds"] = std::move(cmds);
      wrapped = bt::Combine_oi(browser_o, std::move(commands));
    }
    StrippedAnswer stripped = stripSessionToken(std::move(wrapped));
    if (stripped.error) return {"", "", std::string(stripped.source_tag)};
    return {Indented(*stripped.answer), stripped.token, ""};
  }
};

http::Request ClientRequest(bool known_address = true) {
  http::Request req;
  req.header.set(http::bhttp::field::host, kHost);
  req.header.set("X-Forwarded-For", "203.0.113.9, 10.0.0.1");
  if (known_address) req.remote_address = asio::ip::make_address("::ffff:192.0.2.4");
  return req;
}

RequestEdits EditsFor(const http::Request& req) {
  RequestEdits edits{.session_token = kToken, .address = std::nullopt};
  if (auto address = ClientAddress(req))
    edits.address = RequestEdits::Address{*address, "203.0.113.9, 10.0.0.1", kHost};
  return edits;
}

// Both relays on one exchange: the request's texts and tags, then the answer's texts, tokens and tags.
void ExpectSameAsTree(const std::string& request_body, const std::string& answer_body, bool known_address = true) {
  TreeRelay tree{ClientRequest(known_address)};
  auto [tree_request, tree_request_tag] = tree.Request(request_body, kToken);
  std::string body = request_body;
  RelayRequest request = WriteRelayRequest(body, EditsFor(tree.req));
  ASSERT_EQ(request.source_tag, tree_request_tag) << request_body;
  ASSERT_EQ(request.text, tree_request) << request_body;
  if (!request.ok()) return;
  ASSERT_EQ(request.browser.envelope, tree.envelope);

  auto [tree_answer, tree_token, tree_answer_tag] = tree.Answer(answer_body);
  std::string reply = answer_body;
  RelayAnswer answer = WriteRelayAnswer(reply, request.browser);
  ASSERT_EQ(answer.source_tag, tree_answer_tag) << answer_body;
  ASSERT_EQ(answer.text, tree_answer) << request_body << "\n" << answer_body;
  ASSERT_EQ(answer.token, tree_token) << answer_body;
}

const std::string kEnvelope = R"({"o":{"page_id":"p1","i":{"T>":"jParameterList","params":{"requestedDocumentID":"Ping"}}}})";
const std::string kAnswer =
    R"({"o":{"page_id":"bt","i":{"T>":"jDocument","Rows":[[1,"a"]],"CustomObject":{"SessionToken":"new","k":1}}}})";

TEST(RelayText, OddRequestsAsTheTreeWroteThem) {
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"the bench envelope", kEnvelope},
      {"keys out of order at every level",
       R"({"o":{"z":1,"i":{"params":{"b":2,"a":1,"sessionToken":"mine"},"T>":"x"},"a":[{"y":1,"x":2}]}})"},
      {"repeated keys keep their last value",
       R"({"o":{"i":{"params":{"a":1,"a":2}},"i":{"params":{"c":3,"url":"x","ipAddress":"y"},"params":{"d":4}}},"q":1})"},
      {"a repeated o that is no envelope at last", R"({"o":{"i":{"params":{}}},"o":5})"},
      {"a repeated i that is no object at last", R"({"o":{"i":{"params":{}},"i":"s","p":1}})"},
      {"params a string", R"({"o":{"i":{"params":"not an object"}}})"},
      {"params missing", R"({"o":{"page_id":"p","i":{}}})"},
      {"params repeated, the last a number", R"({"o":{"i":{"params":{"a":1},"params":7}}})"},
      {"members beside o are dropped", R"({"a":1,"o":{"i":{"params":{}}},"z":[1]})"},
      {"not an envelope: forwarded as decoded", R"({"x":[1,2.5,"three"],"o":7,"b":{"d":1,"c":2}})"},
      {"o without i", R"({"o":{"page_id":"p","params":{}}})"},
      {"empty object", "{}"},
      {"empty containers", R"({"o":{"i":{"params":{},"e":{},"a":[],"n":[[],{}]}}})"},
      {"numbers", R"({"o":{"i":{"params":{"n":[0,-0,1.0,-1.5,1e2,1E-7,0.1,1e21,123456789012345678901234567890,
           18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809,5e-324,
           1.7976931348623157e308,2.5E+3,-0.0,100,1e-6]}}}})"},
      {"strings and escapes",
       "{\"o\":{\"i\":{\"params\":{\"s\":\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\\u0000\\u001f\\u00e9\\ud83d\\ude00\\u2028\"}}}}"},
      {"bytes that are not UTF-8", "{\"o\":{\"i\":{\"params\":{\"s\":\"a\xff\xc3(\xed\xa0\x80z\",\"k\xfe\":1}}}}"},
      {"keys that sort by their bytes",
       "{\"o\":{\"i\":{\"params\":{\"\\u00e9\":1,\"z\":2,\"\":3,\"A\":4,\"\xc3\xa9x\":5,\"\\n\":6}}}}"},
      {"escaped keys repeated", R"({"o":{"i":{"params":{"\u0061":1,"a":2}}}})"},
      {"literals", R"({"o":{"i":{"params":{"t":true,"f":false,"n":null}}},"x":null})"},
      {"white space everywhere", " {\n\t\"o\" : { \"i\" :{\"params\" : { \"a\" : [ 1 , 2 ] } } } }\r\n "},
      {"deep nesting", "{\"o\":{\"i\":{\"params\":{\"d\":" + std::string(58, '[') + "{\"k\":1}" +
                           std::string(58, ']') + "}}}}"},
      {"a large member among unsorted and edited ones",
       R"({"o":{"z":1,"i":{"params":{"url":"u","requestedDocumentID":"Large","data":")" + std::string(300000, 'd') +
           R"(","b":[3,2,1],"a":{"y":1,"x":2}},"T>":"x"},"a":"first"}})"},
      {"a large document of zeros nested deep", "{\"o\":{\"i\":{\"params\":{\"r\":1,\"data\":" +
           std::string(40, '[') + [] { std::string zeros = "0"; for (int k = 0; k < 40000; ++k) zeros += ",0"; return zeros; }() +
           std::string(40, ']') + "}}}}"},
      {"a long string of sequences and bad bytes across the writer's pieces",
       "{\"o\":{\"i\":{\"params\":{\"s\":\"" + [] {
         std::string text;
         while (text.size() < 12000) text += "abc\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xff\\n\\\"";  // 17 bytes decoded
         return text;
       }() + "\"}}}}"},
      {"too deep", "{\"a\":" + std::string(64, '[') + std::string(64, ']') + "}"},
      {"not JSON", R"({"o":)"},
      {"empty text", ""},
      {"an array", "[1]"},
      {"a string", R"("s")"},
      {"trailing text", R"({"a":1} x)"},
      {"trailing comma", R"({"a":1,})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectSameAsTree(c.body, kAnswer);
  }
}

TEST(ClientAddress, AsTheAddressWritesItself) {
  const char* const addresses[] = {"127.0.0.1", "0.0.0.1", "255.255.255.255", "10.20.30.40", "192.0.2.4", "::1",
                                   "2001:db8::7", "fe80::1:2"};
  for (const char* address : addresses) {
    http::Request req;
    req.remote_address = asio::ip::make_address(address);
    EXPECT_EQ(ClientAddress(req), req.remote_address.to_string());
  }
  http::Request mapped;
  mapped.remote_address = asio::ip::make_address("::ffff:198.51.100.200");
  EXPECT_EQ(ClientAddress(mapped), "198.51.100.200");
  EXPECT_EQ(ClientAddress(http::Request()), std::nullopt);
}

TEST(RelayText, UnknownClientAddress) {
  // Only the session token goes in; a params that is not an object is a failure.
  ExpectSameAsTree(kEnvelope, kAnswer, false);
  ExpectSameAsTree(R"({"o":{"i":{"params":"s"}}})", kAnswer, false);
  ExpectSameAsTree(R"({"o":{"i":{}}})", kAnswer, false);
}

TEST(RelayText, OddAnswersAsTheTreeWroteThem) {
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"the bench answer", R"({"o":{"page_id":"bench01","i":{"T>":"jDocument","Cols":[],"Rows":[]}}})"},
      {"a new token", kAnswer},
      {"no CustomObject", R"({"o":{"i":{"a":1}}})"},
      {"CustomObject without a token", R"({"o":{"i":{"CustomObject":{"k":1}}}})"},
      {"only the token", R"({"o":{"i":{"CustomObject":{"SessionToken":"t"}}}})"},
      {"a token repeated", R"({"o":{"i":{"CustomObject":{"SessionToken":"a","x":1,"SessionToken":"b"}}}})"},
      {"a token that is a number", R"({"o":{"i":{"CustomObject":{"SessionToken":12.50}}}})"},
      {"a token that is an object", R"({"o":{"i":{"CustomObject":{"SessionToken":{"b":[1,"x"],"a":null}}}}})"},
      {"a token that is null", R"({"o":{"i":{"CustomObject":{"SessionToken":null}}}})"},
      {"a token that is empty", R"({"o":{"i":{"CustomObject":{"SessionToken":""}}}})"},
      {"a token with escapes and bad bytes", "{\"o\":{\"i\":{\"CustomObject\":{\"SessionToken\":\"a\\n\xff\"}}}}"},
      {"CustomObject repeated", R"({"o":{"i":{"CustomObject":{"SessionToken":"a"},"CustomObject":{"k":2}}}})"},
      {"CustomObject repeated, the first no object", R"({"o":{"i":{"CustomObject":1,"CustomObject":{"SessionToken":"b"}}}})"},
      {"CustomObject not an object", R"({"o":{"i":{"CustomObject":[1]}}})"},
      {"CustomObject deeper is not touched", R"({"o":{"i":{"x":{"CustomObject":{"SessionToken":"n"}}}}})"},
      {"a CustomObject that is no object is forgotten with its i",
       R"({"o":{"i":{"CustomObject":"s"},"i":{"CustomObject":{"SessionToken":"c"}}}})"},
      {"not an envelope", R"({"x":1})"},
      {"i not an object", R"({"o":{"i":[{"CustomObject":{"SessionToken":"c"}}]}})"},
      {"o repeated", R"({"o":{"i":{}},"o":{"p":1}})"},
      {"members beside o are dropped", R"({"z":1,"o":{"i":{"k":[]}},"a":{"b":2}})"},
      {"keys out of order", R"({"o":{"z":{"b":1,"a":2},"i":{"Rows":[{"y":1,"x":2}],"A":0}}})"},
      {"status text", R"({"o":{"i":{"T>":"jDocument","Success":false,"Message":"caf\u00e9 \ud83d\ude00"}}})"},
      {"not JSON", "<html>oops</html>"},
      {"an array", "[]"},
      {"empty", ""},
      {"too deep", "{\"o\":" + std::string(64, '[') + std::string(64, ']') + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectSameAsTree(kEnvelope, c.body);
    // The browser's o around it with members before and after "i".
    ExpectSameAsTree(R"({"o":{"a":[1,{"y":2,"x":1}],"z":"last","page_id":"p","i":{"params":{}}}})", c.body);
  }
  // A request that was no envelope: the answer is still decoded first.
  ExpectSameAsTree(R"({"x":1})", kAnswer);
  ExpectSameAsTree(R"({"x":1})", "[1]");
}

// Random documents with repeated keys, keys out of order and every kind of value: a wide net for the cases the
// tables do not name.
std::string RandomValue(std::mt19937& random, int depth, bool envelope_path);

std::string RandomKey(std::mt19937& random) {
  static const char* const keys[] = {"a", "b", "i", "o", "params", "CustomObject", "SessionToken", "sessionToken",
                                     "url", "ipAddress", "", "\\u00e9", "Z", "aa", "T>"};
  return std::string("\"") + keys[random() % std::size(keys)] + "\"";
}

std::string RandomObject(std::mt19937& random, int depth, bool envelope_path) {
  std::string text = "{";
  const int members = random() % 5;
  for (int k = 0; k < members; ++k) {
    if (k) text += ',';
    text += RandomKey(random) + ":" + RandomValue(random, depth + 1, envelope_path);
  }
  return text + "}";
}

std::string RandomValue(std::mt19937& random, int depth, bool envelope_path) {
  static const char* const scalars[] = {"1", "-2.5", "1e3", "null", "true", "\"s\"", "\"\\u00e9x\"", "0.1", "-0",
                                        "123456789012345678901234567890", "\"t\\\"k\""};
  // Now and then a long string, so objects around it are put in order inside their own text.
  if (random() % 25 == 0) return "\"" + std::string(9000 + random() % 100, 'L') + "\"";
  const unsigned pick = depth > 5 ? 0 : random() % 4;
  if (pick == 1 || (envelope_path && pick == 2)) return RandomObject(random, depth, envelope_path);
  if (pick == 2) {
    std::string text = "[";
    const int elements = random() % 4;
    for (int k = 0; k < elements; ++k) text += (k ? "," : "") + RandomValue(random, depth + 1, false);
    return text + "]";
  }
  return scalars[random() % std::size(scalars)];
}

std::string RandomDocument(std::mt19937& random) {
  // Mostly envelopes, so the edited places are reached often.
  const std::string inner = RandomObject(random, 2, true);
  std::string o = RandomObject(random, 1, true);
  o.insert(1, std::string("\"i\":") + inner + (o.size() > 2 ? "," : ""));
  std::string root = RandomObject(random, 0, true);
  root.insert(1, "\"o\":" + o + (root.size() > 2 ? "," : ""));
  return root;
}

TEST(RelayText, RandomDocumentsAsTheTreeWroteThem) {
  std::mt19937 random(20261230);
  for (int round = 0; round < 3000; ++round) {
    const std::string request = RandomDocument(random);
    const std::string answer = RandomDocument(random);
    SCOPED_TRACE(request + "\n" + answer);
    ExpectSameAsTree(request, answer);
  }
}

TEST(RelayText, DecimalsOfEveryLengthAndScaleAsTheTreeWroteThem) {
  // Literals the writer keeps as they stand and ones it rewrites, side by side: up to 18 digits, the point
  // anywhere from seven zeros after it to 18 places before, trailing zeros, exponents.
  std::mt19937 random(7);
  for (int document = 0; document < 20; ++document) {
    std::string numbers;
    for (int k = 0; k < 1000; ++k) {
      std::string digits;
      const int length = 1 + random() % 18;
      for (int d = 0; d < length; ++d) digits += static_cast<char>('0' + random() % 10);
      const int zeros = random() % 8;
      const int point = static_cast<int>(random() % (length + 1));
      std::string literal = random() % 2 ? "-" : "";
      if (random() % 3 == 0) {
        literal += "0." + std::string(zeros, '0') + digits;
      } else {
        std::string integer = digits.substr(0, point);
        while (integer.size() > 1 && integer[0] == '0') integer.erase(0, 1);
        if (integer.empty()) integer = "0";
        literal += integer + "." + (point == length ? std::string("0") : digits.substr(point));
      }
      if (random() % 10 == 0) literal += "e" + std::to_string(static_cast<int>(random() % 40) - 20);
      numbers += (k ? "," : "") + literal;
    }
    SCOPED_TRACE(numbers.substr(0, 200));
    ExpectSameAsTree(R"({"o":{"i":{"params":{"n":[)" + numbers + "]}}}}", R"({"o":{"i":{"n":[)" + numbers + "]}}}");
  }
}

TEST(RelayText, NumbersNoDoubleHoldsKeepTheirLiteral) {
  // The tree wrote these as null or 0: another value than the business tier or the browser sent.
  const std::string hundred_thousand_digits(100001, '9');
  const std::string literals[] = {"1e400", "-1E+400", "1e-400", "-0.5e-999", hundred_thousand_digits,
                                  "-" + hundred_thousand_digits + ".5"};
  for (const std::string& literal : literals) {
    SCOPED_TRACE(literal.substr(0, 20));
    std::string body = R"({"o":{"i":{"params":{"n":[)" + literal + R"(]}}}})";
    RelayRequest request = WriteRelayRequest(body, EditsFor(ClientRequest()));
    ASSERT_TRUE(request.ok()) << request.error;
    EXPECT_NE(request.text.find("\t\t\t\t\t" + literal + "\n"), std::string::npos) << request.text.substr(0, 200);

    std::string reply = R"({"o":{"i":{"n":)" + literal + "}}}";
    RelayAnswer answer = WriteRelayAnswer(reply, request.browser);
    ASSERT_TRUE(answer.ok()) << answer.error;
    EXPECT_NE(answer.text.find("\"n\": " + literal + "\n"), std::string::npos) << answer.text.substr(0, 200);
    // Still JSON.
    boost::system::error_code ec;
    json::parse(answer.text, ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  // Zero written in any form stays the writer's zero.
  std::string zeros = R"({"o":{"i":{"params":{"n":[0.0,-0e5,0E-400]}}}})";
  RelayRequest request = WriteRelayRequest(zeros, EditsFor(ClientRequest()));
  EXPECT_NE(request.text.find("\"n\": [\n\t\t\t\t\t0,\n\t\t\t\t\t0,\n\t\t\t\t\t0\n"), std::string::npos)
      << request.text;
}

TEST(RelayText, ShortestDecimalsPassUnchanged) {
  // What JSON.stringify writes for these doubles; Boost.JSON 1.81 reads each to a neighbouring double, which the
  // relay wrote in its place (402043.76231858204 as 402043.7623185821).
  const std::string literals[] = {"402043.76231858204",      "-10864.817740831175",     "-924651.8321932609",
                                  "-954028.7032338155",      "-1.9934908051011654e+189", "1.1430767782883795e-192",
                                  "2.1542687414875476e-293"};
  for (const std::string& literal : literals) {
    SCOPED_TRACE(literal);
    std::string body = R"({"o":{"i":{"params":{"n":[)" + literal + R"(]}}}})";
    RelayRequest request = WriteRelayRequest(body, EditsFor(ClientRequest()));
    ASSERT_TRUE(request.ok()) << request.error;
    EXPECT_NE(request.text.find("\t\t\t\t\t" + literal + "\n"), std::string::npos) << request.text;
    std::string reply = R"({"o":{"i":{"n":)" + literal + "}}}";
    RelayAnswer answer = WriteRelayAnswer(reply, request.browser);
    ASSERT_TRUE(answer.ok()) << answer.error;
    EXPECT_NE(answer.text.find("\"n\": " + literal + "\n"), std::string::npos) << answer.text;
  }
}

TEST(RelayText, EscapedLoneSurrogatesBecomeTheReplacementCharacterAsBadBytesDo) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  const Case cases[] = {
      {"high alone", R"("a\ud800b")", R"("a\ufffdb")"},
      {"low alone", R"("\uDC00")", R"("\ufffd")"},
      {"high before another escape", R"("\ud800\u0041")", R"("\ufffd\u0041")"},
      {"high before high and low", R"("\ud800\ud83d\ude00")", R"("\ufffd\ud83d\ude00")"},
      {"a pair is kept", R"("\ud83d\ude00")", R"("\ud83d\ude00")"},
      {"an escaped backslash before u", R"("\\ud800")", R"("\\ud800")"},
      {"at the very end", R"("\ud800)", R"("\ufffd)"},
      {"cut escape", R"("\ud8)", R"("\ud8)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.in;
    ReplaceLoneSurrogates(text);
    EXPECT_EQ(text, c.out);
  }
  // Through the relay, in a key and a value, both ways: what a raw byte that is not UTF-8 becomes.
  std::string body = R"({"o":{"i":{"params":{"k\udc00":"v\ud800"}}}})";
  RelayRequest request = WriteRelayRequest(body, EditsFor(ClientRequest()));
  ASSERT_TRUE(request.ok()) << request.error;
  EXPECT_NE(request.text.find("\"k\xef\xbf\xbd\": \"v\xef\xbf\xbd\""), std::string::npos) << request.text;
  std::string reply = R"({"o":{"i":{"m":"\udfff"}}})";
  RelayAnswer answer = WriteRelayAnswer(reply, request.browser);
  ASSERT_TRUE(answer.ok()) << answer.error;
  EXPECT_NE(answer.text.find("\"m\": \"\xef\xbf\xbd\""), std::string::npos) << answer.text;
}

}  // namespace
}  // namespace bx::gateway
