/*
 * Ends the hosting server's connections through the shared close signal, either to stop the server
 * or to make devices reconnect after a key change.
 */
#include "replication/transport_state.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kalvoro::local_sync {

asio::awaitable<void> stop_sync_server(SyncServerHandle handle) {
  if (handle.server_state) {
    auto pending = handle.server_state->read();
    auto s = co_await std::move(pending);
    s->close_signal.send(CloseReason::KeyReplaced);
  }
  // Sent outside the block above, so the state's guard is gone before this wait.
  auto sending = handle.shutdown.send(Unit{});
  co_await std::move(sending);
}

asio::awaitable<Result<std::size_t>> rotate_org_channel_key(OrgKeyStore keys, std::string org_hash,
                                                           SharedServerState server) {
  // The key is replaced before the signal, so reconnecting devices meet the new one; if that
  // fails, nobody is disconnected.
  if (auto replaced = keys.replace_org_channel_key(org_hash); !replaced) co_return fail(replaced.error());
  if (!server) co_return std::size_t{0};
  auto pending = server->read();
  auto s = co_await std::move(pending);
  const std::size_t devices = s->connected.size();
  s->close_signal.send(CloseReason::KeyReplaced);
  co_return devices;
}

}  // namespace kalvoro::local_sync
