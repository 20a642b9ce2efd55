#include "support/json_decode.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/value_stack.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace bx::support {

namespace json = boost::json;

double ExactDouble(std::string_view literal) {
  const bool negative = literal.starts_with('-');
  if (negative) literal.remove_prefix(1);
  double value = 0;
  const auto result = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (result.ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone: the text's order of magnitude tells a huge number from a tiny one.
    const std::size_t e = literal.find_first_of("eE");
    const std::string_view mantissa = literal.substr(0, e);
    long order = 0;
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t first = mantissa.find_first_of("123456789");
    if (first != std::string_view::npos) order = first < point ? static_cast<long>(point - first) : -static_cast<long>(first - point - 1);
    if (e != std::string_view::npos) {
      long exponent = 0;
      std::string_view digits = literal.substr(e + 1);
      const bool down = digits.starts_with('-');
      if (down || digits.starts_with('+')) digits.remove_prefix(1);
      for (char c : digits) exponent = std::min(exponent * 10 + (c - '0'), 1L << 40);
      order += down ? -exponent : exponent;
    }
    value = order > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return negative ? -value : value;
}

namespace {

// Boost's own handler of json::parser, but for the doubles.
class ExactHandler {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  using ec_t = boost::system::error_code;
  using sv_t = json::string_view;

  ExactHandler(json::storage_ptr stack_storage, unsigned char* first_stack, std::size_t size)
      : stack(std::move(stack_storage), first_stack, size) {}

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t&) { return true; }
  bool on_object_end(std::size_t n, ec_t&) {
    stack.push_object(n);
    return true;
  }
  bool on_array_begin(ec_t&) { return true; }
  bool on_array_end(std::size_t n, ec_t&) {
    stack.push_array(n);
    return true;
  }
  bool on_key_part(sv_t s, std::size_t, ec_t&) {
    stack.push_chars(s);
    return true;
  }
  bool on_key(sv_t s, std::size_t, ec_t&) {
    stack.push_key(s);
    return true;
  }
  bool on_string_part(sv_t s, std::size_t, ec_t&) {
    stack.push_chars(s);
    return true;
  }
  bool on_string(sv_t s, std::size_t, ec_t&) {
    stack.push_string(s);
    return true;
  }
  bool on_number_part(sv_t s, ec_t&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, sv_t, ec_t&) {
    number_.clear();
    stack.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, sv_t, ec_t&) {
    number_.clear();
    stack.push_uint64(u);
    return true;
  }
  bool on_double(double, sv_t s, ec_t&) {
    double exact = 0;
    if (number_.empty()) {
      exact = ExactDouble(std::string_view(s.data(), s.size()));
    } else {
      number_.append(s.data(), s.size());
      exact = ExactDouble(number_);
      number_.clear();
    }
    stack.push_double(exact);
    return true;
  }
  bool on_bool(bool b, ec_t&) {
    stack.push_bool(b);
    return true;
  }
  bool on_null(ec_t&) {
    stack.push_null();
    return true;
  }
  bool on_comment_part(sv_t, ec_t&) { return true; }
  bool on_comment(sv_t, ec_t&) { return true; }

  json::value_stack stack;

 private:
  std::string number_;  // a number's text that came in parts
};

}  // namespace

json::value DecodeJson(std::string_view text, boost::system::error_code& ec, json::storage_ptr storage,
                       const json::parse_options& options, json::storage_ptr stack_storage) {
  unsigned char first_stack[BOOST_JSON_STACK_BUFFER_SIZE];  // as json::parse has it
  json::basic_parser<ExactHandler> parser(options, std::move(stack_storage), first_stack, sizeof first_stack);
  parser.handler().stack.reset(std::move(storage));
  ec = {};
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used < text.size()) ec = json::error::extra_data;
  if (ec) return nullptr;
  return parser.handler().stack.release();
}

}  // namespace bx::support
