// The JSON writer: decode, write (compact and indented), decode again, and the value is the same. The project's
// decoder reads every decimal to the double its text names, so a double must come back exactly (the sign of zero
// aside); numbers compare by value, since the writer lays them out as ECMAScript does (2.0 as "2", which reads
// back as an integer).
#include "fuzz_input.hpp"

#include "support/json_decode.hpp"
#include "support/json_writer.hpp"

#include <boost/json/value.hpp>

#include <cmath>
#include <cstdlib>
#include <string>

namespace {

using namespace bx;
namespace json = boost::json;

bool IsNumber(const json::value& v) { return v.is_int64() || v.is_uint64() || v.is_double(); }

bool SameNumber(const json::value& a, const json::value& b) {
  if (a.is_double()) {
    const double x = a.get_double();
    // Beyond the double range the decoder gives infinity, which JSON cannot hold and the writer writes as null,
    // as JSON.stringify does; that belongs to the reader's handling of such numbers, not to the writer.
    if (!std::isfinite(x)) return b.is_null();
    if (b.is_double()) return b.get_double() == x;  // -0 and 0 alike: the sign of zero need not stay
    // A whole double is written without a point and may read back as an integer.
    if (b.is_int64()) return static_cast<double>(b.get_int64()) == x && std::trunc(x) == x;
    if (b.is_uint64()) return static_cast<double>(b.get_uint64()) == x && std::trunc(x) == x;
    return false;
  }
  if (b.is_double() || b.is_null()) return false;  // an integer is written with its exact digits
  if (a.is_int64() && b.is_int64()) return a.get_int64() == b.get_int64();
  if (a.is_uint64() && b.is_uint64()) return a.get_uint64() == b.get_uint64();
  // One signed, one unsigned: equal only for a non-negative value both hold.
  const json::value& s = a.is_int64() ? a : b;
  const json::value& u = a.is_int64() ? b : a;
  return s.get_int64() >= 0 && static_cast<std::uint64_t>(s.get_int64()) == u.get_uint64();
}

bool Same(const json::value& a, const json::value& b) {
  if (IsNumber(a) && (IsNumber(b) || b.is_null())) return SameNumber(a, b);
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const json::array& x = a.get_array();
    const json::array& y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (!Same(x[i], y[i])) return false;
    return true;
  }
  if (a.is_object()) {
    const json::object& x = a.get_object();
    const json::object& y = b.get_object();
    if (x.size() != y.size()) return false;
    for (const auto& member : x) {
      const json::value* other = y.if_contains(member.key());
      if (!other || !Same(member.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::QuietLogs();
  boost::system::error_code ec;
  json::parse_options options;
  options.max_depth = 64;
  const json::value value = support::DecodeJson(fuzz::Text(data, size), ec, {}, options);
  if (ec) return 0;
  support::JsonStyle indented;
  indented.indent = true;
  for (const support::JsonStyle& style : {support::JsonStyle{}, indented}) {
    const std::string text = support::WriteJson(value, style);
    const json::value again = support::DecodeJson(text, ec, {}, options);
    fuzz::Require(!ec, "written JSON parses");
    fuzz::Require(Same(value, again), "written JSON reads back as the same value");
  }
  return 0;
}
