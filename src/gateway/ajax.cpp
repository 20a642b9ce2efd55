#include "gateway/ajax.hpp"

#include "bt/bt_client.hpp"
#include "bt/catch_all.hpp"
#include "bt/envelope.hpp"
#include "bt/ezjson.hpp"
#include "gateway/header_log.hpp"
#include "gateway/headers.hpp"
#include "gateway/relay_budget.hpp"
#include "gateway/session.hpp"
#include "gateway/state.hpp"
#include "http/body_reader.hpp"
#include "support/json_writer.hpp"
#include "support/log.hpp"
#include "support/page_arena.hpp"

#include <boost/json/array.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <utility>

namespace bx::gateway {

namespace {

namespace json = boost::json;
using support::DebugLog;

// Runs on every way out of the handler.
template <class Fn>
class ScopeExit {
 public:
  explicit ScopeExit(Fn fn) : fn_(std::move(fn)) {}
  ~ScopeExit() { fn_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  Fn fn_;
};

// The first value of a request header, or the empty text.
template <class Name>
std::string_view FirstValue(const http::Request& req, Name name) {
  auto found = req.header.find(name);
  if (found == req.header.end()) return {};
  return std::string_view(found->value().data(), found->value().size());
}

using bt::AnswerError;

// The first block of a relay's JSON arena: a small envelope and its answer fit; larger documents add blocks.
constexpr std::size_t kRelayJsonBlock = 4 * 1024;
// Envelopes and answers up to this size use the arena; kept small so holding a request beside its answer
// costs little memory. Larger ones take their share of the relay's memory budget.
constexpr std::size_t kRelayArenaLimit = 64 * 1024;

// A source tag of the relay's memory budget (the steps name none): no share within the time limit, or the line
// of waiting requests is full.
constexpr std::string_view kNoMemoryTag = "8k51mpt4ye";

// The share of a document of `size` bytes; none, or why there is none.
asio::awaitable<std::optional<std::string>> TakeShare(MemoryBudget::Share& share, std::uint64_t size, bool first) {
  const std::shared_ptr<MemoryBudget> budget = relayBudget;
  MemoryBudget::Grant grant = co_await budget->Acquire(size * kRelayMemoryFactor, first);
  switch (grant.outcome) {
    case MemoryBudget::Outcome::granted:
      share = std::move(grant.share);
      co_return std::nullopt;
    case MemoryBudget::Outcome::timed_out:
      co_return "relay memory budget: no room for a document of " + std::to_string(size) + " bytes within " +
          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(budget->wait()).count()) + " ms";
    case MemoryBudget::Outcome::queue_full:
      break;
  }
  co_return "relay memory budget: no room for a document of " + std::to_string(size) +
      " bytes, and too many requests wait";
}

// Room for the indented text of a large document, so the text is not copied at each doubling; room never
// written to costs address space, not memory. Each value, which takes at least its own 16 bytes in the tree,
// needs at most a line break, a tab per level (the decoder's depth and the answer's four levels of wrapping),
// a number's 26 characters and the separators; each byte of its strings and keys at most six (\u escapes),
// counting the few members the relay adds.
std::size_t IndentedRoom(std::size_t tree_bytes, std::size_t source_bytes) {
  return (tree_bytes / sizeof(json::value) + 1) * (bt::kMaxJsonDepth + 4 + 32) +
         6 * (source_bytes + kRelayJsonBlock);
}

std::string WriteIndented(json::value&& value, std::size_t room = 0) {
  const support::JsonStyle style{.indent = true, .indent_text = "\t", .prefix = ""};
  if (room == 0) return support::WriteJson(value, style);
  support::JsonWriter writer(style);
  try {
    writer.Reserve(room);
  } catch (const std::bad_alloc&) {
    // Without the room the text still grows as it is written.
  }
  writer.Value(value);
  return writer.take();
}

// Rebuilds the object on another storage (an object assigned across storages would stay on its own).
void MoveTo(std::optional<json::object>& object, json::storage_ptr storage) {
  json::object moved(*object, std::move(storage));
  object.reset();
  object.emplace(std::move(moved));
}

json::object* ObjectMember(json::object& object, std::string_view key) {
  json::value* member = object.if_contains(key);
  return member && member->is_object() ? &member->get_object() : nullptr;
}

// Steps 2 to 17; failures that are not answered here reach the catch-all of Ajax_handler.
asio::awaitable<void> Relay(http::Request& req, http::Response& resp) {
  const GatewayState& state = State(req);
  if (!co_await setAjaxHeaders(state.settings, resp)) co_return;

  SessionRead session = co_await readSessId(state, req);
  if (session.error) co_return AnswerError(resp, "y2b44kd8a2", *session.error);

  DebugLog().Println("request referer:", FirstValue(req, bhttp::field::referer));

  // A large body takes its share of the relay's memory before it is read: at its announced length, or, without
  // one, at the limit once more than the arena's worth has come. Small ones never wait.
  support::PageArena requestPages;  // before every value that may live on them
  support::PageArena answerPages;
  support::PageArena stackPages;
  MemoryBudget::Share requestShare;
  http::BodyReader reader(req, kAjaxRequestLimit);
  if (!reader.finished()) {
    const std::optional<std::uint64_t> announced = reader.announced();
    if (announced && *announced > kRelayArenaLimit) {
      if (auto refused = co_await TakeShare(requestShare, *announced, false))
        co_return AnswerError(resp, kNoMemoryTag, *refused);
    }
    co_await reader.Read(announced ? UINT64_MAX : kRelayArenaLimit);
    if (!reader.finished()) {
      if (auto refused = co_await TakeShare(requestShare, kAjaxRequestLimit, false))
        co_return AnswerError(resp, kNoMemoryTag, *refused);
      co_await reader.Read();
    }
  }
  http::BodyRead& read = reader.result();
  if (!read.ok()) co_return AnswerError(resp, "l8kxy6sm1h", read.error_text);
  const bool largeRequest = read.body.size() > kRelayArenaLimit;
  if (largeRequest && !requestShare) {
    // The core buffered it.
    if (auto refused = co_await TakeShare(requestShare, read.body.size(), false))
      co_return AnswerError(resp, kNoMemoryTag, *refused);
  }
  if (DebugLog().enabled())
    DebugLog().Println("length of request for business tier: " + std::to_string(read.body.size()));

  // One arena for the JSON values of a small exchange: a few block allocations instead of one per member and
  // string, and values move between objects without copies. A large document has pages of its own, given
  // back as soon as it is written, so the request is freed before the answer comes.
  json::storage_ptr storage;
  if (largeRequest)
    storage = json::storage_ptr(&requestPages);
  else
    storage = json::make_shared_resource<json::monotonic_resource>(kRelayJsonBlock);
  bt::DecodedObject decoded = largeRequest ? bt::DecodeObject(read.body, storage, json::storage_ptr(&stackPages))
                                           : bt::DecodeObject(read.body, storage);
  stackPages.Release();
  if (!decoded.object) co_return AnswerError(resp, "315se5zkta", decoded.error);
  const std::size_t bodySize = read.body.size();
  read.body = std::string();
  json::object& body = *decoded.object;

  // The envelope is edited in place: the same result as taking it apart and joining it again, without copies.
  json::object* o = ObjectMember(body, "o");
  json::object* i = o ? ObjectMember(*o, "i") : nullptr;
  const bool envelope = i != nullptr;
  if (envelope) {
    tagIpAddrs(req, *i);
    json::object* params = ObjectMember(*i, "params");
    if (!params) co_return AnswerError(resp, "8eqvj6okm1", "params is not an object");
    (*params)["sessionToken"] = session.token;
    if (body.size() != 1) {
      // A joined envelope has "o" as its only member.
      json::object joined(storage);
      joined["o"] = std::move(body["o"]);
      body = std::move(joined);
    }
  }

  json::value request(std::move(body));
  std::string text;
  try {
    text = WriteIndented(std::move(request), largeRequest ? IndentedRoom(requestPages.used(), bodySize) : 0);
  } catch (const std::exception& failure) {
    co_return AnswerError(resp, "j6mb4lv8u9", failure.what());
  }
  // The browser's "o" without its "i" wraps the answer.
  std::optional<json::object> browser_o;
  if (envelope) {
    browser_o = std::move(request.get_object()["o"].get_object());
    browser_o->erase("i");
  }
  request = nullptr;
  if (largeRequest) {
    // The browser's "o" moves to the answer's pages, and the request's go back; the text stays until the
    // business tier has taken it.
    if (browser_o) MoveTo(browser_o, json::storage_ptr(&answerPages));
    requestPages.Release();
    requestShare.ShrinkTo(text.size() + answerPages.used());
  }

  http::ClientReply reply = co_await bt::PostDocument(state, std::move(text));
  // Given back before the answer's share is asked for, so no exchange waits while it holds a share.
  requestShare.Release();
  if (reply.body_too_large || reply.answer_cut || reply.body.size() > kAjaxAnswerLimit)
    co_return AnswerError(resp, "sz257syxyy", reply.error_text.empty() ? "answer too large" : reply.error_text);
  if (!reply.ok()) co_return AnswerError(resp, "ys79uxuukr", reply.error_text);

  // The answer and the browser's "o" that wraps it, ahead of new requests: the business tier has done its part.
  // The share stays until the answer's text has been sent.
  MemoryBudget::Share answerShare;
  const std::uint64_t answerSize = reply.body.size() + answerPages.used();
  const bool largeAnswer = answerSize > kRelayArenaLimit;
  if (largeAnswer) {
    if (auto refused = co_await TakeShare(answerShare, answerSize, true))
      co_return AnswerError(resp, kNoMemoryTag, *refused);
  }

  const json::storage_ptr answer_storage =
      largeRequest || largeAnswer ? json::storage_ptr(&answerPages) : storage;
  bt::DecodedObject answer = largeAnswer
                                 ? bt::DecodeObject(reply.body, answer_storage, json::storage_ptr(&stackPages))
                                 : bt::DecodeObject(reply.body, answer_storage);
  stackPages.Release();
  if (!answer.object) co_return AnswerError(resp, "sz257syxyy", answer.error);
  reply.body = std::string();

  std::optional<json::object> wrapped;
  if (browser_o) {
    // The answer is built on the answer's storage; the browser's small "o" moves over if it is elsewhere.
    if (browser_o->storage().get() != answer_storage.get()) MoveTo(browser_o, answer_storage);
    json::object commands(answer_storage);
    json::array cmds(answer_storage);
    cmds.emplace_back(std::move(*answer.object));
    commands["cmds"] = std::move(cmds);
    wrapped = bt::Combine_oi(std::move(browser_o), std::move(commands));
  }

  StrippedAnswer stripped = stripSessionToken(std::move(wrapped));
  if (stripped.error) co_return AnswerError(resp, stripped.source_tag, *stripped.error);

  std::string answerText;
  try {
    answerText = WriteIndented(json::value(std::move(*stripped.answer)),
                               largeAnswer ? IndentedRoom(answerPages.used(), answerSize) : 0);
  } catch (const std::exception& failure) {
    co_return AnswerError(resp, "81x3c1ve5j", failure.what());
  }
  answerPages.Release();
  answerShare.ShrinkTo(answerText.size());

  if (session.fromCookie && !stripped.token.empty() && stripped.token != session.token)
    SetCookie(state.settings, stripped.token, req, resp);

  if (state.settings.LogHeaders) {
    DebugLog().Println("zi4pzhfmfj Logging header with", DistinctHeaderNames(resp.header), "elements");
    co_await LogHttpHeader(state.settings.HeaderLogPath, resp.header, "ajax_header.txt");
  }

  const std::size_t length = answerText.size();
  resp.set_status(bhttp::status::ok);
  resp.body = std::move(answerText);
  if (answerShare) resp.KeepUntilSent(std::make_shared<MemoryBudget::Share>(std::move(answerShare)));
  // The core writes the answer once the handler returns: what it will send, and no write error yet.
  DebugLog().Println("response written, body param length:", length);
  DebugLog().Println("response written, num bytes sent:", length);
  DebugLog().Println("response written, write error:", "");
}

}  // namespace

asio::awaitable<void> Ajax_handler(http::Request& req, http::Response& resp) {
  ScopeExit exitLine([] { DebugLog().Println("exit /aj"); });
  co_await bt::CatchAll(Relay(req, resp),
                        [&resp](std::string_view failure) { AnswerError(resp, "e0uxqpx3ty", failure); });
}

void RegisterAjaxRoutes(http::Router& router, std::string_view prefix) {
  router.Handle(std::string(prefix) + "/api", &Ajax_handler, kAjaxRouteOptions);
  router.Handle(std::string(prefix) + "/aj", &Ajax_handler, kAjaxRouteOptions);
}

std::optional<std::string> tagIpAddrs(const http::Request& req, json::object& parameterList) {
  asio::ip::address address = req.remote_address;
  if (address.is_unspecified()) return std::string("missing port in address");
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());

  json::value& params = parameterList["params"];
  if (!params.is_object()) params = json::object();
  json::object& members = params.get_object();
  members["ipAddress"] = address.to_string();
  members["forwardingipAddress"] = FirstValue(req, "X-Forwarded-For");
  members["url"] = FirstValue(req, bhttp::field::host);
  return std::nullopt;
}

StrippedDoc stripSessionTokenFromDoc(json::object& doc) {
  json::value* custom = doc.if_contains("CustomObject");
  if (!custom) return {};
  if (!custom->is_object()) return {{}, "CustomObject is not an object"};
  json::object& members = custom->get_object();
  auto token = members.find("SessionToken");
  if (token == members.end()) return {};
  StrippedDoc stripped;
  stripped.token = token->value().is_string() ? std::string(token->value().get_string())
                                              : support::WriteJson(token->value());
  members.erase(token);
  return stripped;
}

StrippedAnswer stripSessionToken(std::optional<json::object> wrapped) {
  static const json::object kNothing;
  json::object* o = wrapped ? ObjectMember(*wrapped, "o") : nullptr;
  json::object* i = o ? ObjectMember(*o, "i") : nullptr;
  auto found = bt::ezjson::KnownArray(i ? *i : kNothing, "cmds");
  if (!found.ok()) return {std::nullopt, {}, found.error, "me8gyl24yy"};

  json::array commands = std::move(i->at("cmds").get_array());
  std::string token;
  for (json::value& command : commands) {
    if (!command.is_object()) return {std::nullopt, {}, "command is not an object", "e0uxqpx3ty"};
    json::object* co = ObjectMember(command.get_object(), "o");
    json::object* ci = co ? ObjectMember(*co, "i") : nullptr;
    if (!ci) {
      // Not an envelope: joining its absent parts gives nothing.
      command = nullptr;
      continue;
    }
    StrippedDoc doc = stripSessionTokenFromDoc(*ci);
    if (doc.error) return {std::nullopt, {}, doc.error, "e0uxqpx3ty"};
    if (token.empty()) token = std::move(doc.token);
    if (command.get_object().size() != 1) {
      json::object joined(command.storage());
      joined["o"] = std::move(command.get_object()["o"]);
      command = std::move(joined);
    }
  }

  json::object outer = std::move(*o);
  json::object inner(outer.storage());
  inner["cmds"] = std::move(commands);
  outer["i"] = std::move(inner);
  json::object answer(outer.storage());
  answer["o"] = std::move(outer);
  return {std::move(answer), std::move(token), std::nullopt, {}};
}

}  // namespace bx::gateway
