#include "gateway/headers.hpp"

#include "bt/settings.hpp"
#include "gateway/header_log.hpp"
#include "support/base64.hpp"
#include "support/log.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <atomic>

namespace bx::gateway {

namespace {

std::atomic<RandomBytesFn> random_source{&RAND_bytes};

// Steps 1 to 3 of both header sets; false after the 500 answer.
bool SetSecurityHeaders(http::Response& resp) {
  if (bt::Tls) resp.header.insert("Strict-Transport-Security", "max-age=63072000; includeSubDomains");
  Nonce nonce = generateNonce();
  if (nonce.error) {
    resp.PlainText(bhttp::status::internal_server_error, kNonceError);
    return false;
  }
  resp.header.insert("Content-Security-Policy", ContentSecurityPolicy(nonce.text));
  resp.header.insert("X-Content-Type-Options", "nosniff");
  return true;
}

void SetNoStore(http::Response& resp) {
  resp.header.set(bhttp::field::cache_control, "no-store, no-cache, must-revalidate, proxy-revalidate");
  resp.header.set(bhttp::field::pragma, "no-cache");
  resp.header.set(bhttp::field::expires, "0");
}

}  // namespace

std::string ContentSecurityPolicy(std::string_view nonce) {
  // Beast drops the policy's final blank: surrounding whitespace is not part of a field value (RFC 9110 5.5).
  return "script-src 'nonce-" + std::string(nonce) +
         "' 'self' ; img-src 'self' ; frame-ancestors 'self' ; base-uri 'none' ; object-src 'none' ";
}

void SetNonceRandomSource(RandomBytesFn source) { random_source.store(source ? source : &RAND_bytes); }

Nonce generateNonce() {
  unsigned char bytes[kNonceBytes];
  if (random_source.load()(bytes, static_cast<int>(kNonceBytes)) != 1) {
    unsigned long code = ERR_get_error();
    char reason[256] = "random source failed";
    if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
    return {{}, std::string(reason)};
  }
  return {support::Base64Encode(std::string_view(reinterpret_cast<const char*>(bytes), kNonceBytes)), std::nullopt};
}

std::size_t DistinctHeaderNames(const bhttp::fields& headers) { return HeaderNames(headers).size(); }

bool setAjaxHeaders(http::Response& resp) {
  if (!SetSecurityHeaders(resp)) return false;
  resp.header.set(bhttp::field::content_type, "application/json");
  SetNoStore(resp);
  if (bt::LogHeaders) {
    support::DebugLog().Println("z8o0q3ctbd Ajax header with", DistinctHeaderNames(resp.header), "elements");
    LogHttpHeader(resp.header, "ajax_header.txt");
  }
  return true;
}

bool setUpDnRpHeaders(http::Response& resp) {
  if (!SetSecurityHeaders(resp)) return false;
  SetNoStore(resp);
  return true;
}

}  // namespace bx::gateway
