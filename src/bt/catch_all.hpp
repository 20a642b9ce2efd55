// The catch-all at the top of every handler: a failure raised anywhere in the handler's body ends that
// request with the handler's own answer instead of the connection.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace bx::bt {

namespace asio = boost::asio;

// What a failure that is not a std::exception is called in the log.
inline constexpr std::string_view kUnknownFailure = "unknown failure";

// Runs the body; when it raises anything (a std::exception or not), calls on_failure with the failure's text
// after the body has unwound. The body may already have sent a streamed answer's header, so on_failure
// looks at the response to decide whether an answer can still be given or the stream must be cut.
template <class OnFailure>
  requires std::invocable<OnFailure&, std::string_view>
asio::awaitable<void> CatchAll(asio::awaitable<void> body, OnFailure on_failure) {
  std::string failure;
  try {
    co_await std::move(body);
    co_return;
  } catch (const std::exception& caught) {
    failure = caught.what();
  } catch (...) {
    failure = kUnknownFailure;
  }
  on_failure(std::string_view(failure));
}

}  // namespace bx::bt
