/*
 * Turns the private rooms a user belongs to into sealed chunks that fit a frame, and merges such
 * chunks into the local database on the receiving side. Building reads rows as text, seals each
 * message under a room key and cuts the room by sealed length; applying runs in one write
 * transaction, opens each message with the key of the epoch it names and inserts what is new.
 * Message and member rows already present are left as they are, while a room's epoch and a read
 * mark can only move forward. install_history_delivery hooks both directions into the LAN chat
 * delivery.
 */
#include "domains/chat/history.hpp"

#include <fmt/format.h>

#include <charconv>
#include <iostream>
#include <map>
#include <optional>

#include "core/app_context.hpp"
#include "crypto/cipher.hpp"
#include "domains/chat/messages.hpp"
#include "domains/chat/room_keys.hpp"
#include "domains/chat/sealed_rows.hpp"
#include "replication/lan_state.hpp"
#include "replication/sealed_frame.hpp"
#include "store/record.hpp"
#include "sync/column_rules.hpp"
#include "sync/field_capture.hpp"
#include "sync/registry.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::chat {

namespace {

using local_sync::ChatHistoryChunkPayload;
using local_sync::ChatHistoryMessage;
using local_sync::ChatHistoryRequestPayload;

// Filled in by the sender after the build; measured at this length so the filled frame still fits.
const std::string kResponderPlaceholder(64, 'f');

// A table name cannot be bound as an SQL parameter, so it has to be found in the sync registry
// before it is put into a statement. Any synced table passes.
Status known_table(std::string_view table) {
  if (!db::find_synced_entity_by_table(table)) return fail(fmt::format("{} is not a chat table", local_sync::log_text(table)));
  return ok();
}

// In the table's own order, every one a plain identifier.
Result<std::vector<std::string>> ordered_columns(db::Connection& db, std::string_view table) {
  RETURN_IF_ERROR(known_table(table));
  ASSIGN_OR_RETURN(auto names, db::query_column<std::string>(db, "SELECT name FROM pragma_table_info(?)", table));
  // One unusual column name fails the whole table instead of being skipped, so no row is sent with
  // a column silently missing.
  for (const auto& n : names)
    if (!local_sync::is_safe_identifier(n)) return fail(fmt::format("{} has a column that is not a plain name", table));
  return names;
}

// `condition` goes into the SQL as written, so callers pass fixed text and hand the variable parts
// over in `values`, in placeholder order. Each column is cast to text: a stored key_epoch of 3
// arrives as the JSON string "3" and NULL stays null, which is why later code parses numbers with
// decimal() and compares is_deleted with "0".
Result<std::vector<json::Json>> read_rows(db::Connection& db, std::string_view table, std::string_view condition,
                                          const std::vector<std::string>& values) {
  auto names = ordered_columns(db, table);
  if (!names) return fail(fmt::format("read {} columns: {}", table, names.error()));
  std::string list;
  for (const auto& n : *names) {
    if (!list.empty()) list += ", ";
    const std::string q = db::quote_identifier(n);
    list += fmt::format("CAST({0} AS TEXT) AS {0}", q);
  }
  auto st = db.prepare(fmt::format("SELECT {} FROM {} WHERE {}", list, db::quote_identifier(table), condition));
  if (!st) return fail(fmt::format("read {} rows: {}", table, st.error()));
  int i = 1;
  for (const auto& v : values) st->bind(i++, v);
  std::vector<json::Json> rows;
  while (true) {
    auto more = st->step();
    if (!more) return fail(fmt::format("read {} rows: {}", table, more.error()));
    if (!*more) break;
    json::Json row = json::Json::object();
    // Result column c belongs to names[c] because the SELECT list was built from the same vector
    // in the same order.
    for (int c = 0; c < static_cast<int>(names->size()); ++c)
      row[(*names)[c]] = st->is_null(c) ? json::Json() : json::Json(st->text(c));
    rows.push_back(std::move(row));
  }
  return rows;
}

// A missing key, a null and a non-string value all give none; numbers are not converted.
std::optional<std::string> text_of(const json::Json& row, std::string_view key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An optional sign and decimal digits; anything else is none.
std::optional<std::int64_t> decimal(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::string_view s = *text;
  // from_chars accepts a leading minus but not a plus, so the plus is dropped first. "+7" gives 7;
  // "7a" gives none because parsing must reach the end, and so does a number too large for 64
  // bits.
  if (s.front() == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// One keyring read per epoch of a room; the copies are wiped when the cache goes.
class RoomKeys {
 public:
  RoomKeys(crypto::Keyring& keyring, std::string room_id) : keyring_(keyring), room_id_(std::move(room_id)) {}
  // Null when the epoch is negative or the keyring gives no key; a miss is remembered too, so it
  // is not looked up again for each message. Returned pointers stay valid while further epochs are
  // loaded, since std::map does not move its entries; build_history_chunks relies on this for the
  // current key.
  const crypto::Key32* get(std::int64_t epoch) {
    if (epoch < 0) return nullptr;
    auto it = keys_.find(epoch);
    if (it == keys_.end())
      it = keys_.emplace(epoch, load_room_key(keyring_, room_id_, static_cast<std::uint64_t>(epoch))).first;
    return it->second ? &*it->second : nullptr;
  }

 private:
  crypto::Keyring& keyring_;
  std::string room_id_;
  std::map<std::int64_t, std::optional<crypto::Key32>> keys_;
};

// The bytes one message adds to the chunk's JSON before sealing: its own object plus one for the
// comma between entries.
std::size_t entry_bytes(const ChatHistoryMessage& m) {
  return json::Json{{"id", m.id}, {"key_epoch", m.key_epoch}, {"sealed_row_b64", m.sealed_row_b64}}.dump().size() + 1;
}

// The room's chunks, each within `limit` once sealed: members and read state ride on the first.
Result<std::vector<ChatHistoryChunkPayload>> split_room(ChatHistoryChunkPayload whole, std::size_t limit) {
  std::vector<ChatHistoryChunkPayload> out;
  ChatHistoryChunkPayload measured = whole;
  measured.responding_device_id = kResponderPlaceholder;
  // Only the copy in `measured` carries the placeholder; the chunks returned keep their own
  // responder field. A room that fits whole skips all the splitting below.
  ASSIGN_OR_RETURN(std::size_t full, sealed_chunk_length(measured));
  if (full <= limit) {
    out.push_back(std::move(whole));
    return out;
  }
  std::vector<ChatHistoryMessage> messages = std::move(whole.messages);
  whole.messages.clear();
  ChatHistoryChunkPayload current = whole;
  measured = current;
  measured.responding_device_id = kResponderPlaceholder;
  ASSIGN_OR_RETURN(std::size_t base, sealed_chunk_length(measured));
  // Members and read state are not divided among chunks, so when they alone exceed the limit the
  // room cannot be sent and the error goes to the caller.
  if (base > limit)
    return fail(fmt::format("the members and read state of room {} do not fit one frame", local_sync::log_text(whole.room.id)));
  ChatHistoryChunkPayload bare = whole;
  bare.members.clear();
  bare.read_state.clear();
  measured = bare;
  measured.responding_device_id = kResponderPlaceholder;
  ASSIGN_OR_RETURN(const std::size_t bare_base, sealed_chunk_length(measured));
  // Sealing grows the text by a third (base64) and a fixed amount already in the base.
  auto fits = [&](std::size_t inner) { return base + (inner * 4 + 2) / 3 + 8 <= limit; };
  // JSON bytes of the messages in `current`, before sealing. With a base of 1000 and 300 such
  // bytes, the estimate is 1000 + 400 + 8 = 1408, which must not exceed the limit. Estimating this
  // way avoids sealing the whole chunk again for each message.
  std::size_t inner = 0;
  // The first chunk goes out (with its members and read state, even without messages) and the
  // next ones carry messages only.
  auto close = [&]() {
    out.push_back(std::move(current));
    current = bare;
    base = bare_base;
    inner = 0;
  };
  for (auto& m : messages) {
    const std::size_t add = entry_bytes(m);
    // A chunk is closed when it holds messages or is the first one. The first can be nearly full
    // of members alone, so closing it without messages gives this message a second try against the
    // smaller `bare_base`. A later empty chunk is not closed, as a fresh one would offer no more
    // room.
    if (!fits(inner + add) && (!current.messages.empty() || out.empty())) close();
    if (!fits(inner + add)) {
      // Not even alone: leaving it out keeps the rest of the room coming.
      std::cerr << fmt::format("[LocalSync] history message {} of room {} does not fit one frame; left out\n",
                               local_sync::log_text(m.id), local_sync::log_text(whole.room.id));
      continue;
    }
    inner += add;
    current.messages.push_back(std::move(m));
  }
  if (!current.messages.empty() || out.empty()) out.push_back(std::move(current));
  // The estimate is checked against the real sealed length; a chunk over it is halved.
  std::vector<ChatHistoryChunkPayload> checked;
  // Used as a stack, hence the reversed copy: chunks A, B, C are stored C, B, A, so A is taken
  // first and `checked` keeps the messages in sending order.
  std::vector<ChatHistoryChunkPayload> pending(out.rbegin(), out.rend());
  while (!pending.empty()) {
    ChatHistoryChunkPayload c = std::move(pending.back());
    pending.pop_back();
    measured = c;
    measured.responding_device_id = kResponderPlaceholder;
    ASSIGN_OR_RETURN(std::size_t len, sealed_chunk_length(measured));
    if (len <= limit) {
      checked.push_back(std::move(c));
      continue;
    }
    // One message or none cannot be halved further, so the chunk is dropped and the loop goes on
    // to the rest.
    if (c.messages.size() < 2) {
      std::cerr << fmt::format("[LocalSync] a history chunk of room {} does not fit one frame; left out\n",
                               local_sync::log_text(c.room.id));
      continue;
    }
    ChatHistoryChunkPayload second = c;
    second.members.clear();
    second.read_state.clear();
    // Five messages split into two and three. The first half keeps the members and read state, the
    // second carries messages only. The second is pushed first, so the earlier half is popped and
    // checked next and the order holds.
    const auto half = static_cast<std::ptrdiff_t>(c.messages.size() / 2);
    second.messages.assign(c.messages.begin() + half, c.messages.end());
    c.messages.resize(static_cast<std::size_t>(half));
    pending.push_back(std::move(second));
    pending.push_back(std::move(c));
  }
  // The flag is set only now because halving and dropping decide which chunk really ends the room.
  for (auto& c : checked) c.is_last = false;
  if (!checked.empty()) checked.back().is_last = true;
  return checked;
}

local_sync::AnyJson as_any(json::Json v) {
  local_sync::AnyJson a;
  a.value = std::move(v);
  return a;
}

struct PrivateRoom {
  std::string id, kind;
  std::optional<std::string> title;
  std::int64_t key_epoch = 0;
};

}  // namespace

// For callers with a single value to bind. Cells come back as strings or null, whatever the
// column's type.
Result<std::vector<json::Json>> read_rows_text_columns(db::Connection& db, std::string_view table,
                                                       std::string_view condition, std::string_view value) {
  return read_rows(db, table, condition, {std::string(value)});
}

// A set for quick lookups while applying rows; the caller reads it once per table, ahead of its
// loop, instead of once per row.
Result<std::set<std::string>> read_table_columns(db::Connection& db, std::string_view table) {
  ASSIGN_OR_RETURN(auto names, ordered_columns(db, table));
  return std::set<std::string>(names.begin(), names.end());
}

// Despite the name, a row whose id already exists is left untouched and the result is 0; a new one
// gives 1. apply_history_chunk uses that to count and index only messages it really added, so
// receiving the same chunk twice changes no message.
Result<int> upsert_history_row(db::Connection& db, std::string_view table, const std::set<std::string>& columns,
                               const json::Json& row) {
  RETURN_IF_ERROR(known_table(table));
  std::vector<std::string> taken;
  for (const auto& [name, _] : row.items()) {
    // Columns this device's table lacks are ignored, so a peer with extra columns can still
    // deliver the rest of the row. The name check matters because what passes is spliced into the
    // INSERT.
    if (!columns.contains(name) || !local_sync::is_safe_identifier(name)) continue;
    // This device's own bookkeeping, never a peer's.
    if (name == "sync_version" || name == "last_modified_device") continue;
    taken.push_back(name);
  }
  // Without an id the ON CONFLICT(id) clause could not recognise a row that is already stored.
  if (std::find(taken.begin(), taken.end(), "id") == taken.end())
    return fail(fmt::format("{} history row is missing the id column", table));
  std::string names, marks;
  for (const auto& n : taken) {
    if (!names.empty()) {
      names += ", ";
      marks += ", ";
    }
    names += db::quote_identifier(n);
    marks += "?";
  }
  ASSIGN_OR_RETURN(auto st, db.prepare(fmt::format("INSERT INTO {} ({}) VALUES ({}) ON CONFLICT(id) DO NOTHING",
                                                   db::quote_identifier(table), names, marks)));
  int i = 1;
  // Values are bound in the order of `taken`, the order the names were written in. Anything
  // neither null nor string is bound as its JSON text, so a number 3 becomes "3".
  for (const auto& n : taken) {
    const auto& v = row.at(n);
    if (v.is_null())
      st.bind(i++, nullptr);
    else if (v.is_string())
      st.bind(i++, v.get_ref<const std::string&>());
    else
      st.bind(i++, v.dump());
  }
  RETURN_IF_ERROR(st.run());
  return static_cast<int>(db.changes());
}

// Runs the real encryption and serialisation and measures the resulting text, so base64 and the
// frame's own fields are included. That costs a full seal per call, which is why split_room uses
// it on whole chunks and estimates in between.
Result<std::size_t> sealed_chunk_length(const ChatHistoryChunkPayload& chunk) {
  // The length does not depend on the key, so a throwaway one measures it.
  const crypto::Key32 key{};
  const std::string org_hash(16, '0');
  auto sealed = local_sync::encrypt_sync_message(
      key.view(), org_hash, local_sync::SyncMessage::make<local_sync::MessageKind::ChatHistoryChunk>(chunk));
  if (!sealed) return fail(sealed.error());
  auto text = local_sync::write_sync_message(*sealed);
  if (!text) return fail(text.error());
  return text->size();
}

// Only rooms in which `user_id` has an open membership are read, so the request can narrow the
// selection but not widen it. Message rows are read without a filter on is_deleted, so deleted
// messages travel too. An error in one room fails the whole build, while a room whose current key
// is absent is just skipped.
Result<std::vector<ChatHistoryChunkPayload>> build_history_chunks(const AppContext& ctx, const db::PoolHandle& pool,
                                                                  const ChatHistoryRequestPayload& request,
                                                                  std::string_view user_id, std::size_t frame_limit) {
  if (!ctx.keyring) return fail("no keyring on this device");
  ASSIGN_OR_RETURN(auto conn, pool->acquire());
  auto& db = conn.get();
  std::vector<PrivateRoom> rooms;
  {
    ASSIGN_OR_RETURN(auto st, db.prepare("SELECT r.id, r.kind, r.title, r.key_epoch\n"
                                         "           FROM chat_rooms r\n"
                                         "           JOIN chat_room_members m ON m.room_id = r.id\n"
                                         "          WHERE r.kind IN ('direct', 'group')\n"
                                         "            AND r.is_deleted = 0\n"
                                         "            AND m.user_id = ?\n"
                                         "            AND m.left_at IS NULL\n"
                                         "            AND m.is_deleted = 0"));
    st.bind_all(user_id);
    while (true) {
      ASSIGN_OR_RETURN(bool more, st.step());
      if (!more) break;
      PrivateRoom r;
      r.id = st.text(0);
      r.kind = st.text(1);
      if (!st.is_null(2)) r.title = st.text(2);
      r.key_epoch = st.int64(3);
      rooms.push_back(std::move(r));
    }
  }
  std::vector<ChatHistoryChunkPayload> out;
  for (const auto& room : rooms) {
    // An empty list in the request means all of the user's private rooms.
    if (!request.room_ids.empty() &&
        std::find(request.room_ids.begin(), request.room_ids.end(), room.id) == request.room_ids.end())
      continue;
    RoomKeys keys(*ctx.keyring, room.id);
    const crypto::Key32* current = keys.get(room.key_epoch);
    if (!current) continue;  // without the current key this device cannot seal the room's history

    ChatHistoryChunkPayload chunk;
    chunk.for_device_id = request.requesting_device_id;
    chunk.room = {room.id, room.kind, room.title, room.key_epoch};
    ASSIGN_OR_RETURN(auto members, read_rows_text_columns(db, "chat_room_members", "room_id = ?", room.id));
    for (auto& m : members) chunk.members.push_back(as_any(std::move(m)));
    ASSIGN_OR_RETURN(auto read_state, read_rows_text_columns(db, "chat_read_state", "room_id = ?", room.id));
    for (auto& r : read_state) chunk.read_state.push_back(as_any(std::move(r)));

    // A bound given for this room replaces the general one. The comparison is strict, so a message
    // sent exactly at the bound is not sent again; with no bound at all the full history goes out.
    std::optional<std::string> bound = request.since_hlc;
    if (const auto* b = request.since_hlc_by_room.find(room.id)) bound = *b;
    std::vector<json::Json> rows;
    if (bound) {
      ASSIGN_OR_RETURN(rows, read_rows(db, "chat_messages", "room_id = ? AND sent_at > ?2 ORDER BY sent_at ASC",
                                       {room.id, *bound}));
    } else {
      ASSIGN_OR_RETURN(rows, read_rows(db, "chat_messages", "room_id = ? ORDER BY sent_at ASC", {room.id}));
    }
    for (const auto& row : rows) {
      ChatHistoryMessage m;
      m.id = text_of(row, "id").value_or("");
      // The row is sealed under its own epoch's key if this device has it, otherwise under the
      // current one, and m.key_epoch names the key really used. For a row of epoch 2 in a room at
      // epoch 4 without key 2, the message says 4 while the row inside still says 2, the epoch its
      // body needs.
      const std::int64_t row_epoch = decimal(text_of(row, "key_epoch")).value_or(room.key_epoch);
      const crypto::Key32* key = keys.get(row_epoch);
      m.key_epoch = key ? row_epoch : room.key_epoch;
      if (!key) key = current;
      ASSIGN_OR_RETURN(m.sealed_row_b64, seal_row(key->view(), room.id, row));
      chunk.messages.push_back(std::move(m));
    }
    ASSIGN_OR_RETURN(auto pieces, split_room(std::move(chunk), frame_limit));
    for (auto& p : pieces) out.push_back(std::move(p));
  }
  return out;
}

// Returns how many messages were new. Messages whose key is absent or that do not open are skipped
// without an error, so a result below the chunk's size is normal.
Result<std::size_t> apply_history_chunk(const AppContext& ctx, const db::PoolHandle& pool,
                                        const ChatHistoryChunkPayload& chunk, std::string_view user_id) {
  if (!ctx.keyring) return fail("no keyring on this device");
  const std::string& room_id = chunk.room.id;
  // Anything but "direct" is stored as a group, so a chunk cannot create an organization room.
  const std::string kind = chunk.room.kind == "direct" ? "direct" : "group";
  ASSIGN_OR_RETURN(auto tx, db::WriteTransaction::begin(ctx, pool));
  auto& db = tx.db();
  // Taken before the first write, so that finish() discards the capture notes of everything
  // written below.
  ASSIGN_OR_RETURN(auto mark, db::read_capture_mark(db));
  // Private rows written here are not local edits to replicate: their capture notes go.
  auto finish = [&]() -> Status {
    RETURN_IF_ERROR(db::discard_captures_after(db, mark));
    return tx.commit();
  };

  // A user known here to have left the room gets nothing from the chunk: the call returns 0 before
  // any write. A user with no membership row yet passes, as a newcomer's row may only arrive with
  // this chunk.
  ASSIGN_OR_RETURN(auto gone, db::query_scalar<std::int64_t>(
                                  db,
                                  "SELECT 1 FROM chat_room_members\n          WHERE room_id = ? AND user_id = ? AND "
                                  "(left_at IS NOT NULL OR is_deleted = 1) LIMIT 1",
                                  0, room_id, user_id));
  if (gone == 1) return std::size_t{0};
  ASSIGN_OR_RETURN(auto existing, db::query_scalar<std::optional<std::string>>(
                                      db, "SELECT kind FROM chat_rooms WHERE id = ?", std::nullopt, room_id));
  // Organization-room rows replicate as ordinary rows; history may not speak for them.
  if (existing && *existing == "org") return std::size_t{0};
  // An existing room keeps its kind, and a chunk without a title does not erase the known one. The
  // epoch takes the larger value: with 5 here and 3 in the chunk it stays 5, so an older peer
  // cannot pull the room back to an earlier key.
  RETURN_IF_ERROR(db.execute("INSERT INTO chat_rooms (id, kind, title, key_epoch, created_at, updated_at)\n"
                             "         VALUES (?, ?, ?, ?, datetime('now'), datetime('now'))\n"
                             "         ON CONFLICT(id) DO UPDATE SET\n"
                             "            title = COALESCE(excluded.title, chat_rooms.title),\n"
                             "            key_epoch = MAX(chat_rooms.key_epoch, excluded.key_epoch),\n"
                             "            updated_at = datetime('now')",
                             room_id, kind, chunk.room.title, chunk.room.key_epoch));

  ASSIGN_OR_RETURN(auto member_columns, read_table_columns(db, "chat_room_members"));
  for (const auto& m : chunk.members) {
    // Only rows of this chunk's room: members of another room cannot ride along.
    if (!m.value.is_object() || text_of(m.value, "room_id") != room_id) continue;
    ASSIGN_OR_RETURN(int written, upsert_history_row(db, "chat_room_members", member_columns, m.value));
    (void)written;
  }
  for (const auto& r : chunk.read_state) {
    if (!r.value.is_object()) continue;
    auto id = text_of(r.value, "id"), room = text_of(r.value, "room_id"), user = text_of(r.value, "user_id"),
         last = text_of(r.value, "last_read_at");
    // Incomplete rows and rows of another room are skipped one by one. For the rest, the later of
    // the two read times wins, so history from a peer that is behind does not make read messages
    // unread.
    if (!id || !room || !user || !last || *room != room_id) continue;
    // The row's bookkeeping stays this device's own.
    RETURN_IF_ERROR(db.execute("INSERT INTO chat_read_state (id, room_id, user_id, last_read_at)\n"
                               "                 VALUES (?, ?, ?, ?)\n"
                               "                 ON CONFLICT(id) DO UPDATE SET\n"
                               "                    last_read_at = MAX(last_read_at, excluded.last_read_at),\n"
                               "                    updated_at = datetime('now')",
                               *id, *room, *user, *last));
  }

  ASSIGN_OR_RETURN(auto message_columns, read_table_columns(db, "chat_messages"));
  RoomKeys keys(*ctx.keyring, room_id);
  std::size_t count = 0;
  for (const auto& m : chunk.messages) {
    // The epoch named beside the sealed row selects the key for the outer seal; the body has its
    // own seal and is handled further down.
    const crypto::Key32* key = keys.get(m.key_epoch);
    if (!key) continue;
    auto opened = open_sealed_row(key->view(), room_id, m.sealed_row_b64);
    if (!opened) continue;
    const json::Json& row = *opened;
    // What came before the bad row stays, as each row stands on its own.
    if (!row.is_object()) {
      RETURN_IF_ERROR(finish());
      return fail("history row is not an object");
    }
    // The insert stores whatever room_id the row carries, so a row that opened under this room's
    // key still has to name this room, or it would land in another one.
    if (text_of(row, "room_id") != room_id) {
      RETURN_IF_ERROR(finish());
      return fail("history row names a different room");
    }
    ASSIGN_OR_RETURN(int written, upsert_history_row(db, "chat_messages", message_columns, row));
    // Already stored, so neither counted nor indexed again.
    if (written == 0) continue;
    count += static_cast<std::size_t>(written);
    // Searchable as it lands, not when a page first shows it.
    auto body = text_of(row, "body");
    // A deleted message is stored but kept out of the search index; a row without the column
    // counts as not deleted.
    if (!body || text_of(row, "is_deleted").value_or("0") != "0") continue;
    // The body's key follows the epoch inside the row, which can differ from m.key_epoch when the
    // sender used its current key for the outer seal. If the body cannot be opened or indexed, the
    // message stays stored and counted.
    const crypto::Key32* body_key = keys.get(decimal(text_of(row, "key_epoch")).value_or(chunk.room.key_epoch));
    if (!body_key) continue;
    if (auto text = open_message_body_text(body_key->view(), room_id, *body))
      (void)index_chat_message(db, *text_of(row, "id"), room_id, text_of(row, "sender_user_id").value_or(""),
                               text_of(row, "sent_at").value_or(""), *text);
  }
  // The room's change time moves only if a message was added, and a failure here does not undo the
  // messages.
  if (count > 0) (void)db.execute("UPDATE chat_rooms SET updated_at = datetime('now') WHERE id = ?", room_id);
  RETURN_IF_ERROR(finish());
  return count;
}

// The callbacks hold their own copies of the context pointer and the pool handle, so they stay
// usable after the caller's go away. With either one null, `chat` is left as it was.
void install_history_delivery(std::shared_ptr<const AppContext> ctx, local_sync::ChatDelivery& chat,
                              const db::PoolHandle& pool) {
  if (!ctx || !pool) return;
  chat.build_history_chunks = [ctx, pool](const ChatHistoryRequestPayload& request, std::string_view user_id) {
    return build_history_chunks(*ctx, pool, request, user_id);
  };
  chat.apply_history_chunk = [ctx, pool](const ChatHistoryChunkPayload& chunk, std::string_view user_id) {
    return apply_history_chunk(*ctx, pool, chunk, user_id);
  };
}

}  // namespace kalvoro::chat
