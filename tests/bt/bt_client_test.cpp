// MakeBtClient from the settings, and PostDocument, against the fake business tier.
#include "bt/bt_client.hpp"

#include "bt/settings.hpp"
#include "fakes/fake_bt.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/testkit.hpp"

#include <boost/beast/core/error.hpp>
#include <gtest/gtest.h>

#include <filesystem>

namespace {

using bx::testkit::FakeBt;
using bx::testkit::IoThreads;
using namespace std::chrono_literals;

const std::string kTlsDir = std::string(BX_TEST_DATA) + "/bt_tls/";
const std::string kEnvelope = R"({"o":{"i":{"T>":"jParameterList","params":{"requestedDocumentID":"Doc"}},"page_id":"p"}})";

// log_ is declared first, so it is built before the threads and the client state and destroyed
// after them.
class BtClientTest : public testing::Test {
 protected:
  void TearDown() override {
    state_.BtClient.reset();  // its idle connections belong to io_
  }

  bx::http::ClientReply Post() { return io_.Run(bx::bt::PostDocument(state_, kEnvelope)); }

  bx::testkit::LogCapture log_;
  IoThreads io_;
  bx::bt::BtState state_;
};

// The path is lower-cased along with the scheme, so /GetDocument is requested as /getdocument,
// while "Doc" in the body keeps its case. The empty log also shows that the missing CA file was
// not tried.
TEST_F(BtClientTest, CapitalisedUrlIsLowerCasedAndPlainHttpLogsNothing) {
  FakeBt fake;
  state_.settings.GetDocUrl = "HTTP://127.0.0.1:" + std::to_string(fake.port()) + "/GetDocument";
  state_.settings.LocalCaCrtFile = "/no/such/ca.pem";  // not looked at for plain HTTP
  bx::bt::MakeBtClient(state_);

  EXPECT_EQ(state_.settings.GetDocUrl, "http://127.0.0.1:" + std::to_string(fake.port()) + "/getdocument");
  auto reply = Post();
  ASSERT_TRUE(reply.ok()) << reply.error_text;
  const auto received = fake.Received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].target, "/getdocument");
  EXPECT_EQ(received[0].content_type, "application/json");
  EXPECT_EQ(received[0].body, kEnvelope);
  EXPECT_EQ(received[0].document_id, "Doc");
  EXPECT_TRUE(log_.lines().empty());
}

// Each row makes a client anew from the settings and checks two things: the lines logged while it
// is made, and whether a post to the fake gets through with that certificate. A CA file that
// cannot be used does not stop the client from being made; the post fails later.
TEST_F(BtClientTest, HttpsTrustFollowsLocalCaCrtFileAndSkipBtCrtVerify) {
  const std::string missing = kTlsDir + "missing.crt";
  bx::testkit::TempDir dir;
  const std::string huge = (dir.path() / "huge.crt").string();
  bx::testkit::WriteFile(huge, bx::testkit::ReadFile(kTlsDir + "ca.crt"));
  // One byte over 4 MiB, 4194305 in all. The real CA certificate still stands at the start, so a
  // reader that stopped at the cap and used what it had would trust the fake and fail this row.
  std::filesystem::resize_file(huge, 4 * 1024 * 1024 + 1);
  // The last row logs the same line as the second and still fails: a trusted CA does not make up
  // for a certificate of another host.
  struct Case {
    const char* name;
    const char* leaf;
    std::string ca_file;
    bool skip_verify;
    bool ok;
    std::vector<std::string> log;
  } cases[] = {
      {"system roots only", "localhost", "", false, false, {}},
      {"test CA added", "localhost", kTlsDir + "ca.crt", false, true,
       {"CA Cert added to trusted CAs when communication with Businesss Tier: " + kTlsDir + "ca.crt uebfk3"}},
      {"CA file missing", "localhost", missing, false, false,
       {"Failed to append to RootCAs: " + missing + " No such file or directory t750u"}},
      {"CA file over four megabytes", "localhost", huge, false, false,
       {"Failed to append to RootCAs: " + huge + " larger than 4194304 bytes t750u"}},
      {"CA file without certificates", "localhost", kTlsDir + "localhost.key", false, false,
       {"No certs appended, using system certs only sjh9j"}},
      {"verification skipped", "localhost", "", true, true,
       {"Skipping TLS Cert verification when communicating with Business Tier"}},
      {"trusted chain, other host name", "wrong_host", kTlsDir + "ca.crt", false, false,
       {"CA Cert added to trusted CAs when communication with Businesss Tier: " + kTlsDir + "ca.crt uebfk3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBt fake({.tls = bx::testkit::FakeTls{kTlsDir + c.leaf + ".crt", kTlsDir + c.leaf + ".key"}});
    log_.Clear();
    state_.settings.GetDocUrl = "HTTPS://LocalHost:" + std::to_string(fake.port()) + "/getDocument";
    state_.settings.LocalCaCrtFile = c.ca_file;
    state_.settings.SkipBtCrtVerify = c.skip_verify;
    bx::bt::MakeBtClient(state_);
    // Compared before the post, so these are the lines of making the client alone.
    EXPECT_EQ(log_.lines(), c.log);

    auto reply = Post();
    EXPECT_EQ(reply.ok(), c.ok) << reply.error_text;
    // A refused certificate ends the exchange before the envelope is sent, so the fake counts no
    // request.
    EXPECT_EQ(fake.requests_received(), c.ok ? 1u : 0u);
    // The fake ends with this pass, so the client goes first.
    state_.BtClient.reset();
  }
}

TEST_F(BtClientTest, TimeLimitsReachTheClient) {
  FakeBt fake;
  fake.SetDefaultAnswer({.delay = 10s});
  state_.settings.GetDocUrl = fake.Url();
  // The answer is held back for 10 s, far beyond these 200 ms, so the exchange must end with the
  // time-out error.
  bx::bt::MakeBtClient(state_, {.exchange_timeout = 200ms});
  auto reply = Post();
  EXPECT_EQ(reply.ec, boost::beast::error::timeout) << reply.error_text;
}

// MakeBtClient is not called here, so the state holds no client; the post must still come back as
// a reply with an error text.
TEST_F(BtClientTest, PostingWithoutAClientIsAnError) {
  auto reply = Post();
  EXPECT_FALSE(reply.ok());
  EXPECT_FALSE(reply.error_text.empty());
}

}  // namespace
