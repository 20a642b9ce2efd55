// One document request to the business tier: the form check of the envelope, the POST through BtClient and
// the decoding of the answer. The caller first takes a peek value ("{}" when the envelope is well formed,
// else an error object's text) and only then, and only after "{}", the RequestReply. RequestDocument runs
// those steps for a handler and says how the request ended, down to the reply document's documentError.
#pragma once

#include "bt/errors.hpp"
#include "bt/state.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace bx::bt {

namespace asio = boost::asio;

struct RequestReply {
  bool Has_error = false;     // Reply is an error object rather than the business tier's answer
  std::string Page_id;        // the request envelope's o.page_id
  boost::json::object Reply;  // the reply envelope, or an error object
};

struct SetupResult {
  std::string page_id;
  std::optional<boost::json::object> o;
  std::optional<boost::json::object> i;
  std::optional<Sess_error> error;  // set when the form check failed (already logged)
};

// The form check: o and i must be objects and o.page_id a non-empty string.
SetupResult setup(const boost::json::object& envelope);

// Decodes text that must be a JSON object; otherwise the error object made with the source tag.
boost::json::object sess_read_map(std::string_view text, std::string_view source_tag);

// Puts the object's compact JSON text into the slot that stands in for the peek queue.
void send_map(std::string& queue, const boost::json::object& object);

// The request task with its two queues as one coroutine pair: what the task would send on the peek queue is
// what Peek gives, and the RequestReply it would send on the reply queue is what Reply gives. Nothing is
// posted before Peek has given "{}" and Reply is awaited.
class doc_request_no_queue {
 public:
  // The request goes to the business tier of `state`, which must outlive it.
  doc_request_no_queue(const BtState& state, boost::json::object envelope);
  // For an envelope too large to pass through a tree, written by the caller as the JSON writer would write it:
  // `envelope` is what the form check reads (the same envelope with its large value left out), `text` what
  // is posted.
  doc_request_no_queue(const BtState& state, boost::json::object envelope, std::string text);

  // Runs the form check (logging its failure) once; later calls give the same value.
  asio::awaitable<std::string> Peek();
  // Posts the envelope and decodes the answer. After a failed form check no POST is made and the reply
  // carries the peek's error object, so a caller that waits anyway is answered instead of hanging.
  asio::awaitable<RequestReply> Reply();

 private:
  const BtState& state_;
  boost::json::object envelope_;
  std::optional<std::string> text_;
  std::optional<std::string> peek_;
  std::optional<boost::json::object> peek_error_;
  std::string page_id_;
};

// For callers without a page: wraps the parameter list as {"o": {"page_id": "xxxxxxx", "i": params}} and
// runs one request.
asio::awaitable<RequestReply> docReqNoQueue(const BtState& state, boost::json::object params);

// The reply envelope's "i" (in place: a chunk reply is large), or an empty object when the reply has none.
const boost::json::object& ReplyDocument(const boost::json::object& reply);

// A documentError member of a reply document. Each reader has its own test of it: some fail on a string,
// others on a value that is present but not a string.
struct DocumentError {
  bool is_string = false;
  std::string text;          // when it is a string
  std::string lookup_error;  // when it is not: the lookup's error text
};
// None when the document has no documentError member.
std::optional<DocumentError> ReadDocumentError(const boost::json::object& document);

// One document request as a handler reads it: the peek, then the reply, then the reply's document and its
// documentError. The caller writes its own log lines for each way it can end.
struct DocumentOutcome {
  enum class Kind {
    peek_failed,     // peek holds the error object's text; nothing was posted
    reply_failed,    // reply.Reply is an error object
    no_document,     // the reply has no object "i" inside an object "o"; document() is empty
    document_error,  // the document has a documentError (documentError says which kind)
    document,        // the document, without documentError
  };
  Kind kind = Kind::peek_failed;
  std::string peek;
  RequestReply reply;  // from reply_failed on
  std::optional<DocumentError> documentError;

  // The reply's "i", read in place; an empty object for the first three kinds.
  const boost::json::object& document() const { return ReplyDocument(reply.Reply); }
  bool failed() const { return kind == Kind::peek_failed || kind == Kind::reply_failed; }
};

// Runs one document request: takes the peek and, only after "{}", the reply.
asio::awaitable<DocumentOutcome> RequestDocument(const BtState& state, boost::json::object envelope);
// The same with the text written by the caller (see doc_request_no_queue).
asio::awaitable<DocumentOutcome> RequestDocument(const BtState& state, boost::json::object envelope,
                                                 std::string text);

}  // namespace bx::bt
