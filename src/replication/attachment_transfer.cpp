/*
 * Works out which attachment files the clinical database names but the organization's store lacks,
 * cuts held files into base64 chunks for a peer, and gathers such chunks until a file can be
 * checked and stored. MissingAttachments::look keeps its last answer and rereads only what
 * changed, while list_missing_attachments reads everything; both rest on naming_query and
 * not_held. On the receiving side AttachmentInbox::take accepts chunks of ids that were asked for
 * and hands out the finished assembly, which store_received_attachment hashes and inserts only if
 * a live local row names it.
 */
#include "replication/attachment_transfer.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>

#include "core/codec.hpp"
#include "core/hash.hpp"

namespace kalvoro::local_sync {

namespace {

// A null is_deleted counts as live, so rows written without the flag still name their files.
constexpr std::string_view kLive = "(is_deleted = 0 OR is_deleted IS NULL)";

// A chat file counts as removed once only deleted documents or dental images name its id.
constexpr std::string_view kChatFileRemoved =
    "(NOT EXISTS (SELECT 1 FROM documents d WHERE d.attachment_id = {0} AND (d.is_deleted = 0 OR d.is_deleted IS "
    "NULL)) AND NOT EXISTS (SELECT 1 FROM dental_images di WHERE di.attachment_id = {0} AND (di.is_deleted = 0 OR "
    "di.is_deleted IS NULL)) AND (EXISTS (SELECT 1 FROM documents d WHERE d.attachment_id = {0} AND d.is_deleted = 1) "
    "OR EXISTS (SELECT 1 FROM dental_images di WHERE di.attachment_id = {0} AND di.is_deleted = 1)))";

// An id that neither table knows is not tombstoned, because the rule asks for at least one deleted
// row. A single live document or dental image also makes the answer false, however many deleted
// ones exist.
Result<bool> tombstoned(db::Connection& conn, const std::string& id) {
  ASSIGN_OR_RETURN(auto st, conn.prepare("SELECT " + fmt::format(kChatFileRemoved, "?1")));
  st.bind(1, id);
  ASSIGN_OR_RETURN(bool row, st.step());
  return row && st.int64(0) != 0;
}

// Whether any row of this database names the id (deleted ones too), as the store's own reads ask.
Result<bool> names_attachment(db::Connection& conn, std::string_view id) {
  // The is_deleted flag is not looked at here, so an id whose rows are all deleted is still named;
  // naming_query is the stricter test.
  ASSIGN_OR_RETURN(auto st, conn.prepare("SELECT EXISTS (SELECT 1 FROM documents WHERE attachment_id = ?1) OR EXISTS "
                                         "(SELECT 1 FROM dental_images WHERE attachment_id = ?1) OR EXISTS (SELECT 1 "
                                         "FROM chat_messages WHERE attachment_id = ?1)"));
  st.bind(1, id);
  ASSIGN_OR_RETURN(bool row, st.step());
  return row && st.int64(0) != 0;
}

// One stored file. read_row fills it by column position, so its queries must select sha256,
// mime_type and data in that order.
struct Held {
  std::string sha256;
  std::optional<std::string> mime_type;
  Bytes data;
};

Result<std::optional<Held>> read_row(db::Connection& conn, std::string_view sql, const auto&... keys) {
  ASSIGN_OR_RETURN(auto st, conn.prepare(sql));
  st.bind_all(keys...);
  ASSIGN_OR_RETURN(bool row, st.step());
  // No row is a success with an empty optional, which callers can tell from a database error.
  if (!row) return std::optional<Held>{};
  return std::optional<Held>{Held{st.text(0), st.opt_text(1), st.blob(2)}};
}

// The ids live rows name by the naming rule; `among`: only those in the JSON array bound to ?1.
std::string naming_query(bool among) {
  const std::string only = among ? " AND attachment_id IN (SELECT value FROM json_each(?1))" : "";
  // UNION, unlike UNION ALL, returns an id once even when rows of several tables name it. {0} is
  // the live test and {2} the optional batch filter. {1}, the removal rule, applies to chat rows
  // alone, since a live dental image or document names its file by itself.
  return fmt::format(
      "SELECT attachment_id FROM dental_images WHERE attachment_id IS NOT NULL AND attachment_id != '' AND {0}{2} "
      "UNION SELECT attachment_id FROM documents WHERE attachment_id IS NOT NULL AND attachment_id != '' AND {0}{2} "
      "UNION SELECT attachment_id FROM chat_messages WHERE attachment_id IS NOT NULL AND attachment_id != '' AND {0}{2} "
      "AND NOT {1}",
      kLive, fmt::format(kChatFileRemoved, "chat_messages.attachment_id"), only);
}

// Steps the statement to its end, so a caller that runs it again must reset it first.
Result<std::vector<std::string>> column_of(db::Statement& st) {
  std::vector<std::string> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return out;
    out.push_back(st.text(0));
  }
}

// Ids are looked up this many at a time, each batch bound as one JSON array.
constexpr std::size_t kLookupBatch = 500;

// `from` must not lie past the end of `ids`. With 1200 ids, the calls at 0, 500 and 1000 give 500,
// 500 and 200 of them.
std::string json_array(const std::vector<std::string>& ids, std::size_t from) {
  const std::size_t to = std::min(ids.size(), from + kLookupBatch);
  return nlohmann::json(std::vector<std::string>(ids.begin() + static_cast<std::ptrdiff_t>(from),
                                                 ids.begin() + static_cast<std::ptrdiff_t>(to)))
      .dump();
}

// `ids` without those this organization's store holds, in their order.
Result<std::vector<std::string>> not_held(const db::SqlAttachmentStore& store, std::vector<std::string> ids) {
  std::vector<std::string> missing;
  if (ids.empty()) return missing;
  std::set<std::string> held;
  {
    ASSIGN_OR_RETURN(auto conn, store.pool()->acquire());
    ASSIGN_OR_RETURN(auto st, conn->prepare("SELECT id FROM attachments WHERE org_id = ?1 AND id IN (SELECT value "
                                            "FROM json_each(?2))"));
    for (std::size_t from = 0; from < ids.size(); from += kLookupBatch) {
      const std::string batch = json_array(ids, from);
      // SQLite takes new bindings on a stepped statement only after a reset.
      st.reset();
      st.bind_all(store.org_id(), batch);
      ASSIGN_OR_RETURN(auto some, column_of(st));
      held.insert(some.begin(), some.end());
    }
  }
  // Filtering the input, not the query's rows, is what keeps the caller's order.
  for (auto& id : ids)
    if (!held.contains(id)) missing.push_back(std::move(id));
  return missing;
}

// Changes ASCII letters only, whatever the locale, which is enough for hex digests.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

Result<std::vector<std::string>> list_missing_attachments(const db::PoolHandle& clinical,
                                                          const db::SqlAttachmentStore& store) {
  // Filled in a block of its own, so that the clinical connection is let go before not_held
  // acquires one from the store's pool.
  std::vector<std::string> named;
  {
    ASSIGN_OR_RETURN(auto conn, clinical->acquire());
    ASSIGN_OR_RETURN(auto st, conn->prepare(naming_query(false)));
    ASSIGN_OR_RETURN(named, column_of(st));
  }
  return not_held(store, std::move(named));
}

// Answers from a full read or from the rows changed since the last look. The members are assigned
// only after the queries they depend on have succeeded, so a failed look keeps the old marks and
// the next one covers the same rows again.
Result<std::vector<std::string>> MissingAttachments::look(const db::PoolHandle& clinical,
                                                          const db::SqlAttachmentStore& store) {
  ASSIGN_OR_RETURN(auto conn, clinical->acquire());
  auto prepare = [&](const std::string& sql) {
    if (on_clinical_query) on_clinical_query(sql);
    return conn->prepare(sql);
  };
  // Read first: a row written while this look reads is read again by the next one.
  Marks now;
  {
    // One statement takes all four marks from the same snapshot. An empty table gives 0, so a
    // first row with rowid 1 lies above its mark.
    ASSIGN_OR_RETURN(auto st, prepare("SELECT (SELECT COALESCE(MAX(rowid), 0) FROM sync_changelog), (SELECT "
                                      "COALESCE(MAX(rowid), 0) FROM dental_images), (SELECT COALESCE(MAX(rowid), 0) "
                                      "FROM documents), (SELECT COALESCE(MAX(rowid), 0) FROM chat_messages)"));
    ASSIGN_OR_RETURN(bool row, st.step());
    if (row) now = Marks{st.int64(0), st.int64(1), st.int64(2), st.int64(3)};
  }
  // Row numbers taken back (the newest rows deleted) may be given again to new rows: look at all.
  const bool went_back = now.changes < marks_.changes || now.dental_images < marks_.dental_images ||
                         now.documents < marks_.documents || now.chat_messages < marks_.chat_messages;
  // Marks mean something only for the database they were read from. On a first look, or once the
  // earlier pool is gone, lock() gives null, which differs from `clinical` and leads to a full
  // read.
  if (database_.lock() != clinical || went_back) {
    std::vector<std::string> named;
    {
      ASSIGN_OR_RETURN(auto st, prepare(naming_query(false)));
      ASSIGN_OR_RETURN(named, column_of(st));
    }
    // The statement ended with its block, so the connection can be given up before not_held
    // acquires its own.
    conn.release();
    ASSIGN_OR_RETURN(missing_, not_held(store, std::move(named)));
    database_ = clinical;
    marks_ = now;
    ++full_looks_;
    return missing_;
  }

  // The ids that changed rows name now; true: a live dental image or document names it, which
  // makes it named whatever the other rows say.
  std::map<std::string, bool> touched;
  auto note = [&](db::Statement& st, bool clinical_row) -> Status {
    for (;;) {
      ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) return ok();
      // operator[] enters a new id as false, and later rows can only raise it to true, so the
      // order of rows does not matter.
      bool& live_clinical = touched[st.text(0)];
      if (clinical_row && st.int64(1) != 0) live_clinical = true;
    }
  };
  // What to reread of one table: rows above `from` up to `to` are new, while `logged` reaches
  // older rows that changed in place and kept their rowid.
  struct Table {
    std::string_view name;
    std::int64_t from, to;
    // True where a live row settles by itself that the id is named; a chat row cannot, because its
    // file may count as removed.
    bool clinical;
    std::vector<std::string> logged;  // ids the change log names
  };
  Table tables[] = {{"dental_images", marks_.dental_images, now.dental_images, true, {}},
                    {"documents", marks_.documents, now.documents, true, {}},
                    {"chat_messages", marks_.chat_messages, now.chat_messages, false, {}}};
  if (now.changes > marks_.changes) {
    // The upper bound is the mark just read, so entries logged since then are left to the next
    // look. With marks 10 and 13 this reads entries 11, 12 and 13.
    ASSIGN_OR_RETURN(auto st, prepare("SELECT entity_type, entity_id FROM sync_changelog WHERE rowid > ?1 AND rowid <= ?2"));
    st.bind_all(marks_.changes, now.changes);
    for (;;) {
      ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      const std::string type = st.text(0);
      for (auto& t : tables) {
        // The log names a table by its entity type (the table's name without its last "s") or its name.
        if (type == t.name || type == t.name.substr(0, t.name.size() - 1)) t.logged.push_back(st.text(1));
      }
    }
  }
  // The second column is the live test as a number, which note reads back. Deleted rows are
  // selected too, because a deletion can take an id out of the answer.
  const std::string named_columns = fmt::format("SELECT attachment_id, {} FROM ", kLive);
  constexpr std::string_view kNamesOne = "attachment_id IS NOT NULL AND attachment_id != ''";
  for (auto& t : tables) {
    if (t.to > t.from) {
      ASSIGN_OR_RETURN(auto st, prepare(fmt::format("{}{} WHERE rowid > ?1 AND rowid <= ?2 AND {}", named_columns,
                                                    t.name, kNamesOne)));
      st.bind_all(t.from, t.to);
      RETURN_IF_ERROR(note(st, t.clinical));
    }
    if (t.logged.empty()) continue;
    // A row changed several times is logged several times; sorting brings the repeats together, as
    // std::unique drops only neighbours.
    std::sort(t.logged.begin(), t.logged.end());
    t.logged.erase(std::unique(t.logged.begin(), t.logged.end()), t.logged.end());
    ASSIGN_OR_RETURN(auto st, prepare(fmt::format("{}{} WHERE id IN (SELECT value FROM json_each(?1)) AND {}",
                                                  named_columns, t.name, kNamesOne)));
    for (std::size_t from = 0; from < t.logged.size(); from += kLookupBatch) {
      const std::string ids = json_array(t.logged, from);
      st.reset();
      st.bind(1, ids);
      RETURN_IF_ERROR(note(st, t.clinical));
    }
  }

  // Ids missing last time are checked again even if no row changed, since their files may have
  // reached the store meanwhile.
  std::vector<std::string> candidates = missing_;
  {
    const std::set<std::string> kept(missing_.begin(), missing_.end());
    for (const auto& [id, _] : touched)
      if (!kept.contains(id)) candidates.push_back(id);
  }
  conn.release();
  ASSIGN_OR_RETURN(auto unheld, not_held(store, std::move(candidates)));
  // A changed row that is deleted, or a chat file, leaves the id to the naming rule.
  std::vector<std::string> undecided;
  for (const auto& id : unheld)
    if (auto it = touched.find(id); it != touched.end() && !it->second) undecided.push_back(id);
  std::set<std::string> named;
  if (!undecided.empty()) {
    // The first connection was given up before the store lookup, so this step needs a new one.
    ASSIGN_OR_RETURN(auto again, clinical->acquire());
    if (on_clinical_query) on_clinical_query(naming_query(true));
    ASSIGN_OR_RETURN(auto st, again->prepare(naming_query(true)));
    for (std::size_t from = 0; from < undecided.size(); from += kLookupBatch) {
      const std::string ids = json_array(undecided, from);
      st.reset();
      st.bind(1, ids);
      ASSIGN_OR_RETURN(auto some, column_of(st));
      named.insert(some.begin(), some.end());
    }
  }
  std::vector<std::string> missing;
  for (auto& id : unheld) {
    auto it = touched.find(id);
    // An untouched id keeps its earlier verdict. For example, if the only chat message naming a
    // missing id is deleted, the id is touched with false, the naming query does not return it,
    // and it leaves the list.
    if (it == touched.end() || it->second || named.contains(id)) missing.push_back(std::move(id));
  }
  missing_ = std::move(missing);
  marks_ = now;
  return missing_;
}

// Looks among the organization's own files first and turns to the shared table only for an id the
// clinical database names. An empty optional means there is nothing to serve; a failed query is an
// error instead.
Result<std::optional<std::vector<AttachmentChunkPayload>>> serve_attachment(const db::SqlAttachmentStore& store,
                                                                            const db::PoolHandle& clinical,
                                                                            std::string_view attachment_id) {
  using Served = std::optional<std::vector<AttachmentChunkPayload>>;
  std::optional<Held> held;
  {
    ASSIGN_OR_RETURN(auto conn, store.pool()->acquire());
    ASSIGN_OR_RETURN(held, read_row(conn.get(), "SELECT sha256, mime_type, data FROM attachments WHERE org_id = ? AND id = ?",
                                    store.org_id(), attachment_id));
  }
  if (!held) {
    // Without a clinical database nothing can show that the id is named here, so the shared table
    // is not asked.
    if (!clinical) return Served{};
    {
      ASSIGN_OR_RETURN(auto conn, clinical->acquire());
      ASSIGN_OR_RETURN(bool named, names_attachment(conn.get(), attachment_id));
      if (!named) return Served{};
    }
    ASSIGN_OR_RETURN(auto conn, store.pool()->acquire());
    ASSIGN_OR_RETURN(held, read_row(conn.get(), "SELECT sha256, mime_type, data FROM attachments_shared WHERE id = ?",
                                    attachment_id));
    if (!held) return Served{};
  }
  const std::size_t n = held->data.size();
  // Rounds up: 2 * kChunkBytes + 1 bytes give 3 pieces, the last holding 1 byte. An empty file
  // still gives one piece with no data, so the receiver gets a chunk carrying the digest and the
  // total.
  const std::size_t pieces = n == 0 ? 1 : (n + kChunkBytes - 1) / kChunkBytes;
  std::vector<AttachmentChunkPayload> chunks;
  chunks.reserve(pieces);
  for (std::size_t i = 0; i < pieces; ++i) {
    const std::size_t from = i * kChunkBytes;
    const std::size_t size = std::min(kChunkBytes, n - std::min(n, from));
    AttachmentChunkPayload c;
    c.attachment_id = std::string(attachment_id);
    // This is the stored digest of the whole file, repeated in each chunk, not a digest of the
    // piece.
    c.sha256 = held->sha256;
    c.mime_type = held->mime_type;
    c.chunk_index = static_cast<std::uint32_t>(i);
    c.total_chunks = static_cast<std::uint32_t>(pieces);
    c.data = base64_encode(std::span<const std::uint8_t>(held->data).subspan(std::min(n, from), size));
    chunks.push_back(std::move(c));
  }
  return Served{std::move(chunks)};
}

// Chooses the expected digest, checks that no chunk is missing, hashes the joined bytes and only
// then inserts. Each failure on the way returns before anything is written.
Status store_received_attachment(const AttachmentAssembly& transfer, const db::PoolHandle& clinical,
                                 db::SqlAttachmentStore& store) {
  const std::string& id = transfer.attachment_id();
  // Held from the digest check to the insert, so that a delete counting references waits for it.
  auto references = store.lock_references();
  // Stays empty when no live row names the id, and the file is then refused until its metadata has
  // synced.
  std::optional<std::string> trusted;
  {
    ASSIGN_OR_RETURN(auto conn, clinical->acquire());
    // src is 0 for dental images and documents and 1 for chat messages. Deleted rows are left out,
    // so they supply no digest.
    auto st = conn->prepare(
        "SELECT sha256, 0 AS src FROM dental_images WHERE attachment_id = ?1 AND (is_deleted = 0 OR is_deleted IS "
        "NULL) UNION ALL SELECT sha256, 0 AS src FROM documents WHERE attachment_id = ?1 AND (is_deleted = 0 OR "
        "is_deleted IS NULL) UNION ALL SELECT sha256, 1 AS src FROM chat_messages WHERE attachment_id = ?1 AND "
        "(is_deleted = 0 OR is_deleted IS NULL)");
    if (!st) return fail(fmt::format("trusted-hash lookup failed: {}", st.error()));
    st->bind(1, id);
    bool clinical_row = false, chat_row = false;
    std::optional<std::string> clinical_digest, chat_digest;
    for (;;) {
      auto row = st->step();
      if (!row) return fail(fmt::format("trusted-hash lookup failed: {}", row.error()));
      if (!*row) break;
      const auto digest = st->opt_text(0);
      // A row whose digest is null or empty still counts as naming the file; it just offers
      // nothing to compare with.
      const bool has = digest && !digest->empty();
      if (st->int64(1) == 0) {
        clinical_row = true;
        if (has && !clinical_digest) clinical_digest = digest;
      } else {
        chat_row = true;
        if (has && !chat_digest) chat_digest = digest;
      }
    }
    // A live dental image or document outweighs deleted ones, so the removal test runs only
    // without one. It runs even if a live chat message names the id, which keeps a clinically
    // deleted file from coming back through chat.
    if (!clinical_row) {
      ASSIGN_OR_RETURN(bool removed, tombstoned(conn.get(), id));
      if (removed) return fail(fmt::format("attachment {} was removed by a clinical delete; not storing it", id));
    }
    // A digest from a dental image or document is preferred to one from a chat message.
    if (clinical_digest) {
      trusted = clinical_digest;
    } else if (clinical_row) {
      trusted = transfer.sha256();
    } else if (chat_digest) {
      trusted = chat_digest;
    } else if (chat_row) {
      trusted = transfer.sha256();
    }
  }
  if (!trusted) return fail(fmt::format("no local metadata for attachment {}; deferring store until it syncs", id));
  // Tested before joining, so that a gap is reported by its chunk index and not as a checksum
  // mismatch.
  if (auto missing = transfer.first_missing()) return fail(fmt::format("missing attachment chunk {}", *missing));
  const Bytes bytes = transfer.join();
  const std::string digest = sha256_hex_bytes(bytes);
  // Only the expected side is lowered, so the comparison relies on sha256_hex_bytes giving
  // lower-case hex.
  if (digest != lower(*trusted)) {
    return fail(fmt::format("attachment checksum mismatch (expected {}, got {})", *trusted, digest));
  }
  ASSIGN_OR_RETURN(auto conn, store.pool()->acquire());
  // OR IGNORE leaves a row already stored under the same key as it is, so a file that arrives
  // twice is no conflict.
  ASSIGN_OR_RETURN(auto insert, conn->prepare("INSERT OR IGNORE INTO attachments (org_id, id, sha256, mime_type, "
                                              "byte_size, data) VALUES (?, ?, ?, ?, ?, ?)"));
  insert.bind_all(store.org_id(), id, digest, transfer.mime_type(), static_cast<std::int64_t>(bytes.size()));
  // Bound in place: the joined bytes outlive the statement, and a large file is not copied again.
  static const std::uint8_t kEmpty = 0;
  // SQLite binds NULL when the data pointer is null, so an empty file passes the address of kEmpty
  // and becomes a blob of length 0.
  if (sqlite3_bind_blob64(insert.handle(), 6, bytes.empty() ? &kEmpty : bytes.data(), bytes.size(), SQLITE_STATIC) !=
      SQLITE_OK)
    return fail(conn->last_error());
  return insert.run();
}

// held_ is the sum of received() over transfers_, so the subtraction and the erase belong
// together. An id without a transfer changes nothing, and asked_ is left to the caller.
void AttachmentInbox::drop(const std::string& attachment_id) {
  if (auto it = transfers_.find(attachment_id); it != transfers_.end()) {
    held_ -= it->second.received();
    transfers_.erase(it);
  }
}

// Ends the request: partial data goes, and chunks that still come for this id are turned away by
// take.
void AttachmentInbox::not_found(const std::string& attachment_id) {
  drop(attachment_id);
  asked_.erase(attachment_id);
}

// A chunk counts only while its id is in asked_. Completion, refusal and not_found each remove the
// id, so later chunks of the same answer get NotAsked.
AttachmentInbox::Taken AttachmentInbox::take(const AttachmentChunkPayload& chunk) {
  Taken out;
  // Refers into the chunk, not into transfers_, so it stays valid after the transfer is erased.
  const std::string& id = chunk.attachment_id;
  if (!asked_.contains(id)) {
    out.outcome = Outcome::NotAsked;
    return out;
  }
  auto it = transfers_.find(id);
  if (it == transfers_.end()) {
    // The limit applies to starting a transfer; chunks of one already begun are still taken. The
    // id stays in asked_ here, unlike after a refusal.
    if (transfers_.size() >= kMaxUnfinishedAttachments) {
      out.outcome = Outcome::TooMany;
      return out;
    }
    it = transfers_.emplace(id, AttachmentAssembly{}).first;
  }
  AttachmentAssembly& transfer = it->second;
  const std::uint64_t before = transfer.received();
  auto added = transfer.add(chunk);
  const std::uint64_t after = transfer.received();
  // Counts what this chunk added: with held_ at 100, before 40 and after 55, it becomes 115. This
  // comes ahead of the failure test because drop subtracts the transfer's full received().
  held_ = held_ - before + after;
  // The cap is tested before completeness, so even a last chunk is refused if it goes over. Only
  // the transfer that chunk belongs to is dropped; the others keep their data.
  if (!added || held_ > byte_cap_) {
    out.outcome = Outcome::Refused;
    out.error = added ? fmt::format("unfinished attachment transfers of this connection exceed {} bytes", byte_cap_)
                      : added.error();
    // The rest of this answer is dropped; the next sweep asks again from the first chunk.
    drop(id);
    asked_.erase(id);
    return out;
  }
  if (!transfer.complete()) return out;
  out.outcome = Outcome::Complete;
  // Uses the count saved earlier, because the assembly is about to be moved out. From here its
  // bytes belong to the caller and no longer count against the cap.
  held_ -= after;
  out.transfer = std::move(transfer);
  transfers_.erase(it);
  asked_.erase(id);
  return out;
}

}  // namespace kalvoro::local_sync
