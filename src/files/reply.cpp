/*
 * Steps down a parsed reply to its inner document and sorts that document's error member into
 * absent, string text or lookup failure.
 */
#include "files/reply.hpp"

#include "bt/ezjson.hpp"

namespace bx::files {

const boost::json::object& ReplyDocument(const boost::json::object& reply) {
  // Static because callers get a reference, which must stay valid after the call even when there
  // is no inner document.
  static const boost::json::object empty;
  const boost::json::value* o = reply.if_contains("o");
  if (!o || !o->is_object()) return empty;
  const boost::json::value* i = o->as_object().if_contains("i");
  return i && i->is_object() ? i->as_object() : empty;
}

DocumentError ReadDocumentError(const boost::json::object& document) {
  DocumentError result;
  if (!document.contains("documentError")) return result;
  result.present = true;
  bt::ezjson::Found<std::string> found = bt::ezjson::KnownString(document, "documentError");
  result.is_string = found.ok();
  if (found.ok())
    result.text = std::move(found.value);
  else
    result.lookup_error = *found.error;
  return result;
}

}  // namespace bx::files
