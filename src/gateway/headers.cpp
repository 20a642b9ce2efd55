#include "gateway/headers.hpp"

#include "bt/settings.hpp"
#include "gateway/header_log.hpp"
#include "support/base64.hpp"
#include "support/log.hpp"

#include <boost/beast/core/string.hpp>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstring>
#include <pthread.h>
#include <vector>

namespace bx::gateway {

namespace {

std::atomic<RandomBytesFn> random_source{&RAND_bytes};

// A call of RAND_bytes costs about a microsecond in OpenSSL 3 (provider look-up, locks, a fork check by
// getpid), as much as the rest of a small answer's header; so each thread draws the nonces of 64 answers
// in one call. Every byte is handed out once and cleared; a forked child starts with an empty pool.
constexpr std::size_t kNoncePoolBytes = 64 * kNonceBytes;

std::atomic<unsigned> fork_generation{0};

struct NoncePool {
  unsigned char bytes[kNoncePoolBytes];
  std::size_t used = kNoncePoolBytes;
  unsigned generation = 0;
};

bool DrawNonceBytes(unsigned char* out) {
  const RandomBytesFn source = random_source.load();
  // An injected source is asked every time, so it sees each nonce as before.
  if (source != &RAND_bytes) return source(out, static_cast<int>(kNonceBytes)) == 1;
  static const int registered = pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1); });
  (void)registered;
  thread_local NoncePool pool;
  const unsigned generation = fork_generation.load(std::memory_order_relaxed);
  if (pool.generation != generation) {
    OPENSSL_cleanse(pool.bytes, sizeof pool.bytes);
    pool.used = kNoncePoolBytes;
    pool.generation = generation;
  }
  if (pool.used == kNoncePoolBytes) {
    if (RAND_bytes(pool.bytes, static_cast<int>(kNoncePoolBytes)) != 1) return false;
    pool.used = 0;
  }
  std::memcpy(out, pool.bytes + pool.used, kNonceBytes);
  OPENSSL_cleanse(pool.bytes + pool.used, kNonceBytes);
  pool.used += kNonceBytes;
  return true;
}

// Steps 1 to 3 of both header sets; false after the 500 answer.
bool SetSecurityHeaders(const bt::Settings& settings, http::Response& resp) {
  if (settings.Tls) resp.header.insert("Strict-Transport-Security", "max-age=63072000; includeSubDomains");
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
  constexpr std::string_view kBefore = "script-src 'nonce-";
  constexpr std::string_view kAfter =
      "' 'self' ; img-src 'self' ; frame-ancestors 'self' ; base-uri 'none' ; object-src 'none' ";
  // One allocation: joined with operator+ it took three, on every dynamic answer.
  std::string policy;
  policy.reserve(kBefore.size() + nonce.size() + kAfter.size());
  policy.append(kBefore).append(nonce).append(kAfter);
  return policy;
}

void SetNonceRandomSource(RandomBytesFn source) { random_source.store(source ? source : &RAND_bytes); }

Nonce generateNonce() {
  unsigned char bytes[kNonceBytes];
  if (!DrawNonceBytes(bytes)) {
    unsigned long code = ERR_get_error();
    char reason[256] = "random source failed";
    if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
    return {{}, std::string(reason)};
  }
  return {support::Base64Encode(std::string_view(reinterpret_cast<const char*>(bytes), kNonceBytes)), std::nullopt};
}

std::size_t DistinctHeaderNames(const bhttp::fields& headers) { return HeaderNames(headers).size(); }

asio::awaitable<bool> setAjaxHeaders(const bt::Settings& settings, http::Response& resp) {
  if (!SetSecurityHeaders(settings, resp)) co_return false;
  resp.header.set(bhttp::field::content_type, "application/json");
  SetNoStore(resp);
  if (settings.LogHeaders) {
    support::DebugLog().Println("z8o0q3ctbd Ajax header with", DistinctHeaderNames(resp.header), "elements");
    co_await LogHttpHeader(settings.HeaderLogPath, resp.header, "ajax_header.txt");
  }
  co_return true;
}

bool setUpDnRpHeaders(const bt::Settings& settings, http::Response& resp) {
  if (!SetSecurityHeaders(settings, resp)) return false;
  SetNoStore(resp);
  return true;
}

}  // namespace bx::gateway
