/*
 * Saves the active database as a snapshot file and loads such a file back into it. Both entry
 * points are coroutines that hand slow file work to a blocking pool and get back a small struct of
 * results or error texts. Export streams write_snapshot straight into an atomic file write. Import
 * scans the file first, then checks its organization, migrates the target, and reads the same
 * source again to lay the rows in. That order matters: a file that is damaged or belongs elsewhere
 * is refused before the target database is opened.
 */
#include "replication/snapshot_files.hpp"

// g++ 12 pairs the coroutine frame's sized delete with the wrong allocation function when it
// inlines Asio's awaitable frames at -O2; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <fstream>
#include <system_error>

#include "core/atomic_file.hpp"
#include "core/blocking.hpp"
#include "core/codec.hpp"
#include "database/migrations/runner.hpp"
#include "replication/active_db.hpp"
#include "replication/sealed_frame.hpp"
#include "replication/snapshot_document.hpp"
#include "replication/snapshot_export.hpp"
#include "replication/snapshot_import.hpp"
#include "replication/snapshot_stream.hpp"

namespace kalvoro::local_sync {

namespace {

constexpr std::string_view kTaskFailed = "background task failed";

}  // namespace

// Cut to whole seconds, so 14:07:09.8 on 5 March 2024 UTC gives snapshot_20240305_140709.json. Two
// exports within one second share a name, and the later one replaces the earlier.
std::string snapshot_file_name(std::chrono::system_clock::time_point at) {
  return fmt::format("snapshot_{:%Y%m%d_%H%M%S}.json", std::chrono::floor<std::chrono::seconds>(at));
}

Status write_snapshot_file(const std::filesystem::path& folder, const std::string& name, const std::string& document) {
  return write_snapshot_file_from(folder, name, [&](const ByteWriter& write) { return write(document); });
}

Status write_snapshot_file_from(const std::filesystem::path& folder, const std::string& name,
                                const std::function<Status(const ByteWriter&)>& produce) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail("Failed to create snapshot directory: " + ec.message());
  // Set on each write and not only at creation, so a folder that already existed with wider access
  // is narrowed before the file goes in.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
  if (ec) return fail("Failed to create snapshot directory: " + ec.message());
  if (auto written = write_file_atomically_from(folder / name, produce, 0600); !written)
    return fail("Failed to write snapshot: " + written.error());
  // A file left by an older build keeps its mode through the rename; this one is the practice's.
  std::filesystem::permissions(folder / name, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace, ec);
  if (ec) return fail("Failed to write snapshot: " + ec.message());
  return ok();
}

// An open organization needs an exact match, so a snapshot with an empty id is refused there as a
// mismatch. With none open, the empty id is the only one accepted.
Status check_snapshot_organization(const std::optional<std::string>& open_organization,
                                   std::string_view snapshot_organization) {
  if (!open_organization) {
    if (!snapshot_organization.empty()) return fail(std::string(kNoOrganizationForSnapshot));
    return ok();
  }
  if (*open_organization != snapshot_organization)
    return fail(fmt::format("Snapshot organization mismatch (expected {}, got {})", *open_organization,
                            snapshot_organization));
  return ok();
}

// The arguments are taken by value because the coroutine outlives the call that starts it;
// references could dangle once it suspends.
asio::awaitable<Result<SnapshotSummary>> local_sync_export_snapshot(std::shared_ptr<const LanSyncHost> app,
                                                                    std::string device_id,
                                                                    std::string organization_id) {
  if (app->context->paths.data_dir.empty())
    co_return fail(std::string("Failed to get app data dir: no application data directory"));
  auto pool = open_active_db_pool(*app);
  if (!pool) co_return fail(pool.error());
  const auto folder = app->context->paths.data_dir / kSnapshotFolder;
  const std::string name = snapshot_file_name(app->context->clock->wall());
  // The document goes to the file as it is read, never held whole; a refusal or a failure on the way
  // leaves the previous file as it was.
  struct Written {
    bool done = false;
    std::string error;
    SnapshotMetadata metadata;
  };
  // Runs on another thread, so it captures its own copies. The copied handles keep the pool and
  // the host alive while it works.
  auto writing = [pool = *pool, app, folder, name, device_id, organization_id]() -> Written {
    Written out;
    // Keeps the export's own message. By the time the error has passed through
    // write_snapshot_file_from it carries the prefix "Failed to write snapshot: ", which would
    // mislabel a refusal such as the size cap.
    std::optional<std::string> refusal;
    auto written = write_snapshot_file_from(folder, name, [&](const ByteWriter& write) -> Status {
      auto exported = write_snapshot(pool, *app->context->clock, device_id, organization_id, write);
      if (!exported) {
        refusal = exported.error();
        // Failing here tells the atomic writer to give up, so the half-written text does not
        // replace an existing file.
        return fail(exported.error());
      }
      out.metadata = std::move(*exported);
      return ok();
    });
    if (written) out.done = true;
    else out.error = refusal ? *refusal : std::string(written.error());
    return out;
  };
  auto ex = co_await asio::this_coro::executor;
  Written written;
  // An exception from the job becomes an error text, so control still reaches the pool's close
  // below.
  try {
    auto running = run_blocking_on(blocking_pool_for(ex), std::move(writing));
    written = co_await std::move(running);
  } catch (...) {
    written.error = "Failed to write snapshot: " + std::string(kTaskFailed);
  }
  (*pool)->close();
  if (!written.done) co_return fail(written.error);
  co_return summary_of(written.metadata);
}

asio::awaitable<Result<SnapshotSummary>> local_sync_import_snapshot(std::shared_ptr<const LanSyncHost> app,
                                                                    std::string snapshot_path) {
  // The file is read as it is taken, twice (once to check its frame and learn what it holds, once to
  // read and lay its rows in, inside the import's transaction), never held whole.
  struct Scanned {
    // Two texts because the user sees different prefixes: one for a file that could not be read,
    // the other for content that is not a valid snapshot. Both empty means that source and scanned
    // are set.
    std::string read_error, payload_error;
    std::shared_ptr<FileSource> source;
    std::shared_ptr<ScannedSnapshot> scanned;
  };
  auto scanning = [snapshot_path]() -> Scanned {
    Scanned out;
    std::error_code ec;
    const auto size = std::filesystem::file_size(snapshot_path, ec);
    if (ec) {
      out.read_error = ec.message();
      return out;
    }
    // Never read more than a snapshot may hold.
    if (size > kMaxSnapshotBytes) {
      out.read_error = fmt::format("the file holds {} bytes, more than the {} a snapshot may hold", size, kMaxSnapshotBytes);
      return out;
    }
    auto source = FileSource::open(snapshot_path, /*check_utf8=*/true);
    if (!source) {
      out.read_error = source.error();
      return out;
    }
    out.source = std::move(*source);
    // An Io failure while scanning counts as a read error, and any other kind as a bad payload.
    auto scanned = scan_snapshot(*out.source);
    if (!scanned) {
      (scanned.error().is(ErrorKind::Io) ? out.read_error : out.payload_error) = scanned.error();
      return out;
    }
    out.scanned = std::make_shared<ScannedSnapshot>(std::move(*scanned));
    return out;
  };
  auto ex = co_await asio::this_coro::executor;
  Scanned scanned;
  try {
    auto running = run_blocking_on(blocking_pool_for(ex), std::move(scanning));
    scanned = co_await std::move(running);
  } catch (...) {
    scanned.read_error = std::string(kTaskFailed);
  }
  // These two checks guard the pointers: scanned.scanned and scanned.source are dereferenced below
  // without another test.
  if (!scanned.read_error.empty()) co_return fail("Failed to read snapshot file: " + scanned.read_error);
  if (!scanned.payload_error.empty()) co_return fail("Invalid snapshot payload: " + scanned.payload_error);

  std::optional<std::string> open_organization;
  // Stays empty when there is no active database object or nothing is open in it, which the check
  // below treats as having no organization.
  if (app->active_database) {
    if (auto info = app->active_database->get()) open_organization = info->organization_id;
  }
  if (auto matches = check_snapshot_organization(open_organization, scanned.scanned->metadata.organization_id); !matches)
    co_return fail(matches.error());

  auto pool = open_active_db_pool(*app);
  if (!pool) co_return fail(pool.error());
  // Closes the pool on each way out from here on, including the early refusals below.
  struct Closing {
    db::PoolHandle pool;
    ~Closing() { pool->close(); }
  } closing{*pool};
  // Brings the tables up to the current schema before rows are laid in. It comes after the
  // organization check, so a refused file does not cause a migration.
  if (auto migrated = db::migrations::run_migrations(*pool, app->context.get(), db::migrations::default_migration_hooks());
      !migrated)
    co_return fail("Failed to run migrations on snapshot target DB: " + migrated.error());
  // Tested here because the import call below dereferences the pointer.
  if (!app->bridges) co_return fail(std::string("Failed to import snapshot: the program's tables are not registered"));
  SnapshotImportOptions options;
  // Left unset when no organization is open, as there is then no id to hash.
  if (open_organization) options.expected_org_hash = compute_org_hash(*open_organization);
  options.verify_device_directory = app->verify_device_directory;
  auto imported = import_scanned_snapshot(*pool, *app->context, *app->bridges, *scanned.source, *scanned.scanned, options);
  if (!imported) {
    // The import reads the file a second time, so reading can still fail after a good scan. The
    // prefixes match those of the scan, and other kinds keep their own wording.
    if (imported.error().is(ErrorKind::Io)) co_return fail("Failed to read snapshot file: " + imported.error());
    if (imported.error().is(ErrorKind::Invalid)) co_return fail("Invalid snapshot payload: " + imported.error());
    co_return fail(imported.error());
  }
  co_return summary_of(*imported);
}

}  // namespace kalvoro::local_sync
