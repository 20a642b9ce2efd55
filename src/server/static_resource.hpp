// The browser application's files under Prefix + "/rs/": security headers with a fresh nonce, a content type
// by extension, and a file open that never leaves the rs folder.
#pragma once

#include "http/message.hpp"

#include <string>
#include <string_view>

namespace bx::server {

namespace asio = boost::asio;

// Opens the rs folder below the root once; start-up calls it before the listener exists.
void OpenResourceFolder(const std::string& rootPath);

// The extension table: the text after the last "." of the path, case-sensitive, with "; charset=UTF-8".
std::string ContentTypeFor(std::string_view path);

// True when a file was sent; false when 404 was answered.
asio::awaitable<bool> ServeResource(http::Request& req, http::Response& resp, const std::string& rootPath);

asio::awaitable<void> rs_handler(http::Request& req, http::Response& resp);

}  // namespace bx::server
