// A real server on loopback with the SAML routes, the fake business tier behind it, and the business tier's
// side of the conversation: provider-settings blobs and login state blobs sealed as it seals them.
#pragma once

#include "fakes/fake_bt.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/seal_blob.hpp"
#include "fakes/testkit.hpp"
#include "http/client.hpp"
#include "http/server.hpp"
#include "signon/saml_metadata.hpp"
#include "signon/saml_providers.hpp"
#include "signon/saml_request.hpp"
#include "signon/saml_xml.hpp"
#include "signon/setup_request.hpp"
#include "signon/state_protection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>

namespace bx::signon::saml_testing {

namespace json = boost::json;

inline constexpr const char* kBtId = "bt1";
// Provider keys in ascending order, as /samlinfo walks them.
inline constexpr const char* kProviderA = "0a8c4c36-3c1f-4f05-9a7e-4bd9f7c1a001";
inline constexpr const char* kProviderB = "0a8c4c36-3c1f-4f05-9a7e-4bd9f7c1a002";
inline constexpr const char* kProviderC = "0a8c4c36-3c1f-4f05-9a7e-4bd9f7c1a003";
inline constexpr const char* kRequestId = "id-6f1c2b9e-4d3a-4e8f-9b21-0c7d5e4f3a21";
inline constexpr const char* kBaseUrl = "https://app.example/brindlex/";

inline std::string MetadataFixture(const char* name) {
  return testkit::ReadFile(std::filesystem::path(BX_TEST_DATA) / "saml_metadata" / name);
}

// A provider that logs in: entity ID and SSO URL, nothing else.
inline json::object GoodProvider() {
  return {{"IdpEntityId", "https://idp.example/metadata"}, {"SsoUrl", "https://idp.example/sso"}};
}

class SamlServer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(InitSamlXml()); }
  void TearDown() override {
    if (server_) {
      server_->Close();
      serving_.wait();
    }
    if (state_) state_->BtClient->CloseIdle();
  }

  void Start(std::string btInstanceId = kBtId) {
    auto state = std::make_shared<SignonState>();
    state->settings.GetDocUrl = fake_.Url();
    state->settings.BtInstanceId = std::move(btInstanceId);
    state->Prefix = "/brindlex";
    state->BtClient = http::Client::Make(nullptr, true);
    MakeSetupKey(*state);
    MakeSignOnKeys(*state);
    state_ = state;
    http::Router router;
    router.Handle("/brindlex/samlreq", SamlInitiate);
    router.Handle("/brindlex/samlmetadata", SamlMetadata);
    router.Handle("/brindlex/samlinfo", SetSamlServerInfo);
    server_ = std::make_unique<http::Server>(std::move(router), nullptr, http::Limits{}, state);
    ASSERT_FALSE(server_->Listen(":0"));
    serving_ = boost::asio::co_spawn(http::Runtime(), server_->Serve(), boost::asio::use_future);
  }

  testkit::HttpAnswer Get(const std::string& target, const std::string& method = "GET") {
    return testkit::HttpRequest(server_->port(), method, target);
  }

  // A provider-settings blob as the business tier makes it for this server.
  std::string SettingsBlob(json::value providerInfo) const {
    json::object settings{{"BtInstanceId", kBtId}, {"RecordPk", state_->encryptKey}, {"UseOpenId", false}};
    settings["ProviderInfo"] = std::move(providerInfo);
    return testkit::SealBtBlob(json::serialize(settings), kBtId);
  }
  testkit::HttpAnswer Push(json::value providerInfo) {
    return Get("/brindlex/samlinfo?info=" + SettingsBlob(std::move(providerInfo)));
  }
  void PushOk(json::value providerInfo) {
    testkit::HttpAnswer answer = Push(std::move(providerInfo));
    ASSERT_EQ(answer.status, 200u) << answer.body << log_.text();
    ASSERT_EQ(answer.body, "");
  }

  // A login state blob: the good members, then the edits (a null member is left out).
  static std::string LoginBlob(const json::object& edits = {}) {
    json::object login{{"authToken", "auth-token-1"},
                       {"PrvPk", kProviderA},
                       {"BaseUrl", kBaseUrl},
                       {"AuthnRequestId", kRequestId},
                       {"BtOwn", "kept as it is"}};
    for (const auto& [key, value] : edits) {
      if (value.is_null()) {
        login.erase(key);
      } else {
        login[key] = value;
      }
    }
    return testkit::SealBtBlob(json::serialize(login), kBtId);
  }

  std::size_t SetupRequests() const {
    std::size_t count = 0;
    for (const auto& request : fake_.Received()) count += request.document_id == "OidInfoRequest";
    return count;
  }

  // An error object with status 200, and its tag, cause and detail in one standard-log line.
  void ExpectError(const testkit::HttpAnswer& answer, std::string_view tag, std::string_view cause,
                   std::string_view detail = {}) {
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.headers[boost::beast::http::field::content_type], "application/json");
    json::value error = json::parse(answer.body);
    EXPECT_EQ(error.at("err").as_string(), "Check http server log for error details");
    const std::string line = "SourceId: " + std::string(tag) + " Err: " + std::string(cause) + " " +
                             std::string(detail);
    EXPECT_TRUE(log_.Contains(line)) << line << "\n" << log_.text();
  }

  testkit::LogCapture log_{testkit::Logs::Both};
  testkit::FakeBt fake_;
  std::shared_ptr<SignonState> state_;
  std::unique_ptr<http::Server> server_;
  std::future<boost::system::error_code> serving_;
};

}  // namespace bx::signon::saml_testing
