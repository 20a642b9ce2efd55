/*
 * Sends one document request to the business tier and sorts what comes back into an outcome. Peek
 * checks the envelope through setup and gives "{}" when it is accepted; Reply posts it and decodes
 * the answer; Run takes the two in that order, then looks for a document and its documentError.
 * Refused envelopes, failed posts and unreadable answers come back as error objects in the reply,
 * not as exceptions. Peek's result is kept in the request object, so Reply can rely on it or start
 * the check itself.
 */
#include "bt/doc_request.hpp"

#include "bt/bt_client.hpp"
#include "bt/bt_interface.hpp"
#include "bt/envelope.hpp"
#include "bt/ezjson.hpp"
#include "bt/redact.hpp"
#include "bt/settings.hpp"
#include "support/json_writer.hpp"

#include <exception>

namespace bx::bt {

namespace json = boost::json;

// The result's page_id, o and i are filled only when the envelope passes; on failure only error is
// set.
SetupResult setup(const json::object& envelope) {
  SetupResult result;
  OiParts parts = Split_oi(envelope);
  if (!parts.o || !parts.i) {
    // The envelope may carry sessionToken (or Token), so its text is redacted before it is logged.
    result.error = Sess_error{"i1hwlsfbnu", "o/i JSON format is required", RedactedJson(envelope)};
  } else {
    result.page_id = j_str(parts.o->if_contains("page_id"));
    if (result.page_id.empty()) result.error = Sess_error{"i1cuz3vsdx", "page_id is required", ""};
  }
  if (result.error) {
    err_to_fmt(result.error->Mapify());
    return result;
  }
  result.o = std::move(parts.o);
  result.i = std::move(parts.i);
  return result;
}

// Text that does not decode yields an error object built with source_tag, so the caller gets an
// object either way.
json::object sess_read_map(std::string_view text, std::string_view source_tag) {
  DecodedObject decoded = DecodeObject(text);
  if (!decoded.object) return Make_err(source_tag, decoded.error, text);
  return std::move(*decoded.object);
}

void send_map(std::string& queue, const json::object& object) { queue = map_to_str(object); }

doc_request_no_queue::doc_request_no_queue(const BtState& state, json::object envelope)
    : state_(state), envelope_(std::move(envelope)) {}

// The given text is what Reply posts, while setup checks the envelope, so the two must describe
// the same request.
doc_request_no_queue::doc_request_no_queue(const BtState& state, json::object envelope, std::string text)
    : state_(state), envelope_(std::move(envelope)), text_(std::move(text)) {}

asio::awaitable<std::string> doc_request_no_queue::Peek() {
  // The check runs once; later calls return the kept text, so no second error object is made.
  if (!peek_) {
    SetupResult checked = setup(envelope_);
    peek_.emplace();
    if (checked.error) {
      // Error gives the text of a fresh error object: the second "Id:" line, with a new id.
      json::object error = sess_read_map(checked.error->Error(), "l5gj8chmha");
      send_map(*peek_, error);
      peek_error_ = std::move(error);
    } else {
      *peek_ = "{}";
      page_id_ = std::move(checked.page_id);
    }
  }
  co_return *peek_;
}

asio::awaitable<RequestReply> doc_request_no_queue::Reply() {
  if (!peek_) co_await Peek();
  if (peek_error_) co_return RequestReply{true, page_id_, *peek_error_};

  std::string text;
  try {
    // A given text is moved out here, so a request object made with one is good for a single
    // Reply.
    text = text_ ? std::move(*text_) : support::WriteJson(json::value(envelope_));
  } catch (const std::exception& failure) {
    co_return RequestReply{true, page_id_, Make_err("ycz7jlx13l", "Data format error", failure.what())};
  }

  // The local copy keeps the client alive while the post is suspended.
  std::shared_ptr<http::Client> client = state_.BtClient;
  if (!client) co_return RequestReply{true, page_id_, Make_err("m2jx92baa1", "no business-tier client", "")};
  http::ClientReply answer;
  try {
    answer = co_await client->Post(state_.settings.GetDocUrl, std::move(text), "application/json");
  } catch (const std::exception& failure) {
    // The exception becomes an error code so that CountExchange records a failure and the checks
    // below answer it like any other failed post.
    answer.ec = boost::system::errc::make_error_code(boost::system::errc::io_error);
    answer.error_text = failure.what();
  }
  CountExchange(answer);

  // A body above the client's limit, or one that broke off, is never decoded: a cut-off document must not
  // pass for a whole one.
  if (answer.body_too_large || answer.answer_cut) {
    std::string detail = answer.error_text.empty() ? "answer body above the size limit" : answer.error_text;
    co_return RequestReply{true, page_id_, Make_err("gph3fis59h", "Return data is not valid JSON", detail)};
  }
  // Tested after the cut-off case, so a broken-off answer that also carries an error code is
  // reported as gph3fis59h, not m2jx92baa1.
  if (answer.ec) {
    std::string cause = answer.error_text.empty() ? answer.ec.message() : answer.error_text;
    co_return RequestReply{true, page_id_, Make_err("m2jx92baa1", cause, "")};
  }
  // The status is not examined: any answer whose body is a JSON object is the business tier's reply.
  DecodedObject decoded = DecodeObject(answer.body);
  if (!decoded.object)
    co_return RequestReply{true, page_id_, Make_err("gph3fis59h", "Return data is not valid JSON", decoded.error)};
  co_return RequestReply{false, page_id_, std::move(*decoded.object)};
}

asio::awaitable<RequestReply> docReqNoQueue(const BtState& state, json::object params) {
  // The fixed page_id only has to be non-empty to pass the check in setup.
  std::optional<json::object> envelope = Combine_oi(json::object{{"page_id", "xxxxxxx"}}, std::move(params));
  doc_request_no_queue request(state, std::move(*envelope));
  if (co_await request.Peek() != "{}")
    co_return RequestReply{true, "xxxxx", Make_err("jtn3935nr1", "Invalid response", "")};
  co_return co_await request.Reply();
}

namespace {

// The reply envelope's "i", or null when the reply has none.
const json::object* InnerDocument(const json::object& reply) {
  const json::value* o = reply.if_contains("o");
  const json::value* i = o && o->is_object() ? o->get_object().if_contains("i") : nullptr;
  return i && i->is_object() ? &i->get_object() : nullptr;
}

}  // namespace

const json::object& ReplyDocument(const json::object& reply) {
  // Static, so the reference stays valid after the return; when a document is found, the reference
  // points into reply, which must outlive its use.
  static const json::object empty;
  const json::object* document = InnerDocument(reply);
  return document ? *document : empty;
}

std::optional<DocumentError> ReadDocumentError(const json::object& document) {
  // Presence alone counts as an error: a documentError that cannot be read as a string still gives
  // a result, with the reason in lookup_error.
  if (!document.contains(kDocumentError)) return std::nullopt;
  DocumentError result;
  ezjson::Found<std::string> found = ezjson::KnownString(document, kDocumentError);
  result.is_string = found.ok();
  if (found.ok())
    result.text = std::move(found.value);
  else
    result.lookup_error = *found.error;
  return result;
}

namespace {

asio::awaitable<DocumentOutcome> Run(doc_request_no_queue& request) {
  DocumentOutcome outcome;
  outcome.peek = co_await request.Peek();
  if (outcome.peek != "{}") {
    outcome.kind = DocumentOutcome::Kind::peek_failed;
    co_return outcome;
  }
  outcome.reply = co_await request.Reply();
  if (outcome.reply.Has_error) {
    outcome.kind = DocumentOutcome::Kind::reply_failed;
    co_return outcome;
  }
  // ReplyDocument would not do here, because it makes a missing "i" look like an empty document.
  const json::object* document = InnerDocument(outcome.reply.Reply);
  if (!document) {
    outcome.kind = DocumentOutcome::Kind::no_document;
    co_return outcome;
  }
  outcome.documentError = ReadDocumentError(*document);
  outcome.kind = outcome.documentError ? DocumentOutcome::Kind::document_error : DocumentOutcome::Kind::document;
  co_return outcome;
}

}  // namespace

// The request lives in this coroutine's frame until Run finishes, since Run holds only a reference
// to it; state must outlive the wait too.
asio::awaitable<DocumentOutcome> RequestDocument(const BtState& state, json::object envelope) {
  doc_request_no_queue request(state, std::move(envelope));
  co_return co_await Run(request);
}

asio::awaitable<DocumentOutcome> RequestDocument(const BtState& state, json::object envelope, std::string text) {
  doc_request_no_queue request(state, std::move(envelope), std::move(text));
  co_return co_await Run(request);
}

}  // namespace bx::bt
