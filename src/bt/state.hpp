// What one start of the server made that the business-tier link reads: the settings, the URL prefix, the
// business-tier client and the handler set with the server root. The start task fills it before the listener
// opens; requests read it without locks. The layers above derive their own parts from it, so one object with
// one lifetime holds all of a start's state and every request keeps the one it began with.
#pragma once

#include "bt/js_handlers.hpp"
#include "bt/settings.hpp"
#include "http/app_state.hpp"
#include "http/client.hpp"
#include "http/message.hpp"

#include <memory>
#include <string>

namespace bx::bt {

struct BtState : http::AppState {
  Settings settings;
  // The URL prefix of every route but two: "/brindlex".
  std::string Prefix;
  std::shared_ptr<http::Client> BtClient;
  JSHandlers js_handlers;
};

// The state of the start that serves the request.
inline const BtState& State(const http::Request& req) { return static_cast<const BtState&>(*req.app); }

}  // namespace bx::bt
