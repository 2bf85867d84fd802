#include "replication/local_change.hpp"

// g++ 12 pairs the coroutine frame's sized delete with the wrong allocation function when it
// inlines Asio's awaitable frames at -O2; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "core/app_context.hpp"
#include "core/blocking.hpp"
#include "core/hash.hpp"
#include "core/time.hpp"
#include "replication/merge.hpp"
#include "replication/share_predicates.hpp"
#include "sync/change_log.hpp"

namespace kalvoro::local_sync {
namespace {

FieldTimestamps to_wire(const StampMap& stamps) {
  FieldTimestamps out;
  out.entries.reserve(stamps.size());
  for (const auto& [k, v] : stamps) out.entries.emplace_back(k, v);
  return out;
}

AnyJson to_wire(const nlohmann::json& row) { return AnyJson{json::Json::parse(row.dump())}; }

// The entity's stamps: for a type of the registry those kept under its own type (whatever alias
// the caller used) and only of its replicated columns (the row leaves with those alone); for any
// other type every stored one.
Result<StampMap> stamps_of(db::Connection& db, const SyncChangeInput& input) {
  if (const auto* entity = find_catch_up_entity(input.entity_type)) {
    auto stamps = read_field_timestamps(db, entity->entity_type, input.entity_id);
    if (stamps && entity->merge_columns) {
      const auto& columns = *entity->merge_columns;
      std::erase_if(*stamps, [&](const auto& kv) {
        return std::find(columns.begin(), columns.end(), kv.first) == columns.end();
      });
    }
    if (stamps) return stamps;
    return fail(fmt::format("Failed to read field stamps of {} {}: {}", input.entity_type, input.entity_id,
                            stamps.error()));
  }
  auto stamps = read_field_timestamps(db, input.entity_type, input.entity_id);
  if (!stamps)
    return fail(fmt::format("Failed to read field stamps of {} {}: {}", input.entity_type, input.entity_id,
                            stamps.error()));
  return stamps;
}

Result<std::optional<SyncMessage>> deletion(const CatchUpSource& source, db::Connection& db,
                                            const SyncChangeInput& input, std::string_view device_id,
                                            std::string_view now, bool only_with_body) {
  auto body = load_entity_change(source, db, input.entity_type, input.entity_id);
  if (!body) return fail(body.error());
  if (only_with_body && !*body) return std::optional<SyncMessage>{};
  EntityDeletePayload del;
  del.entity_type = input.entity_type;
  del.entity_id = input.entity_id;
  del.deleted_at = std::string(now);
  del.device_id = std::string(device_id);
  // With the stamp of the row's removal state here: a delete sent again after a restore reached this
  // device goes out as old as it is, and receivers keep the restore.
  auto removal = outgoing_removal_stamp(db, input.entity_type, input.entity_id);
  if (!removal) return fail(removal.error());
  if (*removal) {
    del.deleted_at = (*removal)->updated_at;
    del.device_id = (*removal)->device_id;
  }
  del.sync_version = input.sync_version;
  del.body = std::move(*body);
  del.authority = read_removal_authority(db, input.entity_type, input.entity_id);
  return std::optional<SyncMessage>{SyncMessage::make<MessageKind::EntityDelete>(std::move(del))};
}

}  // namespace

Result<std::optional<SyncMessage>> build_local_change_message(const CatchUpSource& source, db::Connection& db,
                                                              const SyncChangeInput& input, std::string_view device_id,
                                                              std::string_view now) {
  auto stamps = stamps_of(db, input);
  if (!stamps) return fail(stamps.error());
  if (input.operation == "delete" || input.operation == "restore") {
    auto removal = outgoing_removal_stamp(db, input.entity_type, input.entity_id);
    if (!removal) return fail(removal.error());
    // With a stamp of its removal state held, either goes out as the row stands here now: a delete
    // followed by a restore before either was sent is a restore twice, never a delete carrying the
    // restore's stamp (a receiver would take the delete, then hold the restore as seen already).
    bool restore_now = input.operation == "restore";
    if (*removal) {
      ASSIGN_OR_RETURN(auto removed, removed_here(db, input.entity_type, input.entity_id));
      if (removed) restore_now = !*removed;
    }
    if (!restore_now) return deletion(source, db, input, device_id, now, false);
    EntityRestorePayload restore{input.entity_type, input.entity_id, *removal ? (*removal)->updated_at : std::string(now),
                                 *removal ? (*removal)->device_id : std::string(device_id), input.sync_version};
    return std::optional<SyncMessage>{SyncMessage::make<MessageKind::EntityRestore>(std::move(restore))};
  }
  auto row = load_entity_for_broadcast(source, db, input.entity_type, input.entity_id);
  if (!row) return fail(row.error());
  EntitySyncPayload change;
  change.entity_type = input.entity_type;
  change.entity_id = input.entity_id;
  change.field_timestamps = to_wire(*stamps);
  change.is_new = input.operation == "create";
  if (*row) {
    change.entity_data = to_wire((*row)->row);
    change.sync_version = (*row)->sync_version;
    return std::optional<SyncMessage>{SyncMessage::make<MessageKind::EntitySync>(std::move(change))};
  }
  if (!find_catch_up_entity(input.entity_type)) {
    auto parsed = json::Json::parse(input.data, nullptr, false);
    change.entity_data = AnyJson{parsed.is_discarded() ? json::Json() : std::move(parsed)};
    change.sync_version = input.sync_version;
    return std::optional<SyncMessage>{SyncMessage::make<MessageKind::EntitySync>(std::move(change))};
  }
  // Known but not sent as a row: it has been removed since, and travels as its deletion.
  return deletion(source, db, input, device_id, now, true);
}

asio::awaitable<Status> send_local_change(db::PoolHandle pool, const db::BridgeRegistry* bridges,
                                          std::shared_ptr<const Clock> clock, SharedCoordinatorState state,
                                          SyncChangeInput input, std::string device_id) {
  auto ex = co_await asio::this_coro::executor;
  auto work = [pool, bridges, clock, input = std::move(input),
               device_id = std::move(device_id)]() -> Result<std::optional<SyncMessage>> {
    auto conn = pool->acquire();
    if (!conn) return fail("Failed to connect to database: " + conn.error());
    CatchUpSource source{pool, bridges, clock.get()};
    const std::string now = clock ? utc_timestamp_now(*clock) : format_utc_timestamp(std::chrono::system_clock::now());
    return build_local_change_message(source, **conn, input, device_id, now);
  };
  auto building = run_blocking_on(blocking_pool_for(ex), std::move(work));
  Result<std::optional<SyncMessage>> built = co_await std::move(building);
  if (!built) co_return fail(built.error());
  if (!*built) co_return ok();
  auto sending = send_sync_message(std::move(state), std::move(**built));
  co_return co_await std::move(sending);
}

asio::awaitable<void> propagate_entity_change(db::PoolHandle pool, const db::BridgeRegistry* bridges,
                                              SharedCoordinatorState state, std::string entity_type,
                                              std::string entity_id) {
  auto ex = co_await asio::this_coro::executor;
  auto work = [pool, bridges, entity_type, entity_id]() -> std::optional<SyncMessage> {
    if (is_row_withheld(pool, entity_type, entity_id)) return std::nullopt;
    auto conn = pool->acquire();
    if (!conn) return std::nullopt;
    CatchUpSource source{pool, bridges, nullptr};
    auto row = load_entity_for_broadcast(source, **conn, entity_type, entity_id);
    if (!row || !*row) return std::nullopt;
    SyncChangeInput input{entity_type, entity_id, "create", "", 0};
    auto stamps = stamps_of(**conn, input);
    if (!stamps) return std::nullopt;
    EntitySyncPayload change{entity_type, entity_id, to_wire((*row)->row), to_wire(*stamps), (*row)->sync_version, true};
    return SyncMessage::make<MessageKind::EntitySync>(std::move(change));
  };
  auto building = run_blocking_on(blocking_pool_for(ex), std::move(work));
  std::optional<SyncMessage> built = co_await std::move(building);
  if (!built) co_return;
  auto sending = send_sync_message(std::move(state), std::move(*built));
  (void)co_await std::move(sending);
}

asio::awaitable<void> propagate_chat_room_changes(db::PoolHandle pool, const db::BridgeRegistry* bridges,
                                                  SharedCoordinatorState state, std::string room_id,
                                                  std::vector<std::string> member_user_ids) {
  {
    auto room = propagate_entity_change(pool, bridges, state, "chat_room", room_id);
    co_await std::move(room);
  }
  for (const auto& user : member_user_ids) {
    auto member = propagate_entity_change(pool, bridges, state, "chat_room_member",
                                          sha256_hex("member:" + room_id + ":" + user));
    co_await std::move(member);
  }
}

Result<std::vector<PendingChange>> read_pending_changes(db::Connection& db) {
  auto st = db.prepare(
      "SELECT id, entity_type, entity_id, operation, data, sync_version, device_id, created_at\n"
      "         FROM sync_changelog\n"
      "         WHERE is_synced = 0\n"
      "         ORDER BY created_at ASC, rowid ASC");
  if (!st) return fail("Failed to get pending changes: " + st.error());
  std::vector<PendingChange> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail("Failed to get pending changes: " + row.error());
    if (!*row) break;
    PendingChange c;
    c.id = st->text(0);
    c.entity_type = st->text(1);
    c.entity_id = st->text(2);
    c.operation = st->text(3);
    c.data = st->text(4);
    c.sync_version = st->int64(5);
    c.device_id = st->text(6);
    c.created_at = st->text(7);
    out.push_back(std::move(c));
  }
  return out;
}

SyncRequestPayload full_sync_request(std::vector<std::string> entity_types) {
  SyncRequestPayload request;
  request.since_version = 0;
  request.entity_types = std::move(entity_types);
  request.retry_pass = false;
  request.since_change_id.clear();
  return request;
}

// ---- the program's own sender ----

namespace {

struct LoggedChange {
  std::int64_t position = 0;
  std::string id;
  SyncChangeInput input;
};

// The first `limit` undelivered changes logged after `after`, in the log's order.
Result<std::vector<LoggedChange>> read_logged_after(db::Connection& db, std::int64_t after, std::size_t limit) {
  // Run every 200 ms while a session is up: kept prepared on the connection.
  auto st = db.prepare_cached(
      "SELECT rowid, id, entity_type, entity_id, operation, data, sync_version FROM sync_changelog "
      "WHERE rowid > ? AND is_synced = 0 ORDER BY rowid LIMIT ?");
  if (!st) return fail(st.error());
  st->bind(1, after);
  st->bind(2, static_cast<std::int64_t>(limit));
  std::vector<LoggedChange> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    LoggedChange c;
    c.position = st->int64(0);
    c.id = st->text(1);
    c.input = {st->text(2), st->text(3), st->text(4), st->text(5), st->int64(6)};
    out.push_back(std::move(c));
  }
  return out;
}

// One change ready to hand over, or the reason it is not.
struct Outgoing {
  std::int64_t position = 0;
  std::string id;
  std::string what;  // "<type> <id>", for the lines
  std::optional<SyncMessage> message;
  std::string build_error;
};

struct Pass {
  std::string read_error;
  std::vector<Outgoing> changes;
};

Pass build_pass(const LocalChangeSender& s, std::int64_t after) {
  Pass pass;
  auto conn = s.pool->acquire();
  if (!conn) {
    pass.read_error = conn.error();
    return pass;
  }
  auto logged = read_logged_after(**conn, after, kChangeSenderBatch);
  if (!logged) {
    pass.read_error = logged.error();
    return pass;
  }
  const Clock* clock = s.app && s.app->context ? s.app->context->clock.get() : nullptr;
  CatchUpSource source{s.pool, s.app ? s.app->bridges : nullptr, clock};
  const std::string now = clock ? utc_timestamp_now(*clock) : format_utc_timestamp(std::chrono::system_clock::now());
  for (auto& c : *logged) {
    Outgoing out;
    out.position = c.position;
    out.id = c.id;
    out.what = c.input.entity_type + " " + c.input.entity_id;
    auto built = build_local_change_message(source, **conn, c.input, s.device_id, now);
    if (!built) out.build_error = built.error();
    else out.message = std::move(*built);
    pass.changes.push_back(std::move(out));
  }
  return pass;
}

std::int64_t log_head(const db::PoolHandle& pool) {
  auto conn = pool->acquire();
  if (!conn) return 0;
  auto head = read_changelog_head(**conn);
  return head ? *head : 0;
}

// Whether the coordinator still runs the road this sender was started for. A coordinator busy with
// a cycle counts as still running it; the next look decides.
bool still_current(const LocalChangeSender& s) {
  auto cs = s.coordinator_state->try_read();
  if (!cs) return true;
  if (s.server) return (*cs)->server && (*cs)->server->server_state == s.server;
  if (s.client) return (*cs)->client && (*cs)->client->client_state == s.client;
  return false;
}

}  // namespace

asio::awaitable<void> run_local_change_sender(LocalChangeSender s) {
  auto ex = co_await asio::this_coro::executor;
  auto blocking = blocking_pool_for(ex);
  std::shared_ptr<LanLog> log = s.app ? s.app->log : std::make_shared<LanLog>();
  // What was logged before the road opened goes with the catch-up at admission.
  std::int64_t after = 0;
  {
    auto reading = run_blocking_on(blocking, [pool = s.pool]() { return log_head(pool); });
    after = co_await std::move(reading);
  }
  std::size_t tries = 0;  // of the change at `after` + 1 that could not be handed over
  asio::steady_timer timer(ex);
  auto wait = s.poll;
  for (;;) {
    timer.expires_after(wait);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Even after a full batch the next look waits its turn, so that a burst of writes reaches the
    // relay at a pace the connected devices keep up with rather than all at once.
    wait = s.poll;
    if (!still_current(s)) co_return;
    auto building = run_blocking_on(blocking, [&s, after]() { return build_pass(s, after); });
    Pass pass = co_await std::move(building);
    if (!pass.read_error.empty()) {
      log->err("[LocalSync] could not read this device's new changes: " + pass.read_error);
      continue;
    }
    std::vector<std::string> delivered;
    for (auto& c : pass.changes) {
      if (!c.build_error.empty()) {
        // Its stored state goes with the next catch-up; the log keeps it pending.
        log->err(fmt::format("[LocalSync] local change {} not sent ({}); it stays for catch-up", c.what,
                             c.build_error));
        after = c.position;
        continue;
      }
      if (!c.message) {
        after = c.position;
        continue;
      }
      auto sending = send_sync_message(s.coordinator_state, std::move(*c.message), QueueWait::Never);
      Status sent = co_await std::move(sending);
      if (sent) {
        delivered.push_back(c.id);
        after = c.position;
        tries = 0;
        continue;
      }
      if (tries < kChangeSenderRetries.size()) {
        log->err(fmt::format("[LocalSync] local change {} not handed over ({}); trying again in {} ms", c.what,
                             sent.error(), kChangeSenderRetries[tries].count()));
        wait = kChangeSenderRetries[tries];
        ++tries;
      } else {
        log->err(fmt::format("[LocalSync] local change {} not handed over ({}); it stays pending for the next "
                             "catch-up",
                             c.what, sent.error()));
        after = c.position;
        tries = 0;
      }
      break;
    }
    if (!delivered.empty() && s.app && s.app->context) {
      auto marking = run_blocking_on(blocking, [ctx = s.app->context, pool = s.pool, delivered]() {
        return db::mark_changes_synced(*ctx, pool, delivered).has_value();
      });
      if (!co_await std::move(marking))
        log->err("[LocalSync] could not mark sent changes as delivered; they stay pending in the log");
      log->out(fmt::format("[LocalSync] sent {} local change{} at once", delivered.size(),
                           delivered.size() == 1 ? "" : "s"));
    }
  }
}

}  // namespace kalvoro::local_sync
