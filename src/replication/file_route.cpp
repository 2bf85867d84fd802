/*
 * Carries a practice to a new device by file, in three commands: list the devices still waiting,
 * write the file for one of them, and take such a file in. Each command opens its own database
 * pool, does the slow work on the blocking pool while the coroutine waits, and closes the pool
 * after that work has ended. The stored request links the first two: making a file needs one and
 * stamps it with the time. Taking a file in ends by resetting connection state, so the file must
 * be fully laid in before that step.
 */
#include "replication/file_route.hpp"

// g++ 12 pairs the coroutine frame's sized delete with the wrong allocation function when it
// inlines Asio's awaitable frames at -O2; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "core/app_context.hpp"
#include "core/blocking.hpp"
#include "core/time.hpp"
#include "database/active_database.hpp"
#include "database/device_settings.hpp"
#include "replication/active_db.hpp"
#include "replication/invitations.hpp"
#include "replication/peer_secret.hpp"
#include "replication/sealed_frame.hpp"
#include "replication/snapshot_files.hpp"
#include "replication/snapshot_import.hpp"

namespace kalvoro::local_sync {

namespace {

struct Joining {
  std::string device_id;
  std::string organization_id;
  std::string org_hash;
};

// Gives nothing when sync has no config. The values are copied out, so the read guards end with
// this coroutine and the long file work runs without holding them.
asio::awaitable<std::optional<Joining>> configured(const std::shared_ptr<ManagedCoordinator>& coordinator) {
  auto pending = coordinator->read();
  auto c = co_await std::move(pending);
  auto pending_state = c->state->read();
  auto cs = co_await std::move(pending_state);
  if (!cs->config) co_return std::nullopt;
  co_return Joining{cs->config->device_id, cs->config->organization_id, compute_org_hash(cs->config->organization_id)};
}

// Progress by the mebibyte, as the pieces go.
std::function<void(std::uint64_t)> progress_to(const std::shared_ptr<const LanSyncHost>& app, std::string op) {
  // The callback holds its own share of the host object, as it is called from the blocking work.
  // Without a context it does nothing.
  return [app, op = std::move(op)](std::uint64_t bytes) {
    if (!app->context) return;
    nlohmann::ordered_json payload;
    payload["op"] = op;
    payload["bytes"] = bytes;
    app->context->emit(kFileProgressEvent, payload);
  };
}

// A device id as a part of a file name: letters, digits, '-' and '_' kept, anything else '_'.
std::string name_part(std::string_view id) {
  // Works on bytes, at most the first 64: "../x" becomes "___x", so an id cannot lead out of the
  // chosen folder, and a two-byte UTF-8 letter becomes "__". Different ids may give the same part
  // ("a.b" and "a b"), so the result is for file names, not for telling devices apart.
  std::string out;
  for (char ch : id.substr(0, 64)) {
    const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                       ch == '_';
    out.push_back(plain ? ch : '_');
  }
  return out;
}

// The pool opened for one command, closed however the command ends.
struct ClosedAtEnd {
  db::PoolHandle pool;
  ~ClosedAtEnd() { pool->close(); }
};

// No claim found counts as keys not sent, and so does a claim that was begun but not completed;
// such a device goes on waiting.
bool keys_went_out(const db::PoolHandle& pool, std::string_view device_id) {
  auto served = served_claim(pool, device_id);
  return served && served->completed;
}

}  // namespace

asio::awaitable<Result<std::vector<FileRouteWaiting>>> local_sync_file_route_waiting(
    std::shared_ptr<ManagedCoordinator> coordinator, std::shared_ptr<const LanSyncHost> app) {
  (void)coordinator;
  auto pool = open_active_db_pool(*app);
  if (!pool) co_return fail(pool.error());
  auto ex = co_await asio::this_coro::executor;
  auto listing = run_blocking_on(blocking_pool_for(ex), [pool = *pool]() -> Result<std::vector<FileRouteWaiting>> {
    ASSIGN_OR_RETURN(auto requests, file_route_requests(pool));
    std::vector<FileRouteWaiting> out;
    for (auto& r : requests) {
      // A stored request outlives its use, so it is filtered here: once the keys went out, the
      // device leaves the list.
      if (keys_went_out(pool, r.device_id)) continue;
      out.push_back(FileRouteWaiting{std::move(r.device_id), std::move(r.device_name), std::move(r.refused_at),
                                     std::move(r.file_made_at)});
    }
    return out;
  });
  // Closed only after the listing was awaited, since the work uses this same pool. Errors from the
  // work come back in `listed`, so this one call covers them too.
  auto listed = co_await std::move(listing);
  (*pool)->close();
  co_return listed;
}

asio::awaitable<Result<MadeJoinFileSummary>> local_sync_make_join_file(std::shared_ptr<ManagedCoordinator> coordinator,
                                                                       std::shared_ptr<const LanSyncHost> app,
                                                                       std::string device_id,
                                                                       std::filesystem::path folder) {
  auto allowed = co_await require_hosting_device(coordinator, "make a practice file for a new device");
  if (!allowed) co_return fail(allowed.error());
  auto own = co_await configured(coordinator);
  if (!own) co_return fail(std::string("Sync is not started on this device; start it on the Sync & Devices page."));
  auto pool = open_active_db_pool(*app);
  if (!pool) co_return fail(pool.error());
  const ClosedAtEnd closing{*pool};
  // The time is cut to whole seconds before formatting, or the fraction would land in the name:
  // 05:06:07.9 is written as 050607.
  const std::string name = fmt::format("practice_for_{}_{:%Y%m%d_%H%M%S}{}", name_part(device_id),
                                       std::chrono::floor<std::chrono::seconds>(app->context->clock->wall()),
                                       kJoinFileExtension);
  const std::filesystem::path path = folder / name;
  // Everything is captured by value, because the work runs on another thread.
  auto work = [pool = *pool, app, own = *own, device_id, path]() -> Result<MadeJoinFileSummary> {
    auto request = file_route_request(pool, device_id);
    // Checked again at the moment of making: the keys may have gone out since the caller saw the
    // list, and the request supplies the recipient's public key for the file.
    if (!request || keys_went_out(pool, device_id)) return fail(std::string(kFileRouteNotWaiting), ErrorKind::NotFound);
    const Clock& clock = *app->context->clock;
    auto made = write_join_file(pool, clock, own.device_id, own.organization_id,
                                JoinFileTarget{device_id, request->recipient_pubkey_b64, own.org_hash}, path,
                                progress_to(app, "make"));
    if (!made) return fail("Failed to make the practice file: " + made.error(), made.error().kind());
    request->file_made_at = utc_timestamp_now(clock);
    // The request is stamped after the file is written. If the stamp cannot be stored, the file is
    // deleted, so no file stays behind that the request does not record; a failed delete is
    // ignored in favour of the first error.
    if (auto noted = note_file_route_request(pool, clock, *request); !noted) {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
      return fail("Failed to make the practice file: " + noted.error());
    }
    app->log->out(fmt::format("[LocalSync] Practice file made for {}: {} bytes at position {}", log_text(device_id),
                              made->size_bytes, made->header.position));
    return MadeJoinFileSummary{path.string(), made->size_bytes, made->header.position};
  };
  auto ex = co_await asio::this_coro::executor;
  auto making = run_blocking_on(blocking_pool_for(ex), std::move(work));
  co_return co_await std::move(making);
}

asio::awaitable<Result<TakenJoinFileSummary>> local_sync_take_join_file(std::shared_ptr<ManagedCoordinator> coordinator,
                                                                        std::shared_ptr<const LanSyncHost> app,
                                                                        std::filesystem::path path) {
  auto own = co_await configured(coordinator);
  if (!own) co_return fail(std::string(kNotJoining));
  // The file is opened with the key this device keeps for its join, looked up by org hash and
  // device id. Without it there is nothing to open the file with.
  auto joining = load_joining_key(app->context->keyring.get(), *process_peer_secret_cache(), own->org_hash,
                                  own->device_id);
  if (!joining) co_return fail(std::string(kNotJoining));
  if (!app->bridges) co_return fail(std::string("Failed to open the practice file: the program's tables are not registered"));
  auto pool = open_active_db_pool(*app);
  if (!pool) co_return fail(pool.error());
  const ClosedAtEnd closing{*pool};
  auto work = [pool = *pool, app, own = *own, key = *joining, path]() -> Result<TakenJoinFileSummary> {
    auto bootstrapped = db::device_settings::get_device_setting(pool, "lan_sync_bootstrapped");
    // Three tests in one: the read worked, the setting exists, and its value is "true". In all
    // other cases the work goes on.
    if (bootstrapped && *bootstrapped && **bootstrapped == "true")
      return fail(std::string("This device already holds the practice; it needs no practice file."));
    auto opened = open_join_file(path, own.device_id, own.org_hash, key, progress_to(app, "open"));
    if (!opened) return fail(opened.error());
    // Scanning comes before the import, so unreadable contents or another practice's id are
    // refused before a row is laid in.
    auto scanned = scan_snapshot(*opened->source);
    if (!scanned) return fail("The practice file's contents could not be read: " + scanned.error(), ErrorKind::Corrupt);
    if (scanned->metadata.organization_id != own.organization_id)
      return fail(std::string(kJoinFileOtherPractice), ErrorKind::NotForThisDevice);
    SnapshotImportOptions options{own.org_hash, app->verify_device_directory};
    auto imported = import_scanned_snapshot(pool, *app->context, *app->bridges, *opened->source, *scanned, options);
    if (!imported) return fail("The practice file could not be laid in: " + imported.error(), imported.error().kind());
    // Runs after the import because it works on the chat messages that have just landed; the hook
    // is optional.
    if (app->index_landed_chat_messages) app->index_landed_chat_messages(pool);
    const PendingFileJoin pending{opened->header.host_device, opened->header.position,
                                  opened->header.position_change_id};
    // Noted only once the import succeeded, so the note cannot name a practice that was not laid
    // in. It keeps the host, position and change id from the file's header.
    RETURN_IF_ERROR(note_pending_file_join(pool, *app->context->clock, pending));
    app->log->out(fmt::format("[LocalSync] Practice file taken in from {} at position {}",
                              log_text(pending.host_device), pending.position));
    TakenJoinFileSummary out{pending.host_device, pending.position, {}};
    for (const auto& [table, n] : imported->entity_counts.entries) out.entity_counts[table] = n;
    return out;
  };
  auto ex = co_await asio::this_coro::executor;
  auto taking = run_blocking_on(blocking_pool_for(ex), std::move(work));
  auto taken = co_await std::move(taking);
  // A failed take leaves the connection state as it was, the earlier refusal included.
  if (!taken) co_return taken;
  // The connection starts again and asks for the keys alone.
  {
    // Locks are taken from the outside in: coordinator, its state, then the sync state, and are
    // held together to the end of the block. A read lock is enough on the coordinator, as the
    // changes are made in the inner objects. The flag is set only when a client exists, while the
    // snapshot refusal is cleared either way.
    auto pending = coordinator->read();
    auto c = co_await std::move(pending);
    auto pending_state = c->state->write();
    auto cs = co_await std::move(pending_state);
    if (cs->client) cs->invite_code_changed = true;
    auto pending_sync = cs->sync_state->write();
    auto s = co_await std::move(pending_sync);
    s->snapshot_refusal.reset();
  }
  co_return taken;
}

}  // namespace kalvoro::local_sync
