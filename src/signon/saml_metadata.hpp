// The service provider's SAML metadata document (route /samlmetadata), for the identity providers'
// administrators: the entity ID and the one ACS URL, nothing signed, no key. Failures are plain text.
#pragma once

#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace bx::signon {

inline constexpr std::string_view kMetadataUnavailable = "SAML service provider metadata is unavailable.";
inline constexpr std::string_view kMetadataContentType = "application/samlmetadata+xml; charset=utf-8";

// The document with its declaration, two blanks per level; none when libxml2 cannot build or write it.
std::optional<std::string> SamlMetadataDocument(std::string_view entityId, std::string_view acsUrl);

boost::asio::awaitable<void> SamlMetadata(http::Request& req, http::Response& resp);

}  // namespace bx::signon
