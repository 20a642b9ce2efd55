// What the file handlers read out of a business-tier reply: its inner document and its documentError.
#pragma once

#include <boost/json/object.hpp>

#include <string>

namespace bx::files {

// The reply envelope's "i" (in place: a chunk reply is large), or an empty object when the reply has none.
const boost::json::object& ReplyDocument(const boost::json::object& reply);

struct DocumentError {
  bool present = false;
  bool is_string = false;
  std::string text;          // when it is a string
  std::string lookup_error;  // when it is present but not a string: the lookup's error text
};
DocumentError ReadDocumentError(const boost::json::object& document);

}  // namespace bx::files
