/*
 * Keeps patient documents as database rows whose bytes live in the attachment store, with plain
 * files in the documents folder as the fallback for reading. An upload stores the bytes first and
 * then writes the row in one transaction; a delete commits the row's removal first and only then
 * reclaims bytes and file. One attachment can serve several rows, so both sides work under the
 * store's reference lock and count the remaining references before removing anything. Lists and
 * counts share one filter, whose SQL text and bound values are built by two functions that must
 * stay in step.
 */
#include "domains/documents/documents.hpp"

#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <cctype>
#include <cstdio>

#include <fmt/format.h>

#include "core/app_context.hpp"
#include "core/text_fold.hpp"
#include "database/legacy_documents.hpp"
#include "store/record.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::db::documents {

namespace fs = std::filesystem;

namespace {

// A row whose is_deleted is NULL counts as live, so a bare "is_deleted = 0" would lose such rows.
constexpr std::string_view kLive = "(is_deleted = 0 OR is_deleted IS NULL)";

constexpr std::string_view kIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_documents_uploaded_order ON documents(uploaded_at, id)",
    "CREATE INDEX IF NOT EXISTS idx_documents_patient_uploaded ON documents(patient_id, uploaded_at, id)",
    "CREATE INDEX IF NOT EXISTS idx_documents_category_uploaded ON documents(category, uploaded_at, id)",
    "CREATE INDEX IF NOT EXISTS idx_documents_attachment ON documents(attachment_id)",
    "CREATE INDEX IF NOT EXISTS idx_documents_filename ON documents(filename)",
    // The list's total: the live documents counted on an index, never their rows read.
    "CREATE INDEX IF NOT EXISTS idx_documents_removed ON documents(is_deleted)",
};

std::string db_error(std::string_view e) { return fmt::format("Database error: {}", e); }

// Decodes one UTF-8 sequence at `i`; 0xFFFFFFFF for a malformed one (then one byte is skipped).
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The leading bits of the first byte give the length: 0xC3 >> 5 is 6, so two bytes follow this
  // rule. A stray continuation byte matches no pattern and gets 0.
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFFFFFF;
  }
  // Keeps the payload bits of the first byte, then adds six per continuation byte. For C3 A9: 0xC3
  // & 0x1F is 3, and (3 << 6) | 0x29 is 0xE9.
  char32_t cp = len == 1 ? b : b & (0xFF >> (len + 1));
  for (int k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 0x2) {
      // Only the first byte is passed over, so a valid character right after a broken sequence is
      // still decoded on the next call.
      ++i;
      return 0xFFFFFFFF;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += len;
  return cp;
}

bool is_unicode_alnum(char32_t cp) {
  // Created once and kept for the life of the process, so that letters beyond ASCII are classed
  // without regard to the process locale. If it cannot be created, every non-ASCII character
  // counts as not alphanumeric.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (cp < 0x80) return std::isalnum(static_cast<int>(cp)) != 0;
  if (!utf8) return false;
  return iswalnum_l(static_cast<wint_t>(cp), utf8) != 0;
}

// Uses lstat, so a symbolic link to a directory is refused; callers then neither read nor unlink
// anything through it.
bool is_real_directory(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ?1 is the attachment id and ?2 a document to leave out, which applies to the documents table
// alone. "IS NOT" matters when ?2 is NULL: every row with an id is then counted, whereas "id !=
// NULL" would count none.
std::string references_sql(bool with_chat) {
  std::string sql = fmt::format(
      "SELECT (SELECT COUNT(*) FROM dental_images WHERE attachment_id = ?1 AND {0}) + "
      "(SELECT COUNT(*) FROM documents WHERE attachment_id = ?1 AND id IS NOT ?2 AND {0})",
      kLive);
  if (with_chat) sql += fmt::format(" + (SELECT COUNT(*) FROM chat_messages WHERE attachment_id = ?1 AND {})", kLive);
  return sql;
}

// Answers true whenever the count cannot be made, be it for want of a pool, a connection or a
// result. Callers remove bytes on false, so a database error must never look like "no references".
bool referenced(const PoolHandle& pool, bool with_chat, std::string_view id, std::optional<std::string_view> leave_out) {
  if (!pool) return true;
  auto conn = pool->acquire();
  if (!conn) return true;
  auto st = conn->get().prepare(references_sql(with_chat));
  if (!st) return true;
  st->bind(1, id);
  if (leave_out) st->bind(2, *leave_out);
  else st->bind(2, nullptr);
  auto row = st->step();
  if (!row || !*row) return true;
  return st->int64(0) > 0;
}

// Reads the row whatever its state (deleted rows too).
Result<std::optional<Document>> any_row(Connection& db, std::string_view id) {
  return query_record<Document>(db, fmt::format("SELECT {} FROM documents WHERE id = ?", record_columns<Document>()), id);
}

// `counting`: the statement counts the list, and an unfiltered count is answered by the index of
// removals alone. A page never seeks that index (`+`): it walks the one in its order instead, rather
// than collect every live row to sort them.
std::string where(const DocumentFilter& f, bool counting = false) {
  // The unary plus keeps SQLite from using an index for these terms without changing what they
  // match.
  std::string w(counting ? kLive : std::string_view("(+is_deleted = 0 OR +is_deleted IS NULL)"));
  if (f.patient_id) w += " AND patient_id = ?";
  if (f.category) w += " AND category = ?";
  // Case and accents aside, in every script, as the patient search reads names.
  if (f.search)
    w += " AND (instr(kalvoro_fold(original_filename), ?) > 0 OR instr(kalvoro_fold(COALESCE(description, '')), ?) > 0)";
  return w;
}

// Binds in the order in which where() appends its conditions, and a change to one needs the same
// change in the other. `index` is left at the next free parameter, which the list uses for its
// limit and offset.
Status bind_filter(Statement& st, const DocumentFilter& f, int& index) {
  if (f.patient_id) st.bind(index++, *f.patient_id);
  if (f.category) st.bind(index++, *f.category);
  if (f.search) {
    if (f.search->size() > kMaxSearchLength)
      return fail(fmt::format("The search text is too long (at most {} characters).", kMaxSearchLength));
    // The needle is folded as the SQL folds the columns, and bound twice because the condition has
    // one placeholder for the file name and one for the description.
    const std::string needle = fold_text(*f.search);
    st.bind(index++, needle);
    st.bind(index++, needle);
  }
  return ok();
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string sanitize_file_extension(std::string_view name) {
  // Takes what follows the last dot, or the whole name if there is none, and keeps at most ten
  // ASCII letters and digits in lower case. "Scan.PDF" gives "pdf", "README" gives "readme", and a
  // name ending in a dot gives "bin".
  const auto dot = name.rfind('.');
  std::string_view tail = dot == std::string_view::npos ? name : name.substr(dot + 1);
  std::string out;
  for (char c : tail) {
    if (out.size() == 10) break;
    if (std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80)
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out.empty() ? "bin" : out;
}

// Expects the lower-case extension from sanitize_file_extension, since the comparison is exact. A
// known extension wins over the MIME type, which is consulted only afterwards: "avif" with
// "image/avif" still becomes "image", while "dcm" stays "dicom" whatever MIME type came with it.
std::string document_file_type(std::string_view ext, const std::optional<std::string>& mime) {
  auto in = [&](std::initializer_list<std::string_view> list) {
    for (auto e : list)
      if (e == ext) return true;
    return false;
  };
  if (ext == "pdf") return "pdf";
  if (in({"jpg", "jpeg", "png", "gif", "bmp", "tif", "tiff", "webp", "heic"})) return "image";
  if (in({"doc", "docx"})) return "document";
  if (in({"xls", "xlsx"})) return "spreadsheet";
  if (in({"txt", "rtf"})) return "text";
  if (in({"dcm", "dicom"})) return "dicom";
  if (mime && mime->starts_with("image/")) return "image";
  if (mime && mime->starts_with("application/pdf")) return "pdf";
  return "other";
}

// Keeps only letters, digits, "-" and "_" of the original name, so separators and dots cannot
// reach the stored name from it. The limit of 50 counts characters rather than bytes, and whole
// sequences are copied so none is cut in half. With id "7", "my scan.PDF" and "pdf" the result is
// "7_myscanPDF.pdf".
std::string stored_document_file_name(std::string_view id, std::string_view original, std::string_view ext) {
  std::string kept;
  int count = 0;
  for (std::size_t i = 0; i < original.size() && count < 50;) {
    const std::size_t start = i;
    const char32_t cp = next_code_point(original, i);
    if (cp == 0xFFFFFFFF) continue;
    if (cp == U'-' || cp == U'_' || is_unicode_alnum(cp)) {
      kept.append(original.substr(start, i - start));
      ++count;
    }
  }
  return fmt::format("{}_{}.{}", id, kept, ext);
}

// ---------------------------------------------------------------------------------------------

bool count_attachment_references(const PoolHandle& pool, std::string_view id, std::optional<std::string_view> leave_out) {
  // Despite the name this returns a yes or no, with chat messages among the references.
  return referenced(pool, true, id, leave_out);
}

bool count_clinical_attachment_references(const PoolHandle& pool, std::string_view id,
                                          std::optional<std::string_view> leave_out) {
  // The same question with chat messages left out, so a chat message alone does not count as a
  // reference here.
  return referenced(pool, false, id, leave_out);
}

// Builds a condition that holds when no live document or image uses the attachment and at least
// one deleted row did. An attachment that no row ever named is therefore not tombstoned. `e` is
// pasted into the SQL several times, so a parameter must be numbered, like "?1"; a bare "?" would
// become a new parameter at each place.
std::string attachment_tombstone_predicate(std::string_view e) {
  return fmt::format(
      "({0} IS NOT NULL AND {0} != '' "
      "AND NOT EXISTS (SELECT 1 FROM documents d WHERE d.attachment_id = {0} AND (d.is_deleted = 0 OR d.is_deleted IS NULL)) "
      "AND NOT EXISTS (SELECT 1 FROM dental_images di WHERE di.attachment_id = {0} AND (di.is_deleted = 0 OR di.is_deleted IS NULL)) "
      "AND (EXISTS (SELECT 1 FROM documents d2 WHERE d2.attachment_id = {0} AND d2.is_deleted = 1) "
      "OR EXISTS (SELECT 1 FROM dental_images di2 WHERE di2.attachment_id = {0} AND di2.is_deleted = 1)))",
      e);
}

Result<bool> is_attachment_tombstoned(const PoolHandle& pool, std::string_view id) {
  ASSIGN_OR_RETURN(auto conn, pool->acquire());
  ASSIGN_OR_RETURN(auto st, conn->prepare("SELECT " + attachment_tombstone_predicate("?1")));
  st.bind(1, id);
  ASSIGN_OR_RETURN(bool row, st.step());
  return row && st.int64(0) != 0;
}

void delete_attachment_if_unreferenced(const PoolHandle& pool, SqlAttachmentStore& store, const StoredAttachment& stored) {
  // Bytes that were already in the store before this upload are not its to remove, even when
  // nothing refers to them now.
  if (stored.existed) return;
  // The lock spans the count and the removal, so no upload that takes it can add a reference in
  // between.
  auto lock = store.lock_references();
  if (count_attachment_references(pool, stored.id)) return;
  (void)store.remove(stored.id);
}

AttachmentStoreService attachment_store_service() {
  AttachmentStoreService s;
  s.open = [](const AppContext& ctx, const PoolHandle& pool) -> Result<std::unique_ptr<AttachmentStore>> {
    ASSIGN_OR_RETURN(auto store, open_attachment_store(ctx, pool));
    return std::unique_ptr<AttachmentStore>(std::move(store));
  };
  // The generic store is narrowed to the SQL one because only that type is known here to offer the
  // reference lock. For another kind of store this does nothing and reports success.
  s.delete_if_unreferenced = [](const PoolHandle& pool, AttachmentStore& store, std::string_view id) -> Status {
    auto* sql = dynamic_cast<SqlAttachmentStore*>(&store);
    if (!sql) return ok();
    auto lock = sql->lock_references();
    if (count_attachment_references(pool, id)) return ok();
    return sql->remove(id);
  };
  return s;
}

// ---------------------------------------------------------------------------------------------

Result<std::vector<Document>> list_documents(Connection& db, const DocumentFilter& filter,
                                             const std::optional<PageRequest>& page) {
  // The id breaks ties between equal upload times; without it, rows could repeat or go missing
  // between pages.
  std::string sql = fmt::format("SELECT {} FROM documents WHERE {} ORDER BY uploaded_at DESC, id DESC",
                                record_columns<Document>(), where(filter));
  if (page) sql += " LIMIT ? OFFSET ?";
  auto st = db.prepare_cached(sql);
  if (!st) return fail(db_error(st.error()));
  int index = 1;
  RETURN_IF_ERROR(bind_filter(*st, filter, index));
  // The limit and offset placeholders stand last in the SQL, so they must be bound after the
  // filter's values.
  if (page) {
    st->bind(index++, page->limit);
    st->bind(index++, page->offset);
  }
  auto rows = read_records<Document>(*st);
  if (!rows) return fail(db_error(rows.error()));
  return rows;
}

Result<std::int64_t> count_documents(Connection& db, const DocumentFilter& filter) {
  auto st = db.prepare_cached(fmt::format("SELECT COUNT(*) FROM documents WHERE {}", where(filter, true)));
  if (!st) return fail(db_error(st.error()));
  int index = 1;
  RETURN_IF_ERROR(bind_filter(*st, filter, index));
  auto row = st->step();
  if (!row) return fail(db_error(row.error()));
  return *row ? st->int64(0) : 0;
}

// A deleted document is reported as not found, just like an unknown id.
Result<Document> get_document(Connection& db, std::string_view id) {
  auto row = query_record<Document>(
      db, fmt::format("SELECT {} FROM documents WHERE id = ? AND {}", record_columns<Document>(), kLive), id);
  if (!row) return fail(db_error(row.error()));
  if (!*row) return fail(std::string(kDocumentNotFound));
  return std::move(**row);
}

Result<Document> update_document(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                                 const std::optional<std::string>& category,
                                 const std::optional<std::string>& description) {
  auto tx = WriteTransaction::begin(ctx, pool);
  if (!tx) return fail(db_error(tx.error()));
  // A missing category or description leaves the column as it is. An empty description clears it
  // to NULL, which is why the description is bound twice: once for the NULL test and once for the
  // value. An empty category has no such meaning and is stored as given.
  auto updated = tx->db().execute(
      fmt::format("UPDATE documents SET category = COALESCE(?, category), description = CASE WHEN ? IS NULL THEN "
                  "description ELSE NULLIF(?, '') END WHERE id = ? AND {}",
                  kLive),
      category, description, description, id);
  if (!updated) return fail(db_error(updated.error()));
  // SQLite counts matched rows even when their values stay the same, so zero means that the id is
  // unknown or the document deleted.
  if (tx->db().changes() == 0) return fail(std::string(kDocumentNotFound));
  auto row = query_record<Document>(
      tx->db(), fmt::format("SELECT {} FROM documents WHERE id = ? AND {}", record_columns<Document>(), kLive), id);
  if (!row) return fail(fmt::format("Failed to fetch document: {}", row.error()));
  if (!*row) return fail(fmt::format("Failed to fetch document: {}", kNoRowsError));
  // The row is read back inside the transaction, so the bookkeeping carries the values as stored
  // and commits together with them or not at all.
  RETURN_IF_ERROR(tx->updated("documents", id, json::encode(**row)));
  RETURN_IF_ERROR(tx->commit());
  return std::move(**row);
}

// Success means that the row's removal was committed. Reclaiming the bytes and the file comes
// afterwards, and trouble there is at most logged, never returned.
Status delete_document(const AppContext& ctx, const PoolHandle& pool, std::string_view id) {
  std::optional<Document> row;
  {
    auto conn = pool->acquire();
    if (!conn) return fail(db_error(conn.error()));
    // The row is fetched before the removal because its attachment id and file name are needed
    // later. Deleted rows are found too, so a repeated delete runs the clean-up again, while an
    // unknown id simply succeeds.
    auto found = any_row(conn->get(), id);
    if (!found) return fail(db_error(found.error()));
    if (!*found) return ok();
    row = std::move(*found);
  }
  {
    ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
    RETURN_IF_ERROR(tx.deleted("documents", id));
    RETURN_IF_ERROR(tx.commit());
  }

  if (row->attachment_id && !row->attachment_id->empty()) {
    auto store = open_attachment_store(ctx, pool);
    if (!store) {
      std::fprintf(stderr, "[documents] could not open attachments store to reclaim: %s\n", store.error().c_str());
    } else {
      // Counted and removed under the store's reference lock: an upload reusing these bytes either
      // wrote its row before the count or stores them afresh after the removal.
      auto lock = (*store)->lock_references();
      if (!count_clinical_attachment_references(pool, *row->attachment_id, id)) {
        if (auto removed = (*store)->remove(*row->attachment_id); !removed)
          std::fprintf(stderr, "[documents] failed to reclaim attachment %s: %s\n", row->attachment_id->c_str(),
                       removed.error().c_str());
      }
    }
  }

  // Stays false unless the count succeeds and finds no other live document with the same file
  // name, so a failed query leaves the file in place.
  bool remove_file = false;
  if (auto conn = pool->acquire()) {
    auto n = conn->get().query_value(
        fmt::format("SELECT COUNT(*) FROM documents WHERE filename = ? AND id != ? AND {}", kLive), row->filename, id);
    if (n && *n && std::get_if<std::int64_t>(&**n)) remove_file = std::get<std::int64_t>(**n) < 1;
  }
  if (remove_file) {
    // The name comes from the database and is joined to a path, so it is checked before anything
    // is unlinked.
    if (!is_safe_document_file_name(row->filename)) {
      std::fprintf(stderr, "[documents] refusing to delete file with unsafe stored filename: %s\n", row->filename.c_str());
    } else if (auto folder = documents_dir(ctx); folder && is_real_directory(*folder)) {
      (void)::unlink((*folder / row->filename).c_str());
    }
  }
  return ok();
}

Result<std::vector<std::uint8_t>> document_data(const AppContext& ctx, const PoolHandle& pool, std::string_view id) {
  auto store = open_attachment_store(ctx, pool);
  // Not fatal yet: the document may still be readable from its plain file, and the missing store
  // is reported only if that file is absent too.
  if (!store) std::fprintf(stderr, "[documents] could not open the attachments store: %s\n", store.error().c_str());
  ASSIGN_OR_RETURN(auto folder, documents_dir(ctx));
  Document row;
  {
    auto conn = pool->acquire();
    if (!conn) return fail(db_error(conn.error()));
    ASSIGN_OR_RETURN(row, get_document(conn->get(), id));
  }
  if (row.attachment_id && !row.attachment_id->empty() && store) {
    auto bytes = (*store)->read(*row.attachment_id);
    if (!bytes) return fail(fmt::format("Failed to read document: {}", bytes.error()));
    // No value means that the store lacks these bytes, and reading goes on to the plain file. A
    // read error or an empty content ends the call instead.
    if (*bytes) {
      if ((*bytes)->empty()) return fail(std::string(kEmptyContents));
      return std::move(**bytes);
    }
  }
  if (!is_safe_document_file_name(row.filename)) return fail(std::string(kUnsafeStoredName));
  std::vector<std::uint8_t> bytes;
  std::string error;
  const auto outcome = is_real_directory(folder) ? read_legacy_document_file(folder / row.filename, bytes, &error)
                                                 : LegacyFileRead::Missing;
  // The message depends on where the bytes should have been: with no store open nothing can be
  // said about them, a row without an attachment had only its file, and otherwise the content has
  // not reached this device.
  if (outcome == LegacyFileRead::Missing) {
    if (!store) return fail(std::string(kStoreUnavailable));
    if (!row.attachment_id) return fail(std::string(kLegacyFileMissing));
    return fail(std::string(kNotOnThisDevice));
  }
  if (outcome == LegacyFileRead::Failed) return fail(fmt::format("Failed to read file: {}", error));
  if (bytes.empty()) return fail(std::string(kEmptyContents));
  return bytes;
}

Result<Document> upload_document(const AppContext& ctx, const PoolHandle& pool, const UploadInput& in,
                                 std::int64_t byte_count, std::span<const std::uint8_t> bytes, std::string id,
                                 const UploadFault& fault) {
  ASSIGN_OR_RETURN(auto store, open_attachment_store(ctx, pool));
  // The declared size and the actual bytes arrive separately, and both must be non-empty. The
  // limit is tested against the declared size, while the row records the length of the bytes.
  if (byte_count > kMaxDocumentBytes)
    return fail(fmt::format("Document is too large: {} bytes (limit {} bytes)", byte_count, kMaxDocumentBytes));
  if (byte_count <= 0 || bytes.empty()) return fail(std::string(kEmptyUpload));
  const std::string ext = sanitize_file_extension(in.original_filename);
  const std::string file_type = document_file_type(ext, in.mime_type);
  const std::string filename = stored_document_file_name(id, in.original_filename, ext);
  if (!is_safe_document_file_name(filename)) return fail(std::string(kUnsafeUploadName));

  // Taken before the bytes are stored and held until the row is committed. Otherwise a delete
  // running in between could count no references to these bytes and remove them just before the
  // row names them.
  auto lock = store->lock_references();
  auto stored = store->store(bytes, in.mime_type);
  if (!stored) return fail(fmt::format("Failed to store document: {}", stored.error()));

  // Run on the spot, so that each early return inside lands in `written` and one clean-up covers
  // them all. The transaction is local to the lambda and is gone before that clean-up counts
  // references.
  auto written = [&]() -> Result<Document> {
    // `fault` lets a caller make a chosen step fail; when it is empty every step passes.
    auto check = [&](std::string_view step) -> Status { return fault ? fault(step) : ok(); };
    auto tx = WriteTransaction::begin(ctx, pool);
    if (!tx) return fail(db_error(tx.error()));
    Status inserted = check("insert");
    if (inserted) {
      inserted = tx->db().execute(
          "INSERT INTO documents (id, patient_id, record_id, appointment_id, filename, original_filename, file_type, "
          "file_size, mime_type, category, description, attachment_id, sha256) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
          "?, ?, ?)",
          id, in.patient_id, in.record_id, in.appointment_id, filename, in.original_filename, file_type,
          static_cast<std::int64_t>(bytes.size()), in.mime_type, in.category, in.description, stored->id,
          stored->sha256);
    }
    if (!inserted) return fail(db_error(inserted.error()));
    // Read back rather than assembled from the input, so columns the INSERT does not name come
    // with the values the database gave them.
    auto row = any_row(tx->db(), id);
    if (!row) return fail(fmt::format("Failed to fetch document: {}", row.error()));
    if (!*row) return fail(fmt::format("Failed to fetch document: {}", kNoRowsError));
    RETURN_IF_ERROR(check("bookkeeping"));
    RETURN_IF_ERROR(tx->created("documents", id, json::encode(**row)));
    RETURN_IF_ERROR(check("commit"));
    RETURN_IF_ERROR(tx->commit());
    return std::move(**row);
  }();
  if (!written) delete_attachment_if_unreferenced(pool, *store, *stored);
  return written;
}

// Can be run repeatedly, as each statement skips an index that already exists. The first failure
// ends the loop and is returned.
Status install_document_indexes(const PoolHandle& pool) {
  auto conn = pool->acquire();
  if (!conn) return fail(conn.error());
  for (auto sql : kIndexes) RETURN_IF_ERROR(conn->get().execute(sql));
  return ok();
}

}  // namespace kalvoro::db::documents
