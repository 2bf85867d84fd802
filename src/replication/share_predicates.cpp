/*
 * Decides whether a row may leave over the shared channel or be taken from a peer, using the SQL
 * share predicate its registry entry may carry. Sending looks at the stored row alone; taking a
 * pulled row first checks the device-key rule, then the stored row, then what was sent. Entities
 * without a predicate pass without touching the database. Failed checks never let a row through: a
 * send withholds it and a pull holds it back.
 */
#include "replication/share_predicates.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "store/record.hpp"

namespace kalvoro::local_sync {

namespace {

// Callers may pass an entity type or a table name; the type wins if a name is both. Null means the
// name is in neither.
const db::SyncedEntity* registry_row(std::string_view name) {
  if (const auto* e = db::find_synced_entity_by_type(name)) return e;
  return db::find_synced_entity_by_table(name);
}

void log_line(const std::string& line) { std::fputs(line.c_str(), stderr); }

}  // namespace

Result<bool> row_matches_share_predicate(db::Connection& db, const db::SyncedEntity& entity, std::string_view id) {
  if (!entity.share_predicate) return true;
  // Asked for every row a catch-up page or a pull carries.
  auto st =
      db.prepare_cached(fmt::format("SELECT 1 FROM {} WHERE id = ? AND ({})", entity.table_name, *entity.share_predicate));
  if (!st) return fail(fmt::format("Failed to check whether {} {} is shareable: {}", entity.table_name, id, st.error()));
  st->bind(1, id);
  auto row = st->step();
  if (!row) return fail(fmt::format("Failed to check whether {} {} is shareable: {}", entity.table_name, id, row.error()));
  // False covers two cases, a row that fails the predicate and an id that is not stored; callers
  // that must tell them apart need a separate existence query.
  return *row;
}

// For an entity with a predicate, a row that is not stored counts as withheld too. A name the
// registry does not know is not withheld.
bool is_row_withheld(const db::PoolHandle& pool, std::string_view entity_type, std::string_view id) {
  const auto* entity = registry_row(entity_type);
  if (!entity || !entity->share_predicate) return false;
  auto conn = pool->acquire();
  Result<bool> matches = conn ? row_matches_share_predicate(**conn, *entity, id)
                              : Result<bool>(fail(fmt::format("Failed to check whether {} {} is shareable: {}",
                                                              entity->table_name, id, conn.error())));
  if (!matches) {
    log_line(fmt::format("[LocalSync] row predicate check failed for {} {}; treating as not shareable: {}\n",
                         entity->table_name, id, matches.error()));
    return true;
  }
  return !*matches;
}

Result<SentRowJudgement> is_sent_row_shareable(const db::PoolHandle& pool, std::string_view entity_type,
                                               std::string_view id, const nlohmann::json* sent) {
  const auto* entity = registry_row(entity_type);
  if (!entity || !entity->share_predicate) return SentRowJudgement::Shareable;
  const auto table = entity->table_name;
  auto conn = pool->acquire();
  if (!conn) return fail(fmt::format("could not read the stored {} {}: {}", table, id, conn.error()));
  db::Connection& db = **conn;

  // Asks for existence apart from the predicate, so that a row new to this device is judged by
  // what was sent and not mistaken for a private one.
  auto stored = query_scalar<std::optional<std::int64_t>>(db, fmt::format("SELECT 1 FROM {} WHERE id = ?", table),
                                                          std::nullopt, id);
  if (!stored) return fail(fmt::format("could not read the stored {} {}: {}", table, id, stored.error()));
  if (*stored) {
    ASSIGN_OR_RETURN(bool matches, row_matches_share_predicate(db, *entity, id));
    if (!matches) return SentRowJudgement::NotShareable;
  }

  // A room is judged by its own kind, rows of the other tables by the room they name.
  const bool rooms = table == "chat_rooms";
  const char* member = rooms ? "kind" : "room_id";
  if (sent && sent->is_object()) {
    auto it = sent->find(member);
    if (it != sent->end() && it->is_string()) {
      const auto text = it->get<std::string>();
      // Runs the predicate on a made-up row, as the sent one may not be stored. A row sent with
      // room_id r1 becomes (id, NULL, r1), a room of kind k becomes (id, k, NULL). A predicate
      // that needs a further column of the table fails to prepare and ends as an error.
      auto st = db.prepare(
          fmt::format("SELECT 1 FROM (SELECT ? AS id, ? AS kind, ? AS room_id) WHERE ({})", *entity->share_predicate));
      if (!st) return fail(fmt::format("could not check whether {} {} as sent is shareable: {}", table, id, st.error()));
      st->bind(1, id);
      if (rooms) {
        st->bind(2, text);
        st->bind(3, nullptr);
      } else {
        st->bind(2, nullptr);
        st->bind(3, text);
      }
      auto row = st->step();
      if (!row) return fail(fmt::format("could not check whether {} {} as sent is shareable: {}", table, id, row.error()));
      return *row ? SentRowJudgement::Shareable : SentRowJudgement::NotShareable;
    }
  }
  // Nothing usable was sent, so the stored row decides; it passed the predicate above if it
  // exists.
  return *stored ? SentRowJudgement::Shareable : SentRowJudgement::Unknown;
}

PulledRowAdmission admit_pulled_row(const db::PoolHandle& pool, RowWrite kind, std::string_view entity_type,
                                    std::string_view id, std::string_view from, const nlohmann::json* sent) {
  // Comes before the share check because entities without a predicate are shareable at once there,
  // which would let a forbidden key write through.
  if (is_forbidden_device_key_write(kind, entity_type, id, from)) {
    log_line(fmt::format("[LocalSync] pulled {} {} from {} not taken (a device may only write its own key row, and a "
                         "restore comes only from the leader)\n",
                         entity_type, id, from));
    return PulledRowAdmission::Refuse;
  }
  auto judged = is_sent_row_shareable(pool, entity_type, id, sent);
  // An error says nothing about the row itself, so it is held back for another try and not refused
  // for good.
  if (!judged) {
    log_line(fmt::format("[LocalSync] pulled {} {} from {} held back; the next pull offers it again: {}\n", entity_type,
                         id, from, judged.error()));
    return PulledRowAdmission::HoldBack;
  }
  switch (*judged) {
    case SentRowJudgement::Shareable:
      return PulledRowAdmission::Take;
    case SentRowJudgement::NotShareable:
      log_line(fmt::format("[LocalSync] pulled {} {} from {} not taken (a member-scoped private chat row never rides "
                           "the org-wide channel)\n",
                           entity_type, id, from));
      return PulledRowAdmission::Refuse;
    case SentRowJudgement::Unknown:
      break;
  }
  log_line(fmt::format("[LocalSync] pulled {} {} from {} not taken (it came with no room to judge it by and the leader "
                       "holds no such row, so there is nothing here for it to change)\n",
                       entity_type, id, from));
  return PulledRowAdmission::Refuse;
}

}  // namespace kalvoro::local_sync
