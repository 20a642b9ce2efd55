// Error objects: what a browser or caller gets instead of a result. The cause goes to the standard log under a
// fresh id; the object itself carries only that id and two fixed texts.
#pragma once

#include <boost/json/object.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace bx::bt {

inline constexpr std::string_view kErrText = "Check http server log for error details";

// n characters: the first a lower-case letter, the rest letters or digits, each a uniform draw from OpenSSL's
// random source. Gives the empty text when the random source fails, so a caller whose key guards something
// must treat an empty key for n > 0 as a failure.
std::string make_key(std::size_t n);

// Logs "Id: <id> SourceId: <tag> Err: <cause> <detail>" and gives {err_id, err, err_obj: "{}"}.
// The detail is logged as given: a caller logging a document passes it through RedactedJson.
boost::json::object Make_err(std::string_view source_tag, std::string_view cause, std::string_view detail);

// Compact JSON text; the empty text (and a log line) if the object cannot be written.
std::string map_to_str(const boost::json::object& object);

// Writes the object's compact JSON text (secret members redacted) as one line of the standard log.
void err_to_fmt(const boost::json::object& object);

// An error value: source tag, cause and detail. Mapify and Error each make a fresh error object, so each
// call logs one more "Id:" line with a new id.
struct Sess_error {
  std::string id;
  std::string error;
  std::string err_obj;

  boost::json::object Mapify() const;
  std::string Error() const;
};

}  // namespace bx::bt
