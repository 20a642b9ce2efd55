/*
 * Makes the setup key and uses it to ask the business tier for provider settings, then waits for
 * them to arrive. state.encryptKey must be filled before InitSetupReq runs, since the request
 * carries it as RecordPK. WaitForSetup ties the steps together: a read of the shared store if
 * there is one, one request, then timed polling of a flag that is set elsewhere. The reply to the
 * post brings no settings; only the flag ends the wait early.
 */
#include "signon/setup_request.hpp"

#include "bt/bt_client.hpp"
#include "bt/envelope.hpp"
#include "bt/errors.hpp"
#include "signon/shared_settings.hpp"
#include "support/base32.hpp"
#include "support/json_writer.hpp"
#include "support/log.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/rand.h>

namespace bx::signon {

std::string NewEncryptionKey() {
  std::string key(32, '\0');
  // Any result but 1 gives an empty string, so 32 zero bytes never pass for a key.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1) return {};
  return key;
}

std::string NewEncryptionKeyAsBase32() { return support::Base32Encode(NewEncryptionKey()); }

void MakeSetupKey(SignonState& state) { state.encryptKey = NewEncryptionKeyAsBase32(); }

boost::asio::awaitable<void> InitSetupReq(const SignonState& state) {
  boost::json::object params{
      {"sessionToken", ""}, {"requestedDocumentID", "OidInfoRequest"}, {"RecordPK", state.encryptKey}};
  boost::json::object list{{"T>", "jParameterList"}, {"params", std::move(params)}};
  auto envelope = bt::Combine_oi(boost::json::object{}, std::move(list));
  support::DebugLog().Println("Requesting Open ID info");
  std::string text = envelope ? support::WriteJson(*envelope) : std::string();
  if (text.empty()) {
    bt::Make_err("ptleww88qr", "Can't marshal buff", "the envelope could not be built");
    co_return;
  }
  http::ClientReply reply = co_await bt::PostDocument(state, std::move(text));
  // A failed post is only reported: WaitForSetup polls on regardless, as the settings may still
  // come through the store.
  if (reply.ec) bt::Make_err("br3ndr5dym", "Post Error", reply.error_text);
}

boost::asio::awaitable<bool> WaitForSetup(const SignonState& state, const std::atomic<bool>& flag) {
  // Settings that another node took are in the store: then the business tier need not be asked again.
  if (state.settingsShare) {
    co_await state.settingsShare->FetchAll(state);
    if (flag.load(std::memory_order_acquire)) co_return true;
  }
  co_await InitSetupReq(state);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // At most 11 waits of 100 ms, so about 1.1 s on the timer, plus the time the store reads take.
  for (int wait = 0; wait < kSetupWaits; ++wait) {
    if (flag.load(std::memory_order_acquire)) co_return true;
    // The business tier's answer may reach another node, which shares it through the store.
    if (state.settingsShare) {
      co_await state.settingsShare->FetchAll(state);
      if (flag.load(std::memory_order_acquire)) co_return true;
    }
    timer.expires_after(kSetupWaitStep);
    boost::system::error_code ignored;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  }
  // Catches a flag set during the last wait, which no further round would check.
  co_return flag.load(std::memory_order_acquire);
}

}  // namespace bx::signon
