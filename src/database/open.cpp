#include "database/open.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_context.hpp"
#include "core/codec.hpp"
#include "core/ids.hpp"
#include "core/keyring.hpp"
#include "store/connect.hpp"
#include "database/encryption.hpp"
#include "database/opening_progress.hpp"
#include "sync/field_capture.hpp"
#include "sync/newest_stamp.hpp"

namespace kalvoro::db {

namespace fs = std::filesystem;

std::string newer_schema_message(std::int64_t version) {
  return "Database file was created by a newer Kalvoro version (schema v" + std::to_string(version) +
         ", this app supports v" + std::to_string(kSupportedSchemaVersion) +
         "). Update Kalvoro or restore from a compatible backup.";
}

migrations::MigrationHooks opening_migration_hooks() {
  migrations::MigrationHooks hooks = migrations::default_migration_hooks();
  hooks.drop = [](Connection& db) { return drop_capture_triggers(db); };
  hooks.install = [](Connection& db) { return install_capture_triggers(db); };
  return hooks;
}

namespace {

std::int64_t read_user_version(const PoolHandle& pool) {
  auto conn = pool->acquire();
  if (!conn) return 0;
  auto v = conn->get().query_value("PRAGMA user_version");
  if (!v || !*v) return 0;
  auto* n = std::get_if<std::int64_t>(&**v);
  if (!n || *n < 0) return 0;
  return *n;
}

// A file of the earlier build that wrote 100 is put back at this program's version; anything else
// keeps what it has. Answers the version the file now holds.
Result<std::int64_t> settle_earlier_build_version(const PoolHandle& pool, std::int64_t version) {
  if (version != migrations::kEarlierBuildVersion) return version;
  ASSIGN_OR_RETURN(auto conn, pool->acquire());
  ASSIGN_OR_RETURN(auto effective, migrations::effective_schema_version(conn.get()));
  if (effective == version) return version;
  ASSIGN_OR_RETURN(auto tx, Transaction::begin(conn.get(), Transaction::Kind::Immediate));
  RETURN_IF_ERROR(conn->exec("PRAGMA user_version = " + std::to_string(effective)));
  RETURN_IF_ERROR(tx.commit());
  std::fprintf(stderr, "[db] schema v%lld of the earlier build read as v%lld\n", static_cast<long long>(version),
               static_cast<long long>(effective));
  return effective;
}

std::optional<std::string> default_device_recovery_key(const AppContext& ctx) {
  if (!ctx.keyring) return std::nullopt;
  auto v = crypto::keyring_get(*ctx.keyring, crypto::kAppService, kRecoveryKeyAccount);
  if (!v) return std::nullopt;
  return *v;
}

// Stands in for the escrow module's reader: a file holding a JSON object counts as a blob.
Result<bool> default_read_recovery_blob(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return fail("read recovery blob: " + std::string(std::strerror(errno)));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("read recovery blob: cannot open " + path.string());
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return fail(std::string("parse recovery blob: not a JSON object"));
  return true;
}

// The write clock starts after the newest stamp this database holds: a clock that ran ahead and
// was put back must not stamp a later edit before a value already stored.
void seed_write_clock(const AppContext& ctx, const PoolHandle& pool) {
  if (!ctx.write_clock) return;
  auto conn = pool->acquire();
  if (!conn) return;
  auto newest = read_newest_stamp(conn->get());
  if (!newest) {
    // The kept value could not be set up: read it the long way, as the guard must hold regardless.
    std::fprintf(stderr, "[db] newest write stamp read by a scan: %s\n", newest.error().c_str());
    newest = scan_newest_stamp(conn->get());
  }
  if (newest && *newest) ctx.write_clock->seed_from_stored(**newest);
}

void refresh_recovery_blob(const AppContext& ctx, const KeyEscrow& escrow, bool existed) {
  auto key = read_database_key(ctx);
  auto recovery = escrow.device_recovery_key ? escrow.device_recovery_key(ctx) : default_device_recovery_key(ctx);
  if (!recovery || recovery->empty() || !key || !escrow.write_recovery_blob) return;
  // A database this opening created keeps a blob that already opens; an existing one gets a fresh blob.
  auto written = escrow.write_recovery_blob(ctx.paths.data_dir, *key, *recovery, !existed);
  if (!written) std::fprintf(stderr, "[db] recovery-blob refresh failed (non-fatal): %s\n", written.error().c_str());
}

void purge_if_escrowed(const AppContext& ctx, const KeyEscrow& escrow) {
  const fs::path blob = ctx.paths.data_dir / std::string(kRecoveryBlobFileName);
  auto present = escrow.read_recovery_blob ? escrow.read_recovery_blob(blob) : default_read_recovery_blob(blob);
  if (!present || !*present) return;
  purge_pre_encryption_backups(ctx.paths.data_dir);
}

}  // namespace

Result<PoolHandle> open_and_initialize_database(const AppContext& ctx, ActiveDatabase& active, DatabasePool& pools,
                                                const std::optional<std::string>& organization_id,
                                                const OpeningServices& services) {
  const fs::path& dir = ctx.paths.data_dir;
  if (dir.empty()) return fail("Failed to get app data dir: no application data directory is known");
  if (auto made = ensure_private_dir(dir); !made) return fail(made.error());
  if (organization_id) {
    if (auto checked = check_organization_id(*organization_id); !checked) return fail(checked.error());
  }
  const fs::path path = dir / database_file_name(organization_id);
  const std::string url = connection_url(path, OpenMode::ReadWriteCreate);
  const bool existed = is_nonempty_file(path);

  if (auto linked = refuse_linked_database(path); !linked) return fail(linked.error());
  // One opening of this file at a time across processes: two first starts must not both encrypt,
  // create or migrate it.
  auto opening = FileLock::acquire(path.parent_path());
  if (!opening) return fail(opening.error());
  // What this opening tells is its own: nothing of an earlier one is told again, during or after it.
  end_opening_progress(&ctx);
  struct EndProgress {
    const AppContext* ctx;
    ~EndProgress() { end_opening_progress(ctx); }
  } end_progress{&ctx};
  if (auto enc = ensure_database_encrypted(ctx, path); !enc) return fail(enc.error());
  // The key first: a start that cannot have it (no keyring) leaves no file behind.
  auto options = sqlite_connect_options(ctx, url);
  if (!options) return fail(options.error());
  if (auto made = prepare_private_database_file(path); !made) return fail(made.error());
  auto opened = Pool::open(*options, active_pool_options());
  if (!opened) return fail(opened.error());
  PoolHandle pool = *opened;
  // Every statement of the opening shows it is still going (the start-up limit counts from the last
  // sign): a long one anywhere (a kept value worked out over every row, a structure built over a
  // large practice's rows) is never taken for a hang. Off again once the pool is handed over.
  pool->watch_statements([&ctx] { mark_opening_alive(&ctx); });
  // The write-ahead log, so that a backup's long read never stops the practice's work. A file that
  // cannot take it (its folder's file system) keeps working in its own mode.
  if (auto conn = pool->acquire(); conn) {
    if (auto wal = use_write_ahead_log(conn->get()); !wal)
      std::fprintf(stderr, "[db] %s: %s\n", path.filename().c_str(), wal.error().c_str());
  }

  // A file from a newer program is left exactly as it is.
  auto version = settle_earlier_build_version(pool, read_user_version(pool));
  if (!version) {
    pool->close();
    return fail(version.error());
  }
  if (*version > kSupportedSchemaVersion) {
    pool->close();
    return fail(newer_schema_message(*version), ErrorKind::TooNew);
  }
  if (auto migrated = migrations::run_migrations(pool, &ctx, services.migration_hooks); !migrated) {
    pool->close();
    return fail(migrated.error());
  }

  seed_write_clock(ctx, pool);

  // Chores: best effort from here on.
  if (services.seed_system_record_templates) {
    if (auto seeded = services.seed_system_record_templates(pool); !seeded)
      std::fprintf(stderr, "[init] ensure_default_templates failed: %s\n", seeded.error().c_str());
  }
  if (services.install_derived_indexes) {
    // Each structure is a step of the opening's progress.
    auto installed = services.install_derived_indexes(pool, [&ctx](std::size_t done, std::size_t total, std::string_view name) {
      report_opening_progress(&ctx, kPhaseIndexing, done, total, name);
    });
    if (!installed) std::fprintf(stderr, "[init] derived indexes failed: %s\n", installed.error().c_str());
  }
  if (organization_id && services.ensure_org_room) {
    if (auto made = services.ensure_org_room(pool, *organization_id); !made)
      std::fprintf(stderr, "[init] ensure_org_room failed: %s\n", made.error().c_str());
  }
  if (services.sweep_legacy_documents) services.sweep_legacy_documents(ctx, pool, services.attachments);

  pool->watch_statements(nullptr);
  // Publish: the description first, then the pool; never both under one lock.
  active.set(DatabaseInfo{organization_id, path.string()});
  close_replaced_pool(pools.replace(pool));

  if (ctx.keyring && ctx.keyring->is_process_local()) {
    // A key that ends with the process must never overwrite the real escrow or cost the plaintext copy.
    std::fprintf(stderr,
                 "[db] in-memory keyring in use: recovery-blob refresh and plaintext-copy purge skipped\n");
    return pool;
  }
  refresh_recovery_blob(ctx, services.escrow, existed);
  if (existed) purge_if_escrowed(ctx, services.escrow);
  return pool;
}

void purge_pre_encryption_backups(const fs::path& data_dir) {
  std::vector<fs::path> folders{data_dir};
  std::error_code ec;
  for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) folders.push_back(it->path());
  }
  constexpr std::string_view marker = ".pre-encryption-";
  for (const auto& folder : folders) {
    std::error_code list_ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(folder, list_ec), end; !list_ec && it != end; it.increment(list_ec))
      entries.push_back(it->path());
    for (const auto& entry : entries) {
      const std::string name = entry.filename().string();
      if (!is_valid_utf8(name) || !name.ends_with(".bak")) continue;
      auto at = name.find(marker);
      if (at == std::string::npos) continue;
      const fs::path db_file = folder / (name.substr(0, at) + ".db");
      struct stat st {};
      if (::stat(db_file.c_str(), &st) != 0) continue;
      if (::unlink(entry.c_str()) == 0) {
        std::fprintf(stdout, "[encryption] removed plaintext pre-encryption backup %s (escrow recovery blob present)\n",
                     name.c_str());
        std::fflush(stdout);
      }
    }
  }
}

}  // namespace kalvoro::db
