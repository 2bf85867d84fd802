/*
 * Keeps chat rooms and memberships in the database and answers who belongs to which room. Every
 * write of a room or membership row follows one order inside a write transaction: take the capture
 * mark, run the statement, then pass the mark to log_chat_change, which logs rows of an "org" room
 * and drops the capture notes of other rooms. The transaction-taking overloads let
 * insert_direct_room join several writes into one commit. A membership is active only while
 * left_at is null and is_deleted is 0. Some reads report their errors, while others fold a failure
 * into an empty answer.
 */
#include "domains/chat/rooms.hpp"

#include <fmt/format.h>

#include <iostream>

#include <nlohmann/json.hpp>

#include "core/app_context.hpp"
#include "core/hash.hpp"
#include "database/device_settings.hpp"
#include "replication/lan_state.hpp"
#include "store/record.hpp"
#include "sync/field_capture.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::chat {

// One room and user pair has exactly one id, which is how upsert_membership finds an ended
// membership again instead of adding a second row. The "member:" prefix keeps the hash apart from
// read_state_id for the same pair.
std::string membership_id(std::string_view room_id, std::string_view user_id) {
  return sha256_hex(fmt::format("member:{}:{}", room_id, user_id));
}

std::string read_state_id(std::string_view room_id, std::string_view user_id) {
  return sha256_hex(fmt::format("read:{}:{}", room_id, user_id));
}

std::string reaction_id(std::string_view message_id, std::string_view user_id, std::string_view emoji) {
  return sha256_hex(fmt::format("reaction:{}:{}:{}", message_id, user_id, emoji));
}

// Both argument orders give the same id: ("u2", "u1") is swapped and hashes "chat:direct:u1:u2",
// just as ("u1", "u2") does. The order is by bytes, not by number, so "u10" comes before "u9".
// Changing it would give existing pairs a different room id.
std::string direct_room_id(std::string_view user_a, std::string_view user_b) {
  // string_view compares like memcmp: unsigned bytes, a proper prefix first.
  if (user_b < user_a) std::swap(user_a, user_b);
  return sha256_hex(fmt::format("chat:direct:{}:{}", user_a, user_b));
}

bool is_departure_kind(std::string_view kind) { return kind == "member_left" || kind == "member_removed"; }

namespace {

// Turns an absent value into an explicit JSON null, so the logged row still carries the key.
nlohmann::json opt_json(std::optional<std::string_view> v) {
  return v ? nlohmann::json(std::string(*v)) : nlohmann::json(nullptr);
}

}  // namespace

// Must be called before the chat statement. log_chat_change discards what was captured after this
// mark, so a mark taken after the write would leave that write's notes in place.
Result<std::int64_t> chat_write_mark(db::WriteTransaction& tx) { return db::read_capture_mark(tx.db()); }

Status log_chat_change(db::WriteTransaction& tx, std::int64_t mark, std::string_view table, std::string_view entity_id,
                       ChatChange change, std::string_view room_id, const nlohmann::json& data) {
  // Two layers are tested here: `!kind` means the query itself failed, while a missing room is a
  // successful read holding no value. That empty value differs from "org", so a row whose room is
  // unknown takes the private path and is not logged.
  auto kind = db::query_scalar<std::optional<std::string>>(tx.db(), "SELECT kind FROM chat_rooms WHERE id = ?",
                                                           std::nullopt, room_id);
  if (!kind) return fail(fmt::format("log the {} change: {}", table, kind.error()));
  if (*kind == "org") {
    // The change kind picks the write-path call: Created passes the new row's columns, Updated
    // only the columns that changed.
    auto logged = change == ChatChange::Created ? tx.created(table, entity_id, data) : tx.updated(table, entity_id, data);
    if (!logged) return fail(fmt::format("log the {} change: {}", table, logged.error()));
    return ok();
  }
  // Private rows never enter the change log; their notes must not read as local edits later.
  if (auto dropped = db::discard_captures_after(tx.db(), mark); !dropped)
    return fail(fmt::format("log the {} change: {}", table, dropped.error()));
  return ok();
}

// Owns the transaction around the overload below. A failure before the commit returns early with
// nothing committed; an ignored duplicate still commits and answers false.
Result<bool> insert_room(const AppContext& ctx, const db::PoolHandle& pool, std::string_view room_id,
                         std::string_view kind, std::optional<std::string_view> title,
                         std::optional<std::string_view> created_by) {
  ASSIGN_OR_RETURN(auto tx, db::WriteTransaction::begin(ctx, pool));
  ASSIGN_OR_RETURN(bool inserted, insert_room(tx, room_id, kind, title, created_by));
  RETURN_IF_ERROR(tx.commit());
  return inserted;
}

Result<bool> insert_room(db::WriteTransaction& tx, std::string_view room_id, std::string_view kind,
                         std::optional<std::string_view> title, std::optional<std::string_view> created_by) {
  // Taken before the INSERT so that the notes of this insert fall after the mark.
  ASSIGN_OR_RETURN(auto mark, chat_write_mark(tx));
  {
    ASSIGN_OR_RETURN(auto st, tx.db().prepare("INSERT OR IGNORE INTO chat_rooms (id, kind, title, created_by) "
                                              "VALUES (?, ?, ?, ?)"));
    st.bind_all(room_id, kind, title, created_by);
    RETURN_IF_ERROR(st.run());
  }
  // Read straight after the INSERT, because changes() reports the latest completed statement and
  // the logging below runs statements of its own. It is 1 for a new row and 0 when OR IGNORE
  // skipped it.
  const bool inserted = tx.db().changes() == 1;
  // An ignored insert changed nothing, so there is nothing to log; logging it as Created would
  // announce values that the stored row may not have.
  if (inserted) {
    auto logged = log_chat_change(tx, mark, "chat_rooms", room_id, ChatChange::Created, room_id,
                                  nlohmann::json{{"id", room_id}, {"kind", kind}, {"title", opt_json(title)},
                                                 {"created_by", opt_json(created_by)}});
    if (!logged) return fail(fmt::format("log the new room: {}", logged.error()));
  }
  return inserted;
}

Status upsert_membership(const AppContext& ctx, const db::PoolHandle& pool, std::string_view room_id,
                         std::string_view user_id, std::string_view role) {
  ASSIGN_OR_RETURN(auto tx, db::WriteTransaction::begin(ctx, pool));
  RETURN_IF_ERROR(upsert_membership(tx, room_id, user_id, role));
  return tx.commit();
}

// Looks the membership up by its derived id, writes it with one upsert, and logs the write as
// Created or Updated according to what the lookup found. The role argument counts only for a new
// row: a member stored as "admin" and added again as "member" stays "admin".
Status upsert_membership(db::WriteTransaction& tx, std::string_view room_id, std::string_view user_id,
                         std::string_view role) {
  const std::string id = membership_id(room_id, user_id);
  ASSIGN_OR_RETURN(auto mark, chat_write_mark(tx));
  // Has to run before the upsert, after which the row exists in both cases. The lookup ignores
  // left_at and is_deleted, so an ended or deleted membership also counts as existing and is
  // logged as an update.
  ASSIGN_OR_RETURN(auto existing, db::query_scalar<std::int64_t>(
                                      tx.db(), "SELECT 1 FROM chat_room_members WHERE id = ?", 0, id));
  // On conflict both flags are cleared together, since the membership tests require left_at to be
  // null and is_deleted to be 0.
  RETURN_IF_ERROR(tx.db().execute(
      "INSERT INTO chat_room_members (id, room_id, user_id, role, left_at) VALUES (?, ?, ?, ?, NULL) "
      "ON CONFLICT(id) DO UPDATE SET left_at = NULL, is_deleted = 0, updated_at = datetime('now')",
      id, room_id, user_id, role));
  // The payload leaves out the role, because the conflict branch does not write it.
  if (existing == 1)
    return log_chat_change(tx, mark, "chat_room_members", id, ChatChange::Updated, room_id,
                           nlohmann::json{{"left_at", nullptr}, {"is_deleted", 0}});
  return log_chat_change(tx, mark, "chat_room_members", id, ChatChange::Created, room_id,
                         nlohmann::json{{"id", id}, {"room_id", room_id}, {"user_id", user_id}, {"role", role},
                                        {"left_at", nullptr}});
}

Status insert_direct_room(const AppContext& ctx, const db::PoolHandle& pool, std::string_view room_id,
                          std::string_view user_a, std::string_view user_b) {
  // The room and both memberships stand or fall together.
  ASSIGN_OR_RETURN(auto tx, db::WriteTransaction::begin(ctx, pool));
  // Only an error stops the sequence. The false that insert_room gives for an existing room is
  // passed over, so calling this again for the same pair reactivates ended memberships.
  RETURN_IF_ERROR(insert_room(tx, room_id, "direct", std::nullopt, std::nullopt));
  RETURN_IF_ERROR(upsert_membership(tx, room_id, user_a, "member"));
  RETURN_IF_ERROR(upsert_membership(tx, room_id, user_b, "member"));
  return tx.commit();
}

// Gives three outcomes that callers must keep apart: a NotFound error for a missing or deleted
// room, false for a user who is not an active member, and true. Other errors come from the
// database.
Result<bool> require_room_member(const db::PoolHandle& pool, std::string_view room_id, std::string_view user_id) {
  ASSIGN_OR_RETURN(auto conn, pool->acquire());
  ASSIGN_OR_RETURN(auto kind, db::query_scalar<std::optional<std::string>>(
                                  conn.get(), "SELECT kind FROM chat_rooms WHERE id = ? AND is_deleted = 0",
                                  std::nullopt, room_id));
  if (!kind) return fail(std::string(kRoomNotFound), ErrorKind::NotFound);
  // Answers before the membership table is read, so the user id is not checked at all for this
  // kind of room.
  if (*kind == "org") return true;
  ASSIGN_OR_RETURN(auto member, db::query_scalar<std::int64_t>(
                                    conn.get(),
                                    "SELECT 1 FROM chat_room_members WHERE room_id = ? AND user_id = ? "
                                    "AND left_at IS NULL AND is_deleted = 0",
                                    0, room_id, user_id));
  return member == 1;
}

// Reads the room row first and the active members second, both on one connection. A room without
// active members is still a valid view with an empty member_ids; only a missing or deleted room
// gives NotFound.
Result<ChatRoomView> read_room_view(const db::PoolHandle& pool, std::string_view room_id) {
  ASSIGN_OR_RETURN(auto conn, pool->acquire());
  ChatRoomView view;
  {
    ASSIGN_OR_RETURN(auto st,
                     conn->prepare("SELECT id, kind, title, created_by FROM chat_rooms WHERE id = ? AND is_deleted = 0"));
    st.bind_all(room_id);
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return fail(std::string(kRoomNotFound), ErrorKind::NotFound);
    view.id = st.text(0);
    view.kind = st.text(1);
    view.title = st.opt_text(2);
    view.created_by = st.opt_text(3);
  }
  ASSIGN_OR_RETURN(auto st, conn->prepare("SELECT user_id FROM chat_room_members WHERE room_id = ? AND left_at IS NULL "
                                          "AND is_deleted = 0 ORDER BY user_id"));
  st.bind_all(room_id);
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    view.member_ids.push_back(st.text(0));
  }
  return view;
}

std::optional<std::string> room_kind(const db::PoolHandle& pool, std::string_view room_id) {
  auto conn = pool->acquire();
  if (!conn) return std::nullopt;
  auto kind = db::query_scalar<std::optional<std::string>>(conn->get(), "SELECT kind FROM chat_rooms WHERE id = ?",
                                                           std::nullopt, room_id);
  // Flattens a failed query, a missing row and a null column into the same nullopt, so callers
  // cannot tell them apart.
  return kind ? *kind : std::nullopt;
}

std::optional<std::string> room_created_by(const db::PoolHandle& pool, std::string_view room_id) {
  auto conn = pool->acquire();
  if (!conn) return std::nullopt;
  auto by = db::query_scalar<std::optional<std::string>>(
      conn->get(), "SELECT created_by FROM chat_rooms WHERE id = ?", std::nullopt, room_id);
  return by ? *by : std::nullopt;
}

// Works in two phases: it lists the user's open memberships, then ends each in a transaction of
// its own. One failure therefore does not undo or stop the others: with rooms A, B and C and an
// error on B, the answer is A and C. An empty answer can mean no open memberships, a failed
// listing, or that no retirement succeeded.
std::vector<std::string> retire_user_memberships(const AppContext& ctx, const db::PoolHandle& pool,
                                                 std::string_view user_id) {
  // Pairs of membership id and room id, collected in full so that the listing's statement and
  // connection are released when the lambda ends, before the first write transaction begins.
  std::vector<std::pair<std::string, std::string>> open;
  auto listed = [&]() -> Status {
    ASSIGN_OR_RETURN(auto conn, pool->acquire());
    // Deleted rooms are left out, and a null is_deleted on the room counts as not deleted.
    ASSIGN_OR_RETURN(auto st, conn->prepare(
                                  "SELECT m.id, m.room_id FROM chat_room_members m JOIN chat_rooms r ON r.id = "
                                  "m.room_id WHERE m.user_id = ? AND m.left_at IS NULL AND m.is_deleted = 0 AND "
                                  "r.kind != 'org' AND COALESCE(r.is_deleted, 0) = 0"));
    st.bind_all(user_id);
    for (;;) {
      ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      open.emplace_back(st.text(0), st.text(1));
    }
    return ok();
  }();
  if (!listed) {
    std::cerr << fmt::format("[chat] could not list rooms to retire for removed user {}: {}\n", local_sync::log_text(user_id),
                             local_sync::log_text(listed.error()));
    return {};
  }
  std::vector<std::string> retired;
  for (const auto& [id, room] : open) {
    // The guard inside the UPDATE lets only one of two concurrent removals announce the room.
    auto one = [&]() -> Result<bool> {
      ASSIGN_OR_RETURN(auto tx, db::WriteTransaction::begin(ctx, pool));
      ASSIGN_OR_RETURN(auto mark, chat_write_mark(tx));
      RETURN_IF_ERROR(tx.db().execute("UPDATE chat_room_members SET left_at = datetime('now'), updated_at = "
                                      "datetime('now') WHERE id = ? AND left_at IS NULL",
                                      id));
      // Zero changed rows means the membership was ended or removed since the listing. Returning
      // here leaves the transaction uncommitted, and false keeps the room out of the answer.
      if (tx.db().changes() != 1) return false;
      // The timestamp was produced by SQLite inside the UPDATE, so it is read back to log the
      // stored value rather than a second clock reading.
      ASSIGN_OR_RETURN(auto left_at, db::query_scalar<std::string>(
                                         tx.db(), "SELECT left_at FROM chat_room_members WHERE id = ?", "", id));
      RETURN_IF_ERROR(log_chat_change(tx, mark, "chat_room_members", id, ChatChange::Updated, room,
                                      nlohmann::json{{"left_at", left_at}}));
      RETURN_IF_ERROR(tx.commit());
      return true;
    }();
    if (!one) {
      std::cerr << fmt::format("[chat] could not retire {} from room {} on removal: {}\n", local_sync::log_text(user_id),
                               local_sync::log_text(room), local_sync::log_text(one.error()));
    } else if (*one) {
      // Reached only after a successful commit, so a room is never reported for a retirement that
      // was not stored.
      retired.push_back(room);
    } else {
      std::cerr << fmt::format(
          "[chat] membership {} for removed user {} in room {} was already retired by the time the removal ran; "
          "nothing broadcast\n",
          local_sync::log_text(id), local_sync::log_text(user_id), local_sync::log_text(room));
    }
  }
  return retired;
}

// User first, then room: user u1 in room r1 gives "chat.draft.u1.r1". Drafts are thus separate for
// each user on a shared device. A changed format would no longer match settings stored under the
// old keys.
std::string chat_draft_key(std::string_view user_id, std::string_view room_id) {
  return fmt::format("chat.draft.{}.{}", user_id, room_id);
}

Status delete_chat_draft(const db::PoolHandle& pool, std::string_view user_id, std::string_view room_id) {
  return db::device_settings::remove_setting(pool, chat_draft_key(user_id, room_id));
}

// A deleted device key, an unknown device, a null user and a failed read all give nullopt.
std::optional<std::string> device_user_id(const db::PoolHandle& pool, std::string_view device_id) {
  auto conn = pool->acquire();
  if (!conn) return std::nullopt;
  auto user = db::query_scalar<std::optional<std::string>>(
      conn->get(), "SELECT user_id FROM org_device_keys WHERE id = ? AND is_deleted = 0", std::nullopt, device_id);
  return user ? *user : std::nullopt;
}

// Unlike read_room_view, this promises no order and does not check that the room exists or is
// live. An empty list may also mean that the read failed.
std::vector<std::string> active_member_ids(const db::PoolHandle& pool, std::string_view room_id) {
  auto conn = pool->acquire();
  if (!conn) return {};
  auto ids = db::query_column<std::string>(
      conn->get(), "SELECT user_id FROM chat_room_members WHERE room_id = ? AND left_at IS NULL AND is_deleted = 0",
      room_id);
  return ids ? std::move(*ids) : std::vector<std::string>{};
}

// The join gives one entry per device, not per member: a member with three verified devices
// appears three times, and a member with none does not appear.
std::vector<MemberDeviceKey> list_member_device_keys(const db::PoolHandle& pool, std::string_view room_id) {
  std::vector<MemberDeviceKey> out;
  auto read = [&]() -> Status {
    ASSIGN_OR_RETURN(auto conn, pool->acquire());
    ASSIGN_OR_RETURN(auto st, conn->prepare("SELECT k.id, k.public_key_b64 FROM chat_room_members m JOIN "
                                            "org_device_keys k ON k.user_id = m.user_id WHERE m.room_id = ? AND "
                                            "m.left_at IS NULL AND m.is_deleted = 0 AND k.is_deleted = 0 AND "
                                            "k.identity_verified = 1"));
    st.bind_all(room_id);
    for (;;) {
      ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      out.push_back({st.text(0), st.text(1)});
    }
    return ok();
  };
  // A step can fail after some rows were added; clearing the list keeps a partial one from passing
  // as the full set of devices.
  if (!read()) out.clear();
  return out;
}

// Joins the membership table twice, once per user, so a room remains only if both are active in
// it. With the same id given twice, it lists all live private rooms of that one user.
std::vector<std::string> shared_private_rooms(const db::PoolHandle& pool, std::string_view user_id,
                                              std::string_view other_user_id) {
  auto conn = pool->acquire();
  if (!conn) return {};
  auto ids = db::query_column<std::string>(
      conn->get(),
      "SELECT r.id FROM chat_rooms r JOIN chat_room_members a ON a.room_id = r.id AND a.user_id = ?1 AND a.left_at "
      "IS NULL AND a.is_deleted = 0 JOIN chat_room_members b ON b.room_id = r.id AND b.user_id = ?2 AND b.left_at IS "
      "NULL AND b.is_deleted = 0 WHERE r.kind IN ('direct', 'group') AND r.is_deleted = 0 ORDER BY r.id",
      user_id, other_user_id);
  return ids ? std::move(*ids) : std::vector<std::string>{};
}

}  // namespace kalvoro::chat
