// The o/i envelope that wraps every document request and reply, JSON decoding with a bounded depth, and
// JSON answers to HTTP responses.
#pragma once

#include "http/message.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace bx::bt {

// Real envelopes nest about six levels (envelope, o, i, Rows, row, cell object); 64 leaves ample room for
// whatever the business tier puts into CustomObject while keeping every recursive walk shallow.
inline constexpr std::size_t kMaxJsonDepth = 64;

struct DecodedObject {
  std::optional<boost::json::object> object;  // none on failure
  std::string error;                          // the decoder's text when object is none
};

// Decodes one JSON value that must be an object (integers that fit 64 bits stay exact, other numbers double).
DecodedObject DecodeObject(std::string_view text, boost::json::storage_ptr storage = {});
// The same, with the decoder's own stack of pending values on stack_storage instead of the heap (a large
// document's stack grows as large as its largest array).
DecodedObject DecodeObject(std::string_view text, boost::json::storage_ptr storage,
                           boost::json::storage_ptr stack_storage);

// Stores i as the member "i" of o (an absent i is stored as null) and gives {"o": o}; none when o is absent.
std::optional<boost::json::object> Combine_oi(std::optional<boost::json::object> o,
                                              std::optional<boost::json::object> i);

struct OiParts {
  std::optional<boost::json::object> o;  // the envelope's "o" without its "i"
  std::optional<boost::json::object> i;
};
// Both parts are none unless "o" and its "i" are objects. The envelope is never changed.
OiParts Split_oi(const boost::json::object& envelope);

// An independent copy.
boost::json::object Deep_copy(const boost::json::object& object);

// The string, or the empty text for a missing (null pointer) or non-string value.
std::string j_str(const boost::json::value* value);
std::string j_str(const boost::json::value& value);

// Compact JSON text; the empty text if the object cannot be written.
std::string Map_to_json(const boost::json::object& object);

// Content-Type "application/json" (replacing any earlier one) and the text as the body; the status is kept.
void SendJSON(std::string text, http::Response& response);

// An error object as the answer, with status 200: Make_err logs the cause and detail under the object's id,
// and SendJSON writes the object.
void AnswerError(http::Response& response, std::string_view source_tag, std::string_view cause,
                 std::string_view detail = {});

}  // namespace bx::bt
