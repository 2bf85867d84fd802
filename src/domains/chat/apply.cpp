/*
 * Applies a sealed chat envelope from another device to the local chat tables. take_chat_envelope
 * opens the row with the room key of the envelope's epoch and checks that row and envelope agree;
 * then, inside one write transaction, it checks the sender's standing, creates or updates the room
 * and writes the row by its kind. Envelopes that may not act here are Ignored, key trouble has its
 * own outcomes, and malformed rows are errors. The commit is the last step, so an envelope turned
 * away halfway is not committed.
 */
#include "domains/chat/apply.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <set>

#include "access_gate/access_refresh.hpp"
#include "core/app_context.hpp"
#include "domains/chat/messages.hpp"
#include "domains/chat/room_keys.hpp"
#include "domains/chat/rooms.hpp"
#include "domains/chat/sealed_rows.hpp"
#include "store/record.hpp"
#include "sync/field_capture.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::chat {

namespace {

using Row = nlohmann::ordered_json;

// A kind outside this list is ignored before a key is loaded. A new kind also needs its place in
// the author check and among the writes below, where whatever has no branch of its own is written
// as a message.
constexpr std::array<std::string_view, 7> kKinds{"message", "edit", "delete", "reaction", "read_state", "member_left",
                                                 "member_removed"};

// A value that is not a string reads as absent, so a numeric id fails the comparisons made with
// it.
std::optional<std::string> text_of(const Row& row, std::string_view key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An optional sign and decimal digits that fit in 64 bits; anything else is 0.
std::int64_t decimal_or_zero(const std::optional<std::string>& text) {
  if (!text || text->empty()) return 0;
  std::string_view s = *text;
  // from_chars takes a minus sign but no plus, hence the removal: "+1" gives 1 and "-1" gives -1.
  if (s.front() == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Both tests are needed: a number too large sets the error code, while "12x" parses as 12
  // without one and is caught because the end was not reached.
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

// Both bound to the stored author and room, so nobody edits or deletes another member's message.
constexpr std::string_view kSameAuthor =
    "chat_messages.sender_user_id = excluded.sender_user_id AND chat_messages.room_id = excluded.room_id";

// Decides what happens when the message id is already stored; a new id is inserted whatever the
// kind. An edit applies only to a message not deleted and only if it is not older than the stored
// edit: with 10:05 stored, one from 10:03 changes nothing, one from 10:05 or 10:07 does. A plain
// message leaves the stored row alone, so a repeated delivery cannot undo an edit.
std::string conflict_clause(std::string_view kind) {
  if (kind == "edit")
    return fmt::format(
        "ON CONFLICT(id) DO UPDATE SET body = excluded.body, edited_at = excluded.edited_at, key_epoch = "
        "excluded.key_epoch, updated_at = excluded.updated_at WHERE excluded.edited_at IS NOT NULL AND "
        "chat_messages.is_deleted = 0 AND (chat_messages.edited_at IS NULL OR excluded.edited_at >= "
        "chat_messages.edited_at) AND {}",
        kSameAuthor);
  // A deletion is not compared by time, so it wins in whatever order it arrives, and the edit
  // rule's is_deleted = 0 then keeps it final. The content columns are emptied and the row stays
  // as a marker. COALESCE keeps a stored time when the envelope brings none.
  if (kind == "delete")
    return fmt::format(
        "ON CONFLICT(id) DO UPDATE SET is_deleted = 1, deleted_at = COALESCE(excluded.deleted_at, "
        "chat_messages.deleted_at), edited_at = COALESCE(excluded.edited_at, chat_messages.edited_at), body = NULL, attachment_id = NULL, file_name = NULL, mime = NULL, byte_size = "
        "NULL, sha256 = NULL, duration_ms = NULL, updated_at = excluded.updated_at WHERE {}",
        kSameAuthor);
  return "ON CONFLICT(id) DO NOTHING";
}

// The device directory's live row: its user and whether its identity was checked.
struct SenderDevice {
  std::string user_id;
  bool verified = false;
};
Result<std::optional<SenderDevice>> sender_device(db::Connection& db, std::string_view device_id) {
  ASSIGN_OR_RETURN(auto st, db.prepare("SELECT user_id, identity_verified FROM org_device_keys WHERE id = ? AND "
                                       "is_deleted = 0"));
  st.bind_all(device_id);
  ASSIGN_OR_RETURN(bool row, st.step());
  // An unknown or deleted device is a success holding none, which callers tell apart from a
  // database error.
  if (!row) return std::optional<SenderDevice>{};
  return std::optional<SenderDevice>{SenderDevice{st.text(0), st.int64(1) == 1}};
}

// Not the opposite of active_member: for somebody with no membership row both are false. That lets
// a room still unknown here be introduced, while a person who left stays out.
Result<bool> departed(db::Connection& db, std::string_view room_id, std::string_view user_id) {
  ASSIGN_OR_RETURN(auto hit, db::query_scalar<std::int64_t>(
                                 db,
                                 "SELECT 1 FROM chat_room_members WHERE room_id = ? AND user_id = ? AND (left_at IS "
                                 "NOT NULL OR is_deleted = 1) LIMIT 1",
                                 0, room_id, user_id));
  return hit == 1;
}

Result<bool> active_member(db::Connection& db, std::string_view room_id, std::string_view user_id) {
  ASSIGN_OR_RETURN(auto hit, db::query_scalar<std::int64_t>(
                                 db,
                                 "SELECT 1 FROM chat_room_members WHERE room_id = ? AND user_id = ? AND left_at IS NULL "
                                 "AND is_deleted = 0 LIMIT 1",
                                 0, room_id, user_id));
  return hit == 1;
}

// Null becomes SQL NULL and a string is bound as it is; other values are bound as their JSON text,
// so the number 5 becomes "5".
Status bind_json(db::Statement& st, int index, const nlohmann::ordered_json& v) {
  if (v.is_null())
    st.bind(index, nullptr);
  else if (v.is_string())
    st.bind(index, v.get_ref<const std::string&>());
  else
    st.bind(index, v.dump());
  return ok();
}

// Writes the message row by its kind's rule; true when a row changed.
Result<bool> write_message(db::Connection& db, crypto::KeyView key, const local_sync::ChatEnvelopePayload& env,
                           const Row& row) {
  // Only columns that the local table has are written. A field unknown here is dropped, and the
  // names put into the statement are those of the local schema.
  ASSIGN_OR_RETURN(auto local, db::query_column<std::string>(db, "SELECT name FROM pragma_table_info('chat_messages')"));
  const std::set<std::string> known(local.begin(), local.end());
  // Bookkeeping columns are this device's own, never a peer's.
  std::set<std::string> columns;
  for (const auto& [k, _] : row.items())
    if (known.contains(k) && k != "sync_version" && k != "last_modified_device") columns.insert(k);
  if (!columns.contains("id")) return fail("sealed chat row is missing the id column");
  std::string names, marks;
  for (const auto& c : columns) {
    if (!names.empty()) {
      names += ", ";
      marks += ", ";
    }
    names += db::quote_identifier(c);
    marks += "?";
  }
  ASSIGN_OR_RETURN(auto st, db.prepare(fmt::format("INSERT INTO chat_messages ({}) VALUES ({}) {}", names, marks,
                                                   conflict_clause(env.kind))));
  int i = 1;
  // The set is sorted and unchanged since the names were joined, so the values meet their columns
  // in the same order.
  for (const auto& c : columns) RETURN_IF_ERROR(bind_json(st, i++, row.at(c)));
  RETURN_IF_ERROR(st.run());
  // Read before the index is touched, whose own writes could replace the count. A conflict rule
  // that changed nothing gives 0.
  const bool changed = db.changes() > 0;

  // The index follows what the row now holds; a body that does not open leaves it as it is.
  ASSIGN_OR_RETURN(auto back, db.prepare("SELECT body, is_deleted, sender_user_id, sent_at FROM chat_messages WHERE id = ?"));
  // Read back from the table and not taken from the envelope, because the conflict rule may have
  // kept the stored values, as for an edit that came too late.
  back.bind_all(env.message_id);
  ASSIGN_OR_RETURN(bool present, back.step());
  if (present && back.int64(1) == 0 && !back.is_null(0)) {
    if (auto text = open_message_body_text(key, env.room_id, back.text(0)))
      (void)index_chat_message(db, env.message_id, env.room_id, back.text(2), back.text(3), *text);
  } else {
    (void)unindex_chat_message(db, env.message_id);
  }
  return changed;
}

}  // namespace

Result<local_sync::EnvelopeTaken> take_chat_envelope(const AppContext& ctx, const db::PoolHandle& pool,
                                                     const local_sync::ChatEnvelopePayload& env,
                                                     std::string_view local_device_id) {
  using local_sync::EnvelopeTaken;
  if (std::find(kKinds.begin(), kKinds.end(), env.kind) == kKinds.end()) return EnvelopeTaken::Ignored;
  // The epoch is cast to unsigned for the key lookup, where a negative one would turn into a huge
  // number.
  if (env.key_epoch < 0) return EnvelopeTaken::Ignored;
  auto key = load_room_key(*ctx.keyring, env.room_id, static_cast<std::uint64_t>(env.key_epoch));
  if (!key) return EnvelopeTaken::KeyLacking;
  auto opened = open_sealed_row(key->view(), env.room_id, env.sealed_row_b64);
  // A key for this epoch is held but does not open the row, which is reported apart from having no
  // key. Other errors are passed on.
  if (!opened && opened.error().is(ErrorKind::Corrupt)) return EnvelopeTaken::KeyDiffers;
  if (!opened) return fail(opened.error());
  auto& row = *opened;
  if (!row.is_object()) return fail("sealed chat row is not a JSON object");
  // An absent value equals no string, so a row without room_id or id fails here too. Later
  // statements take these ids partly from the envelope and partly from the row, so the two must
  // agree.
  if (text_of(row, "room_id") != env.room_id) return fail("sealed chat row names a different room");
  if (text_of(row, "id") != env.message_id) return fail("sealed chat row id does not match the envelope");
  // Derived ids are recomputed, so one member's row cannot stand in for another's.
  if (env.kind == "reaction") {
    auto message = text_of(row, "message_id"), user = text_of(row, "user_id"), emoji = text_of(row, "emoji");
    if (!message || !user || !emoji) return fail("sealed reaction row is missing a required column");
    if (env.message_id != reaction_id(*message, *user, *emoji))
      return fail("sealed reaction row id does not match its message, user and emoji");
  } else if (env.kind == "read_state") {
    auto user = text_of(row, "user_id");
    if (!user || !text_of(row, "last_read_at")) return fail("sealed read-state row is missing a required column");
    if (env.message_id != read_state_id(env.room_id, *user))
      return fail("sealed read-state row id does not match its room and user");
  }

  // The checks above need no database, so an envelope that fails them does not start a write.
  // Those below read in the transaction that also writes, so what they found still holds when the
  // rows change.
  ASSIGN_OR_RETURN(auto tx, db::WriteTransaction::begin(ctx, pool));
  auto& db = tx.db();
  // Must come before the first write: the notes captured after this mark are the ones discarded at
  // the end.
  ASSIGN_OR_RETURN(auto mark, db::read_capture_mark(db));

  ASSIGN_OR_RETURN(auto me, sender_device(db, local_device_id));
  if (me) {
    // Once this device's user has left the room, its envelopes no longer change anything here,
    // departures included.
    ASSIGN_OR_RETURN(bool gone, departed(db, env.room_id, me->user_id));
    if (gone) return EnvelopeTaken::Ignored;
  }

  const bool departure = is_departure_kind(env.kind);
  ASSIGN_OR_RETURN(auto sender, sender_device(db, env.sender_device_id));
  if (!sender) return EnvelopeTaken::Ignored;
  // The one kind where user_id names somebody other than the sender, so the sender's right to
  // remove is checked instead of authorship.
  if (env.kind == "member_removed") {
    if (!text_of(row, "user_id")) return EnvelopeTaken::Ignored;
    // Standing comes from the member mirror the system fetched, never from the envelope.
    if (!access_gate::is_org_admin(db, sender->user_id)) return EnvelopeTaken::Ignored;
  } else {
    const std::string_view author = env.kind == "message" || env.kind == "edit" || env.kind == "delete"
                                        ? std::string_view("sender_user_id")
                                        : std::string_view("user_id");
    // Senders speak only for themselves: the author named in the sealed row must be the user of
    // the sending device. Message kinds name the author in sender_user_id, the others in user_id.
    if (text_of(row, author) != sender->user_id) return EnvelopeTaken::Ignored;
    // A member may leave from a device whose identity was not checked; the other kinds handled in
    // this branch need a checked one.
    if (!departure && !sender->verified) return EnvelopeTaken::Ignored;
  }

  ASSIGN_OR_RETURN(auto existing_kind, db::query_scalar<std::optional<std::string>>(
                                           db, "SELECT kind FROM chat_rooms WHERE id = ?", std::nullopt, env.room_id));
  if (existing_kind) {
    // Organization-room rows replicate as ordinary rows; an envelope may not speak for them.
    if (*existing_kind == "org") return EnvelopeTaken::Ignored;
    if (!departure) {
      ASSIGN_OR_RETURN(bool member, active_member(db, env.room_id, sender->user_id));
      if (!member) return EnvelopeTaken::Ignored;
    }
    // The room's epoch only rises: with 3 stored, an envelope of epoch 2 leaves 3 and one of epoch
    // 5 makes it 5.
    RETURN_IF_ERROR(db.execute("UPDATE chat_rooms SET key_epoch = ? WHERE id = ? AND key_epoch < ?", env.key_epoch,
                               env.room_id, env.key_epoch));
  } else {
    // A room new here: its first envelope makes it, seeded with the members it lists, the sender
    // among them. A departure cannot introduce a room.
    if (departure) return EnvelopeTaken::Ignored;
    // The set drops repeated ids, and empty ones are skipped.
    std::set<std::string> seed;
    for (const auto& m : env.member_user_ids)
      if (!m.empty()) seed.insert(m);
    if (!seed.contains(sender->user_id)) return EnvelopeTaken::Ignored;
    // Anything but "group" becomes "direct", so an envelope cannot create an "org" room.
    const std::string kind = env.room_kind == "group" ? "group" : "direct";
    RETURN_IF_ERROR(db.execute("INSERT INTO chat_rooms (id, kind, title, created_by, key_epoch) VALUES (?, ?, ?, "
                               "NULL, ?) ON CONFLICT(id) DO NOTHING",
                               env.room_id, kind, env.room_title, env.key_epoch));
    for (const auto& m : seed) {
      // A departure may be recorded before the room itself is known. Such a person is not brought
      // back by the envelope's member list.
      ASSIGN_OR_RETURN(bool gone, departed(db, env.room_id, m));
      if (!gone) RETURN_IF_ERROR(upsert_membership(tx, env.room_id, m, "member"));
    }
  }

  // Stays true for departures, reactions and read states, which therefore report Changed even when
  // repeated. Only the message kinds can end as AlreadyHeld.
  bool changed = true;
  if (departure) {
    auto user = text_of(row, "user_id");
    if (!user) return fail("sealed member_left row is missing user_id");
    // COALESCE keeps the first departure time, so a repeated envelope does not move it. The time
    // is when this device applied the departure, not one sent by the peer.
    RETURN_IF_ERROR(db.execute("UPDATE chat_room_members SET left_at = COALESCE(left_at, datetime('now')), "
                               "updated_at = datetime('now') WHERE room_id = ? AND user_id = ?",
                               env.room_id, *user));
  } else if (env.kind == "reaction") {
    // The id is derived from message, user and emoji, so setting and withdrawing the same reaction
    // flips is_deleted on one row. A missing is_deleted counts as 0. The dereferenced texts were
    // checked above.
    RETURN_IF_ERROR(db.execute(
        "INSERT INTO chat_message_reactions (id, message_id, room_id, user_id, emoji, is_deleted) VALUES (?, ?, ?, ?, "
        "?, ?) ON CONFLICT(id) DO UPDATE SET is_deleted = excluded.is_deleted, updated_at = datetime('now')",
        env.message_id, *text_of(row, "message_id"), env.room_id, *text_of(row, "user_id"), *text_of(row, "emoji"),
        decimal_or_zero(text_of(row, "is_deleted"))));
  } else if (env.kind == "read_state") {
    // The read position only moves forward: an envelope arriving late with an earlier last_read_at
    // leaves the stored one in place.
    RETURN_IF_ERROR(db.execute(
        "INSERT INTO chat_read_state (id, room_id, user_id, last_read_at) VALUES (?, ?, ?, ?) ON CONFLICT(id) DO "
        "UPDATE SET last_read_at = MAX(last_read_at, excluded.last_read_at), updated_at = datetime('now')",
        env.message_id, env.room_id, *text_of(row, "user_id"), *text_of(row, "last_read_at")));
  } else {
    ASSIGN_OR_RETURN(changed, write_message(db, key->view(), env, row));
  }
  // Reactions and read states do not touch the room's updated_at.
  if (departure || env.kind == "message" || env.kind == "edit" || env.kind == "delete")
    (void)db.execute("UPDATE chat_rooms SET updated_at = datetime('now') WHERE id = ?", env.room_id);
  // Private rows are not local edits to replicate: their capture notes go.
  RETURN_IF_ERROR(db::discard_captures_after(db, mark));
  RETURN_IF_ERROR(tx.commit());
  return changed ? EnvelopeTaken::Changed : EnvelopeTaken::AlreadyHeld;
}

}  // namespace kalvoro::chat
