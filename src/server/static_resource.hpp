// The browser application's files under Prefix + "/rs/": security headers with a fresh nonce, a content type
// by extension, and a file open that never leaves the rs folder.
#pragma once

#include "http/confined_open.hpp"
#include "http/message.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

namespace bx::server {

namespace asio = boost::asio;

// The rs folder's descriptor: opened at start-up; while rs is missing, the first request that finds it publishes
// its descriptor. Once published it is never replaced (a replaced descriptor could be reused for another folder
// under a request that still holds its number); it is closed with the start's state.
class ResourceFolder {
 public:
  ResourceFolder() = default;
  ~ResourceFolder() { delete folder_.load(std::memory_order_acquire); }
  ResourceFolder(const ResourceFolder&) = delete;
  ResourceFolder& operator=(const ResourceFolder&) = delete;

  // Opens rootPath/rs; start-up calls it before the listener exists.
  void Open(const std::string& rootPath);
  // The published folder, opening it first when it is missing; null while rs cannot be opened.
  const http::ConfinedRoot* Get(const std::string& rootPath) const;

 private:
  mutable std::atomic<http::ConfinedRoot*> folder_{nullptr};
};

// The extension table: the text after the last "." of the path, case-sensitive, with "; charset=UTF-8".
std::string ContentTypeFor(std::string_view path);

// True when a file was sent; false when 404 was answered.
// The start's Prefix and rs folder come with the request's state.
asio::awaitable<bool> ServeResource(http::Request& req, http::Response& resp, const std::string& rootPath);

asio::awaitable<void> rs_handler(http::Request& req, http::Response& resp);

}  // namespace bx::server
