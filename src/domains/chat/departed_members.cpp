/*
 * Ends the private-room memberships of people who are no longer active on the roster, rotates the
 * keys of the rooms they were in and delivers the results. One path compares all stored
 * memberships with the roster; the other is given a single user and also announces the removal to
 * the rooms. Both do their database work before the first send, so a slow or failed delivery does
 * not hold up a retirement. Failed deliveries are logged and the remaining ones still go out.
 */
#include "domains/chat/departed_members.hpp"

// g++ 12 pairs the coroutine frame's sized delete with the wrong allocation function when it
// inlines Asio's awaitable frames at -O2; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "core/app_context.hpp"
#include "domains/chat/chat_lan.hpp"
#include "domains/chat/outbox.hpp"
#include "domains/chat/room_keys.hpp"
#include "domains/chat/rooms.hpp"
#include "replication/coordinator_sends.hpp"
#include "replication/lan_host.hpp"
#include "replication/lan_state.hpp"
#include "store/record.hpp"

namespace kalvoro::chat {

using namespace local_sync;
namespace asio = boost::asio;

namespace {

// Status is compared in lower case, so "Active" counts too.
constexpr std::string_view kActiveMembersSql = "SELECT COUNT(*) FROM org_member_mirror WHERE LOWER(status) = 'active'";
// DISTINCT lists a person once however many rooms they are in, because retire_user_memberships
// covers all of a user's rooms. With no active roster row the NOT IN list is empty and everyone
// but the own user would match, so roster_has_active_member has to be asked first.
constexpr std::string_view kDepartedMembersSql =
    "SELECT DISTINCT m.user_id\n"
    "           FROM chat_room_members m\n"
    "           JOIN chat_rooms r ON r.id = m.room_id\n"
    "          WHERE m.left_at IS NULL\n"
    "            AND m.is_deleted = 0\n"
    "            AND r.kind != 'org'\n"
    "            AND COALESCE(r.is_deleted, 0) = 0\n"
    "            AND m.user_id != ?\n"
    "            AND m.user_id NOT IN (\n"
    "                SELECT qv_user_id FROM org_member_mirror WHERE LOWER(status) = 'active'\n"
    "            )";

// A failed connection or query also answers false. A roster that is empty or cannot be read
// therefore retires nobody, instead of emptying every private room.
bool roster_has_active_member(const db::PoolHandle& pool) {
  auto conn = pool->acquire();
  if (!conn) return false;
  auto count = db::query_scalar<std::int64_t>(conn->get(), kActiveMembersSql, 0);
  return count && *count > 0;
}

// Collects the whole list before returning, so the query and its connection are released before
// the caller starts changing memberships.
Result<std::vector<std::string>> departed_members(const db::PoolHandle& pool, std::string_view own_user) {
  ASSIGN_OR_RETURN(auto conn, pool->acquire());
  ASSIGN_OR_RETURN(auto st, conn->prepare(kDepartedMembersSql));
  st.bind_all(own_user);
  std::vector<std::string> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    out.push_back(st.text(0));
  }
  return out;
}

// What the running session is: this device's id under it and the host it was started with.
struct RunningSync {
  std::string device_id;
  // Shared ownership keeps the host alive after the coordinator state is let go, even if the
  // session stops meanwhile.
  std::shared_ptr<const LanSyncHost> app;
};

// Copies out what is needed, so callers hold the state only briefly. A session that is not
// running, or lacks a config or host, gives nothing.
std::optional<RunningSync> running_of(const CoordinatorState& cs) {
  if (!cs.running || !cs.config || !cs.config->app) return std::nullopt;
  return RunningSync{cs.config->device_id, cs.config->app};
}

asio::awaitable<std::optional<RunningSync>> read_running(SharedCoordinatorState state) {
  auto pending = state->read();
  auto cs = co_await std::move(pending);
  co_return running_of(*cs);
}

// Read on the calling thread when the state is free; while a start or stop holds it, waited for on
// the runtime, as long as a send may take.
std::optional<RunningSync> running_sync(const asio::any_io_executor& executor, const SharedCoordinatorState& state) {
  if (auto cs = state->try_read()) return running_of(**cs);
  // Shared with the completion handler because this function may give up first: a read that ends
  // after the deadline still has a live promise to set.
  auto done = std::make_shared<std::promise<std::optional<RunningSync>>>();
  auto answer = done->get_future();
  asio::co_spawn(executor, read_running(state), [done](std::exception_ptr e, std::optional<RunningSync> running) {
    done->set_value(e ? std::nullopt : std::move(running));
  });
  // Blocks the calling thread, so the executor needs another thread to finish the read; otherwise
  // the deadline passes and the result is empty. An exception in the read gives the same empty
  // result.
  if (answer.wait_for(kSendDeadline) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

// Takes the state and keys by value, so they live in the coroutine frame across each suspension.
// Keys go out one after another, and a failed one does not stop the next.
asio::awaitable<void> send_rotated_keys(SharedCoordinatorState state, std::vector<SyncMessage> keys) {
  for (auto& m : keys) {
    const auto* key = m.get<MessageKind::ChatRoomKey>();
    if (!key) continue;
    auto sending = send_chat_room_key(state, *key);
    if (auto sent = co_await std::move(sending); !sent)
      std::cerr << "[LocalSync] could not deliver a rotated room key after a roster change: " << log_text(sent.error())
                << "\n";
  }
}

}  // namespace

std::vector<SyncMessage> retire_departed_room_members(const AppContext& ctx, const db::PoolHandle& pool,
                                                      std::string_view this_device_id) {
  // The roster check guards the query below, which would match nearly everyone on an empty roster.
  if (!pool || !roster_has_active_member(pool)) return {};
  const std::string own_user = device_user_id(pool, this_device_id).value_or("");
  auto departed = departed_members(pool, own_user);
  if (!departed) {
    std::cerr << "[LocalSync] could not list private-room members missing from the roster: "
              << log_text(departed.error()) << "\n";
    return {};
  }
  std::vector<SyncMessage> keys;
  for (const auto& user : *departed) {
    // The membership ends before the key is rotated, so the rotation already finds the person
    // gone. A user leaving two rooms causes two rotations, and the messages of both are gathered
    // in one list.
    for (const auto& room : retire_user_memberships(ctx, pool, user)) {
      for (auto& key : rotate_room_key(ctx, pool, room, this_device_id)) keys.push_back(std::move(key));
    }
  }
  return keys;
}

void prune_departed_room_members(const asio::any_io_executor& executor, const db::PoolHandle& pool,
                                 const SharedCoordinatorState& state) {
  if (!state || !pool) return;
  auto running = running_sync(executor, state);
  if (!running || !running->app->context) return;
  auto keys = retire_departed_room_members(*running->app->context, pool, running->device_id);
  if (keys.empty()) return;
  // Queued behind chat sends already under way. The closure passes a copy of its keys to the
  // coroutine, which therefore does not depend on the closure staying alive.
  after_earlier_chat_sends(*running->app->context, executor, running->app->log,
                           [state, keys = std::move(keys)] { return send_rotated_keys(state, keys); });
}

// Does not consult the roster: the caller decides who is removed. ctx is held by reference and
// used until all frames are built, so it must live at least that long; the other arguments are the
// coroutine's own.
asio::awaitable<void> close_member_out_of_chat(const AppContext& ctx, db::PoolHandle pool, SharedCoordinatorState state,
                                               std::string device_id, std::string user_id,
                                               std::shared_ptr<LanLog> log) {
  std::vector<SyncMessage> frames;
  for (const auto& room : retire_user_memberships(ctx, pool, user_id)) {
    // Each room's removal notice is queued before its new keys: for rooms A and B the order is
    // notice A, keys A, notice B, keys B. If a notice cannot be built, that room's key is rotated
    // all the same.
    auto envelope = send_membership_row(*ctx.keyring, pool, room, user_id, device_id, "member_removed");
    if (!envelope) {
      log->err(fmt::format("[LocalSync] could not build the member_removed envelope for {} after removing {}: {}",
                           log_text(room), log_text(user_id), log_text(envelope.error())));
    } else if (*envelope) {
      frames.push_back(SyncMessage::make<MessageKind::ChatEnvelope>(std::move(**envelope)));
    }
    for (auto& key : rotate_room_key(ctx, pool, room, device_id)) frames.push_back(std::move(key));
  }
  for (auto& frame : frames) {
    Status sent = ok();
    if (const auto* key = frame.get<MessageKind::ChatRoomKey>()) {
      auto sending = send_chat_room_key(state, *key);
      sent = co_await std::move(sending);
    } else if (const auto* envelope = frame.get<MessageKind::ChatEnvelope>()) {
      auto sending = send_chat_envelope(state, *envelope);
      sent = co_await std::move(sending);
    }
    if (!sent)
      log->err(fmt::format("[LocalSync] could not deliver a chat frame after removing {}: {}", log_text(user_id),
                           log_text(sent.error())));
  }
}

}  // namespace kalvoro::chat
