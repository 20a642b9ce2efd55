// The business tier's HTTP client: built once at start-up from the settings, then shared read-only by
// every request task.
#pragma once

#include "http/client.hpp"

#include <memory>
#include <string>

namespace bx::bt {

namespace asio = boost::asio;

// Set by MakeBtClient before the listener opens; read without a lock afterwards.
inline std::shared_ptr<http::Client> BtClient;

// Lower-cases GetDocUrl and builds BtClient from GetDocUrl, LocalCaCrtFile and SkipBtCrtVerify.
// limits: tests shorten the time limits; start-up takes the defaults.
void MakeBtClient(http::ClientLimits limits = {});

// POSTs an encoded envelope to GetDocUrl through BtClient as "application/json".
asio::awaitable<http::ClientReply> PostDocument(std::string envelope_text);

}  // namespace bx::bt
