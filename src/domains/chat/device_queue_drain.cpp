#include "domains/chat/device_queue_drain.hpp"

// g++ 12 pairs the coroutine frame's sized delete with the wrong allocation function when it
// inlines Asio's awaitable frames at -O2; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "domains/chat/outbox.hpp"
#include "replication/routing.hpp"
#include "store/record.hpp"

namespace kalvoro::chat {

using namespace local_sync;
namespace asio = boost::asio;

namespace {

struct QueuedRoomKey {
  std::string id;
  ChatRoomKeyPayload frame;
};

struct QueuedEnvelope {
  std::string id;
  ChatEnvelopePayload envelope;
};

asio::awaitable<db::PoolHandle> take_pool(const SharedServerState& server) {
  auto pending = server->read();
  auto s = co_await std::move(pending);
  co_return s->pool;
}

// A failed read is an empty queue: the rows wait for the next admission.
std::vector<QueuedRoomKey> read_room_keys(const db::PoolHandle& pool, const std::string& device_id) {
  std::vector<QueuedRoomKey> out;
  auto run = [&]() -> Status {
    ASSIGN_OR_RETURN(auto conn, pool->acquire());
    ASSIGN_OR_RETURN(auto st, conn->prepare("SELECT id, room_id, key_epoch, sealed_key_b64, sender_device_id "
                                            "FROM chat_room_key_queue WHERE for_device_id = ? ORDER BY seq ASC"));
    st.bind_all(device_id);
    for (;;) {
      ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      QueuedRoomKey k;
      k.id = st.text(0);
      k.frame.room_id = st.text(1);
      k.frame.epoch = st.int64(2);
      k.frame.sealed_key_b64 = st.text(3);
      k.frame.for_device_id = device_id;
      k.frame.sender_device_id = st.is_null(4) ? std::string() : st.text(4);
      out.push_back(std::move(k));
    }
    return ok();
  };
  if (!run()) out.clear();
  return out;
}

// Rows that do not parse are left out and stay in the table untouched.
std::vector<QueuedEnvelope> read_envelopes(const db::PoolHandle& pool, const std::string& device_id) {
  std::vector<QueuedEnvelope> out;
  auto run = [&]() -> Status {
    ASSIGN_OR_RETURN(auto conn, pool->acquire());
    ASSIGN_OR_RETURN(auto st, conn->prepare("SELECT id, CAST(sealed_envelope AS TEXT) FROM chat_delivery_queue "
                                            "WHERE target_device_id = ? ORDER BY seq ASC"));
    st.bind_all(device_id);
    for (;;) {
      ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      auto parsed = read_record<ChatEnvelopePayload>(st.text(1));
      if (!parsed) continue;
      out.push_back(QueuedEnvelope{st.text(0), std::move(*parsed)});
    }
    return ok();
  };
  if (!run()) out.clear();
  return out;
}

// This device's own envelopes the device has not acknowledged yet; a failed read is none.
std::vector<ChatEnvelopePayload> own_unacknowledged(const db::PoolHandle& pool, const std::string& device_id) {
  auto conn = pool->acquire();
  if (!conn) return {};
  auto pending = read_pending_envelopes(conn->get(), std::nullopt, device_id);
  return pending ? std::move(*pending) : std::vector<ChatEnvelopePayload>{};
}

void count_attempt(const db::PoolHandle& pool, const ChatEnvelopePayload& envelope) {
  if (auto conn = pool->acquire()) count_outbox_attempt(conn->get(), envelope);
}

// The device is still trusted for the room: a verified live directory row, its user, and that
// user an open, live member of the room, asked in this order.
bool trusted_for_room(const db::PoolHandle& pool, const std::string& device_id, const std::string& room_id) {
  auto conn = pool->acquire();
  if (!conn) return false;
  auto verified = db::query_scalar<std::int64_t>(
      conn->get(), "SELECT identity_verified FROM org_device_keys WHERE id = ? AND is_deleted = 0", 0, device_id);
  if (!verified || *verified != 1) return false;
  auto user = db::query_scalar<std::optional<std::string>>(
      conn->get(), "SELECT user_id FROM org_device_keys WHERE id = ? AND is_deleted = 0", std::nullopt, device_id);
  if (!user || !*user) return false;
  auto member = db::query_scalar<std::int64_t>(conn->get(),
                                               "SELECT 1 FROM chat_room_members WHERE room_id = ? AND user_id = ? "
                                               "AND left_at IS NULL AND is_deleted = 0 LIMIT 1",
                                               0, room_id, **user);
  return member && *member == 1;
}

// A failed delete leaves the row for the next drain, which sends it again.
void delete_row(const db::PoolHandle& pool, std::string_view sql, const std::string& id) {
  auto conn = pool->acquire();
  if (!conn) return;
  auto st = (*conn)->prepare(sql);
  if (!st) return;
  st->bind_all(id);
  (void)st->step();
}

bool undelivered(const std::vector<std::string>& left, const std::string& device_id) {
  return std::find(left.begin(), left.end(), device_id) != left.end();
}

}  // namespace

asio::awaitable<void> drain_device_queues(SharedServerState server, std::string device_id, KeysAhead keys_ahead) {
  auto taking = take_pool(server);
  db::PoolHandle pool = co_await std::move(taking);
  if (!pool) co_return;
  for (auto& row : read_room_keys(pool, device_id)) {
    if (!trusted_for_room(pool, device_id, row.frame.room_id)) {
      delete_row(pool, "DELETE FROM chat_room_key_queue WHERE id = ?", row.id);
      continue;
    }
    auto message = SyncMessage::make<MessageKind::ChatRoomKey>(std::move(row.frame));
    auto sending = send_directed_frame(server, {device_id}, std::move(message));
    const auto left = co_await std::move(sending);
    if (undelivered(left, device_id)) break;
    delete_row(pool, "DELETE FROM chat_room_key_queue WHERE id = ?", row.id);
  }

  auto taking_again = take_pool(server);
  pool = co_await std::move(taking_again);
  if (!pool) co_return;
  std::set<std::string> sent;
  for (auto& row : read_envelopes(pool, device_id)) {
    std::string message_id = row.envelope.message_id;
    auto message = SyncMessage::make<MessageKind::ChatEnvelope>(std::move(row.envelope));
    auto sending = send_directed_frame(server, {device_id}, std::move(message));
    const auto left = co_await std::move(sending);
    if (undelivered(left, device_id)) co_return;
    delete_row(pool, "DELETE FROM chat_delivery_queue WHERE id = ?", row.id);
    sent.insert(std::move(message_id));
  }

  // Then what this device itself wrote for the device and was never acknowledged: an envelope handed
  // to a connection that ended before it went out would otherwise wait for this device's next start.
  // Each row stays until the device acknowledges it; each try counts against the outbox's bound.
  std::set<std::string> keyed;  // room and epoch of each key sent ahead
  for (auto& envelope : own_unacknowledged(pool, device_id)) {
    if (sent.contains(envelope.message_id)) continue;
    if (keys_ahead && keyed.insert(fmt::format("{}\n{}", envelope.room_id, envelope.key_epoch)).second) {
      for (auto& key : keys_ahead(pool, envelope.room_id, envelope.key_epoch, envelope.targets)) {
        auto handing = send_directed_frame(server, {device_id}, std::move(key));
        if (undelivered(co_await std::move(handing), device_id)) co_return;
      }
    }
    count_attempt(pool, envelope);
    auto sending = send_directed_frame(server, {device_id}, SyncMessage::make<MessageKind::ChatEnvelope>(envelope));
    if (undelivered(co_await std::move(sending), device_id)) co_return;
  }
}

}  // namespace kalvoro::chat
