#include "gateway/ajax.hpp"

#include "bt/bt_client.hpp"
#include "bt/catch_all.hpp"
#include "bt/envelope.hpp"
#include "bt/ezjson.hpp"
#include "gateway/header_log.hpp"
#include "gateway/headers.hpp"
#include "gateway/relay_budget.hpp"
#include "gateway/relay_text.hpp"
#include "gateway/session.hpp"
#include "gateway/state.hpp"
#include "http/body_reader.hpp"
#include "support/json_writer.hpp"
#include "support/log.hpp"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <charconv>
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

// Envelopes and answers up to this size need no share of the relay's memory budget; kept small so holding a
// request beside its answer costs little memory. Larger ones take their share.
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

json::object* ObjectMember(json::object& object, std::string_view key) {
  json::value* member = object.if_contains(key);
  return member && member->is_object() ? &member->get_object() : nullptr;
}

// The browser's request as the business tier gets it; a failure of the writer itself is "j6mb4lv8u9". Apart
// from the relay's frame, which its locals would take past the size Asio reuses.
RelayRequest EditedRequest(const http::Request& req, std::string& body, std::string_view session_token) {
  RequestEdits edits{.session_token = session_token, .address = std::nullopt};
  if (std::optional<std::string> address = ClientAddress(req))
    edits.address = RequestEdits::Address{std::move(*address), FirstValue(req, "X-Forwarded-For"),
                                          FirstValue(req, bhttp::field::host)};
  try {
    return WriteRelayRequest(body, edits);
  } catch (const std::exception& failure) {
    RelayRequest failed;
    failed.source_tag = "j6mb4lv8u9";
    failed.error = failure.what();
    return failed;
  }
}

// The answer's half of the relay, in a frame of its own: Asio reuses coroutine frames of up to 1,020 bytes,
// and the relay's locals for both halves in one came to more, so it came from malloc for every request.
asio::awaitable<void> AnswerRelay(const GatewayState& state, http::Request& req, http::Response& resp,
                                  const SessionRead& session, const BrowserO& browser, http::ClientReply& reply) {
  // The answer and the browser's "o" that wraps it, ahead of new requests: the business tier has done its part.
  // The share stays until the answer's text has been sent.
  MemoryBudget::Share answerShare;
  const std::uint64_t answerSize = reply.body.size() + browser.bytes();
  if (answerSize > kRelayArenaLimit) {
    if (auto refused = co_await TakeShare(answerShare, answerSize, true))
      co_return AnswerError(resp, kNoMemoryTag, *refused);
  }

  // Steps 10 to 13 in one pass: decoded, wrapped in the browser's "o" and a list of commands, the SessionToken
  // taken out, written as tab-indented text.
  RelayAnswer answer;
  try {
    answer = WriteRelayAnswer(reply.body, browser);
  } catch (const std::exception& failure) {
    co_return AnswerError(resp, "81x3c1ve5j", failure.what());
  }
  if (!answer.ok()) co_return AnswerError(resp, answer.source_tag, answer.error);
  reply.body = std::string();
  answerShare.ShrinkTo(answer.text.size());

  if (session.fromCookie && !answer.token.empty() && answer.token != session.token)
    SetCookie(state.settings, answer.token, req, resp);

  if (state.settings.LogHeaders) {
    DebugLog().Println("zi4pzhfmfj Logging header with", DistinctHeaderNames(resp.header), "elements");
    co_await LogHttpHeader(state.settings.HeaderLogPath, resp.header, "ajax_header.txt");
  }

  const std::size_t length = answer.text.size();
  resp.set_status(bhttp::status::ok);
  resp.body = std::move(answer.text);
  if (answerShare) resp.KeepUntilSent(std::make_shared<MemoryBudget::Share>(std::move(answerShare)));
  // The core writes the answer once the handler returns: what it will send, and no write error yet.
  DebugLog().Println("response written, body param length:", length);
  DebugLog().Println("response written, num bytes sent:", length);
  DebugLog().Println("response written, write error:", "");
}

// Steps 2 to 17; failures that are not answered here reach the catch-all of Ajax_handler.
asio::awaitable<void> Relay(http::Request& req, http::Response& resp) {
  const GatewayState& state = State(req);
  if (!co_await setAjaxHeaders(state.settings, resp)) co_return;

  SessionRead session = co_await readSessId(state, req);
  if (session.error) co_return AnswerError(resp, "y2b44kd8a2", *session.error);

  if (DebugLog().enabled()) DebugLog().Println("request referer:", FirstValue(req, bhttp::field::referer));

  // A large body takes its share of the relay's memory before it is read: at its announced length, or, without
  // one, at the limit once more than the arena's worth has come. Small ones never wait.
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

  // Steps 6 to 8 in one pass over the text: decoded, edited (address and session token in the params, "o" the
  // only member) and written as tab-indented text, without a tree.
  RelayRequest request = EditedRequest(req, read.body, session.token);
  if (!request.ok()) co_return AnswerError(resp, request.source_tag, request.error);
  read.body = std::string();
  // The browser's "o" waits for the answer; the text stays until the business tier has taken it.
  if (largeRequest) requestShare.ShrinkTo(request.text.size() + request.browser.bytes());

  http::ClientReply reply = co_await bt::PostDocument(state, std::move(request.text));
  // Given back before the answer's share is asked for, so no exchange waits while it holds a share.
  requestShare.Release();
  if (reply.body_too_large || reply.answer_cut || reply.body.size() > kAjaxAnswerLimit)
    co_return AnswerError(resp, "sz257syxyy", reply.error_text.empty() ? "answer too large" : reply.error_text);
  if (!reply.ok()) co_return AnswerError(resp, "ys79uxuukr", reply.error_text);

  co_await AnswerRelay(state, req, resp, session, request.browser, reply);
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

std::optional<std::string> ClientAddress(const http::Request& req) {
  asio::ip::address address = req.remote_address;
  if (address.is_unspecified()) return std::nullopt;
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  if (!address.is_v4()) return address.to_string();
  // The dotted form by hand: to_string goes through inet_ntop and a stream, a tenth of the relay's own work.
  std::string text;
  for (unsigned char byte : address.to_v4().to_bytes()) {
    if (!text.empty()) text += '.';
    char digits[4];
    const auto end = std::to_chars(digits, digits + sizeof digits, static_cast<unsigned>(byte)).ptr;
    text.append(digits, end);
  }
  return text;
}

std::optional<std::string> tagIpAddrs(const http::Request& req, json::object& parameterList) {
  std::optional<std::string> address = ClientAddress(req);
  if (!address) return std::string("missing port in address");

  json::value& params = parameterList["params"];
  if (!params.is_object()) params = json::object();
  json::object& members = params.get_object();
  members["ipAddress"] = *address;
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
