// A Beast parser that refuses a header or trailer field above a limit. Beast's field storage throws
// std::length_error for a name or value of 65,534 bytes or more, from inside the read operation and so out of
// the context's run loop; this parser reports such a field first, as a header_limit error.
#pragma once

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <cstddef>

namespace bx::http {

template <bool isRequest, class Body>
class FieldLimitedParser final : public boost::beast::http::parser<isRequest, Body> {
 public:
  // The most Beast stores in one field's name or value.
  static constexpr std::size_t kFieldStorage = 65533;

  void field_limit(std::size_t limit) { field_limit_ = std::min(limit, kFieldStorage); }

 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::system::error_code& ec) override {
    if (name_string.size() > field_limit_ || value.size() > field_limit_) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    this->get().insert(name, name_string, value);
  }

  std::size_t field_limit_ = kFieldStorage;
};

}  // namespace bx::http
