#include "database/attachments.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/app_context.hpp"
#include "core/hash.hpp"
#include "core/ids.hpp"
#include "database/encryption.hpp"
#include "database/active_database.hpp"

namespace kalvoro::db {

namespace fs = std::filesystem;

namespace {

// Rows here carry no organization, and the id alone is the key.
constexpr std::string_view kCreateShared =
    "CREATE TABLE IF NOT EXISTS attachments_shared (id TEXT PRIMARY KEY, sha256 TEXT NOT NULL, mime_type TEXT, "
    "byte_size INTEGER NOT NULL, data BLOB NOT NULL, created_at TEXT NOT NULL DEFAULT (datetime('now')))";
// The key is the pair of organization and id, so one id can exist once per organization. The split
// relies on this when it copies a shared row to several of them under its old id.
constexpr std::string_view kCreateAttachments =
    "CREATE TABLE IF NOT EXISTS attachments (org_id TEXT NOT NULL, id TEXT NOT NULL, sha256 TEXT NOT NULL, "
    "mime_type TEXT, byte_size INTEGER NOT NULL, data BLOB NOT NULL, "
    "created_at TEXT NOT NULL DEFAULT (datetime('now')), PRIMARY KEY (org_id, id))";
constexpr std::string_view kCreateIndex =
    "CREATE INDEX IF NOT EXISTS idx_attachments_scope_sha ON attachments(org_id, sha256)";

constexpr std::string_view kSplitFailed =
    "[attachments] could not assign the shared attachments to their organizations; they stay shared and readable: {}\n";

// A missing row, a NULL and a non-integer value all read as 0; only a failing query is an error.
Result<std::int64_t> scalar(Connection& db, std::string_view sql) {
  auto v = db.query_value(sql);
  if (!v) return fail(v.error());
  if (!v->has_value()) return std::int64_t{0};
  if (auto* n = std::get_if<std::int64_t>(&v->value())) return *n;
  return std::int64_t{0};
}

constexpr std::string_view kOrgColumn = "SELECT COUNT(*) FROM pragma_table_info('attachments') WHERE name = 'org_id'";

Status migrate(Connection& db) {
  ASSIGN_OR_RETURN(auto tx, Transaction::begin(db));
  ASSIGN_OR_RETURN(auto t, scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'attachments'"));
  ASSIGN_OR_RETURN(auto a, scalar(db, kOrgColumn));
  // The rename has to come before the CREATE statements: with the old table still under this name,
  // IF NOT EXISTS would leave it in place without its org_id column, and the index on org_id would
  // fail.
  if (a == 0 && t > 0) RETURN_IF_ERROR(db.exec("ALTER TABLE attachments RENAME TO attachments_shared"));
  RETURN_IF_ERROR(db.exec(kCreateShared));
  RETURN_IF_ERROR(db.exec(kCreateAttachments));
  RETURN_IF_ERROR(db.exec(kCreateIndex));
  ASSIGN_OR_RETURN(auto v, scalar(db, "PRAGMA user_version"));
  // Only a file without a version gets one here, so a finished split is never reopened. With no
  // shared rows there is nothing to split and the version goes straight to 2; with, say, 5 rows it
  // becomes 1.
  if (v <= 0) {
    ASSIGN_OR_RETURN(auto n, scalar(db, "SELECT COUNT(*) FROM attachments_shared"));
    RETURN_IF_ERROR(db.exec(fmt::format("PRAGMA user_version = {}", n <= 0 ? 2 : 1)));
  }
  return tx.commit();
}

// The lock of "store then reference" and "count then delete", one per store file in this process.
std::recursive_mutex& reference_lock(const fs::path& file) {
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::recursive_mutex>> locks;
  std::lock_guard lock(guard);
  // The canonical form gives different spellings of one path the same mutex. Entries are never
  // erased, so the returned reference stays valid after the guard is released.
  auto& slot = locks[fs::weakly_canonical(file).string()];
  if (!slot) slot = std::make_unique<std::recursive_mutex>();
  return *slot;
}

// The data directories whose split was already attempted in this process. The mutex is held for
// the whole split, so a second opener waits for the first to end and then finds the directory
// listed.
struct SplitGuard {
  std::mutex mutex;
  std::set<std::string> tried;
};
SplitGuard& split_guard() {
  static SplitGuard g;
  return g;
}

struct Candidate {
  std::string org;
  fs::path path;
  std::set<std::string> ids;
  // Turned off when reading the references failed. The ids gathered up to then may be incomplete,
  // so the split ignores such a candidate altogether.
  bool readable = true;
};

// The attachment ids a candidate's clinical tables name, deleted rows included.
Status collect_references(const AppContext& ctx, Candidate& c) {
  ASSIGN_OR_RETURN(auto options, sqlite_connect_options(ctx, connection_url(c.path, OpenMode::ReadOnly)));
  ASSIGN_OR_RETURN(auto pool, Pool::open(options, attachment_pool_options()));
  // The work sits in a lambda so that an early error return still reaches the close below, after
  // the connection has gone out of scope.
  Status result = [&]() -> Status {
    ASSIGN_OR_RETURN(auto conn, pool->acquire());
    for (std::string_view table : {"documents", "dental_images", "chat_messages"}) {
      ASSIGN_OR_RETURN(auto has, scalar(conn.get(), fmt::format(
                                     "SELECT COUNT(*) FROM pragma_table_info('{}') WHERE name = 'attachment_id'", table)));
      // A database without this table, or with one lacking the column, simply contributes no ids
      // from it.
      if (has <= 0) continue;
      ASSIGN_OR_RETURN(auto st, conn->prepare(fmt::format(
                                    "SELECT DISTINCT attachment_id FROM {} WHERE attachment_id IS NOT NULL AND "
                                    "attachment_id != ''",
                                    table)));
      for (;;) {
        ASSIGN_OR_RETURN(bool row, st.step());
        if (!row) break;
        c.ids.insert(st.text(0));
      }
    }
    return ok();
  }();
  pool->close();
  return result;
}

}  // namespace

std::optional<std::string> org_id_from_database_file_name(std::string_view name) {
  // "clinic-7.db" gives "clinic-7", while "clinic-7.db-wal" gives nothing. "personal.db" gives
  // "personal", so a database without an organization owns its attachments under that id.
  if (name.size() < 3 || !name.ends_with(".db")) return std::nullopt;
  std::string_view stem = name.substr(0, name.size() - 3);
  if (stem.empty() || stem == "attachments") return std::nullopt;
  return std::string(stem);
}

PoolOptions attachment_pool_options() {
  PoolOptions o;
  // With a single connection, code that still holds it cannot acquire another: the second request
  // could only wait for the timeout. Methods of the store therefore have to let go of one before
  // taking the next.
  o.max_connections = 1;
  o.acquire_timeout = std::chrono::milliseconds(5000);
  o.idle_timeout = std::chrono::seconds(600);
  o.max_lifetime = std::chrono::seconds(1800);
  return o;
}

Result<PoolHandle> open_attachments_database(const AppContext& ctx, const fs::path& path) {
  RETURN_IF_ERROR(ensure_database_encrypted(ctx, path));
  // Made private before SQLite can create it with the umask's mode (its journal files follow it).
  RETURN_IF_ERROR(prepare_private_database_file(path));
  ASSIGN_OR_RETURN(auto options, sqlite_connect_options(ctx, connection_url(path, OpenMode::ReadWriteCreate)));
  auto opened = Pool::open(options, attachment_pool_options());
  if (!opened) return fail(fmt::format("Failed to open {}: {}", path.string(), opened.error()));
  PoolHandle pool = *opened;
  Status migrated = [&]() -> Status {
    ASSIGN_OR_RETURN(auto conn, pool->acquire());
    // As the practice's database: a backup copying the store never stops a document being saved.
    if (auto wal = use_write_ahead_log(conn.get()); !wal)
      std::fprintf(stderr, "[attachments] %s: %s\n", path.filename().c_str(), wal.error().c_str());
    ASSIGN_OR_RETURN(auto a, scalar(conn.get(), kOrgColumn));
    ASSIGN_OR_RETURN(auto b, scalar(conn.get(), "SELECT COUNT(*) FROM sqlite_master WHERE (type = 'table' AND name = "
                                                "'attachments_shared') OR (type = 'index' AND name = "
                                                "'idx_attachments_scope_sha')"));
    ASSIGN_OR_RETURN(auto v, scalar(conn.get(), "PRAGMA user_version"));
    // The ordinary opening ends here without a write transaction: the org_id column exists, the
    // shared table and the index make up the count of 2, and a version is set. Anything less goes
    // through migrate, whose steps can be repeated on a partly prepared file.
    if (a > 0 && b == 2 && v > 0) return ok();
    return migrate(conn.get());
  }();
  if (!migrated) {
    pool->close();
    return fail(migrated.error());
  }
  return pool;
}

SqlAttachmentStore::SqlAttachmentStore(std::string org_id, PoolHandle pool, PoolHandle clinical, fs::path file)
    : org_id_(std::move(org_id)), pool_(std::move(pool)), clinical_(std::move(clinical)), file_(std::move(file)) {}

SqlAttachmentStore::~SqlAttachmentStore() {
  // Only the store's own pool is closed; the clinical pool was passed in and stays open for its
  // other users.
  if (pool_) pool_->close();
}

std::unique_lock<std::recursive_mutex> SqlAttachmentStore::lock_references() const {
  // store and remove do not take this lock themselves. A caller holds it from storing until the
  // reference is written, or from counting references until the delete, so that no other thread
  // removes a row between the two steps.
  return std::unique_lock(reference_lock(file_));
}

Result<StoredAttachment> SqlAttachmentStore::store(std::span<const std::uint8_t> bytes,
                                                   const std::optional<std::string>& mime_type) {
  // Equal bytes are kept once per organization. Storing the same scan twice returns the first id
  // with the last field true, and the second MIME type is not recorded; another organization
  // storing that scan gets a row of its own.
  const std::string digest = sha256_hex_bytes(bytes);
  ASSIGN_OR_RETURN(auto conn, pool_->acquire());
  {
    ASSIGN_OR_RETURN(auto st, conn->prepare_cached(
                                  "SELECT id, byte_size FROM attachments WHERE org_id = ? AND sha256 = ? LIMIT 1"));
    st.bind_all(org_id_, digest);
    ASSIGN_OR_RETURN(bool row, st.step());
    if (row) return StoredAttachment{st.text(0), digest, static_cast<std::uint64_t>(st.int64(1)), true};
  }
  StoredAttachment out{new_uuid_v4(), digest, bytes.size(), false};
  ASSIGN_OR_RETURN(auto insert, conn->prepare(
                                    "INSERT INTO attachments (org_id, id, sha256, mime_type, byte_size, data) VALUES "
                                    "(?, ?, ?, ?, ?, ?)"));
  // Fills the first five parameters; the sixth, the data, is bound separately below.
  insert.bind_all(org_id_, out.id, digest, mime_type, static_cast<std::int64_t>(bytes.size()));
  // The caller's bytes outlive the statement: bound in place, so a 100 MiB file is not copied once more.
  static const std::uint8_t kEmpty = 0;
  // SQLite binds NULL when given a null pointer, which the NOT NULL column would reject. Empty
  // input therefore points at a real byte with length 0 and is stored as an empty blob.
  if (sqlite3_bind_blob64(insert.handle(), 6, bytes.empty() ? &kEmpty : bytes.data(), bytes.size(), SQLITE_STATIC) !=
      SQLITE_OK)
    return fail(conn->last_error());
  RETURN_IF_ERROR(insert.run());
  return out;
}

namespace {

// Whether the clinical database names the id at all (deleted rows included): the condition for
// reading a shared row, which otherwise any organization could reach by guessing ids.
bool clinical_names(const PoolHandle& clinical, std::string_view id) {
  // Every failure counts as "not named", so a shared row is withheld when the clinical database
  // cannot be asked. A query that fails for one table still lets the others be tried.
  if (!clinical) return false;
  auto conn = clinical->acquire();
  if (!conn) return false;
  for (std::string_view table : {"documents", "dental_images", "chat_messages"}) {
    auto v = conn->get().query_value(fmt::format("SELECT EXISTS (SELECT 1 FROM {} WHERE attachment_id = ?)", table), id);
    if (v && *v && std::get_if<std::int64_t>(&**v) && std::get<std::int64_t>(**v) == 1) return true;
  }
  return false;
}

}  // namespace

Result<std::optional<std::vector<std::uint8_t>>> SqlAttachmentStore::read(std::string_view attachment_id) {
  using Bytes = std::optional<std::vector<std::uint8_t>>;
  {
    // This connection is confined to the block, so that the single one in the pool is free again
    // for the shared lookup below.
    ASSIGN_OR_RETURN(auto conn, pool_->acquire());
    ASSIGN_OR_RETURN(auto st, conn->prepare_cached("SELECT data FROM attachments WHERE org_id = ? AND id = ?"));
    st.bind_all(org_id_, attachment_id);
    ASSIGN_OR_RETURN(bool row, st.step());
    if (row) return Bytes{st.blob(0)};
  }
  // An id the clinical database does not name gives the same empty result as an id that does not
  // exist.
  if (!clinical_names(clinical_, attachment_id)) return Bytes{};
  ASSIGN_OR_RETURN(auto conn, pool_->acquire());
  ASSIGN_OR_RETURN(auto st, conn->prepare_cached("SELECT data FROM attachments_shared WHERE id = ?"));
  st.bind_all(attachment_id);
  ASSIGN_OR_RETURN(bool row, st.step());
  if (row) return Bytes{st.blob(0)};
  return Bytes{};
}

Status SqlAttachmentStore::remove(std::string_view attachment_id) {
  ASSIGN_OR_RETURN(auto conn, pool_->acquire());
  RETURN_IF_ERROR(conn->execute("DELETE FROM attachments WHERE org_id = ? AND id = ?", org_id_, attachment_id));
  // If the organization had its own row, the work is done and a shared row of the same id is left
  // alone. Removing an id that is found nowhere also succeeds.
  if (conn->changes() > 0) return ok();
  ASSIGN_OR_RETURN(auto v, scalar(conn.get(), "PRAGMA user_version"));
  // While a split is unfinished another organization may still be handed this row.
  if (v >= 2) RETURN_IF_ERROR(conn->execute("DELETE FROM attachments_shared WHERE id = ?", attachment_id));
  return ok();
}

SplitReport split_shared_attachments(const AppContext& ctx, const PoolHandle& store_pool) {
  SplitReport report;
  const fs::path& dir = ctx.paths.data_dir;
  auto& guard = split_guard();
  std::lock_guard lock(guard.mutex);
  // The directory is recorded before any work, so a failed split is not repeated by later openings
  // in this process; a new process tries again.
  if (!guard.tried.insert(dir.string()).second) return report;

  auto conn = store_pool->acquire();
  auto stop = [](const std::string& why) { std::fprintf(stderr, "%s", fmt::format(kSplitFailed, why).c_str()); };
  if (!conn) {
    stop(conn.error());
    return report;
  }
  Connection& db = conn->get();
  auto version = scalar(db, "PRAGMA user_version");
  if (!version) return stop(version.error()), report;
  if (*version >= 2) return report;

  // All ids are read before anything is written, so no open SELECT runs over the table while the
  // batches delete from it.
  std::vector<std::string> ids;
  {
    auto st = db.prepare("SELECT id FROM attachments_shared ORDER BY id");
    if (!st) return stop(st.error()), report;
    for (;;) {
      auto row = st->step();
      if (!row) return stop(row.error()), report;
      if (!*row) break;
      ids.push_back(st->text(0));
    }
  }

  std::vector<Candidate> candidates;
  // Without shared rows no clinical database is opened; the code falls through to setting version
  // 2.
  if (!ids.empty()) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return stop("could not list the app data directory: " + ec.message()), report;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) {
        ++report.unreadable;
        std::fprintf(stderr,
                     "[attachments] could not read an entry of the app data directory; shared attachments stay shared: %s\n",
                     ec.message().c_str());
        break;
      }
      const std::string name = it->path().filename().string();
      auto org = org_id_from_database_file_name(name);
      if (!org) continue;
      std::error_code sec;
      // symlink_status does not follow links, so a link named like a database is passed over by
      // the next check and not counted as unreadable.
      auto status = fs::symlink_status(it->path(), sec);
      if (sec) {
        ++report.unreadable;
        std::fprintf(stderr, "[attachments] could not inspect %s to assign shared attachments; they stay shared for it: %s\n",
                     name.c_str(), sec.message().c_str());
        continue;
      }
      if (!fs::is_regular_file(status)) continue;
      candidates.push_back(Candidate{*org, it->path(), {}, true});
    }
    // Directory order is unspecified; sorting makes the candidates be handled in the same order on
    // each run.
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& a, const Candidate& b) { return std::tie(a.org, a.path) < std::tie(b.org, b.path); });
    for (auto& c : candidates) {
      if (auto read = collect_references(ctx, c); !read) {
        c.readable = false;
        ++report.unreadable;
        std::fprintf(stderr, "[attachments] could not read %s to assign shared attachments; they stay shared for it: %s\n",
                     c.path.filename().string().c_str(), read.error().c_str());
      }
    }
  }
  // One unreadable database is enough to keep every shared row, since that database might name any
  // of them. Copies are still made for the others.
  const bool all_readable = report.unreadable == 0;

  // Each batch is a transaction of its own: 130 ids are handled as 0 to 63, 64 to 127 and 128 to
  // 129. If the second fails, the first stays committed, and a later run can go over the same ids
  // because existing copies are ignored.
  for (std::size_t start = 0; start < ids.size(); start += 64) {
    Status batch = [&]() -> Status {
      ASSIGN_OR_RETURN(auto tx, Transaction::begin(db));
      for (std::size_t i = start; i < std::min(ids.size(), start + 64); ++i) {
        const std::string& id = ids[i];
        bool any = false;
        for (const auto& c : candidates) {
          if (!c.readable || !c.ids.contains(id)) continue;
          any = true;
          // An id named by two organizations is copied to both. A copy left by an earlier run is
          // ignored and adds 0 to the count.
          RETURN_IF_ERROR(db.execute(
              "INSERT OR IGNORE INTO attachments (org_id, id, sha256, mime_type, byte_size, data, created_at) "
              "SELECT ?, id, sha256, mime_type, byte_size, data, created_at FROM attachments_shared WHERE id = ?",
              c.org, id));
          report.copies += db.changes();
        }
        // No readable database names this id, so there is no owner to give it to; the row stays in
        // the shared table.
        if (!any) {
          ++report.kept_shared;
          continue;
        }
        ++report.assigned;
        // The shared row goes only after its copies were inserted, in the same transaction, so a
        // rollback restores it along with undoing them.
        if (all_readable) RETURN_IF_ERROR(db.execute("DELETE FROM attachments_shared WHERE id = ?", id));
        else ++report.kept_shared;
      }
      return tx.commit();
    }();
    if (!batch) return stop(batch.error()), report;
  }
  // Version 2 ends the split for good and also permits remove to delete shared rows. With an
  // unreadable database the version stays below 2, leaving the split to a later process.
  if (all_readable) {
    if (auto set = db.exec("PRAGMA user_version = 2"); !set) return stop(set.error()), report;
  }
  if (!ids.empty()) {
    report.ran = true;
    std::printf("[attachments] split the shared attachments by organization: %lld assigned as %lld copies, %lld kept "
                "shared, %lld unreadable database(s)\n",
                static_cast<long long>(report.assigned), static_cast<long long>(report.copies),
                static_cast<long long>(report.kept_shared), static_cast<long long>(report.unreadable));
    std::fflush(stdout);
  }
  return report;
}

// Clears the record of attempts, so that one process can run the split again for the same
// directory.
void forget_attachment_splits_for_tests() {
  auto& guard = split_guard();
  std::lock_guard lock(guard.mutex);
  guard.tried.clear();
}

Result<std::unique_ptr<SqlAttachmentStore>> open_attachment_store(const AppContext& ctx, const PoolHandle& clinical) {
  std::string main_file;
  {
    // A null clinical pool is turned into a failed acquire, so both cases share the error path
    // below.
    auto conn = clinical ? clinical->acquire() : Result<PooledConnection>(fail(std::string(kPoolClosedError)));
    if (!conn) return fail("could not read the clinical database path: " + conn.error());
    auto st = conn->get().prepare("PRAGMA database_list");
    if (!st) return fail("could not read the clinical database path: " + st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return fail("could not read the clinical database path: " + row.error());
      if (!*row) break;
      if (st->text(1) == "main") main_file = st->text(2);
    }
  }
  std::optional<std::string> org;
  if (!main_file.empty()) org = org_id_from_database_file_name(fs::path(main_file).filename().string());
  if (!org) return fail(std::string("could not tell which organization the open clinical database belongs to"));

  const fs::path& dir = ctx.paths.data_dir;
  if (dir.empty()) return fail(std::string("Failed to resolve app data dir: no application data directory is known"));
  if (auto made = ensure_private_dir(dir); !made) return fail("Failed to create app data dir: " + made.error());
  const fs::path file = dir / kAttachmentsFileName;
  // The split that follows does not decide whether the opening succeeds: it logs its own failures,
  // and rows left shared can still be read through the fallback.
  ASSIGN_OR_RETURN(auto pool, open_attachments_database(ctx, file));
  (void)split_shared_attachments(ctx, pool);
  return std::make_unique<SqlAttachmentStore>(std::move(*org), std::move(pool), clinical, file);
}

}  // namespace kalvoro::db
