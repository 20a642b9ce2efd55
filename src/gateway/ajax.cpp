#include "gateway/ajax.hpp"

#include "bt/bt_client.hpp"
#include "bt/catch_all.hpp"
#include "bt/envelope.hpp"
#include "bt/ezjson.hpp"
#include "gateway/header_log.hpp"
#include "gateway/headers.hpp"
#include "gateway/session.hpp"
#include "gateway/state.hpp"
#include "support/json_writer.hpp"
#include "support/log.hpp"

#include <boost/json/array.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value.hpp>

#include <charconv>
#include <exception>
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

struct BodyRead {
  std::string body;
  std::optional<std::string> error;
};

// The first block of a relay's JSON arena: a small envelope and its answer fit; larger documents add blocks.
constexpr std::size_t kRelayJsonBlock = 4 * 1024;
// Envelopes and answers up to this size use the arena; kept small so holding a request beside its answer
// costs little memory.
constexpr std::size_t kRelayArenaLimit = 64 * 1024;

// The first read of a body without a length: a typical envelope fits.
constexpr std::uint64_t kAjaxFirstRead = 4 * 1024;

std::string TooLarge() {
  return "request body is larger than " + std::to_string(kAjaxRequestLimit) + " bytes";
}

asio::awaitable<BodyRead> ReadRequestBody(http::Request& req) {
  if (!req.exchange || req.exchange->BodyDone()) {
    // The core buffered the body (a route without streaming).
    if (req.body.size() > kAjaxRequestLimit) co_return BodyRead{{}, TooLarge()};
    co_return BodyRead{std::move(req.body), std::nullopt};
  }
  std::uint64_t announced = 0;
  auto length = req.header.find(bhttp::field::content_length);
  if (length != req.header.end()) {
    std::string_view text = length->value();
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), announced);
    if (ec == std::errc() && end == text.data() + text.size() && announced > kAjaxRequestLimit)
      co_return BodyRead{{}, TooLarge()};
  }
  BodyRead read;
  read.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(announced, kAjaxRequestLimit)));
  for (;;) {
    // Room for the announced rest (or a doubling of what came so far), so a small envelope does not clear a
    // whole read chunk; at most one byte beyond the limit, so an endless body is noticed without being stored.
    const std::uint64_t wanted = announced > read.body.size()
                                     ? announced - read.body.size()
                                     : std::max<std::uint64_t>(kAjaxFirstRead, read.body.size());
    std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(
        std::min<std::uint64_t>(wanted, kAjaxReadChunk), kAjaxRequestLimit + 1 - read.body.size()));
    std::size_t old = read.body.size();
    read.body.resize(old + room);
    boost::system::error_code ec;
    std::size_t n = co_await req.ReadBody(std::span<char>(read.body.data() + old, room), ec);
    read.body.resize(old + n);
    if (ec) co_return BodyRead{{}, ec.message()};
    if (read.body.size() > kAjaxRequestLimit) co_return BodyRead{{}, TooLarge()};
    if (n == 0 || req.exchange->BodyDone()) co_return read;
  }
}

std::string WriteIndented(json::value&& value) {
  return support::WriteJson(value, support::JsonStyle{.indent = true, .indent_text = "\t", .prefix = ""});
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

  BodyRead read = co_await ReadRequestBody(req);
  if (read.error) co_return AnswerError(resp, "l8kxy6sm1h", *read.error);
  if (DebugLog().enabled())
    DebugLog().Println("length of request for business tier: " + std::to_string(read.body.size()));

  // One arena for the JSON values of a small exchange: a few block allocations instead of one per member and
  // string, and values move between objects without copies. An arena frees nothing before the end, so a
  // large document takes the general heap and the request is freed before the answer comes.
  json::storage_ptr storage;
  if (read.body.size() <= kRelayArenaLimit)
    storage = json::make_shared_resource<json::monotonic_resource>(kRelayJsonBlock);
  bt::DecodedObject decoded = bt::DecodeObject(read.body, storage);
  if (!decoded.object) co_return AnswerError(resp, "315se5zkta", decoded.error);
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
    text = WriteIndented(std::move(request));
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

  http::ClientReply reply = co_await bt::PostDocument(state, std::move(text));
  if (reply.body_too_large || reply.answer_cut || reply.body.size() > kAjaxAnswerLimit)
    co_return AnswerError(resp, "sz257syxyy", reply.error_text.empty() ? "answer too large" : reply.error_text);
  if (!reply.ok()) co_return AnswerError(resp, "ys79uxuukr", reply.error_text);

  const json::storage_ptr answer_storage = reply.body.size() <= kRelayArenaLimit ? storage : json::storage_ptr();
  bt::DecodedObject answer = bt::DecodeObject(reply.body, answer_storage);
  if (!answer.object) co_return AnswerError(resp, "sz257syxyy", answer.error);
  reply.body = std::string();

  std::optional<json::object> wrapped;
  if (browser_o) {
    // The answer is built on the answer's storage; the browser's small "o" moves over if it is elsewhere.
    if (browser_o->storage().get() != answer_storage.get()) browser_o = json::object(*browser_o, answer_storage);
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
    answerText = WriteIndented(json::value(std::move(*stripped.answer)));
  } catch (const std::exception& failure) {
    co_return AnswerError(resp, "81x3c1ve5j", failure.what());
  }

  if (session.fromCookie && !stripped.token.empty() && stripped.token != session.token)
    SetCookie(state.settings, stripped.token, req, resp);

  if (state.settings.LogHeaders) {
    DebugLog().Println("zi4pzhfmfj Logging header with", DistinctHeaderNames(resp.header), "elements");
    co_await LogHttpHeader(state.settings.HeaderLogPath, resp.header, "ajax_header.txt");
  }

  const std::size_t length = answerText.size();
  resp.set_status(bhttp::status::ok);
  resp.body = std::move(answerText);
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
