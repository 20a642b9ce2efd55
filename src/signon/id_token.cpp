#include "signon/id_token.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <memory_resource>
#include <set>
#include <string_view>

namespace bx::signon {

namespace {

namespace json = boost::json;

// Room for the top-level names of a usual ID token (a dozen claims) and their set's nodes.
constexpr std::size_t kTopNamesArenaBytes = 2048;

// Writes what the parser reads; strings, keys and numbers may come in parts. Without a writer it only checks
// the text (and the top-level names).
class ReplayHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  ReplayHandler(support::JsonWriter* out, bool unique_top, std::pmr::memory_resource* memory)
      : out_(out), unique_top_(unique_top), top_keys_(memory) {}

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) {
    ++depth_;
    if (out_) out_->BeginObject();
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    --depth_;
    if (out_) out_->EndObject();
    return true;
  }
  bool on_array_begin(boost::system::error_code&) {
    ++depth_;
    if (out_) out_->BeginArray();
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) {
    --depth_;
    if (out_) out_->EndArray();
    return true;
  }
  bool on_key_part(json::string_view part, std::size_t, boost::system::error_code&) {
    text_.append(part.data(), part.size());
    return true;
  }
  bool on_key(json::string_view part, std::size_t, boost::system::error_code& ec) {
    text_.append(part.data(), part.size());
    if (unique_top_ && depth_ == 1 && !top_keys_.emplace(std::string_view(text_)).second) {
      duplicate_ = text_;
      ec = json::error::syntax;
      return false;
    }
    if (out_) out_->Key(text_);
    text_.clear();
    return true;
  }
  bool on_string_part(json::string_view part, std::size_t, boost::system::error_code&) {
    if (out_) text_.append(part.data(), part.size());
    return true;
  }
  bool on_string(json::string_view part, std::size_t, boost::system::error_code&) {
    if (!out_) return true;
    text_.append(part.data(), part.size());
    out_->String(text_);
    text_.clear();
    return true;
  }
  bool on_number_part(json::string_view part, boost::system::error_code&) {
    if (out_) text_.append(part.data(), part.size());
    return true;
  }
  bool on_int64(std::int64_t, json::string_view part, boost::system::error_code&) { return Number(part); }
  bool on_uint64(std::uint64_t, json::string_view part, boost::system::error_code&) { return Number(part); }
  bool on_double(double, json::string_view part, boost::system::error_code&) { return Number(part); }
  bool on_bool(bool value, boost::system::error_code&) {
    if (out_) out_->Bool(value);
    return true;
  }
  bool on_null(boost::system::error_code&) {
    if (out_) out_->Null();
    return true;
  }
  bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(json::string_view, boost::system::error_code&) { return true; }

  const std::string& duplicate() const { return duplicate_; }

 private:
  bool Number(json::string_view part) {
    if (!out_) return true;
    text_.append(part.data(), part.size());
    out_->NumberLiteral(text_);
    text_.clear();
    return true;
  }

  support::JsonWriter* out_;
  bool unique_top_;
  int depth_ = 0;
  std::string text_;
  std::pmr::set<std::pmr::string, std::less<>> top_keys_;
  std::string duplicate_;
};

bool Numeric(const json::value* value, double& out) {
  if (!value) return false;
  if (value->is_int64()) out = static_cast<double>(value->get_int64());
  else if (value->is_uint64()) out = static_cast<double>(value->get_uint64());
  else if (value->is_double()) out = value->get_double();
  else return false;
  return true;
}

bool AudienceHas(const json::value& aud, std::string_view client_id) {
  if (aud.is_string()) return aud.get_string() == client_id;
  if (!aud.is_array()) return false;
  for (const json::value& entry : aud.get_array())
    if (entry.is_string() && entry.get_string() == client_id) return true;
  return false;
}

std::string CheckClaims(const json::object& claims, const IdTokenSettings& settings, std::string_view nonce,
                        std::chrono::system_clock::time_point now) {
  const json::value* iss = claims.if_contains("iss");
  if (!iss || !iss->is_string() || iss->get_string() != settings.issuer)
    return "iss does not match the issuer " + settings.issuer;
  const json::value* aud = claims.if_contains("aud");
  if (!aud || !AudienceHas(*aud, settings.client_id)) return "aud does not contain the client id";
  if (const json::value* azp = claims.if_contains("azp");
      azp && !(azp->is_string() && azp->get_string() == settings.client_id))
    return "azp is not the client id";
  const double seconds = std::chrono::duration<double>(now.time_since_epoch()).count();
  const double skew = static_cast<double>(kClockSkew.count());
  double exp = 0;
  if (!Numeric(claims.if_contains("exp"), exp)) return "exp is missing or not a number";
  if (seconds > exp + skew) return "the token has expired";
  for (const char* name : {"nbf", "iat"}) {
    const json::value* member = claims.if_contains(name);
    if (!member) continue;
    double when = 0;
    if (!Numeric(member, when)) return std::string(name) + " is not a number";
    if (when > seconds + skew) return std::string(name) + " is in the future";
  }
  const json::value* sent = claims.if_contains("nonce");
  if (!sent || !sent->is_string() || nonce.empty() || sent->get_string() != nonce)
    return "nonce does not match the login";
  return {};
}

// The text's own errors first, as a writer would meet them; out may be null.
std::string Replay(std::string_view text, support::JsonWriter* out, bool unique_top_members) {
  // A usual token's top-level names fit on the stack; more spill to the heap.
  std::byte names[kTopNamesArenaBytes];
  std::pmr::monotonic_buffer_resource memory(names, sizeof names);
  json::basic_parser<ReplayHandler> parser(json::parse_options{}, out, unique_top_members, &memory);
  boost::system::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used != text.size()) return "the claims are followed by more text";
  if (!parser.handler().duplicate().empty()) return "the member " + parser.handler().duplicate() + " is repeated";
  if (ec) return "the claims are not JSON: " + ec.message();
  return {};
}

}  // namespace

SignatureCheck CheckSignature(const CompactJws& jws, const JwkSet& keys) {
  if (!jws.alg) return SignatureCheck::failed;
  bool kid_known = false;
  for (const auto& key : keys) {
    if (jws.kid) {
      if (key->kid != *jws.kid) continue;
      kid_known = true;
    }
    if (!KeyFits(*key, *jws.alg)) continue;
    if (VerifyJwsSignature(*jws.alg, *key, jws.signing_input, jws.signature)) return SignatureCheck::verified;
  }
  if (jws.kid) return kid_known ? SignatureCheck::failed : SignatureCheck::unknown_kid;
  return SignatureCheck::none_verified;
}

IdTokenResult VerifyIdToken(std::string_view token, const IdTokenSettings& settings, const JwkSet& keys,
                            std::string_view nonce, std::chrono::system_clock::time_point now) {
  IdTokenResult result;
  SplitJws split = SplitCompactJws(token);
  if (!split.error.empty()) {
    result.error = split.error;
    return result;
  }
  const CompactJws& jws = split.jws;
  bool allowed = false;
  for (JwsAlg alg : settings.algs) allowed = allowed || alg == *jws.alg;
  if (!allowed) {
    result.error = "the algorithm " + jws.alg_name + " is not among the provider's";
    return result;
  }
  switch (CheckSignature(jws, keys)) {
    case SignatureCheck::verified:
      break;
    case SignatureCheck::unknown_kid:
      result.refresh_keys = true;
      result.error = "no key with the token's kid";
      return result;
    case SignatureCheck::none_verified:
      result.refresh_keys = true;
      result.error = "no key verifies the signature";
      return result;
    case SignatureCheck::failed:
      result.error = "the signature does not verify";
      return result;
  }
  if (std::string error = Replay(jws.payload, nullptr, true); !error.empty()) {
    result.error = error;
    return result;
  }
  boost::system::error_code ec;
  json::value parsed = json::parse(jws.payload, ec);
  if (ec || !parsed.is_object()) {
    result.error = "the claims are not a JSON object";
    return result;
  }
  result.claims = std::move(parsed.get_object());
  result.error = CheckClaims(result.claims, settings, nonce, now);
  if (result.error.empty()) result.payload = std::move(split.jws.payload);
  return result;
}

std::string ReplayJson(std::string_view text, support::JsonWriter& out, bool unique_top_members) {
  return Replay(text, &out, unique_top_members);
}

}  // namespace bx::signon
