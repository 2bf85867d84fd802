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

namespace kalvoro::local_sync {

namespace {

constexpr std::string_view kTaskFailed = "background task failed";

// What the blocking pool hands back: an error text or the content read.
struct FileWork {
  bool done = false;
  std::string error;
  std::string text;
};

FileWork read_snapshot_text(const std::string& path) {
  FileWork out;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) {
    out.error = ec.message();
    return out;
  }
  // Never read more than a snapshot may hold.
  if (size > kMaxSnapshotBytes) {
    out.error = fmt::format("the file holds {} bytes, more than the {} a snapshot may hold", size, kMaxSnapshotBytes);
    return out;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    out.error = std::error_code(errno, std::generic_category()).message();
    return out;
  }
  out.text.resize(static_cast<std::size_t>(size));
  in.read(out.text.data(), static_cast<std::streamsize>(size));
  if (static_cast<std::uintmax_t>(in.gcount()) != size) {
    out.error = "the file changed while it was read";
    return out;
  }
  if (!is_valid_utf8(out.text)) {
    out.error = "stream did not contain valid UTF-8";
    out.text.clear();
    return out;
  }
  out.done = true;
  return out;
}

template <class F>
asio::awaitable<FileWork> on_blocking_pool(F work) {
  auto ex = co_await asio::this_coro::executor;
  try {
    auto running = run_blocking_on(blocking_pool_for(ex), std::move(work));
    co_return co_await std::move(running);
  } catch (...) {
    co_return FileWork{false, std::string(kTaskFailed), {}};
  }
}

}  // namespace

std::string snapshot_file_name(std::chrono::system_clock::time_point at) {
  return fmt::format("snapshot_{:%Y%m%d_%H%M%S}.json", std::chrono::floor<std::chrono::seconds>(at));
}

Status write_snapshot_file(const std::filesystem::path& folder, const std::string& name, const std::string& document) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail("Failed to create snapshot directory: " + ec.message());
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
  if (ec) return fail("Failed to create snapshot directory: " + ec.message());
  if (auto written = write_file_atomically(folder / name, document, 0600); !written)
    return fail("Failed to write snapshot: " + written.error());
  // A file left by an older build keeps its mode through the rename; this one is the practice's.
  std::filesystem::permissions(folder / name, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace, ec);
  if (ec) return fail("Failed to write snapshot: " + ec.message());
  return ok();
}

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

asio::awaitable<Result<SnapshotSummary>> local_sync_export_snapshot(std::shared_ptr<const LanSyncHost> app,
                                                                    std::string device_id,
                                                                    std::string organization_id) {
  auto pool = open_active_db_pool(*app);
  if (!pool) co_return fail(pool.error());
  auto exported = export_snapshot(*pool, *app->context->clock, device_id, organization_id);
  (*pool)->close();
  if (!exported) co_return fail(exported.error());
  if (app->context->paths.data_dir.empty())
    co_return fail(std::string("Failed to get app data dir: no application data directory"));
  const auto folder = app->context->paths.data_dir / kSnapshotFolder;
  const std::string name = snapshot_file_name(app->context->clock->wall());
  auto writing = on_blocking_pool([folder, name, document = std::move(exported->document)]() {
    auto written = write_snapshot_file(folder, name, document);
    return FileWork{written.has_value(), written ? std::string() : std::string(written.error()), {}};
  });
  FileWork written = co_await std::move(writing);
  if (!written.done) {
    if (written.error == kTaskFailed) co_return fail("Failed to write snapshot: " + written.error);
    co_return fail(written.error);
  }
  co_return summary_of(exported->metadata);
}

asio::awaitable<Result<SnapshotSummary>> local_sync_import_snapshot(std::shared_ptr<const LanSyncHost> app,
                                                                    std::string snapshot_path) {
  auto reading = on_blocking_pool([snapshot_path]() { return read_snapshot_text(snapshot_path); });
  FileWork read = co_await std::move(reading);
  if (!read.done) co_return fail("Failed to read snapshot file: " + read.error);

  std::optional<std::string> open_organization;
  if (app->active_database) {
    if (auto info = app->active_database->get()) open_organization = info->organization_id;
  }
  // Read once: the text goes as soon as it is read into rows, the rows as soon as they are imported.
  auto parsed = deserialize_snapshot_data(read.text);
  std::string().swap(read.text);
  if (!parsed) co_return fail("Invalid snapshot payload: " + parsed.error());
  if (auto matches = check_snapshot_organization(open_organization, parsed->metadata.organization_id); !matches)
    co_return fail(matches.error());

  auto pool = open_active_db_pool(*app);
  if (!pool) co_return fail(pool.error());
  struct Closing {
    db::PoolHandle pool;
    ~Closing() { pool->close(); }
  } closing{*pool};
  if (auto migrated = db::migrations::run_migrations(*pool, app->context.get(), db::migrations::default_migration_hooks());
      !migrated)
    co_return fail("Failed to run migrations on snapshot target DB: " + migrated.error());
  if (!app->bridges) co_return fail(std::string("Failed to import snapshot: the program's tables are not registered"));
  SnapshotImportOptions options;
  if (open_organization) options.expected_org_hash = compute_org_hash(*open_organization);
  options.verify_device_directory = app->verify_device_directory;
  auto imported = import_snapshot(*pool, *app->context, *app->bridges, std::move(*parsed), options);
  if (!imported) co_return fail(imported.error());
  co_return summary_of(*imported);
}

}  // namespace kalvoro::local_sync
