#include "replication/chat_requests.hpp"

// g++ 12 pairs the coroutine frame's sized delete with the wrong allocation function when it
// inlines Asio's awaitable frames at -O2; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "core/blocking.hpp"
#include "replication/coordinator_sends.hpp"
#include "replication/routing.hpp"
#include "store/record.hpp"

namespace kalvoro::local_sync {

namespace {

constexpr std::string_view kActiveMemberOfPrivateRoom =
    "JOIN chat_room_members m ON m.room_id = r.id"
    " WHERE r.kind IN ('direct', 'group') AND m.user_id = ? AND m.left_at IS NULL AND m.is_deleted = 0";

std::chrono::steady_clock::time_point now_of(const SteadyNow& now) {
  return now ? now() : std::chrono::steady_clock::now();
}

// An ask counts against the host it went toward (`host`; none on the hosting device itself): one
// queued on a connection to a device that then did not host (it never came up, and its queue went
// with it) does not hold back the same ask of the device that does.
asio::awaitable<std::vector<std::string>> take_due(AskThrottle throttle, std::vector<std::string> keys,
                                                   std::string host, std::chrono::steady_clock::time_point now) {
  std::vector<std::string> tagged;
  for (const auto& k : keys) tagged.push_back(host.empty() ? k : k + "@" + host);
  auto pending = throttle->write();
  auto table = co_await std::move(pending);
  const std::vector<std::string> due_tagged = take_due_asks(*table, tagged, now);
  std::vector<std::string> due;
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (std::find(due_tagged.begin(), due_tagged.end(), tagged[i]) != due_tagged.end()) due.push_back(keys[i]);
  co_return due;
}

// An ask that reached nobody no longer counts: the next catch-up makes it again.
asio::awaitable<void> forget_ask(AskThrottle throttle, std::string key, std::string host) {
  auto pending = throttle->write();
  auto table = co_await std::move(pending);
  table->erase(host.empty() ? key : key + "@" + host);
}

// What the server holds for a connected peer: its verified user (none when it is not connected),
// the user's other connected devices, and the pool and log the server runs with.
struct PeerView {
  std::shared_ptr<LanLog> log;
  db::PoolHandle pool;
  std::optional<std::string> user;
  std::vector<std::string> same_user_devices;
};

asio::awaitable<PeerView> view_of_peer(SharedServerState server, const std::string& device_id) {
  PeerView out;
  auto pending = server->read();
  auto s = co_await std::move(pending);
  out.log = s->log;
  out.pool = s->pool;
  if (auto it = s->connected.find(device_id); it != s->connected.end()) out.user = it->second.user_id;
  if (out.user)
    for (const auto& [id, device] : s->connected)
      if (id != device_id && device.user_id == out.user) out.same_user_devices.push_back(id);
  co_return out;
}

// The member whose live directory row `device_id` is.
std::optional<std::string> live_device_user(db::Connection& db, std::string_view device_id) {
  auto read = db::query_scalar<std::optional<std::string>>(
      db, "SELECT user_id FROM org_device_keys WHERE id = ? AND is_deleted = 0", std::nullopt, device_id);
  return read ? *read : std::nullopt;
}

}  // namespace

bool EnvelopeKeyAsks::due(std::string_view room_id, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::erase_if(asked_, [&](const auto& entry) { return now - entry.second.at >= kKeyAskForEnvelopeForgottenAfter; });
  auto it = asked_.find(room_id);
  if (it == asked_.end()) {
    if (asked_.size() >= 256) return false;
    asked_.emplace(std::string(room_id), Asked{now, 1});
    return true;
  }
  const auto wait = kKeyAskForEnvelopeInterval * (1 << std::min(it->second.times - 1, kKeyAskForEnvelopeDoublings));
  if (now - it->second.at < wait) return false;
  it->second = Asked{now, it->second.times + 1};
  return true;
}

std::vector<std::string> take_due_asks(AskTable& table, const std::vector<std::string>& keys,
                                       std::chrono::steady_clock::time_point now) {
  std::erase_if(table, [&](const auto& entry) { return now - entry.second >= kAskForgottenAfter; });
  std::vector<std::string> due;
  for (const auto& key : keys) {
    auto it = table.find(key);
    if (it != table.end() && now - it->second < kAskInterval) continue;
    table[key] = now;
    due.push_back(key);
  }
  return due;
}

std::vector<std::string> read_private_room_ids(const db::PoolHandle& pool, std::string_view user_id) {
  auto conn = pool->acquire();
  if (!conn) return {};
  auto ids = db::query_column<std::string>(
      conn->get(),
      fmt::format("SELECT DISTINCT r.id FROM chat_rooms r {} AND r.is_deleted = 0 ORDER BY r.id", kActiveMemberOfPrivateRoom),
      user_id);
  return ids ? *ids : std::vector<std::string>{};
}

HistoryBounds read_history_bounds(const db::PoolHandle& pool, std::string_view user_id) {
  HistoryBounds out;
  auto conn = pool->acquire();
  if (!conn) return out;
  // Neither the messages' nor the rooms' own deletion marks count here: a deleted message still
  // tells how far this device has come.
  auto st = conn->get().prepare(fmt::format(
      "SELECT c.room_id, MAX(c.sent_at) FROM chat_messages c JOIN chat_rooms r ON r.id = c.room_id {} "
      "GROUP BY c.room_id ORDER BY c.room_id",
      kActiveMemberOfPrivateRoom));
  if (!st) return out;
  st->bind_all(user_id);
  WireMap<std::string> by_room;
  std::optional<std::string> newest;
  while (true) {
    auto more = st->step();
    if (!more) return HistoryBounds{};
    if (!*more) break;
    if (st->is_null(1)) continue;
    std::string sent = st->text(1);
    if (!newest || sent > *newest) newest = sent;
    by_room.entries.emplace_back(st->text(0), std::move(sent));
  }
  out.since_hlc = std::move(newest);
  out.since_hlc_by_room = std::move(by_room);
  return out;
}

asio::awaitable<void> request_missing_room_keys(ChatCatchUp work, SteadyNow now) {
  if (!work.user_id || !work.ask_throttle) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto listing = run_blocking_on(blocking_pool_for(ex), [pool = work.pool, user = *work.user_id]() {
    return pool ? read_private_room_ids(pool, user) : std::vector<std::string>{};
  });
  std::vector<std::string> rooms = co_await std::move(listing);
  auto taking = take_due(work.ask_throttle, std::move(rooms), work.leader_device_id, now_of(now));
  const std::vector<std::string> due = co_await std::move(taking);
  for (const auto& room : due) {
    auto posting = post_sync_message(work.coordinator_state, SyncMessage::make<MessageKind::ChatRoomKeyRequest>(
                                                                 ChatRoomKeyRequestPayload{room, work.device_id}));
    if (co_await std::move(posting)) continue;
    auto forgetting = forget_ask(work.ask_throttle, room, work.leader_device_id);
    co_await std::move(forgetting);
  }
}

asio::awaitable<void> request_chat_history(ChatCatchUp work, SteadyNow now) {
  if (!work.user_id || !work.ask_throttle) co_return;
  auto taking = take_due(work.ask_throttle, {std::string(kHistoryAskKey)}, work.leader_device_id, now_of(now));
  const std::vector<std::string> due = co_await std::move(taking);
  if (due.empty()) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto reading = run_blocking_on(blocking_pool_for(ex), [pool = work.pool, user = *work.user_id]() {
    return pool ? read_history_bounds(pool, user) : HistoryBounds{};
  });
  HistoryBounds bounds = co_await std::move(reading);
  ChatHistoryRequestPayload request{work.device_id, {}, std::move(bounds.since_hlc), std::move(bounds.since_hlc_by_room)};
  auto posting =
      post_sync_message(work.coordinator_state, SyncMessage::make<MessageKind::ChatHistoryRequest>(std::move(request)));
  if (co_await std::move(posting)) co_return;
  auto forgetting = forget_ask(work.ask_throttle, std::string(kHistoryAskKey), work.leader_device_id);
  co_await std::move(forgetting);
}

asio::awaitable<void> answer_history_request(SharedServerState server, ChatHistoryRequestPayload request,
                                             std::string own_device_id, HistoryBuilder build) {
  auto viewing = view_of_peer(server, request.requesting_device_id);
  PeerView view = co_await std::move(viewing);
  const auto log = view.log;
  const auto pool = view.pool;
  const auto user = view.user;
  std::vector<std::string> others = std::move(view.same_user_devices);
  if (!user) {
    log->err(fmt::format("[LocalSync] ChatHistoryRequest from {} has no verified user on its connection; dropping",
                         log_text(request.requesting_device_id)));
    co_return;
  }
  const bool passed_on = !others.empty();
  if (passed_on) {
    // Those devices answer for themselves; their chunks come back through this device.
    auto passing = send_directed_frame(server, std::move(others), SyncMessage::make<MessageKind::ChatHistoryRequest>(request));
    (void)co_await std::move(passing);
  }
  if (!pool || !build) co_return;
  struct Built {
    bool same_user = false;
    Result<std::vector<ChatHistoryChunkPayload>> chunks = std::vector<ChatHistoryChunkPayload>{};
  };
  auto ex = co_await asio::this_coro::executor;
  auto building = run_blocking_on(blocking_pool_for(ex), [pool, request, own_device_id, user = *user, build]() {
    Built out;
    std::optional<std::string> mine;
    {
      auto conn = pool->acquire();
      if (!conn) return out;
      mine = live_device_user(conn->get(), own_device_id);
    }
    if (mine != user) return out;
    out.same_user = true;
    out.chunks = build(pool, request, user);
    return out;
  });
  Built built = co_await std::move(building);
  if (!built.same_user) {
    if (passed_on) co_return;
    auto pending = server->write();
    auto s = co_await std::move(pending);
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(s->held_history_asks, [&](const auto& held) { return now - held.second.at >= kAskForgottenAfter; });
    if (s->held_history_asks.size() >= kHeldHistoryAsksMax && !s->held_history_asks.contains(request.requesting_device_id))
      co_return;
    const std::string asker = request.requesting_device_id;
    s->held_history_asks.insert_or_assign(asker, HeldHistoryAsk{std::move(request), *user, now});
    co_return;
  }
  if (!built.chunks) {
    log->err("[LocalSync] leader could not build history chunks: " + built.chunks.error());
    co_return;
  }
  for (auto& chunk : *built.chunks) {
    chunk.responding_device_id = own_device_id;
    auto sending = send_directed_frame(server, {request.requesting_device_id},
                                       SyncMessage::make<MessageKind::ChatHistoryChunk>(std::move(chunk)));
    (void)co_await std::move(sending);
  }
}

asio::awaitable<void> pass_held_history_asks(SharedServerState server, std::string device_id,
                                             std::chrono::steady_clock::time_point now) {
  std::vector<ChatHistoryRequestPayload> passed;
  {
    auto pending = server->write();
    auto s = co_await std::move(pending);
    const auto admitted = s->connected.find(device_id);
    if (admitted == s->connected.end() || !admitted->second.user_id) co_return;
    for (auto it = s->held_history_asks.begin(); it != s->held_history_asks.end();) {
      const bool stale = now - it->second.at >= kAskForgottenAfter || !s->connected.contains(it->first);
      const bool theirs = it->first != device_id && it->second.user_id == *admitted->second.user_id;
      if (!stale && !theirs) {
        ++it;
        continue;
      }
      if (!stale) passed.push_back(std::move(it->second.request));
      it = s->held_history_asks.erase(it);
    }
  }
  // The device answers for itself; its chunks come back through this device as any others do.
  for (auto& request : passed) {
    auto passing = send_directed_frame(server, {device_id}, SyncMessage::make<MessageKind::ChatHistoryRequest>(std::move(request)));
    (void)co_await std::move(passing);
  }
}

asio::awaitable<void> take_history_chunk_here(SharedServerState server, std::string peer_device_id,
                                              ChatHistoryChunkPayload chunk, std::string own_device_id,
                                              HistoryApplier apply, std::shared_ptr<const AppContext> events) {
  auto viewing = view_of_peer(server, peer_device_id);
  const PeerView view = co_await std::move(viewing);
  const auto log = view.log;
  const auto pool = view.pool;
  const auto peer_user = view.user;
  if (!pool || !apply) co_return;
  chunk.room.kind = chunk.room.kind == "direct" ? "direct" : "group";
  struct Taken {
    bool trusted = false;
    Result<std::size_t> written = std::size_t{0};
  };
  auto ex = co_await asio::this_coro::executor;
  auto taking = run_blocking_on(blocking_pool_for(ex), [pool, peer_user, peer_device_id, own_device_id, chunk, apply]() {
    Taken out;
    std::optional<std::string> mine;
    bool verified = false;
    {
      auto conn = pool->acquire();
      if (!conn) return out;
      mine = live_device_user(conn->get(), own_device_id);
      auto v = db::query_scalar<std::int64_t>(
          conn->get(), "SELECT identity_verified FROM org_device_keys WHERE id = ? AND is_deleted = 0", 0,
          peer_device_id);
      verified = v && *v == 1;
    }
    if (!mine || peer_user != mine || !verified) return out;
    out.trusted = true;
    out.written = apply(pool, chunk, *mine);
    return out;
  });
  Taken taken = co_await std::move(taking);
  if (!taken.trusted) {
    log->err(fmt::format("[LocalSync] history chunk for room {} from {} dropped: it does not come from a verified "
                         "device of this device's member",
                         log_text(chunk.room.id), log_text(peer_device_id)));
    co_return;
  }
  if (!taken.written) {
    log->err(fmt::format("[LocalSync] could not apply history chunk for room {}: {}", log_text(chunk.room.id),
                         taken.written.error()));
    co_return;
  }
  if (*taken.written > 0 && events)
    events->emit("sync://data-updated", json::Json{{"entityType", "chat_message"}, {"id", chunk.room.id}});
}

}  // namespace kalvoro::local_sync
