// Test helpers of the gateway: running a coroutine to its end, unsigned assertions for grants.
#pragma once

#include "support/base64.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <string>
#include <string_view>

namespace bx::gateway::testing {

// Runs the coroutine on its own io_context until it is done and gives its result.
template <class T>
T RunSync(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.restart();
  io.run();
  return result.get();
}

// An unsigned three-part assertion with the given payload (the grant store checks no signature).
inline std::string Assertion(std::string_view payload_json) {
  return support::Base64Encode(R"({"alg":"RS256"})", support::kBase64RawUrl) + "." +
         support::Base64Encode(payload_json, support::kBase64RawUrl) + ".c2ln";
}

}  // namespace bx::gateway::testing
