// The business tier's HTTP client: built once per start from the settings, then shared read-only by every
// request task of that start.
#pragma once

#include "bt/state.hpp"
#include "http/client.hpp"

#include <memory>
#include <string>

namespace bx::bt {

namespace asio = boost::asio;

// Lower-cases GetDocUrl and builds the state's BtClient from GetDocUrl, LocalCaCrtFile and SkipBtCrtVerify.
// limits: tests shorten the time limits; start-up takes the defaults.
void MakeBtClient(BtState& state, http::ClientLimits limits = {});

// POSTs an encoded envelope to GetDocUrl through BtClient as "application/json".
asio::awaitable<http::ClientReply> PostDocument(const BtState& state, std::string envelope_text);

// Counts one exchange with the business tier in the process's figures: an answer (any status) or none; the
// admin listener's readiness reads when the last answer came.
void CountExchange(const http::ClientReply& reply);

}  // namespace bx::bt
