#include "signon/id_token.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <array>
#include <memory_resource>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

namespace bx::signon {

namespace {

namespace json = boost::json;

// Room for the top-level names of a usual ID token (a dozen claims) and their set's nodes.
constexpr std::size_t kTopNamesArenaBytes = 2048;

// Top-level names compared one by one before they go into a set: a usual token's dozen cost less so than as
// tree nodes, and a token of thousands of names costs no square.
constexpr std::size_t kFlatTopNames = 24;

// The names of the top-level members met so far; what they are copied into lives in the caller's arena.
class TopNames {
 public:
  explicit TopNames(std::pmr::memory_resource* memory) : memory_(memory), set_(memory) {}

  // False when the name was met before. A name that lives as long as the parsed text (a view into it) is kept
  // as it is; any other is copied.
  bool Add(std::string_view name, bool lives_with_text) {
    if (set_.empty()) {
      for (std::size_t i = 0; i < count_; ++i)
        if (flat_[i] == name) return false;
      if (count_ < kFlatTopNames) {
        flat_[count_++] = lives_with_text ? name : Copy(name);
        return true;
      }
      set_.insert(flat_.begin(), flat_.end());
    }
    if (set_.count(name)) return false;
    set_.insert(lives_with_text ? name : Copy(name));
    return true;
  }

 private:
  std::string_view Copy(std::string_view name) {
    char* copy = static_cast<char*>(memory_->allocate(name.size() ? name.size() : 1, 1));
    std::copy(name.begin(), name.end(), copy);
    return {copy, name.size()};
  }

  std::pmr::memory_resource* memory_;
  std::array<std::string_view, kFlatTopNames> flat_;
  std::size_t count_ = 0;
  std::pmr::set<std::string_view> set_;
};

// Writes what the parser reads; strings, keys and numbers may come in parts.
class ReplayHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  ReplayHandler(support::JsonWriter& out, bool unique_top, std::pmr::memory_resource* memory)
      : out_(out), unique_top_(unique_top), top_keys_(memory) {}

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) {
    ++depth_;
    out_.BeginObject();
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    --depth_;
    out_.EndObject();
    return true;
  }
  bool on_array_begin(boost::system::error_code&) {
    ++depth_;
    out_.BeginArray();
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) {
    --depth_;
    out_.EndArray();
    return true;
  }
  bool on_key_part(json::string_view part, std::size_t, boost::system::error_code&) {
    text_.append(part.data(), part.size());
    return true;
  }
  bool on_key(json::string_view part, std::size_t, boost::system::error_code& ec) {
    text_.append(part.data(), part.size());
    if (unique_top_ && depth_ == 1 && !top_keys_.Add(text_, false)) {
      duplicate_ = text_;
      ec = json::error::syntax;
      return false;
    }
    out_.Key(text_);
    text_.clear();
    return true;
  }
  bool on_string_part(json::string_view part, std::size_t, boost::system::error_code&) {
    text_.append(part.data(), part.size());
    return true;
  }
  bool on_string(json::string_view part, std::size_t, boost::system::error_code&) {
    text_.append(part.data(), part.size());
    out_.String(text_);
    text_.clear();
    return true;
  }
  bool on_number_part(json::string_view part, boost::system::error_code&) {
    text_.append(part.data(), part.size());
    return true;
  }
  bool on_int64(std::int64_t, json::string_view part, boost::system::error_code&) { return Number(part); }
  bool on_uint64(std::uint64_t, json::string_view part, boost::system::error_code&) { return Number(part); }
  bool on_double(double, json::string_view part, boost::system::error_code&) { return Number(part); }
  bool on_bool(bool value, boost::system::error_code&) {
    out_.Bool(value);
    return true;
  }
  bool on_null(boost::system::error_code&) {
    out_.Null();
    return true;
  }
  bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(json::string_view, boost::system::error_code&) { return true; }

  const std::string& duplicate() const { return duplicate_; }

 private:
  bool Number(json::string_view part) {
    text_.append(part.data(), part.size());
    out_.NumberLiteral(text_);
    text_.clear();
    return true;
  }

  support::JsonWriter& out_;
  bool unique_top_;
  int depth_ = 0;
  std::string text_;
  TopNames top_keys_;
  std::string duplicate_;
};

// What the claim checks read, gathered in the pass that refuses repeated top-level names: each claim's kind
// and, where a check needs no more, how it compares with the login's value. Claims outside the checks are only
// parsed.
struct ClaimsRead {
  struct Text {
    bool present = false;
    bool matches = false;  // a string equal to the expected value
  };
  struct Number {
    bool present = false;
    bool is_number = false;
    double value = 0;
  };
  bool is_object = false;
  Text iss, azp, nonce;
  bool aud_has_client = false;  // a string equal to the client id, or an array holding one
  Number exp, nbf, iat;
  std::optional<std::string> sub;  // when it is a string
};

enum class Claim { other, iss, aud, azp, exp, nbf, iat, nonce, sub };

Claim ClaimNamed(std::string_view name) {
  static constexpr std::pair<std::string_view, Claim> kClaims[] = {
      {"iss", Claim::iss}, {"aud", Claim::aud}, {"azp", Claim::azp},     {"exp", Claim::exp},
      {"nbf", Claim::nbf}, {"iat", Claim::iat}, {"nonce", Claim::nonce}, {"sub", Claim::sub}};
  for (const auto& [text, claim] : kClaims)
    if (text == name) return claim;
  return Claim::other;
}

// Reads the claims the checks need while the parser goes through the payload once; a repeated top-level name
// stops it. Strings and names that come in parts (escapes) are joined in the arena.
class ClaimsHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  ClaimsHandler(std::string_view text, const IdTokenSettings& settings, std::string_view nonce,
                std::pmr::memory_resource* memory)
      : text_(text), settings_(settings), nonce_(nonce), names_(memory), part_(memory) {}

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) {
    if (depth_ == 0) read_.is_object = true;
    else TopValue(Kind::other, {});
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(boost::system::error_code&) {
    // The members of an aud array are looked at one by one; any other array is only a kind.
    if (depth_ == 1 && claim_ == Claim::aud) in_aud_array_ = true;
    TopValue(Kind::other, {});
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) {
    if (--depth_ == 1) in_aud_array_ = false;
    return true;
  }
  bool on_key_part(json::string_view part, std::size_t, boost::system::error_code&) {
    if (depth_ == 1) part_.append(part.data(), part.size());
    return true;
  }
  bool on_key(json::string_view part, std::size_t, boost::system::error_code& ec) {
    if (depth_ != 1) return true;
    const std::string_view name = Joined(part);
    if (!names_.Add(name, InText(name))) {
      duplicate_ = name;
      ec = json::error::syntax;
      return false;
    }
    claim_ = ClaimNamed(name);
    part_.clear();
    return true;
  }
  bool on_string_part(json::string_view part, std::size_t, boost::system::error_code&) {
    if (Wanted()) part_.append(part.data(), part.size());
    return true;
  }
  bool on_string(json::string_view part, std::size_t, boost::system::error_code&) {
    if (!Wanted()) return true;
    const std::string_view text = Joined(part);
    if (depth_ == 2) read_.aud_has_client = read_.aud_has_client || text == settings_.client_id;
    else TopValue(Kind::string, text);
    part_.clear();
    return true;
  }
  bool on_number_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t value, json::string_view, boost::system::error_code&) {
    return Number(static_cast<double>(value));
  }
  bool on_uint64(std::uint64_t value, json::string_view, boost::system::error_code&) {
    return Number(static_cast<double>(value));
  }
  bool on_double(double value, json::string_view, boost::system::error_code&) { return Number(value); }
  bool on_bool(bool, boost::system::error_code&) {
    TopValue(Kind::other, {});
    return true;
  }
  bool on_null(boost::system::error_code&) {
    TopValue(Kind::other, {});
    return true;
  }
  bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(json::string_view, boost::system::error_code&) { return true; }

  ClaimsRead& read() { return read_; }
  const std::string& duplicate() const { return duplicate_; }

 private:
  enum class Kind { string, number, other };

  // A string whose text a check reads: a top-level claim's, or a member of the aud array.
  bool Wanted() const { return (depth_ == 1 && claim_ != Claim::other) || (depth_ == 2 && in_aud_array_); }

  std::string_view Joined(json::string_view last) {
    if (part_.empty()) return {last.data(), last.size()};
    part_.append(last.data(), last.size());
    return part_;
  }

  // A name without escapes is a view into the payload, which outlives the parse; one with escapes was
  // unescaped into a buffer of the parser's that the next such name overwrites.
  bool InText(std::string_view name) const {
    const std::less<const char*> before;
    return !before(name.data(), text_.data()) && !before(text_.data() + text_.size(), name.data() + name.size());
  }

  bool Number(double value) {
    if (depth_ == 1) TopValue(Kind::number, {}, value);
    return true;
  }

  // The value of the top-level member just named; a value deeper down is none.
  void TopValue(Kind kind, std::string_view text, double number = 0) {
    if (depth_ != 1) return;
    const bool is_string = kind == Kind::string;
    switch (claim_) {
      case Claim::iss: read_.iss = {true, is_string && text == settings_.issuer}; break;
      case Claim::azp: read_.azp = {true, is_string && text == settings_.client_id}; break;
      case Claim::nonce: read_.nonce = {true, is_string && !nonce_.empty() && text == nonce_}; break;
      case Claim::aud: read_.aud_has_client = is_string && text == settings_.client_id; break;
      case Claim::exp: read_.exp = {true, kind == Kind::number, number}; break;
      case Claim::nbf: read_.nbf = {true, kind == Kind::number, number}; break;
      case Claim::iat: read_.iat = {true, kind == Kind::number, number}; break;
      case Claim::sub: if (is_string) read_.sub = std::string(text); break;
      case Claim::other: break;
    }
    claim_ = Claim::other;
  }

  std::string_view text_;
  const IdTokenSettings& settings_;
  std::string_view nonce_;
  TopNames names_;
  std::pmr::string part_;
  int depth_ = 0;
  Claim claim_ = Claim::other;
  bool in_aud_array_ = false;
  ClaimsRead read_;
  std::string duplicate_;
};

std::string CheckClaims(const ClaimsRead& claims, const IdTokenSettings& settings,
                        std::chrono::system_clock::time_point now) {
  if (!claims.iss.matches) return "iss does not match the issuer " + settings.issuer;
  if (!claims.aud_has_client) return "aud does not contain the client id";
  if (claims.azp.present && !claims.azp.matches) return "azp is not the client id";
  const double seconds = std::chrono::duration<double>(now.time_since_epoch()).count();
  const double skew = static_cast<double>(kClockSkew.count());
  if (!claims.exp.is_number) return "exp is missing or not a number";
  if (seconds > claims.exp.value + skew) return "the token has expired";
  for (const auto& [name, when] : {std::pair{"nbf", claims.nbf}, std::pair{"iat", claims.iat}}) {
    if (!when.present) continue;
    if (!when.is_number) return std::string(name) + " is not a number";
    if (when.value > seconds + skew) return std::string(name) + " is in the future";
  }
  if (!claims.nonce.matches) return "nonce does not match the login";
  return {};
}

// The parser's errors in the order a reader meets them: trailing text, a repeated name, broken JSON.
std::string ParseError(std::size_t used, std::size_t size, const std::string& duplicate,
                       const boost::system::error_code& ec) {
  if (!ec && used != size) return "the claims are followed by more text";
  if (!duplicate.empty()) return "the member " + duplicate + " is repeated";
  if (ec) return "the claims are not JSON: " + ec.message();
  return {};
}

// The claims read in one pass; the error is the text's own, then the checks' in the order of the claims.
std::string ReadAndCheckClaims(std::string_view payload, const IdTokenSettings& settings, std::string_view nonce,
                               std::chrono::system_clock::time_point now, std::optional<std::string>& sub) {
  std::byte names[kTopNamesArenaBytes];
  std::pmr::monotonic_buffer_resource memory(names, sizeof names);
  json::basic_parser<ClaimsHandler> parser(json::parse_options{}, payload, settings, nonce, &memory);
  boost::system::error_code ec;
  const std::size_t used = parser.write_some(false, payload.data(), payload.size(), ec);
  if (std::string error = ParseError(used, payload.size(), parser.handler().duplicate(), ec); !error.empty())
    return error;
  ClaimsRead& claims = parser.handler().read();
  if (!claims.is_object) return "the claims are not a JSON object";
  std::string error = CheckClaims(claims, settings, now);
  if (error.empty()) sub = std::move(claims.sub);
  return error;
}

// The text's own errors first, as a writer would meet them.
std::string Replay(std::string_view text, support::JsonWriter& out, bool unique_top_members) {
  // A usual token's top-level names fit on the stack; more spill to the heap.
  std::byte names[kTopNamesArenaBytes];
  std::pmr::monotonic_buffer_resource memory(names, sizeof names);
  json::basic_parser<ReplayHandler> parser(json::parse_options{}, out, unique_top_members, &memory);
  boost::system::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  return ParseError(used, text.size(), parser.handler().duplicate(), ec);
}

SignatureCheck CheckSignatureOf(JwsAlg alg, const std::optional<std::string_view>& kid,
                                std::string_view signing_input, std::string_view signature, const JwkSet& keys) {
  bool kid_known = false;
  for (const auto& key : keys) {
    if (kid) {
      if (key->kid != *kid) continue;
      kid_known = true;
    }
    if (!KeyFits(*key, alg)) continue;
    if (VerifyJwsSignature(alg, *key, signing_input, signature)) return SignatureCheck::verified;
  }
  if (kid) return kid_known ? SignatureCheck::failed : SignatureCheck::unknown_kid;
  return SignatureCheck::none_verified;
}

}  // namespace

SignatureCheck CheckSignature(const CompactJws& jws, const JwkSet& keys) {
  if (!jws.alg) return SignatureCheck::failed;
  std::optional<std::string_view> kid;
  if (jws.kid) kid = *jws.kid;
  return CheckSignatureOf(*jws.alg, kid, jws.signing_input, jws.signature, keys);
}

// One pass over each part: the token is split into buffers this thread keeps, the signature checked over the
// views, and the claims read by one parser that also refuses repeated names; the payload is copied out only
// when the token is good.
IdTokenResult VerifyIdToken(std::string_view token, const IdTokenSettings& settings, const JwkSet& keys,
                            std::string_view nonce, std::chrono::system_clock::time_point now) {
  IdTokenResult result;
  // The verifier never waits, so one token at a time uses this thread's buffers.
  thread_local JwsBuffers buffers;
  struct TrimOnReturn {
    ~TrimOnReturn() { buffers.Trim(); }
  } trim;
  JwsParts jws;
  result.error = SplitCompactJws(token, buffers, jws);
  if (!result.error.empty()) return result;
  bool allowed = false;
  for (JwsAlg alg : settings.algs) allowed = allowed || alg == jws.alg;
  if (!allowed) {
    result.error = "the algorithm " + std::string(jws.alg_name) + " is not among the provider's";
    return result;
  }
  switch (CheckSignatureOf(jws.alg, jws.kid, jws.signing_input, jws.signature, keys)) {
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
  result.error = ReadAndCheckClaims(jws.payload, settings, nonce, now, result.sub);
  if (result.error.empty()) result.payload = std::string(jws.payload);
  return result;
}

std::string ReplayJson(std::string_view text, support::JsonWriter& out, bool unique_top_members) {
  return Replay(text, out, unique_top_members);
}

}  // namespace bx::signon
