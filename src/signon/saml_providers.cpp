/*
 * Turns a sealed settings blob into the table of identity providers that logins read. A push
 * through SetSamlServerInfo and a blob handed to SetSamlServerInfoFromStore both run
 * InstallSamlSettings, which opens the blob, checks that it belongs to this server, builds one
 * config per provider and publishes the finished table in SignonState. The two differ in how a
 * refusal is reported, and in that a push is afterwards offered to the other servers when a
 * settings share exists. ParseIdpMetadata copies what is kept out of the libxml2 tree, so its
 * results hold no node pointers.
 */
#include "signon/saml_providers.hpp"

#include "bt/catch_all.hpp"
#include "bt/envelope.hpp"
#include "bt/errors.hpp"
#include "signon/saml_urls.hpp"
#include "signon/saml_xml.hpp"
#include "signon/shared_settings.hpp"
#include "signon/state.hpp"
#include "signon/state_protection.hpp"
#include "support/log.hpp"

#include <memory>

namespace bx::signon {

namespace asio = boost::asio;
namespace cloud = support::cloud;

namespace {

constexpr std::string_view kNotMetadata = "not SAML 2.0 metadata";
constexpr std::string_view kNoIdpEntity = "no EntityDescriptor for the IdP entity ID";

// Missing or not a text: empty.
std::string TextMember(const cloud::Object& object, std::string_view name) {
  auto member = object.find(name);
  if (member == object.end()) return {};
  const std::string* text = member->second.get_if<std::string>();
  return text ? *text : std::string();
}

// Missing or not a boolean: false.
bool BoolMember(const cloud::Object& object, std::string_view name) {
  auto member = object.find(name);
  if (member == object.end()) return false;
  const bool* flag = member->second.get_if<bool>();
  return flag && *flag;
}

// Absent attributes become empty strings. Key descriptors and endpoints are read as direct
// children, but certificates are searched at any depth, because metadata nests them inside KeyInfo
// and X509Data.
SamlIdpSsoDescriptor ReadIdpSsoDescriptor(const xmlNode* descriptor) {
  SamlIdpSsoDescriptor read;
  read.protocolSupportEnumeration = GetAttribute(descriptor, "protocolSupportEnumeration").value_or("");
  for (const xmlNode* key : ChildElements(descriptor, kSamlMetadataNs, "KeyDescriptor")) {
    // The reference is good only until the next emplace_back, which may move the vector's
    // elements, so each key is filled completely within its own turn of the loop.
    SamlKeyDescriptor& kept = read.KeyDescriptors.emplace_back();
    kept.use = GetAttribute(key, "use").value_or("");
    for (const xmlNode* certificate : DescendantElements(key, kXmlDsigNs, "X509Certificate")) {
      kept.X509Certificates.push_back(NodeText(certificate));
    }
  }
  for (const xmlNode* service : ChildElements(descriptor, kSamlMetadataNs, "SingleSignOnService")) {
    read.SingleSignOnServices.push_back(
        SamlEndpoint{GetAttribute(service, "Binding").value_or(""), GetAttribute(service, "Location").value_or("")});
  }
  return read;
}

// Steps 3 to 9, for a push and for settings another node took: true when the blob was accepted. path stands
// where the push's request path would.
bool InstallSamlSettings(const SignonState& state, std::string_view info, std::string_view path,
                         const SettingsRefusal& refuse) {
  Opened<cloud::Object> blob = unpackageSamlStateMap(state, info);
  if (blob.error) {
    refuse("smlinfo003", "Unable to decode info", *blob.error);
    return false;
  }
  if (TextMember(blob.value, "BtInstanceId") != state.settings.BtInstanceId) {
    refuse("smlinfo004", "The business tier ID does not match the HTTP server configuration.", path);
    return false;
  }
  // The detail is the path and not the compared values, so the encryption key stays out of the
  // answer and the log.
  if (TextMember(blob.value, "RecordPk") != state.encryptKey) {
    refuse("smlinfo005", "RecordPk does not match encryption key", path);
    return false;
  }
  auto [providerInfo, infoErr] = cloud::GetMap(blob.value, {"ProviderInfo"});
  if (infoErr) {
    refuse("smlinfo006", "Unable to get provider info:", infoErr->text);
    return false;
  }
  // Built privately and published whole, so a failure on the way leaves the old table in use.
  auto table = std::make_shared<SamlProviderTable>();
  // One bad entry refuses the whole blob: with three providers and an error in the third, none of
  // the three is installed. The entry is fetched again by key so that GetMap supplies the error
  // text when it cannot give an object.
  for (const auto& [key, value] : *providerInfo) {
    auto [provider, providerErr] = cloud::GetMap(providerInfo, {key});
    if (providerErr) {
      refuse("smlinfo007", "Unable to get SAML provider info:", providerErr->text);
      return false;
    }
    ProviderConfigResult made = makeSamlProviderConfig(key, *provider);
    if (made.error) {
      refuse("smlinfo008", "Unable to configure SAML provider:", *made.error);
      return false;
    }
    table->emplace(key, std::move(made.config));
  }
  // The table goes in before the flag. A request that reads samlSetupComplete as true with acquire
  // order is then certain to see this table; in the reverse order it could pass the setup check
  // and still load the earlier one.
  state.samlProviders.store(std::move(table), std::memory_order_release);
  state.samlSetupComplete.store(true, std::memory_order_release);
  support::DebugLog().Println("Finished SetSamlServerInfo.");
  return true;
}

asio::awaitable<void> ServerInfo(http::Request& req, http::Response& resp) {
  const SignonState& state = State(req);
  support::DebugLog().Println("IN SAML SERVERINFO");

  std::string info = SamlQueryValue(req, "info");
  if (info.empty()) {
    bt::AnswerError(resp, "smlinfo002", "Missing info query var:", req.path);
    co_return;
  }
  // Captures resp by reference, which holds because InstallSamlSettings is an ordinary function
  // and is done with the callback when it returns.
  const SettingsRefusal refuse = [&resp](std::string_view tag, std::string_view cause, std::string_view detail) {
    bt::AnswerError(resp, tag, cause, detail);
  };
  if (!InstallSamlSettings(state, info, req.path, refuse)) co_return;
  // Sharing comes after the local install, so a blob refused here is not passed on. If sharing
  // fails, the new table stays in use on this server and the pusher gets smlinfo009. info is moved
  // away here, so nothing below may read it.
  if (state.settingsShare) {
    std::optional<std::string> unshared = co_await state.settingsShare->Share(SettingsKind::saml, std::move(info));
    if (unshared) {
      bt::AnswerError(resp, "smlinfo009", "Unable to share the SAML provider information with the other servers:",
                      *unshared);
      co_return;
    }
  }
  resp.set_status(http::bhttp::status::ok);
  resp.body.clear();
}

}  // namespace

StringSliceResult samlStringSlice(const cloud::Object& object, std::string_view name) {
  StringSliceResult result;
  auto member = object.find(name);
  if (member == object.end() || member->second.get_if<std::nullptr_t>()) return result;
  const cloud::Array* array = member->second.get_if<cloud::Array>();
  if (!array) {
    result.error = std::string(name) + " must be an array";
    return result;
  }
  for (const cloud::Value& element : *array) {
    const std::string* text = element.get_if<std::string>();
    if (!text) {
      // Drops what was gathered, so a list such as "a", 5 gives the error alone and not a partial
      // list holding "a".
      result.values.clear();
      result.error = std::string(name) + " must contain only strings";
      return result;
    }
    result.values.push_back(*text);
  }
  return result;
}

IdpMetadataResult ParseIdpMetadata(std::string_view document, std::string_view idpEntityId) {
  IdpMetadataResult result;
  ParsedXml parsed = ParseSamlXml(document);
  if (parsed.error != SamlXmlError::none) {
    result.error = std::string(SamlXmlErrorText(parsed.error));
    return result;
  }
  const xmlNode* root = xmlDocGetRootElement(parsed.doc.get());
  const xmlNode* entity = nullptr;
  // A document with a single entity at its root is taken without consulting idpEntityId, which
  // only chooses inside a group.
  if (IsElement(root, kSamlMetadataNs, "EntityDescriptor")) {
    entity = root;
  } else if (IsElement(root, kSamlMetadataNs, "EntitiesDescriptor")) {
    // The search covers all descendants because groups can be nested. An entity without an
    // entityID attribute matches nothing, not even an empty idpEntityId.
    const std::vector<xmlNode*> entities = DescendantElements(root, kSamlMetadataNs, "EntityDescriptor");
    for (const xmlNode* candidate : entities) {
      if (GetAttribute(candidate, "entityID") == idpEntityId) {
        entity = candidate;
        break;
      }
    }
    // A group with exactly one entity leaves nothing to choose, so that entity is used even when
    // its ID differs. With two entities and no match the result is kNoIdpEntity.
    if (!entity && entities.size() == 1) entity = entities.front();
    if (!entity) {
      result.error = std::string(kNoIdpEntity);
      return result;
    }
  } else {
    result.error = std::string(kNotMetadata);
    return result;
  }
  result.metadata.entityID = GetAttribute(entity, "entityID").value_or("");
  for (const xmlNode* descriptor : ChildElements(entity, kSamlMetadataNs, "IDPSSODescriptor")) {
    result.metadata.IDPSSODescriptors.push_back(ReadIdpSsoDescriptor(descriptor));
  }
  return result;
}

// Text and flag members fall back to empty or false when absent or of another type. Only the
// certificate list, the attribute mappings and the metadata document can make the result an error,
// and callers must test error before using config.
ProviderConfigResult makeSamlProviderConfig(std::string_view providerPk, const cloud::Object& provider) {
  ProviderConfigResult result;
  samlProviderConfig& config = result.config;
  config.IdpMetadata = TextMember(provider, "IdpMetadata");
  config.IdpEntityId = TextMember(provider, "IdpEntityId");
  config.SsoUrl = TextMember(provider, "SsoUrl");
  config.SloUrl = TextMember(provider, "SloUrl");
  config.AcsUrl = TextMember(provider, "AcsUrl");
  config.SignRequests = BoolMember(provider, "SignRequests");
  config.RequireSignedAssertions = BoolMember(provider, "RequireSignedAssertions");
  config.RequireEncryptedAssertions = BoolMember(provider, "RequireEncryptedAssertions");
  config.UseFrontChannelLogout = BoolMember(provider, "UseFrontChannelLogout");

  StringSliceResult certificates = samlStringSlice(provider, "SigningCertificates");
  if (certificates.error) {
    result.error = std::move(certificates.error);
    return result;
  }
  config.SigningCertificates = std::move(certificates.values);

  auto mappings = provider.find("AttributeMappings");
  if (mappings != provider.end() && !mappings->second.get_if<std::nullptr_t>()) {
    const cloud::Object* object = mappings->second.get_if<cloud::Object>();
    if (!object) {
      result.error = "AttributeMappings must be an object";
      return result;
    }
    config.AttributeMappings = *object;
  }

  // Empty text leaves idpMetadata unset and is no error. Non-empty text either parses or fails the
  // provider, so a config returned without an error has idpMetadata set exactly when IdpMetadata
  // has text.
  if (!config.IdpMetadata.empty()) {
    IdpMetadataResult metadata = ParseIdpMetadata(config.IdpMetadata, config.IdpEntityId);
    if (metadata.error) {
      result.error = "unable to parse IdpMetadata: " + *metadata.error;
      return result;
    }
    config.idpMetadata = std::move(metadata.metadata);
  }
  config.ProviderPk = std::string(providerPk);
  return result;
}

// The blob is taken by value so that the coroutine owns it; state is a reference and must outlive
// the call. The outcome is not returned, and exceptions end here as smlinfo001.
asio::awaitable<void> SetSamlServerInfoFromStore(const SignonState& state, std::string blob) {
  const SettingsRefusal refuse = [](std::string_view tag, std::string_view cause, std::string_view detail) {
    bt::Make_err(tag, cause, detail);
  };
  try {
    InstallSamlSettings(state, blob, state.Prefix + "/samlinfo", refuse);
  } catch (...) {
    bt::Make_err("smlinfo001", "Unable to configure SAML provider information.", state.Prefix + "/samlinfo");
  }
  // Nothing above is awaited; this statement is what makes the function a coroutine.
  co_return;
}

// The handler ignores the text it is given, so the client sees a fixed sentence and no exception
// detail.
asio::awaitable<void> SetSamlServerInfo(http::Request& req, http::Response& resp) {
  co_await bt::CatchAll(ServerInfo(req, resp), [&req, &resp](std::string_view) {
    bt::AnswerError(resp, "smlinfo001", "Unable to configure SAML provider information.", req.path);
  });
}

}  // namespace bx::signon
