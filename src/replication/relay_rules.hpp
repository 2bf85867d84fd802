#pragma once
// The hosting device pulling a device's changes: when it asks, how often (one unforced ask per
// device per minute, a wanted ask meanwhile remembered as deferred), and the ask itself on the
// device's own connection.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "replication/lan_host.hpp"
#include "replication/sync_server.hpp"
#include "replication/wire_messages.hpp"

namespace kalvoro::local_sync {

inline constexpr std::chrono::seconds kCatchUpAskInterval{60};

// The request to send the device now, or none when it was asked less than a minute ago (then the
// ask is marked deferred). A forced plan always asks.
asio::awaitable<std::optional<SyncRequestPayload>> plan_catch_up_request(std::shared_ptr<const LanSyncHost> app,
                                                                          std::string peer_device_id,
                                                                          SharedServerState server, bool forced);

// Sends the request on the device's own connection; a refusal or failed send forgets the ask, so
// that the next plan asks again.
asio::awaitable<void> ask_peer_for_changes(SyncRequestPayload request, std::string peer_device_id,
                                           SharedServerState server, WsStream& sink, LanLog& log);

// A forced plan sent at once: the device asked for its changes from the host's cursor for it.
asio::awaitable<void> ask_peer_for_changes_now(std::shared_ptr<const LanSyncHost> app, std::string peer_device_id,
                                               SharedServerState server, WsStream& sink, LanLog& log);

// Whether the device's directory row exists and is not deleted; a failed read says no.
bool is_device_key_live(const db::PoolHandle& pool, const std::string& device_id);

}  // namespace kalvoro::local_sync
