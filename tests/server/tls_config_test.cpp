/*
 * Checks the server's TLS setup from the inside out: the table of suite names, the loading of a
 * certificate and key from PEM files, and the OpenSSL context built from them. Context tests go
 * through the fixture's Build, then either read the cipher list back or run real handshakes
 * between two SSL objects joined in memory. The client is kept as permissive as possible, so a
 * result, or the alert of a refusal, reflects the server's settings. Captured debug lines show
 * what became of an extra suite. OpenSSL's error queue belongs to the thread, so helpers that
 * provoke errors clear it.
 */
#include "server/tls_config.hpp"

#include "bt/settings.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/testkit.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace bx::server {
namespace {

std::string Fixture(const std::string& name) { return std::string(BX_TEST_DATA) + "/tls/" + name; }

// Reads in binary mode, so the bytes arrive unchanged. A file that cannot be opened gives an empty
// string and no error.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Uses EXPECT, since gtest's ASSERT cannot be used in a function that returns a value. A failed
// load is reported and yields an empty KeyPair, so the calling test goes on with it.
KeyPair LoadFixture(const std::string& cert, const std::string& key) {
  KeyPairResult loaded = LoadKeyPair(Fixture(cert), Fixture(key));
  EXPECT_TRUE(loaded) << loaded.error;
  return loaded.pair.value_or(KeyPair{});
}

// Sets up what start-up would: the name table, the debug log (captured here), the setting.
class TlsConfigTest : public ::testing::Test {
 protected:
  // A null context is reported here with its error text but does not stop the test, so callers
  // ASSERT the result before they use it.
  std::shared_ptr<boost::asio::ssl::context> Build(const KeyPair& pair, const std::string& addtl = "") {
    std::string error;
    auto context = tlsConfig(pair, cipherSuiteLookup, addtl, &error);
    EXPECT_TRUE(context) << error;
    return context;
  }

  const CipherSuiteLookup cipherSuiteLookup = makeCipherSuiteLookup();
  // Captures for the whole test. A test that checks lines case by case has to call Clear before
  // each Build.
  testkit::LogCapture debugLines{testkit::Logs::Debug};
};

// The TLS 1.2 suites of a context in order (OpenSSL puts its TLS 1.3 suites in the same list).
std::vector<std::uint16_t> Tls12Suites(SSL_CTX* ctx) {
  std::vector<std::uint16_t> numbers;
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    // The protocol id is the two-byte number sent on the wire. The TLS 1.3 suites share the high
    // byte 0x13: 0x1301 is left out, while 0xC02C has the high byte 0xC0 and stays.
    std::uint16_t number = SSL_CIPHER_get_protocol_id(sk_SSL_CIPHER_value(ciphers, i));
    if ((number >> 8) != 0x13) numbers.push_back(number);
  }
  return numbers;
}

// --- In-memory handshakes: client and server SSL joined by a BIO pair, no sockets ---

struct SslFree {
  // Also releases the BIO end that was handed over with SSL_set_bio.
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

struct ClientSettings {
  int minVersion = TLS1_2_VERSION;
  // Zero means no upper limit: the highest version that this OpenSSL supports.
  int maxVersion = 0;
  std::string ciphers;  // TLS 1.2 and below; empty keeps OpenSSL's default
  std::string groups;   // empty keeps OpenSSL's default
};

// The test client accepts anything, so that only the server's settings decide.
SslCtxPtr MakeClient(const ClientSettings& settings) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  // At higher security levels OpenSSL itself would hold back old versions and weak suites. The
  // client would then fail before the server had a say, for example in the TLS 1.1 case.
  SSL_CTX_set_security_level(ctx.get(), 0);
  SSL_CTX_set_min_proto_version(ctx.get(), settings.minVersion);
  SSL_CTX_set_max_proto_version(ctx.get(), settings.maxVersion);
  // With no list given, the client offers ALL. The level is repeated in the cipher string, so that
  // it applies to the suites as well.
  std::string ciphers = settings.ciphers.empty() ? "ALL" : settings.ciphers;
  EXPECT_EQ(SSL_CTX_set_cipher_list(ctx.get(), (ciphers + ":@SECLEVEL=0").c_str()), 1) << ciphers;
  if (!settings.groups.empty()) {
    EXPECT_EQ(SSL_CTX_set1_groups_list(ctx.get(), settings.groups.c_str()), 1);
  }
  return ctx;
}

// Version, suite, group and certificate are filled in only after both sides have finished;
// otherwise they keep their defaults. The alert is recorded whenever it arrives, and -1 means that
// none did.
struct Outcome {
  bool ok = false;
  int version = 0;
  std::uint16_t suite = 0;
  int group = 0;                  // NID, from the server's side
  int alertReadByClient = -1;     // the last alert the client received
  X509* serverCertificate = nullptr;  // borrowed from the client SSL
};

// For an alert, OpenSSL passes the level in the high byte of ret and the description in the low
// byte. A fatal handshake failure arrives as 0x0228, and the mask leaves 0x28, which is 40, the
// value of SSL_AD_HANDSHAKE_FAILURE. A later alert overwrites an earlier one.
void RecordAlert(const SSL* ssl, int where, int ret) {
  if ((where & SSL_CB_READ_ALERT) != 0) *static_cast<int*>(SSL_get_app_data(ssl)) = ret & 0xff;
}

// Owns both ends of one connection. The client SSL keeps a pointer into outcome_, so the object
// must stay where it was built for as long as the client is used.
class Connection {
 public:
  Connection(SSL_CTX* server, SSL_CTX* client) : server_(SSL_new(server)), client_(SSL_new(client)) {
    BIO* clientEnd = nullptr;
    BIO* serverEnd = nullptr;
    // Size 0 selects OpenSSL's default buffer size. What is written to one end can be read from
    // the other, so both sides can run in turn on one thread.
    BIO_new_bio_pair(&clientEnd, 0, &serverEnd, 0);
    // The same BIO serves for reading and writing. SSL_set_bio then takes over a single reference,
    // so the ends need no freeing here.
    SSL_set_bio(client_.get(), clientEnd, clientEnd);
    SSL_set_bio(server_.get(), serverEnd, serverEnd);
    SSL_set_connect_state(client_.get());
    SSL_set_accept_state(server_.get());
    // Set before the handshake, so that an alert sent in answer to the very first message is
    // caught.
    SSL_set_app_data(client_.get(), &outcome_.alertReadByClient);
    SSL_set_info_callback(client_.get(), RecordAlert);
  }

  // Steps both sides until each has finished or failed; a failed side sends its alert before it stops.
  Outcome Handshake() {
    enum { kRunning, kDone, kFailed } client = kRunning, server = kRunning;
    // Advances one side as far as it can go. Wanting to read or write means that it waits for its
    // peer and stays running; any other error ends it. A side that is done or failed is not
    // stepped again.
    auto step = [](SSL* ssl, auto& state) {
      if (state != kRunning) return;
      int r = SSL_do_handshake(ssl);
      if (r == 1) {
        state = kDone;
      } else {
        int e = SSL_get_error(ssl, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) state = kFailed;
      }
    };
    // A TLS 1.2 handshake with a retry needs well under ten flights.
    for (int round = 0; round < 20 && (client == kRunning || server == kRunning); ++round) {
      // The client goes first because it opens the handshake. If the server fails in its step, the
      // client is still running and gets another round, in which it reads the alert.
      step(client_.get(), client);
      step(server_.get(), server);
    }
    // A refused handshake leaves entries in the error queue. SSL_get_error looks at that queue, so
    // leftovers could make a later connection's plain wait look like a failure.
    ERR_clear_error();
    outcome_.ok = client == kDone && server == kDone;
    if (outcome_.ok) {
      outcome_.version = SSL_version(server_.get());
      outcome_.suite = SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(server_.get()));
      outcome_.group = SSL_get_negotiated_group(server_.get());
      // Borrowed without a new reference, so it must not be freed and is valid only while this
      // Connection lives.
      outcome_.serverCertificate = SSL_get0_peer_certificate(client_.get());
    }
    return outcome_;
  }

  SSL* client() { return client_.get(); }
  SSL* server() { return server_.get(); }
  // Reads the live value. Handshake returns a copy, which would miss an alert that arrives later,
  // as in the renegotiation test.
  int alertReadByClient() const { return outcome_.alertReadByClient; }

 private:
  SslPtr server_;
  SslPtr client_;
  Outcome outcome_;
};

// The server's own suites in its order of preference, strongest AES first. Tests compare against
// the order as well as the content.
const std::vector<std::uint16_t> kSix = {0xC02C, 0xC030, 0xCCA9, 0xCCA8, 0xC02B, 0xC02F};

// The exact reverse of kSix. If the server followed the client's order, an RSA key would end up
// with 0xC02F; by its own order it picks 0xC030.
const std::string kSixReversed =
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES256-GCM-SHA384";

// --- The name table ---

TEST(CipherSuiteLookupTest, HoldsTheTwentyTwoNamesCaseSensitively) {
  CipherSuiteLookup lookup = makeCipherSuiteLookup();
  EXPECT_EQ(lookup.size(), 22u);
  EXPECT_EQ(lookup.at("TLS_RSA_WITH_AES_128_GCM_SHA256"), 0x009C);
  EXPECT_EQ(lookup.at("TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305"), 0xCCA9);
  // Lookup is exact: neither a change of case nor a trailing space is forgiven.
  EXPECT_EQ(lookup.count("tls_rsa_with_aes_128_gcm_sha256"), 0u);
  EXPECT_EQ(lookup.count("TLS_RSA_WITH_AES_128_GCM_SHA256 "), 0u);
  // 0x1301 is a TLS 1.3 suite, and this mapping holds no name for it.
  EXPECT_FALSE(OpenSslCipherName(0x1301).has_value());
}

// Both tables agree with OpenSSL's own: the number gives our OpenSSL name, and OpenSSL's standard name for
// it begins with the table's name (the ChaCha20 names leave off the "_SHA256" that the standard adds).
TEST(CipherSuiteLookupTest, NamesAndNumbersMatchOpenSsl) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_method()));
  // SSL_CIPHER_find takes an SSL, so one is made just for the lookup; no connection is opened.
  SslPtr ssl(SSL_new(ctx.get()));
  int known = 0;
  for (const auto& [name, number] : makeCipherSuiteLookup()) {
    SCOPED_TRACE(name);
    std::optional<std::string_view> openSslName = OpenSslCipherName(number);
    ASSERT_TRUE(openSslName.has_value());
    // The number goes in as it is sent, high byte first: 0xC02F becomes C0 2F.
    const unsigned char bytes[2] = {static_cast<unsigned char>(number >> 8),
                                    static_cast<unsigned char>(number & 0xff)};
    const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl.get(), bytes);
    if (cipher == nullptr) continue;  // not built into this OpenSSL
    ++known;
    EXPECT_EQ(SSL_CIPHER_get_name(cipher), *openSslName);
    EXPECT_EQ(std::string(SSL_CIPHER_standard_name(cipher)).rfind(name, 0), 0u)
        << SSL_CIPHER_standard_name(cipher);
  }
  // 22 names less those five leave 17. Without this floor the test would pass even if every suite
  // had been skipped above.
  EXPECT_GE(known, 17);  // everything but the three RC4 and two 3DES suites is in every OpenSSL 3 build
}

// --- Loading the key pair ---

TEST(LoadKeyPairTest, LoadsMatchingPairs) {
  // Covers both key types. Each fixture file holds a single certificate, hence the empty chain.
  for (const auto& [cert, key] : {std::pair{"rsa_cert.pem", "rsa_key.pem"}, {"ecdsa_cert.pem", "ecdsa_key.pem"}}) {
    KeyPairResult loaded = LoadKeyPair(Fixture(cert), Fixture(key));
    ASSERT_TRUE(loaded) << cert << ": " << loaded.error;
    EXPECT_TRUE(loaded.pair->certificate && loaded.pair->privateKey);
    EXPECT_TRUE(loaded.pair->chain.empty());
    EXPECT_EQ(X509_check_host(loaded.pair->certificate.get(), "localhost", 0, 0, nullptr), 1);
  }
}

TEST(LoadKeyPairTest, OneFileWithChainAndKey) {
  testkit::TempDir dir;
  std::string combined = (dir.path() / "combined.pem").string();
  // The first certificate is the server's own, and the second goes into the chain. Both arguments
  // name this file, so each reader has to pass over PEM blocks of the other kind. The temporary
  // stream closes at the end of the statement, which puts the content on disk before it is loaded.
  std::ofstream(combined) << ReadAll(Fixture("rsa_cert.pem")) << ReadAll(Fixture("ecdsa_cert.pem"))
                          << ReadAll(Fixture("rsa_key.pem"));
  KeyPairResult loaded = LoadKeyPair(combined, combined);
  ASSERT_TRUE(loaded) << loaded.error;
  EXPECT_EQ(loaded.pair->chain.size(), 1u);
}

TEST(LoadKeyPairTest, FailuresNameTheFileAndTheCause) {
  testkit::TempDir dir;
  std::string notPem = (dir.path() / "not.pem").string();
  std::ofstream(notPem) << "this is not a certificate\n";
  struct Case {
    const char* name;
    std::string crt;
    std::string key;
    std::vector<std::string> errorHas;
  };
  const std::string missing = (dir.path() / "missing.pem").string();
  const std::string huge = (dir.path() / "huge.pem").string();
  std::ofstream(huge) << ReadAll(Fixture("rsa_cert.pem"));
  // One byte above the limit of 1048576. The file still begins with a valid certificate, so as a
  // certificate file it can be refused for its size alone.
  std::filesystem::resize_file(huge, 1024 * 1024 + 1);
  const Case cases[] = {
      {"missing certificate", missing, Fixture("rsa_key.pem"), {"certificate file", missing, "No such file"}},
      {"missing key", Fixture("rsa_cert.pem"), missing, {"key file", missing, "No such file"}},
      {"certificate not PEM", notPem, Fixture("rsa_key.pem"), {notPem, "no PEM certificate"}},
      {"key file holds only a certificate", Fixture("rsa_cert.pem"), Fixture("rsa_cert.pem"),
       {"no PEM private key"}},
      {"another RSA key", Fixture("rsa_cert.pem"), Fixture("other_rsa_key.pem"),
       {"does not match", "other_rsa_key.pem"}},
      {"key of another type", Fixture("rsa_cert.pem"), Fixture("ecdsa_key.pem"), {"does not match"}},
      {"certificate is a directory", dir.path().string(), Fixture("rsa_key.pem"), {"certificate file"}},
      {"certificate file over a megabyte", huge, Fixture("rsa_key.pem"),
       {"certificate file " + huge + ": larger than 1048576 bytes, not a PEM file"}},
      {"key file over a megabyte", Fixture("rsa_cert.pem"), huge,
       {"key file " + huge + ": larger than 1048576 bytes, not a PEM file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyPairResult loaded = LoadKeyPair(c.crt, c.key);
    ASSERT_FALSE(loaded);
    for (const std::string& part : c.errorHas) EXPECT_NE(loaded.error.find(part), std::string::npos) << loaded.error;
    // An error text must not carry PEM content, which could be key material, and it stays on one
    // line so that it fits a single log entry.
    EXPECT_EQ(loaded.error.find("-----BEGIN"), std::string::npos);
    EXPECT_EQ(loaded.error.find('\n'), std::string::npos);
    // A failed load must leave the error queue empty, or its entries would be taken for errors of
    // a later OpenSSL call.
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

// --- The context ---

TEST_F(TlsConfigTest, CipherListAndDebugLines) {
  const std::vector<std::uint16_t>& six = kSix;
  std::vector<std::uint16_t> seven = six;
  // 0x009C is 156 in decimal, the number that the debug line shows. An additional suite goes
  // behind the six, so it ranks last.
  seven.push_back(0x009C);
  struct Case {
    std::string addtl;
    std::vector<std::uint16_t> suites;
    std::vector<std::string> lines;
  };
  // An unknown name adds nothing and logs one line. The RC4 suite is in the name table, so it is
  // first logged as added and then as unavailable, and the list stays at six.
  const Case cases[] = {
      {"", six, {}},
      {"TLS_RSA_WITH_AES_128_GCM_SHA256", seven, {"Adding cipher suite 156 for key TLS_RSA_WITH_AES_128_GCM_SHA256\n"}},
      {"tls_rsa_with_aes_128_gcm_sha256",
       six,
       {"72p01u3rif Additional cipher suite not found, key was: tls_rsa_with_aes_128_gcm_sha256\n"}},
      {"TLS_RSA_WITH_RC4_128_SHA",
       six,
       {"Adding cipher suite 5 for key TLS_RSA_WITH_RC4_128_SHA\n",
        "Cipher suite 5 for key TLS_RSA_WITH_RC4_128_SHA is not available on this platform"}},
  };
  KeyPair pair = LoadFixture("rsa_cert.pem", "rsa_key.pem");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addtl);
    debugLines.Clear();
    auto context = Build(pair, c.addtl);
    ASSERT_TRUE(context);
    EXPECT_EQ(Tls12Suites(context->native_handle()), c.suites);
    std::vector<std::string> lines = debugLines.raw();
    // ASSERT, because the loop below uses one index for both lists.
    ASSERT_EQ(lines.size(), c.lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].rfind("debug: ", 0), std::string::npos) << lines[i];
      EXPECT_NE(lines[i].find(" " + c.lines[i]), std::string::npos) << lines[i];
    }
  }
}

// Two choices of the server show up here. It picks the suite by its own order, and it takes the
// strongest common curve: P-521 although the client names P-256 first, and P-384 when P-521 is not
// offered. A client with X25519 alone shares no curve with it and is refused.
TEST_F(TlsConfigTest, HandshakesFollowTheServerSettings) {
  KeyPair rsa = LoadFixture("rsa_cert.pem", "rsa_key.pem");
  KeyPair ecdsa = LoadFixture("ecdsa_cert.pem", "ecdsa_key.pem");
  struct Case {
    const char* name;
    // Points at the pairs loaded above, which outlive the table.
    const KeyPair* pair;
    ClientSettings client;
    bool ok;
    int version;          // when ok
    std::uint16_t suite;  // when ok; 0: OpenSSL's choice
    int group;            // when ok
    int alert;            // when refused
  };
  const Case cases[] = {
      {"TLS 1.1 only is refused", &rsa, {TLS1_1_VERSION, TLS1_1_VERSION}, false, 0, 0, 0, SSL_AD_PROTOCOL_VERSION},
      {"reversed six, RSA: server's first RSA choice", &rsa, {TLS1_2_VERSION, TLS1_2_VERSION, kSixReversed,
       "P-256:P-384:P-521"}, true, TLS1_2_VERSION, 0xC030, NID_secp521r1, 0},
      {"reversed six, ECDSA: server's first choice", &ecdsa, {TLS1_2_VERSION, TLS1_2_VERSION, kSixReversed,
       "P-256:P-384:P-521"}, true, TLS1_2_VERSION, 0xC02C, NID_secp521r1, 0},
      {"P-256 and P-384 offered: P-384", &rsa, {TLS1_2_VERSION, TLS1_2_VERSION, "", "P-256:P-384"}, true,
       TLS1_2_VERSION, 0xC030, NID_secp384r1, 0},
      {"only X25519 offered", &rsa, {TLS1_2_VERSION, TLS1_2_VERSION, "", "X25519"}, false, 0, 0, 0,
       SSL_AD_HANDSHAKE_FAILURE},
      {"suite not in the list", &rsa, {TLS1_2_VERSION, TLS1_2_VERSION, "AES128-GCM-SHA256"}, false, 0, 0, 0,
       SSL_AD_HANDSHAKE_FAILURE},
      {"TLS 1.3", &rsa, {TLS1_3_VERSION, 0, "", "X25519:P-256:P-521"}, true, TLS1_3_VERSION, 0, NID_secp521r1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = Build(*c.pair);
    ASSERT_TRUE(server);
    SslCtxPtr client = MakeClient(c.client);
    Connection connection(server->native_handle(), client.get());
    Outcome outcome = connection.Handshake();
    // ASSERT, because the checks that follow read fields that are set only for this outcome.
    ASSERT_EQ(outcome.ok, c.ok) << "alert " << outcome.alertReadByClient;
    if (c.ok) {
      EXPECT_EQ(outcome.version, c.version);
      if (c.suite != 0) {
        EXPECT_EQ(outcome.suite, c.suite);
      }
      EXPECT_EQ(outcome.group, c.group);
      // Proves that the client was sent the certificate of the pair that the context was built
      // from.
      EXPECT_EQ(X509_cmp(outcome.serverCertificate, c.pair->certificate.get()), 0);
    } else {
      EXPECT_EQ(outcome.alertReadByClient, c.alert);
    }
  }
}

// Every name of the table as the seventh suite: a client that offers only that suite gets it, unless this
// OpenSSL lacks it, which the debug log says. RSA key exchange must work too.
TEST_F(TlsConfigTest, EachAdditionalSuiteIsUsableOrReportedMissing) {
  KeyPair rsa = LoadFixture("rsa_cert.pem", "rsa_key.pem");
  KeyPair ecdsa = LoadFixture("ecdsa_cert.pem", "ecdsa_key.pem");
  int usable = 0;
  for (const auto& [name, number] : makeCipherSuiteLookup()) {
    SCOPED_TRACE(name);
    debugLines.Clear();
    // An ECDSA suite can be negotiated only with an ECDSA certificate, so the name decides which
    // pair the server gets.
    auto server = Build(name.find("ECDSA") != std::string::npos ? ecdsa : rsa, name);
    ASSERT_TRUE(server);
    std::vector<std::string> lines = debugLines.raw();
    std::vector<std::uint16_t> suites = Tls12Suites(server->native_handle());
    // The table also contains the six standard suites. Naming one of those must not list it twice,
    // so the count stays at six instead of seven.
    bool oneOfTheSix = std::find(kSix.begin(), kSix.end(), number) != kSix.end();
    ASSERT_GE(lines.size(), 1u);
    // A second line means that the suite was accepted by name but is missing from this OpenSSL.
    // The context must then work with the six alone, and there is nothing to negotiate.
    if (lines.size() == 2) {
      EXPECT_NE(lines[1].find("is not available on this platform"), std::string::npos);
      EXPECT_EQ(suites, kSix);
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(suites.size(), oneOfTheSix ? 6u : 7u);
    EXPECT_NE(std::find(suites.begin(), suites.end(), number), suites.end());
    SslCtxPtr client = MakeClient({TLS1_2_VERSION, TLS1_2_VERSION, std::string(*OpenSslCipherName(number))});
    Connection connection(server->native_handle(), client.get());
    Outcome outcome = connection.Handshake();
    ASSERT_TRUE(outcome.ok) << "alert " << outcome.alertReadByClient;
    EXPECT_EQ(outcome.suite, number);
    ++usable;
  }
  EXPECT_GE(usable, 17);
}

// Sessions of clients that take no ticket are kept for resumption, the newest of them only.
TEST_F(TlsConfigTest, SessionCacheIsBounded) {
  auto server = Build(LoadFixture("rsa_cert.pem", "rsa_key.pem"));
  ASSERT_TRUE(server);
  SslCtxPtr client = MakeClient({TLS1_2_VERSION, TLS1_2_VERSION});
  // Without tickets the server has to keep the session itself, which is what fills the cache under
  // test.
  SSL_CTX_set_options(client.get(), SSL_OP_NO_TICKET);
  SSL_SESSION* last = nullptr;
  // Twenty more than the cache holds, so that older sessions must be pushed out.
  for (long made = 0; made < kSessionCacheSize + 20; ++made) {
    Connection connection(server->native_handle(), client.get());
    ASSERT_TRUE(connection.Handshake().ok) << made;
    // A session stays cached only after an orderly close.
    SSL_shutdown(connection.server());
    SSL_shutdown(connection.client());
    if (last) SSL_SESSION_free(last);
    // get1 takes a reference of its own, so the session outlives the Connection of this round. The
    // one from the round before is released first, leaving a single reference to the newest.
    last = SSL_get1_session(connection.client());
  }
  // OpenSSL makes room for the next one as the cache reaches its size.
  EXPECT_EQ(SSL_CTX_sess_number(server->native_handle()), kSessionCacheSize - 1);
  Connection again(server->native_handle(), client.get());
  SSL_set_session(again.client(), last);
  // SSL_set_session has taken its own reference, so this one can go before the handshake.
  SSL_SESSION_free(last);
  ASSERT_TRUE(again.Handshake().ok);
  EXPECT_EQ(SSL_session_reused(again.client()), 1);
}

TEST_F(TlsConfigTest, RenegotiationIsRefused) {
  auto server = Build(LoadFixture("rsa_cert.pem", "rsa_key.pem"));
  ASSERT_TRUE(server);
  // Held to TLS 1.2, since TLS 1.3 has no renegotiation at all.
  SslCtxPtr client = MakeClient({TLS1_2_VERSION, TLS1_2_VERSION});
  Connection connection(server->native_handle(), client.get());
  ASSERT_TRUE(connection.Handshake().ok);

  // The server cannot start one either: the call fails at once and leaves an error, which is
  // cleared for the steps below.
  EXPECT_EQ(SSL_renegotiate(connection.server()), 0);
  ERR_clear_error();

  // On the client this just marks the renegotiation as wanted; the hello goes out with the next
  // SSL_do_handshake.
  ASSERT_EQ(SSL_renegotiate(connection.client()), 1);
  EXPECT_NE(SSL_do_handshake(connection.client()), 1);  // hello sent, waits for the answer
  char byte = 0;
  EXPECT_LE(SSL_read(connection.server(), &byte, 1), 0);  // reads the hello, answers with an alert
  // This step makes the client read the server's alert, which sets the value checked below. After
  // the successful first handshake it was still -1.
  EXPECT_NE(SSL_do_handshake(connection.client()), 1);
  ERR_clear_error();
  EXPECT_NE(connection.alertReadByClient(), -1);
}

}  // namespace
}  // namespace bx::server
