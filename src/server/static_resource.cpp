/*
 * Serves the files of the rs folder to the browser. rs_handler wraps ServeResourceRequest, which
 * sets the response headers and then calls ServeResource to check the name, open the file and send
 * it. The open folder is kept in the start's ResourceFolder, an atomic pointer that concurrent
 * requests share without a lock. Headers must be complete before ServeResource runs, since that is
 * where the response is sent.
 */
#include "server/static_resource.hpp"

#include "bt/catch_all.hpp"
#include "gateway/header_log.hpp"
#include "gateway/headers.hpp"
#include "http/confined_open.hpp"
#include "http/file_response.hpp"
#include "server/instance.hpp"
#include "signon/setup_request.hpp"
#include "support/log.hpp"

#include <atomic>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace bx::server {

namespace {

namespace bhttp = http::bhttp;

// A relative slash-separated name with no empty, "." or ".." element and no leading or trailing slash;
// nor a backslash, a colon, or a control byte (a decoded %00 would cut the name handed to the kernel).
bool validName(std::string_view name) {
  if (name.empty() || name == ".") return false;
  for (unsigned char c : name)
    if (c == '\\' || c == ':' || c < 0x20 || c == 0x7f) return false;
  // Checks one element per round: "img/a.png" passes, "img/../a" fails at its second element, and
  // "img/" fails because the element after the slash is empty.
  std::size_t start = 0;
  while (true) {
    std::size_t slash = name.find('/', start);
    std::string_view element = name.substr(start, slash - start);
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

// Replaces the folder and deletes the previous one, so it must not run while a request still uses
// a pointer from Get; the start task calls it before the listener opens. An invalid folder is
// stored as null, which leaves the opening to Get.
void ResourceFolder::Open(const std::string& rootPath) {
  auto fresh = std::make_unique<http::ConfinedRoot>(rootPath + "/rs");
  delete folder_.exchange(fresh->valid() ? fresh.release() : nullptr, std::memory_order_acq_rel);
}

// Opens the folder on demand when Open found none, so an rs folder that appears later is picked up
// without a restart. The pointer stays owned by this object; null means the folder still cannot be
// opened.
const http::ConfinedRoot* ResourceFolder::Get(const std::string& rootPath) const {
  if (http::ConfinedRoot* folder = folder_.load(std::memory_order_acquire)) return folder;
  auto fresh = std::make_unique<http::ConfinedRoot>(rootPath + "/rs");
  if (!fresh->valid()) return nullptr;
  http::ConfinedRoot* expected = nullptr;
  // When two requests race, one pointer is stored. The loser's exchange puts the winner's pointer
  // in expected, and its own copy is freed by fresh.
  if (folder_.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) return fresh.release();
  return expected;
}

// Goes by the text after the last dot, matched case-sensitively: "a.min.js" gives
// application/javascript. Anything unlisted, or a path without a dot, is text/html.
std::string ContentTypeFor(std::string_view path) {
  std::size_t dot = path.rfind('.');
  std::string_view extension = dot == std::string_view::npos ? path : path.substr(dot + 1);
  std::string_view type = "text/html";
  if (extension == "js") type = "application/javascript";
  else if (extension == "css") type = "text/css";
  else if (extension == "gif") type = "image/gif";
  else if (extension == "ico") type = "image/x-icon";
  else if (extension == "jpg" || extension == "jpeg") type = "image/jpeg";
  else if (extension == "png") type = "image/png";
  return std::string(type) + "; charset=UTF-8";
}

// Returns false after answering not found, and true once ServeFile has finished.
asio::awaitable<bool> ServeResource(http::Request& req, http::Response& resp, const std::string& rootPath) {
  const Instance& state = State(req);
  const std::string base = state.Prefix + "/rs/";
  if (req.path.compare(0, base.size(), base) != 0) {
    resp.NotFound();
    co_return false;
  }
  // With Prefix "/brindlex", the path /brindlex/rs/img/a.png leaves "img/a.png". The view points
  // into req.path and is valid only while that string is unchanged.
  std::string_view name = std::string_view(req.path).substr(base.size());
  if (!validName(name)) {
    resp.NotFound();
    co_return false;
  }
  const http::ConfinedRoot* folder = state.rs.Get(rootPath);
  int fd = folder ? folder->Open(name) : -1;
  if (fd < 0) {
    resp.NotFound();
    co_return false;
  }
  // Examines the opened descriptor, not the path, so type, size and time belong to the very file
  // being sent. Directories and other non-regular files are refused, and fd is closed here because
  // ServeFile never receives it.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    resp.NotFound();
    co_return false;
  }
  co_await http::ServeFile(req, resp, fd, static_cast<std::uint64_t>(st.st_size), st.st_mtime);
  co_return true;
}

namespace {

// The handler's steps before its catch-all.
asio::awaitable<void> ServeResourceRequest(http::Request& req, http::Response& resp) {
  const Instance& state = State(req);
  // test_and_set returns the old value, so only a request that finds the flag clear runs
  // InitSetupReq; the others go on without waiting for it.
  if (!state.idInitiated.test_and_set()) co_await signon::InitSetupReq(state);
  resp.header.set(bhttp::field::cache_control, "no-store");
  support::DebugLog().Println("st8bdkfu2q Adding headers for response to resource request");
  if (state.settings.Tls) resp.header.set("Strict-Transport-Security", "max-age=63072000; includeSubDomains");
  // Made for each request, as the policy header below carries its text. Without a nonce the
  // request ends with status 500 and no file is opened.
  gateway::Nonce nonce = gateway::generateNonce();
  if (nonce.error) {
    resp.PlainText(bhttp::status::internal_server_error, gateway::kNonceError);
    co_return;
  }
  resp.header.set(bhttp::field::content_type, ContentTypeFor(req.path));
  resp.header.set("Content-Security-Policy", gateway::ContentSecurityPolicy(nonce.text));
  resp.header.set("X-Content-Type-Options", "nosniff");
  // Headers are logged only for a served file; a not-found answer skips this block.
  if (co_await ServeResource(req, resp, state.js_handlers.root_path)) {
    if (state.settings.LogHeaders) {
      support::DebugLog().Println("x3ftk0hr2v Logging header with", gateway::DistinctHeaderNames(resp.header),
                                  "elements");
      co_await gateway::LogHttpHeader(state.settings.HeaderLogPath, resp.header, "rs_header.txt");
    } else {
      support::DebugLog().Println("78eftu3i2w jsonapp.LogHeaders was false from rs handler");
    }
  }
}

}  // namespace

// The steps form a coroutine of their own so that CatchAll can take them as one awaitable and pass
// a failure's text to the log.
asio::awaitable<void> rs_handler(http::Request& req, http::Response& resp) {
  // The request ends with whatever was already written.
  co_await bt::CatchAll(ServeResourceRequest(req, resp), [](std::string_view failure) {
    support::StdLog().Println("rs_handler", failure, "bxdaoobobk");
  });
}

}  // namespace bx::server
