/*
 * Turns JWKS text into OpenSSL public keys, takes compact JWS tokens apart and checks their
 * signatures. ParseJwks runs each entry through ReadKey, which picks the RSA, EC or Ed25519
 * builder by kty and curve and passes over entries that give no usable key. SplitCompactJws
 * decodes the three parts and streams the header through HeaderHandler, so its algorithm, key id,
 * payload and signing input are ready before a key is chosen. VerifyJwsSignature then takes one
 * key and those pieces. For RSA and EC it borrows a prepared context from the key's mutex-guarded
 * pool, the one part of a shared key that changes after parsing.
 */
#include "signon/jose.hpp"

#include "support/base64.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <array>

namespace bx::signon {

namespace {

namespace json = boost::json;

// A token or key set far above this is not one: provider answers are bounded at 1 MiB already.
constexpr std::size_t kMaxHeaderBytes = 8 * 1024;

struct AlgInfo {
  JwsAlg alg;
  std::string_view name;
};

// Read in both directions, by ParseJwsAlg and JwsAlgName. HS names and "none" have no row, so a
// header that asks for them finds no algorithm.
constexpr std::array<AlgInfo, 10> kAlgs{{{JwsAlg::RS256, "RS256"}, {JwsAlg::RS384, "RS384"},
                                         {JwsAlg::RS512, "RS512"}, {JwsAlg::PS256, "PS256"},
                                         {JwsAlg::PS384, "PS384"}, {JwsAlg::PS512, "PS512"},
                                         {JwsAlg::ES256, "ES256"}, {JwsAlg::ES384, "ES384"},
                                         {JwsAlg::ES512, "ES512"}, {JwsAlg::EdDSA, "EdDSA"}}};

// The three range tests rest on the order of the JwsAlg enumerators: RS, then PS, then ES, then
// EdDSA. A new or moved enumerator can land in the wrong family without any compile error.
bool IsRsa(JwsAlg alg) { return alg <= JwsAlg::PS512; }
bool IsPss(JwsAlg alg) { return alg >= JwsAlg::PS256 && alg <= JwsAlg::PS512; }
bool IsEc(JwsAlg alg) { return alg >= JwsAlg::ES256 && alg <= JwsAlg::ES512; }

// Empty for algorithms that are not ES. KeyFits asks for the curve after IsEc, so the empty name
// is not compared with a key there.
std::string_view CurveOf(JwsAlg alg) {
  switch (alg) {
    case JwsAlg::ES256: return "P-256";
    case JwsAlg::ES384: return "P-384";
    case JwsAlg::ES512: return "P-521";
    default: return {};
  }
}

// Coordinate bytes of the curve; 0 for curves not supported.
std::size_t CoordinateSize(std::string_view crv) {
  if (crv == "P-256") return 32;
  if (crv == "P-384") return 48;
  // 521 bits do not fill whole bytes: 65 bytes hold 520, so a coordinate takes 66, and a raw ES512
  // signature 132.
  if (crv == "P-521") return 66;
  return 0;
}

// Maps the JWK curve name to OpenSSL's group name. It must know the same curves as CoordinateSize:
// EcKey relies on a nonzero size there to mean that the name here is not null.
const char* GroupName(std::string_view crv) {
  if (crv == "P-256") return "prime256v1";
  if (crv == "P-384") return "secp384r1";
  if (crv == "P-521") return "secp521r1";
  return nullptr;
}

// An absent member and one that is not a string both come back empty, so callers cannot tell the
// two apart.
std::string Member(const json::object& object, std::string_view name) {
  const json::value* value = object.if_contains(name);
  return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

// None covers an absent member, a value that is not a string, bad Base64 and an empty result
// alike, so the key builders need a single test per parameter.
std::optional<std::string> B64Member(const json::object& object, std::string_view name) {
  const json::value* value = object.if_contains(name);
  if (!value || !value->is_string()) return std::nullopt;
  auto decoded = support::Base64Decode(value->get_string(), support::kBase64RawUrl);
  if (decoded.error || decoded.bytes.empty()) return std::nullopt;
  return std::move(decoded.bytes);
}

using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)>;
using Params = std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)>;
using Bignum = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// Makes a public key from the builder's parameters, or null. The builder stays the caller's; the
// returned key is a raw pointer that the caller must free or hand to an owner.
EVP_PKEY* FromData(const char* type, OSSL_PARAM_BLD* builder) {
  Params params(OSSL_PARAM_BLD_to_param(builder), OSSL_PARAM_free);
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return nullptr;
  return key;
}

// Both numbers are unsigned and big-endian, which is how BN_bin2bn reads them: an exponent of the
// bytes 01 00 01 becomes 65537.
EVP_PKEY* RsaKey(const json::object& jwk) {
  auto n = B64Member(jwk, "n");
  auto e = B64Member(jwk, "e");
  if (!n || !e) return nullptr;
  Bignum bn_n(BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()), static_cast<int>(n->size()), nullptr),
              BN_free);
  Bignum bn_e(BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()), static_cast<int>(e->size()), nullptr),
              BN_free);
  // The builder refers to the pushed numbers and does not copy them until FromData turns it into
  // parameters, so bn_n and bn_e must live until that call.
  ParamBld builder(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!bn_n || !bn_e || !builder || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1)
    return nullptr;
  return FromData("RSA", builder.get());
}

EVP_PKEY* EcKey(const json::object& jwk, std::string_view crv) {
  const std::size_t size = CoordinateSize(crv);
  auto x = B64Member(jwk, "x");
  auto y = B64Member(jwk, "y");
  // The widths must be exact because the coordinates are joined without a separator: a short x
  // would let bytes of y slide into its place. A curve that is not supported has size 0 and ends
  // here too.
  if (!size || !x || !y || x->size() != size || y->size() != size) return nullptr;
  // The uncompressed point form: the byte 04, then x, then y, which makes 1 + 32 + 32 = 65 bytes
  // for P-256. The string must outlive FromData, since the builder only points at it.
  std::string point = "\x04" + *x + *y;
  ParamBld builder(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!builder ||
      OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, GroupName(crv), 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1)
    return nullptr;
  // fromdata does not check that the point lies on the curve; a public-key check does.
  EVP_PKEY* key = FromData("EC", builder.get());
  // From here the key is owned by a raw pointer, so each failing return has to free it first.
  if (!key) return nullptr;
  PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr), EVP_PKEY_CTX_free);
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return key;
}

EVP_PKEY* Ed25519Key(const json::object& jwk) {
  auto x = B64Member(jwk, "x");
  // An Ed25519 public key is 32 raw bytes, taken as they are without a parameter builder.
  if (!x || x->size() != 32) return nullptr;
  return EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(x->data()),
                                     x->size());
}

// Gives none for an entry that cannot check signatures here; ParseJwks counts it as skipped and
// goes on, so one odd key does not spoil the set.
std::optional<Jwk> ReadKey(const json::object& object) {
  Jwk jwk;
  jwk.kty = Member(object, "kty");
  jwk.crv = Member(object, "crv");
  jwk.alg = Member(object, "alg");
  jwk.kid = Member(object, "kid");
  // Looked up directly and not through Member, which would make a number or null look like an
  // absent use. An absent use passes; one that is present must be the string "sig".
  const json::value* use = object.if_contains("use");
  if (use && !(use->is_string() && use->get_string() == "sig")) return std::nullopt;
  EVP_PKEY* key = nullptr;
  if (jwk.kty == "RSA") {
    key = RsaKey(object);
    if (key) {
      jwk.bits = EVP_PKEY_get_bits(key);
      // The size is known only once the key is built, so a short one is freed again here: 2047
      // bits is dropped, 2048 stays.
      if (jwk.bits < kMinRsaBits) {
        EVP_PKEY_free(key);
        key = nullptr;
      }
    }
  } else if (jwk.kty == "EC") {
    key = EcKey(object, jwk.crv);
  } else if (jwk.kty == "OKP" && jwk.crv == "Ed25519") {
    key = Ed25519Key(object);
  }
  // A failed build can leave entries on this thread's OpenSSL error queue, where later OpenSSL
  // work on the same thread could take them for its own.
  ERR_clear_error();
  if (!key) return std::nullopt;
  // The shared_ptr type does not carry a deleter, so EvpPkeyFree must be named here, where
  // ownership passes from the raw pointer.
  jwk.key.reset(key, EvpPkeyFree{});
  return jwk;
}

// Raw R||S to the DER form OpenSSL verifies.
std::optional<std::string> EcdsaRawToDer(std::string_view raw, std::size_t coordinate) {
  // R and S have fixed width, so the length alone shows where one ends: for P-256 exactly 64
  // bytes, split at 32.
  if (raw.size() != 2 * coordinate) return std::nullopt;
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(bytes, static_cast<int>(coordinate), nullptr);
  BIGNUM* s = BN_bin2bn(bytes + coordinate, static_cast<int>(coordinate), nullptr);
  // On success ECDSA_SIG_set0 takes over r and s, and freeing sig frees them too. On failure they
  // are still separate, so all three are freed; the free calls accept null.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return std::nullopt;
  }
  // A null pointer makes i2d_ECDSA_SIG allocate the output itself, which is why the buffer goes
  // back through OPENSSL_free after the copy.
  unsigned char* der = nullptr;
  const int length = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (length <= 0) return std::nullopt;
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

const char* DigestName(JwsAlg alg) {
  switch (alg) {
    case JwsAlg::RS256: case JwsAlg::PS256: case JwsAlg::ES256: return "SHA2-256";
    case JwsAlg::RS384: case JwsAlg::PS384: case JwsAlg::ES384: return "SHA2-384";
    case JwsAlg::RS512: case JwsAlg::PS512: case JwsAlg::ES512: return "SHA2-512";
    // Ed25519 takes the whole message and not a digest made beforehand. NewVerifyContext would
    // turn this null into an empty context.
    case JwsAlg::EdDSA: return nullptr;
  }
  return nullptr;
}

// Also takes a half-built context, since each of these calls accepts null.
void FreeContext(VerifyContext context) {
  EVP_MD_CTX_free(context.digest);
  EVP_PKEY_CTX_free(context.ctx);
  EVP_MD_free(context.md);
}

// A context set up to check signatures over a digest of the algorithm: PKCS #1 v1.5 or PSS with a salt of
// the hash length and MGF1 with the same hash for RS and PS, ECDSA for ES. The digest is fetched here once:
// the built-in EVP_sha256() and its kin look their implementation up again on every use.
VerifyContext NewVerifyContext(JwsAlg alg, EVP_PKEY* key) {
  VerifyContext context;
  const char* digest = DigestName(alg);
  // Each step runs only if the one before gave something, so one failure leaves the later members
  // null and the single test of ok below covers them all.
  context.md = digest ? EVP_MD_fetch(nullptr, digest, nullptr) : nullptr;
  context.ctx = context.md ? EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr) : nullptr;
  context.digest = context.ctx ? EVP_MD_CTX_new() : nullptr;
  EVP_PKEY_CTX* ctx = context.ctx;
  bool ok = ctx && context.digest && EVP_PKEY_verify_init(ctx) == 1;
  // The order matters: OpenSSL takes the padding only after verify_init, and the MGF1 digest and
  // salt length only once the padding is PSS.
  if (ok && IsRsa(alg))
    ok = EVP_PKEY_CTX_set_rsa_padding(ctx, IsPss(alg) ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING) == 1;
  ok = ok && EVP_PKEY_CTX_set_signature_md(ctx, context.md) == 1;
  if (ok && IsPss(alg))
    ok = EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, context.md) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  if (!ok) {
    FreeContext(context);
    return {};
  }
  return context;
}

// A compact JWS has three parts, an encrypted one five; the count stops at six, which is neither.
constexpr std::size_t kMaxCountedParts = 6;

// The views point into the split text, and those at or beyond count are empty.
struct Dots {
  std::array<std::string_view, kMaxCountedParts> parts;
  std::size_t count = 0;
};

// Empty parts count as parts: "a..b" gives three, and a text without a dot, even an empty one,
// gives one.
Dots SplitDots(std::string_view text) {
  Dots dots;
  for (;;) {
    std::size_t dot = text.find('.');
    dots.parts[dots.count++] = text.substr(0, dot);
    if (dot == std::string_view::npos || dots.count == kMaxCountedParts) return dots;
    text.remove_prefix(dot + 1);
  }
}

// Reads the header members that matter as a parse into an object would leave them: of a repeated name the
// last counts. alg and kid go to the buffers; strings that come in parts (escapes) are joined first.
class HeaderHandler {
 public:
  // The parser requires these four limits of its handler. They are set to no limit because
  // SplitCompactJws has already bounded the whole header by kMaxHeaderBytes.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  explicit HeaderHandler(JwsBuffers& buffers) : buffers_(buffers) {}

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) {
    if (depth_ == 0) is_object = true;
    // Reported before the depth grows, so that an object given as the value of alg or kid counts
    // at level 1 as a value that is not a string. For {"kid":"a","kid":{}} the kid ends up as not
    // given.
    Value(false, {});
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(boost::system::error_code&) {
    Value(false, {});
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) {
    --depth_;
    return true;
  }
  bool on_key_part(json::string_view part, std::size_t, boost::system::error_code&) {
    if (depth_ == 1) part_.append(part.data(), part.size());
    return true;
  }
  bool on_key(json::string_view part, std::size_t, boost::system::error_code&) {
    if (depth_ != 1) return true;
    const std::string_view name = Joined(part);
    member_ = name == "alg" ? Member::alg : name == "kid" ? Member::kid : Member::other;
    // Stays set once seen, whatever the value of crit is and whatever follows, unlike alg and kid,
    // where the last value decides.
    has_crit = has_crit || name == "crit";
    // Cleared only after the comparisons, because name may be a view of this very buffer. Names
    // and string values share it, so text left behind would run into the next one.
    part_.clear();
    return true;
  }
  bool on_string_part(json::string_view part, std::size_t, boost::system::error_code&) {
    if (depth_ == 1 && member_ != Member::other) part_.append(part.data(), part.size());
    return true;
  }
  bool on_string(json::string_view part, std::size_t, boost::system::error_code&) {
    if (depth_ != 1 || member_ == Member::other) return true;
    // Value must copy the text before part_ is cleared, for the joined view may point into it.
    Value(true, Joined(part));
    part_.clear();
    return true;
  }
  bool on_number_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, boost::system::error_code&) { return Value(false, {}); }
  bool on_uint64(std::uint64_t, json::string_view, boost::system::error_code&) { return Value(false, {}); }
  bool on_double(double, json::string_view, boost::system::error_code&) { return Value(false, {}); }
  bool on_bool(bool, boost::system::error_code&) { return Value(false, {}); }
  bool on_null(boost::system::error_code&) { return Value(false, {}); }
  bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(json::string_view, boost::system::error_code&) { return true; }

  bool is_object = false;
  bool has_crit = false;
  bool alg_is_string = false;
  bool kid_is_string = false;

 private:
  enum class Member { other, alg, kid };

  // Text that came in one piece is passed on without a copy; otherwise the last piece completes
  // part_. The view holds until part_ changes.
  std::string_view Joined(json::string_view last) {
    if (part_.empty()) return {last.data(), last.size()};
    part_.append(last.data(), last.size());
    return part_;
  }

  // The value of the top-level member just named; a value deeper down is none.
  bool Value(bool is_string, std::string_view text) {
    if (depth_ != 1) return true;
    if (member_ == Member::alg) {
      alg_is_string = is_string;
      // A value that is not a string leaves the buffer alone, so it may still hold an earlier
      // value or an earlier token's text. The flag decides whether the buffer counts.
      if (is_string) buffers_.alg_name.assign(text);
    } else if (member_ == Member::kid) {
      kid_is_string = is_string;
      if (is_string) buffers_.kid.assign(text);
    }
    member_ = Member::other;
    return true;
  }

  JwsBuffers& buffers_;
  std::string part_;
  int depth_ = 0;
  Member member_ = Member::other;
};

void TrimBuffer(std::string& buffer) {
  // Swapping with a new string gives the memory back, while clear() would keep the capacity. The
  // text is lost as well.
  if (buffer.capacity() > kMaxKeptJwsBufferBytes) std::string().swap(buffer);
}

}  // namespace

std::optional<JwsAlg> ParseJwsAlg(std::string_view name) {
  // An alias kept out of the table, so that JwsAlgName still gives "EdDSA" for the enumerator.
  if (name == "Ed25519") return JwsAlg::EdDSA;
  for (const AlgInfo& info : kAlgs)
    if (info.name == name) return info.alg;
  return std::nullopt;
}

std::string_view JwsAlgName(JwsAlg alg) {
  for (const AlgInfo& info : kAlgs)
    if (info.alg == alg) return info.name;
  return {};
}

ParsedJwks ParseJwks(std::string_view text) {
  ParsedJwks parsed;
  boost::system::error_code ec;
  json::value document = json::parse(text, ec);
  const json::object* object = ec ? nullptr : document.if_object();
  const json::value* keys = object ? object->if_contains("keys") : nullptr;
  // Broken JSON, a top level that is not an object and a missing or wrong keys member all come
  // together here, as null pointers or a wrong type.
  if (!keys || !keys->is_array()) {
    parsed.error = "the key set is not a JSON object with a keys array";
    return parsed;
  }
  for (const json::value& entry : keys->get_array()) {
    const json::object* key = entry.if_object();
    // Once the set is full, further entries are not even built, only counted: 70 usable entries
    // give 64 keys and 6 skipped.
    std::optional<Jwk> jwk = key && parsed.keys.size() < kMaxJwksKeys ? ReadKey(*key) : std::nullopt;
    if (!jwk) {
      ++parsed.skipped;
      continue;
    }
    // Moving a Jwk starts its context pool empty, which loses nothing, as no context has been made
    // for the key yet.
    parsed.keys.push_back(std::make_shared<const Jwk>(std::move(*jwk)));
  }
  return parsed;
}

bool KeyFits(const Jwk& key, JwsAlg alg) {
  if (!key.alg.empty()) {
    auto named = ParseJwsAlg(key.alg);
    // A name that ParseJwsAlg does not know, such as an encryption algorithm, makes the key fit
    // nothing. A key that names RS256 is not used for PS256 either, though both are RSA.
    if (!named || *named != alg) return false;
  }
  if (IsRsa(alg)) return key.kty == "RSA";
  if (IsEc(alg)) return key.kty == "EC" && key.crv == CurveOf(alg);
  return key.kty == "OKP" && key.crv == "Ed25519";
}

// On an error parts may be filled only in part, so callers must look at the returned text first.
std::string SplitCompactJws(std::string_view token, JwsBuffers& buffers, JwsParts& parts) {
  const Dots dots = SplitDots(token);
  if (dots.count == 5) return "encrypted tokens are not accepted";
  if (dots.count != 3) return "the token is not a compact JWS";
  const auto header_error = support::Base64DecodeTo(dots.parts[0], support::kBase64RawUrl, buffers.header);
  const auto payload_error = support::Base64DecodeTo(dots.parts[1], support::kBase64RawUrl, buffers.payload);
  const auto signature_error = support::Base64DecodeTo(dots.parts[2], support::kBase64RawUrl, buffers.signature);
  if (header_error || payload_error || signature_error) return "the token is not URL-safe Base64";
  if (buffers.header.size() > kMaxHeaderBytes) return "the token header is too large";
  // The header is read as it streams past: only alg, kid and crit are kept.
  json::basic_parser<HeaderHandler> parser(json::parse_options{}, buffers);
  boost::system::error_code ec;
  // The false says that no more input follows, so a cut-off header is an error. Parsing stops
  // after the first JSON value: for {}x it uses 2 of 3 bytes, and the comparison below refuses the
  // rest.
  const std::size_t used = parser.write_some(false, buffers.header.data(), buffers.header.size(), ec);
  const HeaderHandler& header = parser.handler();
  if (ec || used != buffers.header.size() || !header.is_object) return "the token header is not a JSON object";
  if (header.has_crit) return "the token header has crit";
  if (!header.alg_is_string) return "the token header has no alg";
  // Set before the name is looked up, so that the overload below can report the name of a refused
  // algorithm.
  parts.alg_name = buffers.alg_name;
  std::optional<JwsAlg> named = ParseJwsAlg(buffers.alg_name);
  if (!named) return "the algorithm " + buffers.alg_name + " is not accepted";
  parts.alg = *named;
  // The caller may reuse parts, and a token without a kid must not inherit the one before it.
  parts.kid.reset();
  if (header.kid_is_string) parts.kid = buffers.kid;
  parts.payload = buffers.payload;
  parts.signature = buffers.signature;
  // The signature covers the Base64 text as sent, not the decoded bytes, so this is a view of the
  // token: for "aaa.bb.c" it is 3 + 1 + 2 = 6 characters, "aaa.bb".
  parts.signing_input = token.substr(0, dots.parts[0].size() + 1 + dots.parts[1].size());
  return {};
}

SplitJws SplitCompactJws(std::string_view token) {
  SplitJws split;
  JwsBuffers buffers;
  JwsParts parts;
  split.error = SplitCompactJws(token, buffers, parts);
  CompactJws& jws = split.jws;
  // A refused algorithm still names itself, as the header sent it.
  jws.alg_name = std::string(parts.alg_name);
  if (!split.error.empty()) return split;
  jws.alg = parts.alg;
  if (parts.kid) jws.kid = std::string(*parts.kid);
  // The moves empty the buffers that parts.payload and parts.signature view, so those views must
  // not be read from here on. The name, kid and signing input are copied, as parts holds only
  // views of them.
  jws.header_json = std::move(buffers.header);
  jws.payload = std::move(buffers.payload);
  jws.signature = std::move(buffers.signature);
  jws.signing_input = std::string(parts.signing_input);
  return split;
}

// Call it only when the last JwsParts made from these buffers is done with: a released buffer
// takes its views along.
void JwsBuffers::Trim() {
  for (std::string* buffer : {&header, &payload, &signature, &alg_name, &kid}) TrimBuffer(*buffer);
}

// Takes nothing from the other pool and frees its own contexts, which were made for the key that
// is being replaced.
VerifyContextPool& VerifyContextPool::operator=(const VerifyContextPool&) {
  FreeAll();
  return *this;
}

VerifyContextPool::~VerifyContextPool() { FreeAll(); }

// Reaches only the contexts that lie in the pool; one that is out with Take belongs to its holder.
void VerifyContextPool::FreeAll() {
  std::lock_guard lock(mutex_);
  for (const Entry& entry : free_) FreeContext(entry.context);
  free_.clear();
}

// Hands the context over altogether: it leaves the pool, so no second thread can get it, and the
// caller must pass it to Give or free it.
VerifyContext VerifyContextPool::Take(JwsAlg alg, const EVP_PKEY* key) {
  std::lock_guard lock(mutex_);
  for (auto it = free_.begin(); it != free_.end(); ++it) {
    // Both must match, as one RSA key can serve RS256 and PS256, whose contexts differ in padding.
    if (it->alg != alg || it->key != key) continue;
    // Copied first because the last entry then fills the gap, which avoids shifting the others:
    // taking A from A, B, C leaves C, B.
    VerifyContext context = it->context;
    *it = free_.back();
    free_.pop_back();
    return context;
  }
  return {};
}

void VerifyContextPool::Give(JwsAlg alg, const EVP_PKEY* key, VerifyContext context) {
  {
    std::lock_guard lock(mutex_);
    if (free_.size() < kMaxPooledVerifyContexts) {
      free_.push_back(Entry{alg, key, context});
      return;
    }
  }
  // Reached when the pool is full, and after the lock is released, so that freeing does not hold
  // up other threads.
  FreeContext(context);
}

bool VerifyJwsSignature(JwsAlg alg, const Jwk& key, std::string_view signing_input, std::string_view signature) {
  // Checked here as well as when keys are chosen, so a key of the wrong type, curve or named
  // algorithm is refused whichever way the caller came by it.
  if (!key.key || !KeyFits(key, alg)) return false;
  const auto* input = reinterpret_cast<const unsigned char*>(signing_input.data());
  if (alg == JwsAlg::EdDSA) {
    // Ed25519 signs the message itself, so there is no digest to verify against a kept context.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The digest argument stays null, as Ed25519 requires, and the message goes in with one call
    // because OpenSSL offers no piecewise update for it.
    const bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.key.get()) == 1 &&
                    EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                     signature.size(), input, signing_input.size()) == 1;
    if (!ok) ERR_clear_error();
    return ok;
  }
  // Declared outside the branch because signature is pointed at it and is read again at the
  // verification below.
  std::string der;
  if (IsEc(alg)) {
    auto converted = EcdsaRawToDer(signature, CoordinateSize(key.crv));
    if (!converted) return false;
    der = std::move(*converted);
    signature = der;
  }
  VerifyContext context = key.contexts.Take(alg, key.key.get());
  // An empty pool, as on first use or while other threads hold its contexts, leads to a new one,
  // which joins the pool through Give.
  if (!context.ctx) context = NewVerifyContext(alg, key.key.get());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  // Starting the digest again wipes what the kept context hashed for the token before.
  if (!context.ctx || EVP_DigestInit_ex2(context.digest, context.md, nullptr) != 1 ||
      EVP_DigestUpdate(context.digest, input, signing_input.size()) != 1 ||
      EVP_DigestFinal_ex(context.digest, digest, &digest_size) != 1) {
    if (context.ctx) key.contexts.Give(alg, key.key.get(), context);
    ERR_clear_error();
    return false;
  }
  // Gives 1 for a good signature, 0 for a bad one and a negative number for an error, and the
  // three are treated differently below.
  const int verified = EVP_PKEY_verify(context.ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                                       signature.size(), digest, digest_size);
  // A refused signature leaves the context as it was; an error may not.
  if (verified >= 0) key.contexts.Give(alg, key.key.get(), context);
  else FreeContext(context);
  // A good signature leaves nothing on OpenSSL's error queue, and clearing it costs a thread-local look-up.
  if (verified != 1) ERR_clear_error();
  // Compared with 1 because a negative error code would count as true if it were converted to
  // bool.
  return verified == 1;
}

}  // namespace bx::signon
