#include "bt/bt_client.hpp"

#include "bt/settings.hpp"
#include "support/ascii.hpp"
#include "support/log.hpp"
#include "support/metrics.hpp"
#include "support/whole_file.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>

namespace bx::bt {

namespace {

using support::StdLog;

// A trusted-roots file: the whole system bundle is about 200 KB; a file this large is not one.
constexpr std::size_t kMaxCaFileBytes = 4 * 1024 * 1024;

// Adds every parsable CERTIFICATE block of the PEM text to the store; other blocks are skipped.
// The result is the number of certificates added.
int AppendCertsFromPem(X509_STORE* store, const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return 0;
  int added = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &length) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0 && header[0] == '\0') {
      const unsigned char* cursor = data;
      if (X509* cert = d2i_X509(nullptr, &cursor, length)) {
        if (X509_STORE_add_cert(store, cert) == 1) ++added;
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the text reads as an error
  return added;
}

}  // namespace

void MakeBtClient(BtState& state, http::ClientLimits limits) {
  Settings& settings = state.settings;
  settings.GetDocUrl = support::AsciiLower(settings.GetDocUrl);

  if (settings.GetDocUrl.rfind("https", 0) != 0) {
    state.BtClient = http::Client::Make(nullptr, true, limits);
    return;
  }

  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* ctx = tls->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Without the system roots the pool starts empty, and only LocalCaCrtFile can make a chain trusted.
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) ERR_clear_error();

  if (!settings.LocalCaCrtFile.empty()) {
    support::WholeFile pem = support::ReadWholeFile(settings.LocalCaCrtFile, kMaxCaFileBytes);
    if (pem.error) {
      StdLog().Println("Failed to append to RootCAs:", settings.LocalCaCrtFile, pem.error->Reason(), "t750u");
    } else if (AppendCertsFromPem(SSL_CTX_get_cert_store(ctx), pem.bytes) > 0) {
      StdLog().Println("CA Cert added to trusted CAs when communication with Businesss Tier:",
                       settings.LocalCaCrtFile, "uebfk3");
    } else {
      StdLog().Println("No certs appended, using system certs only", "sjh9j");
    }
  }

  if (settings.SkipBtCrtVerify)
    StdLog().Println("Skipping TLS Cert verification when communicating with Business Tier");

  state.BtClient = http::Client::Make(std::move(tls), !settings.SkipBtCrtVerify, limits);
}

asio::awaitable<http::ClientReply> PostDocument(const BtState& state, std::string envelope_text) {
  auto client = state.BtClient;
  if (!client) {
    http::ClientReply reply;
    reply.ec = std::make_error_code(std::errc::not_connected);
    reply.error_text = "the business-tier client is not built";
    co_return reply;
  }
  http::ClientReply reply =
      co_await client->Post(state.settings.GetDocUrl, std::move(envelope_text), "application/json");
  CountExchange(reply);
  co_return reply;
}

namespace {
constexpr std::int64_t kAnswerTimeGrain = std::chrono::nanoseconds(std::chrono::milliseconds(1)).count();
}  // namespace

void CountExchange(const http::ClientReply& reply) {
  auto& figures = support::metrics::Process();
  figures.bt_exchanges.Add();
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  if (reply.ec || reply.answer_cut) {
    figures.bt_exchange_failures.Add();
    figures.bt_last_failure_ns.store(now, std::memory_order_relaxed);
  } else {
    // Every thread's answers would write one cache line at every exchange; the readiness check reads it in
    // seconds, so an answer within a millisecond of the last adds nothing unless a failure came between.
    const std::int64_t last = figures.bt_last_answer_ns.load(std::memory_order_relaxed);
    if (now - last >= kAnswerTimeGrain || last < figures.bt_last_failure_ns.load(std::memory_order_relaxed))
      figures.bt_last_answer_ns.store(now, std::memory_order_relaxed);
  }
}

}  // namespace bx::bt
