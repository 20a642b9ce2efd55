// JSON text into a Boost.JSON value, with every decimal number the double its text names. Boost.JSON 1.81 reads
// about one in ten numbers of 16 or 17 significant digits (what JSON.stringify writes for a double) to a
// neighbouring double; a document read and written again would then carry another number than it was sent.
#pragma once

#include <boost/json/parse_options.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>

#include <string_view>

namespace bx::support {

// The double that a JSON number's text names, correctly rounded (an out-of-range text gives infinity or zero,
// as Boost.JSON does).
double ExactDouble(std::string_view literal);

// Decodes one JSON value filling the whole text (blanks around it allowed), as boost::json::parse does, but
// with ExactDouble for decimals. stack_storage holds the decoder's own stack (empty: the default resource).
boost::json::value DecodeJson(std::string_view text, boost::system::error_code& ec,
                              boost::json::storage_ptr storage = {}, const boost::json::parse_options& options = {},
                              boost::json::storage_ptr stack_storage = {});

}  // namespace bx::support
