/*
 * Moves the plain files of live document rows into the attachment store and deletes each file once
 * its stored copy is proven. For one row the order is: read the file, store the bytes, link the
 * row, read the copy back and compare digests, check that no other row waits for the file, then
 * unlink. This order keeps the plain file until the end, so a failure at an earlier step loses
 * nothing and a later sweep can take the row up again. Problems with single rows are counted, not
 * returned as errors.
 */
#include "domains/documents/legacy_sweep.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/app_context.hpp"
#include "core/hash.hpp"
#include "database/legacy_documents.hpp"

namespace kalvoro::db::documents {

namespace fs = std::filesystem;

namespace {

using ReadOutcome = LegacyFileRead;

struct DocumentRow {
  std::string id;
  std::string filename;
  std::optional<std::string> mime_type;
  std::optional<std::string> attachment_id;
};

// Uses lstat, so a symbolic link that points to a directory does not count as one.
bool is_real_directory(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Returns nothing if any step fails, never a partial list. Rows that are already linked are
// included, because their plain file may still be there. The statement is finished before the
// first row is swept.
std::optional<std::vector<DocumentRow>> fetch_rows(const PoolHandle& pool) {
  auto conn = pool->acquire();
  if (!conn) return std::nullopt;
  auto st = conn->get().prepare(
      "SELECT id, filename, mime_type, attachment_id FROM documents WHERE (is_deleted = 0 OR is_deleted IS NULL) "
      "ORDER BY uploaded_at");
  if (!st) return std::nullopt;
  std::vector<DocumentRow> rows;
  for (;;) {
    auto r = st->step();
    if (!r) return std::nullopt;
    if (!*r) break;
    rows.push_back({st->text(0), st->text(1), st->opt_text(2), st->opt_text(3)});
  }
  return rows;
}

// Links the row to `attachment_id` unless someone linked it meanwhile; true when this call linked it.
bool link_row(const PoolHandle& pool, const DocumentRow& row, const StoredAttachment& stored) {
  auto conn = pool->acquire();
  if (!conn) return false;
  auto r = conn->get().execute(
      "UPDATE documents SET attachment_id = ?, sha256 = ? WHERE id = ? AND (attachment_id IS NULL OR attachment_id = '')",
      stored.id, stored.sha256, row.id);
  // An update that matches no row still succeeds, so the change count is what tells whether this
  // call made the link.
  return r && conn->get().changes() == 1;
}

// Whether other live rows still wait for this file; a failed count keeps the file.
bool others_need_file(const PoolHandle& pool, const DocumentRow& row) {
  auto conn = pool->acquire();
  if (!conn) return true;
  auto n = conn->get().query_value(
      "SELECT COUNT(*) FROM documents WHERE filename = ? AND id != ? AND (attachment_id IS NULL OR attachment_id = '') "
      "AND (is_deleted = 0 OR is_deleted IS NULL)",
      row.filename, row.id);
  if (!n || !*n) return true;
  auto* count = std::get_if<std::int64_t>(&**n);
  return !count || *count > 0;
}

void sweep_row(const PoolHandle& pool, const AttachmentStoreService& service, AttachmentStore& store,
               const fs::path& folder, const DocumentRow& row, LegacySweepCounts& counts) {
  // Checked before the join: with an absolute right-hand side, the path operator would drop the
  // folder altogether.
  if (!is_safe_document_file_name(row.filename)) {
    ++counts.skipped;
    return;
  }
  const fs::path file = folder / row.filename;
  std::vector<std::uint8_t> bytes;
  switch (read_legacy_document_file(file, bytes)) {
    // Not counted as skipped, since this is the normal state of a row whose file has already been
    // moved.
    case ReadOutcome::Missing: return;
    case ReadOutcome::Failed: ++counts.skipped; return;
    case ReadOutcome::Read: break;
  }
  const std::string file_digest = sha256_hex_bytes(bytes);

  std::string target;
  // A linked row goes straight to the comparison below, so its file is not stored a second time
  // and does not count as moved.
  if (row.attachment_id && !row.attachment_id->empty()) {
    target = *row.attachment_id;
  } else {
    auto stored = store.store(bytes, row.mime_type);
    if (!stored) {
      ++counts.skipped;
      return;
    }
    if (!link_row(pool, row, *stored)) {
      // Bytes that existed before this call are left alone. The result is ignored because the
      // plain file is still in place.
      if (!stored->existed && service.delete_if_unreferenced) (void)service.delete_if_unreferenced(pool, store, stored->id);
      ++counts.skipped;
      return;
    }
    ++counts.moved;
    target = stored->id;
  }

  // An unreadable or different copy keeps the plain file. A row linked just above is then counted
  // both as moved and as skipped.
  auto copy = store.read(target);
  if (!copy || !*copy || sha256_hex_bytes(**copy) != file_digest) {
    ++counts.skipped;
    return;
  }
  // If two unlinked rows name the same file, the first leaves it for the second, which removes it:
  // two moved, one removed.
  if (others_need_file(pool, row)) return;
  if (::unlink(file.c_str()) == 0) ++counts.removed;
  else ++counts.skipped;
}

}  // namespace

LegacySweepCounts sweep_legacy_documents(const AppContext& ctx, const PoolHandle& pool,
                                         const AttachmentStoreService& service) {
  LegacySweepCounts counts;
  auto folder = documents_dir(ctx);
  if (!folder) {
    std::fprintf(stderr, "[init] legacy document sweep failed: %s\n", folder.error().c_str());
    return counts;
  }
  if (!is_real_directory(*folder)) return counts;
  {
    std::error_code ec;
    // Yields the end iterator for an empty folder, and also on an error, so both cases stop here
    // before the store is opened.
    fs::directory_iterator it(*folder, ec);
    if (ec || it == fs::directory_iterator()) {
      ::rmdir(folder->c_str());
      return counts;
    }
  }
  Result<std::unique_ptr<AttachmentStore>> store =
      service.open ? service.open(ctx, pool) : Result<std::unique_ptr<AttachmentStore>>(fail("the attachment store is not available"));
  if (!store || !*store) {
    std::fprintf(stderr, "[init] legacy document sweep failed: %s\n",
                 store ? "the attachment store is not available" : std::string(store.error()).c_str());
    return counts;
  }
  if (auto rows = fetch_rows(pool)) {
    for (const auto& row : *rows) sweep_row(pool, service, **store, *folder, row, counts);
  }
  // A sweep that only skipped rows prints nothing. The rmdir that follows succeeds only on an
  // empty folder, so files left behind keep it in place.
  if (counts.moved != 0 || counts.removed != 0) {
    std::fprintf(stderr,
                 "[documents] moved %d legacy document(s) into the encrypted store, removed %d plaintext file(s), "
                 "skipped %d\n",
                 counts.moved, counts.removed, counts.skipped);
  }
  ::rmdir(folder->c_str());
  return counts;
}

}  // namespace kalvoro::db::documents
