/*
 * Turns JSON text into objects, wraps and unwraps the o/i envelope, and writes objects out as HTTP
 * answers. Decoding reports failure as a missing object plus an error text. Combining consumes its
 * two arguments, while splitting works on a copy and leaves the caller's envelope alone.
 * AnswerError runs the outgoing path in one call: Make_err builds the object, Map_to_json writes
 * it and SendJSON stores it.
 */
#include "bt/envelope.hpp"

#include "bt/errors.hpp"
#include "support/json_decode.hpp"
#include "support/json_writer.hpp"

#include <boost/json/parse_options.hpp>
#include <boost/json/parser.hpp>

#include <exception>

namespace bx::bt {

namespace json = boost::json;

DecodedObject DecodeObject(std::string_view text, json::storage_ptr storage) {
  return DecodeObject(text, std::move(storage), json::storage_ptr());
}

DecodedObject DecodeObject(std::string_view text, json::storage_ptr storage, json::storage_ptr stack_storage) {
  json::parse_options options;
  options.max_depth = kMaxJsonDepth;
  // Bytes that are not UTF-8 are kept and written back as U+FFFD rather than failing a whole answer.
  options.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  json::value value = support::DecodeJson(text, ec, std::move(storage), options, std::move(stack_storage));
  if (ec) return {std::nullopt, ec.message()};
  // Valid JSON such as [1] or null parses without an error code, so it needs this separate test.
  if (!value.is_object()) return {std::nullopt, "JSON value is not an object"};
  return {std::move(value.get_object()), {}};
}

std::optional<json::object> Combine_oi(std::optional<json::object> o, std::optional<json::object> i) {
  if (!o) return std::nullopt;
  if (i)
    (*o)["i"] = std::move(*i);
  else
    (*o)["i"] = nullptr;
  json::object envelope(o->storage());  // on o's storage, so o moves in without a copy
  envelope["o"] = std::move(*o);
  return envelope;
}

OiParts Split_oi(const json::object& envelope) {
  const json::value* outer = envelope.if_contains("o");
  if (!outer || !outer->is_object()) return {};
  const json::value* inner = outer->get_object().if_contains("i");
  if (!inner || !inner->is_object()) return {};
  // The copy lies on the default storage, so i can be moved out of it without another copy. {"o":
  // {"page_id": "p", "i": {"a": 1}}} splits into {"page_id": "p"} and {"a": 1}.
  json::object o = Deep_copy(outer->get_object());
  json::object i = std::move(o["i"].get_object());
  // Moving the inner object out leaves the member "i" behind, so it is removed here.
  o.erase("i");
  return {std::move(o), std::move(i)};
}

json::object Deep_copy(const json::object& object) {
  // Copying the value is as deep as writing and re-reading it and keeps every number exactly as it was.
  return json::object(object, json::storage_ptr());
}

std::string j_str(const json::value* value) {
  if (!value) return {};
  return j_str(*value);
}

std::string j_str(const json::value& value) {
  if (const json::string* text = value.if_string()) return std::string(*text);
  return {};
}

std::string Map_to_json(const json::object& object) {
  try {
    // The value made here is a full copy of the object. It is built inside the try, so running out
    // of memory also ends in the empty text.
    return support::WriteJson(json::value(object));
  } catch (const std::exception&) {
    return {};
  }
}

void SendJSON(std::string text, http::Response& response) {
  response.header.set(http::bhttp::field::content_type, "application/json");
  response.body = std::move(text);
}

void AnswerError(http::Response& response, std::string_view source_tag, std::string_view cause,
                 std::string_view detail) {
  response.set_status(http::bhttp::status::ok);
  SendJSON(Map_to_json(Make_err(source_tag, cause, detail)), response);
}

}  // namespace bx::bt
