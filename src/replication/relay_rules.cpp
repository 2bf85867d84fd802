/*
 * Plans and sends the host's requests for a device's changes. A plan first records the ask in the
 * shared server state under the write lock, then reads the device's cursor from the database with
 * the lock released. Sending seals the request and writes it to the device's socket; if either
 * step fails, the recorded ask is erased so that the interval does not block the next attempt. A
 * separate directory lookup tells whether a device's key row is live.
 */
#include "replication/relay_rules.hpp"

// g++ 12 pairs the coroutine frame's sized delete with the wrong allocation function when it
// inlines Asio's awaitable frames at -O2; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "replication/routing.hpp"
#include "store/record.hpp"

namespace kalvoro::local_sync {

asio::awaitable<std::optional<SyncRequestPayload>> plan_catch_up_request(std::shared_ptr<const LanSyncHost> app,
                                                                          std::string peer_device_id,
                                                                          SharedServerState server, bool forced) {
  const auto now = app->context->clock->monotonic();
  db::PoolHandle pool;
  {
    auto pending = server->write();
    auto s = co_await std::move(pending);
    auto it = s->catch_up_asks.find(peer_device_id);
    // With an ask at second 100, an unforced plan at 130 is marked deferred and returns none,
    // while one at 160 asks again because 60 is not less than 60. A forced plan at 130 asks and
    // restarts the interval from there.
    if (!forced && it != s->catch_up_asks.end() && now - it->second.at < kCatchUpAskInterval) {
      it->second.deferred = true;
      co_return std::nullopt;
    }
    // Recorded before anything is sent, so a second plan arriving meanwhile sees this ask. It also
    // clears a deferred mark.
    s->catch_up_asks[peer_device_id] = CatchUpAsk{now, false};
    pool = s->pool;
  }
  PeerCursor cursor;
  // Without a cursor reader or a pool the request starts from a default cursor.
  if (app->read_peer_cursor && pool) cursor = app->read_peer_cursor(pool, peer_device_id);
  SyncRequestPayload request;
  request.since_version = cursor.since_version;
  request.since_change_id = std::move(cursor.since_change_id);
  request.retry_pass = false;
  co_return request;
}

namespace {

// Takes references, so the caller must await it while both arguments are alive, as the one caller
// here does.
asio::awaitable<void> forget_ask(const SharedServerState& server, const std::string& peer_device_id) {
  auto pending = server->write();
  auto s = co_await std::move(pending);
  s->catch_up_asks.erase(peer_device_id);
}

}  // namespace

asio::awaitable<void> ask_peer_for_changes(SyncRequestPayload request, std::string peer_device_id,
                                           SharedServerState server, WsStream& sink, LanLog& log) {
  // Copied now because the request is moved into the message below, and the log line still needs
  // the number.
  const std::int64_t since = request.since_version;
  auto message = SyncMessage::make<MessageKind::SyncRequest>(std::move(request));
  auto sealing = seal_for_peer(server, std::move(message));
  auto sealed = co_await std::move(sealing);
  std::string error;
  if (!sealed) {
    error = sealed.error();
  } else {
    const std::string text = serialize_sync_message(*sealed);
    sink.text(true);
    // The error comes back as a value instead of an exception, so a failed write still reaches the
    // cleanup below. The text buffer must live until the write completes.
    auto [ec, n] = co_await sink.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) error = ec.message();
  }
  if (error.empty()) {
    log.out(fmt::format("[LocalSync] asked {} for its changes since {}", log_text(peer_device_id), since));
    co_return;
  }
  log.err(fmt::format("[LocalSync] could not ask {} for its changes: {}", log_text(peer_device_id), error));
  auto forgetting = forget_ask(server, peer_device_id);
  co_await std::move(forgetting);
}

asio::awaitable<void> ask_peer_for_changes_now(std::shared_ptr<const LanSyncHost> app, std::string peer_device_id,
                                               SharedServerState server, WsStream& sink, LanLog& log) {
  // The device id is copied here because the send below needs it again.
  auto planning = plan_catch_up_request(std::move(app), peer_device_id, server, true);
  auto request = co_await std::move(planning);
  if (!request) co_return;
  auto asking = ask_peer_for_changes(std::move(*request), std::move(peer_device_id), std::move(server), sink, log);
  co_await std::move(asking);
}

bool is_device_key_live(const db::PoolHandle& pool, const std::string& device_id) {
  if (!pool) return false;
  auto conn = pool->acquire();
  if (!conn) return false;
  auto deleted = db::query_scalar<std::optional<std::int64_t>>(conn->get(),
                                                              "SELECT is_deleted FROM org_device_keys WHERE id = ?",
                                                              std::optional<std::int64_t>(), device_id);
  // The query must have succeeded, a value must be present, and it must be 0. An is_deleted of 1
  // or a missing value gives false.
  return deleted && *deleted && **deleted == 0;
}

}  // namespace kalvoro::local_sync
