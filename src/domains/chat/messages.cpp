/*
 * Reads chat messages into views and keeps the full-text search table in step with them. A reader
 * copies rows while it holds a connection, gives that back, and then opens the sealed bodies
 * through the keyring and pool. Search entries hold the opened text, so they can be written only
 * once a body is readable; the page reader and the room indexer therefore compare the opened views
 * with the stored entries and rewrite those that differ. The indexing calls that take a connection
 * run inside whatever transaction the caller has open on it.
 */
#include "domains/chat/messages.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "core/text_fold.hpp"
#include "domains/chat/sealed_rows.hpp"
#include "store/sqlite.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::chat {

namespace {

// The order is fixed by read_view, which reads by position. The trailing comma is needed too:
// attachment_removed_column() is appended as column 15.
constexpr std::string_view kViewColumns =
    "id, room_id, sender_user_id, kind, body, sent_at, attachment_id, file_name, mime, byte_size, sha256, "
    "duration_ms, key_epoch, edited_at, is_deleted, ";

// Expects kViewColumns followed by the attachment_removed column. The body is copied as stored;
// opening it is left to open_bodies.
ChatMessageView read_view(const db::Statement& st) {
  ChatMessageView v;
  v.id = st.text(0);
  v.room_id = st.text(1);
  v.sender_user_id = st.text(2);
  v.kind = st.text(3);
  v.body = st.opt_text(4);
  v.sent_at = st.text(5);
  v.attachment_id = st.opt_text(6);
  v.file_name = st.opt_text(7);
  v.mime = st.opt_text(8);
  v.byte_size = st.opt_int64(9);
  v.sha256 = st.opt_text(10);
  v.duration_ms = st.opt_int64(11);
  v.key_epoch = st.int64(12);
  v.edited_at = st.opt_text(13);
  v.is_deleted = st.opt_int64(14).value_or(0) != 0;
  v.attachment_removed = st.opt_int64(15).value_or(0) != 0;
  return v;
}

// Moves the bodies out, has them opened as one batch for the room, and moves them back by index.
// Views and bodies must keep the same length and order, or texts would end up on the wrong
// messages. All views must belong to `room_id`.
void open_bodies(crypto::Keyring& keyring, const db::PoolHandle& pool, std::string_view room_id,
                 std::vector<ChatMessageView>& views) {
  std::vector<StoredBody> bodies;
  bodies.reserve(views.size());
  for (auto& v : views) bodies.push_back({v.key_epoch, std::move(v.body), false});
  open_message_bodies(keyring, pool, room_id, bodies);
  for (std::size_t i = 0; i < views.size(); ++i) {
    views[i].body = std::move(bodies[i].body);
    views[i].body_unavailable = bodies[i].body_unavailable;
  }
}

// Counts Unicode spaces as blank, so a body made up of them gets no search entry.
bool blank(std::string_view text) { return db::trim_unicode_space(text).empty(); }

// Deletes before inserting, so one entry remains however many there were, and blank text just
// removes the old one. The two statements are atomic only within a caller's transaction.
Status index_on(db::Connection& db, std::string_view message_id, std::string_view room_id,
                std::string_view sender_user_id, std::string_view sent_at, std::string_view text) {
  RETURN_IF_ERROR(db.execute("DELETE FROM chat_messages_fts WHERE message_id = ?", message_id));
  if (blank(text)) return ok();
  return db.execute(
      "INSERT INTO chat_messages_fts (message_id, room_id, sent_at, sender_user_id, body) VALUES (?, ?, ?, ?, ?)",
      message_id, room_id, sent_at, sender_user_id, text);
}

struct IndexEntry {
  std::string room_id, sent_at, sender_user_id, body;
  // Set when a message has more than one entry; is_current then reports it as outdated, and the
  // rewrite leaves a single one.
  bool twice = false;
};
using IndexEntries = std::map<std::string, IndexEntry, std::less<>>;

// The room's search entries by message; none when they cannot be read (then every entry is written).
std::optional<IndexEntries> current_entries(db::Connection& db, std::string_view room_id) {
  auto st = db.prepare("SELECT message_id, room_id, sent_at, sender_user_id, body FROM chat_messages_fts WHERE room_id = ?");
  if (!st) return std::nullopt;
  st->bind_all(room_id);
  IndexEntries out;
  for (;;) {
    auto row = st->step();
    // A list cut short by an error would make existing entries look missing, so it is discarded
    // whole.
    if (!row) return std::nullopt;
    if (!*row) break;
    auto [it, fresh] = out.try_emplace(st->text(0), IndexEntry{st->text(1), st->text(2), st->text(3), st->text(4)});
    if (!fresh) it->second.twice = true;
  }
  return out;
}

// Callers must have checked that v.body is set, since it is dereferenced here. Without a readable
// entry list nothing counts as current.
bool is_current(const std::optional<IndexEntries>& current, const ChatMessageView& v) {
  if (!current) return false;
  auto it = current->find(v.id);
  if (it == current->end()) return false;
  const auto& e = it->second;
  return !e.twice && e.room_id == v.room_id && e.sent_at == v.sent_at && e.sender_user_id == v.sender_user_id &&
         e.body == *v.body;
}

}  // namespace

// Yields 1 when the attachment has at least one deleted document or dental image and no live one;
// a NULL is_deleted counts as live. One deleted and one live row give 0, and so does an id with no
// rows at all, so an attachment unknown here is not shown as removed. The query must select from
// chat_messages without an alias, because the column is named in full.
std::string attachment_removed_column() {
  constexpr std::string_view x = "chat_messages.attachment_id";
  return fmt::format(
      "({0} IS NOT NULL AND {0} != '' AND NOT EXISTS (SELECT 1 FROM documents d WHERE d.attachment_id = {0} AND "
      "(d.is_deleted = 0 OR d.is_deleted IS NULL)) AND NOT EXISTS (SELECT 1 FROM dental_images di WHERE "
      "di.attachment_id = {0} AND (di.is_deleted = 0 OR di.is_deleted IS NULL)) AND (EXISTS (SELECT 1 FROM documents "
      "d WHERE d.attachment_id = {0} AND d.is_deleted = 1) OR EXISTS (SELECT 1 FROM dental_images di WHERE "
      "di.attachment_id = {0} AND di.is_deleted = 1))) AS attachment_removed",
      x);
}

// Returns the body as stored, without opening it, and an empty optional when the id is unknown.
Result<std::optional<ChatMessageView>> read_stored_message(db::Connection& db, std::string_view message_id) {
  ASSIGN_OR_RETURN(auto st, db.prepare(fmt::format("SELECT {}{} FROM chat_messages WHERE id = ?", kViewColumns,
                                                   attachment_removed_column())));
  st.bind_all(message_id);
  ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return std::optional<ChatMessageView>{};
  return std::optional<ChatMessageView>{read_view(st)};
}

Result<std::vector<ChatMessageView>> list_message_views(crypto::Keyring& keyring, const db::PoolHandle& pool,
                                                        std::string_view room_id,
                                                        const std::optional<std::string>& before, std::int64_t limit) {
  // Also rules out negative limits, which SQLite would treat as no limit: -1 becomes 1.
  limit = std::clamp<std::int64_t>(limit, 1, kMaxMessagePage);
  std::vector<ChatMessageView> views;
  {
    // The block ends before the bodies are opened, so the connection is not held while open_bodies
    // works with the pool. Deleted messages stay in the page, flagged by is_deleted.
    ASSIGN_OR_RETURN(auto conn, pool->acquire());
    ASSIGN_OR_RETURN(auto st,
                     conn->prepare(fmt::format("SELECT {}{} FROM chat_messages WHERE room_id = ?{} ORDER BY sent_at "
                                               "DESC LIMIT ?",
                                               kViewColumns, attachment_removed_column(),
                                               before ? " AND sent_at < ?" : "")));
    // The number of bound values must match the optional "sent_at < ?" above. That comparison is
    // strict, so the message whose time serves as the cursor is not returned again.
    if (before)
      st.bind_all(room_id, *before, limit);
    else
      st.bind_all(room_id, limit);
    for (;;) {
      ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      views.push_back(read_view(st));
    }
  }
  open_bodies(keyring, pool, room_id, views);
  // Entries are written when a message lands; the page only fills in what is missing or out of date
  // (a body whose key came later), in one transaction, and writes nothing when all are current. A
  // failure only costs search.
  if (auto conn = pool->acquire()) {
    auto current = current_entries(conn->get(), room_id);
    // Points into `views`, which must not grow or be reordered until the writes are done.
    std::vector<const ChatMessageView*> stale;
    for (const auto& v : views) {
      if (v.is_deleted || !v.body || blank(*v.body)) continue;
      if (!is_current(current, v)) stale.push_back(&v);
    }
    if (!stale.empty()) {
      if (auto tx = db::Transaction::begin(conn->get())) {
        bool whole = true;
        // The first failure stops further writes through the short circuit, and the commit is then
        // skipped, so a page's entries are never committed in part.
        for (const auto* v : stale)
          whole = whole && index_on(conn->get(), v->id, v->room_id, v->sender_user_id, v->sent_at, *v->body).has_value();
        if (whole) (void)tx->commit();
      }
    }
  }
  return views;
}

// Indexes the live messages of a room, or just those sealed under `epoch` when one is given, as
// after the arrival of that key. Returns how many entries were written, not how many messages were
// looked at.
Result<std::size_t> index_room_messages(crypto::Keyring& keyring, const db::PoolHandle& pool, std::string_view room_id,
                                        std::optional<std::int64_t> epoch) {
  std::vector<ChatMessageView> views;
  {
    ASSIGN_OR_RETURN(auto conn, pool->acquire());
    ASSIGN_OR_RETURN(auto st, conn->prepare(std::string("SELECT id, sender_user_id, sent_at, body, key_epoch FROM "
                                                        "chat_messages WHERE room_id = ? AND is_deleted = 0 AND body IS "
                                                        "NOT NULL") +
                                            (epoch ? " AND key_epoch = ?" : "")));
    if (epoch)
      st.bind_all(room_id, *epoch);
    else
      st.bind_all(room_id);
    for (;;) {
      ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      ChatMessageView v;
      v.id = st.text(0);
      v.room_id = std::string(room_id);
      v.sender_user_id = st.text(1);
      v.sent_at = st.text(2);
      v.body = st.opt_text(3);
      v.key_epoch = st.int64(4);
      views.push_back(std::move(v));
    }
  }
  if (views.empty()) return std::size_t{0};
  open_bodies(keyring, pool, room_id, views);
  ASSIGN_OR_RETURN(auto conn, pool->acquire());
  const auto current = current_entries(conn.get(), room_id);
  // Unlike the page reader, which then rewrites everything it shows, this stops: a whole room
  // would otherwise be written again.
  if (!current) return fail(std::string("could not read the search entries of the room"));
  ASSIGN_OR_RETURN(auto tx, db::Transaction::begin(conn.get()));
  std::size_t written = 0;
  for (const auto& v : views) {
    // A body that is still without text after opening is passed over; a later run can index it
    // once its key is here.
    if (!v.body || blank(*v.body) || is_current(current, v)) continue;
    // Returning here leaves the transaction uncommitted, so the room's entries change together or
    // not at all.
    RETURN_IF_ERROR(index_on(conn.get(), v.id, v.room_id, v.sender_user_id, v.sent_at, *v.body));
    ++written;
  }
  RETURN_IF_ERROR(tx.commit());
  return written;
}

// Takes the stored body as the text, with no key involved, which is why the query admits only
// rooms of kind 'org'. An unknown message or one from another room is left alone and counts as
// success.
Status index_organization_message(db::Connection& db, std::string_view message_id) {
  auto st = db.prepare(
      "SELECT m.room_id, m.sender_user_id, m.sent_at, m.body, m.is_deleted FROM chat_messages m JOIN chat_rooms r ON "
      "r.id = m.room_id WHERE m.id = ? AND r.kind = 'org'");
  if (!st) return fail(st.error());
  st->bind_all(message_id);
  ASSIGN_OR_RETURN(bool row, st->step());
  if (!row) return ok();
  const auto body = st->opt_text(3);
  // Deleted or bodyless messages lose their entry, so search stops finding them.
  if (st->int64(4) != 0 || !body) return db.execute("DELETE FROM chat_messages_fts WHERE message_id = ?", message_id);
  return index_on(db, message_id, st->text(0), st->text(1), st->text(2), *body);
}

// Best effort: a room that fails is skipped and adds nothing to the count, so 0 can mean either
// that all was current or that nothing could be read.
std::size_t index_all_chat_messages(crypto::Keyring& keyring, const db::PoolHandle& pool) {
  std::vector<std::string> rooms;
  {
    // Room ids are collected first, so this connection is released before index_room_messages
    // takes its own.
    auto conn = pool->acquire();
    if (!conn) return 0;
    auto st = conn->get().prepare("SELECT id FROM chat_rooms WHERE is_deleted = 0 ORDER BY id");
    if (!st) return 0;
    for (;;) {
      auto row = st->step();
      if (!row || !*row) break;
      rooms.push_back(st->text(0));
    }
  }
  std::size_t written = 0;
  for (const auto& room : rooms)
    if (auto n = index_room_messages(keyring, pool, room)) written += *n;
  return written;
}

std::string newest_message_sql() {
  return fmt::format("SELECT {}{} FROM chat_messages WHERE room_id = ? ORDER BY sent_at DESC LIMIT 1", kViewColumns,
                     attachment_removed_column());
}

// Does not filter deleted messages, so the newest one may come back with is_deleted set. An empty
// room gives an empty optional. Search entries are not touched.
Result<std::optional<ChatMessageView>> read_newest_message_view(crypto::Keyring& keyring, const db::PoolHandle& pool,
                                                                std::string_view room_id) {
  std::vector<ChatMessageView> one;
  {
    ASSIGN_OR_RETURN(auto conn, pool->acquire());
    ASSIGN_OR_RETURN(auto st, conn->prepare(newest_message_sql()));
    st.bind_all(room_id);
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return std::optional<ChatMessageView>{};
    one.push_back(read_view(st));
  }
  open_bodies(keyring, pool, room_id, one);
  return std::optional<ChatMessageView>{std::move(one[0])};
}

// Works on its own pooled connection, so the entry is not part of a transaction the caller holds
// elsewhere.
Status index_chat_message(const db::PoolHandle& pool, std::string_view message_id, std::string_view room_id,
                          std::string_view sender_user_id, std::string_view sent_at, std::string_view text) {
  ASSIGN_OR_RETURN(auto conn, pool->acquire());
  return index_on(conn.get(), message_id, room_id, sender_user_id, sent_at, text);
}

Status index_chat_message(db::Connection& db, std::string_view message_id, std::string_view room_id,
                          std::string_view sender_user_id, std::string_view sent_at, std::string_view text) {
  return index_on(db, message_id, room_id, sender_user_id, sent_at, text);
}

// Skips the delete, so the message must not have an entry yet. A second insert would leave two,
// which stay until a reindex notices the duplicate.
Status index_new_chat_message(db::Connection& db, std::string_view message_id, std::string_view room_id,
                              std::string_view sender_user_id, std::string_view sent_at, std::string_view text) {
  if (blank(text)) return ok();
  return db.execute(
      "INSERT INTO chat_messages_fts (message_id, room_id, sent_at, sender_user_id, body) VALUES (?, ?, ?, ?, ?)",
      message_id, room_id, sent_at, sender_user_id, text);
}

// Runs on the caller's connection, so the removal can commit or roll back together with the change
// to the message.
Status unindex_chat_message(db::Connection& db, std::string_view message_id) {
  return db.execute("DELETE FROM chat_messages_fts WHERE message_id = ?", message_id);
}

// For callers without a connection of their own; removing an entry that does not exist is no
// error.
Status unindex_chat_message(const db::PoolHandle& pool, std::string_view message_id) {
  ASSIGN_OR_RETURN(auto conn, pool->acquire());
  return conn->execute("DELETE FROM chat_messages_fts WHERE message_id = ?", message_id);
}

}  // namespace kalvoro::chat
