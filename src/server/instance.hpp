// Everything one start of the server makes, in one object with one lifetime: the parts of every layer (settings,
// Prefix, BtClient, the handler set, the grant store, the setup key) and the server's own (the cipher-suite
// table, the listener's TLS settings, the rs folder). The start task fills it in the start-up order before the
// listener opens; the server hands it to every request, and each request keeps alive the one it began with, so
// a Stop followed by a Start gives new state to new requests while old ones finish on the old.
#pragma once

#include "server/static_resource.hpp"
#include "server/tls_config.hpp"
#include "signon/state.hpp"

#include <boost/asio/ssl/context.hpp>

#include <memory>

namespace bx::server {

struct Instance : signon::SignonState {
  CipherSuiteLookup cipherSuiteLookup;
  std::shared_ptr<boost::asio::ssl::context> tls;  // none for plain HTTP
  ResourceFolder rs;
};

inline const Instance& State(const http::Request& req) { return static_cast<const Instance&>(*req.app); }

}  // namespace bx::server
