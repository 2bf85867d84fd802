/*
 * Registers the administration commands of LAN sync, which gather what the replication layer needs
 * and hand its result back to the page. The coordinator, the host and the signed-in member are
 * looked up from the command context on each call that needs them, so nothing is cached here
 * between calls. Commands that open a database pool of their own close it before they return.
 * Removing a member has two halves in a fixed order: the devices are revoked first, and only then
 * is the member closed out of the chat. Commands that bring data in from a file refresh the access
 * role once they succeed.
 */
#include "app/commands/local_sync.hpp"

// g++ 12 pairs the coroutine frame's sized delete with the wrong allocation function when it
// inlines Asio's awaitable frames at -O2; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdint>
#include <fmt/format.h>
#include <string>
#include <vector>

#include "core/app_context.hpp"
#include "database/active_database.hpp"
#include "domains/chat/departed_members.hpp"
#include "gateway/common.hpp"
#include "gateway/file_access.hpp"
#include "session_state.hpp"
#include "replication/active_db.hpp"
#include "replication/coordinator.hpp"
#include "replication/coordinator_sends.hpp"
#include "replication/file_route.hpp"
#include "domains/peers/device_revocation.hpp"
#include "replication/snapshot_files.hpp"
#include "replication/stuck_report.hpp"
#include "replication/lan_admin.hpp"
#include "replication/snapshot_document.hpp"

namespace kalvoro::main {
namespace {

// Shared by revoking and restoring a device. The page names only the device; the member who acts
// is read from the session instead.
struct DeviceArgs {
  std::string device_id;
  KALVORO_ARGS(DeviceArgs, device_id)
};

// Names the member whose devices are revoked, not the member who asks for it.
struct UserArgs {
  std::string user_id;
  KALVORO_ARGS(UserArgs, user_id)
};

struct ExportArgs {
  std::string device_id;
  std::string organization_id;
  KALVORO_ARGS(ExportArgs, device_id, organization_id)
};

struct ImportArgs {
  std::string snapshot_path;
  KALVORO_ARGS(ImportArgs, snapshot_path)
};

struct MakeJoinFileArgs {
  std::string device_id;
  std::string folder;
  KALVORO_ARGS(MakeJoinFileArgs, device_id, folder)
};

struct TakeJoinFileArgs {
  std::string path;
  KALVORO_ARGS(TakeJoinFileArgs, path)
};

struct OrganizationArgs {
  std::string organization_id;
  KALVORO_ARGS(OrganizationArgs, organization_id)
};

// Gives nullopt both when no session state is registered and when the session holds no member, so
// callers treat the two cases alike.
std::optional<std::string> signed_in_user(AppHandle& app) {
  auto session = app.try_state<session_state::SessionState>();
  return session ? session->read_session_value() : std::nullopt;
}

// The chat half of removing a member, with the coordinator held to the end: it is not started or
// stopped meanwhile.
boost::asio::awaitable<void> close_member_out_of_chat(std::shared_ptr<local_sync::ManagedCoordinator> coordinator,
                                                      std::shared_ptr<const local_sync::LanSyncHost> host,
                                                      std::string user_id) {
  // The device id is fetched before the coordinator is held for reading below, so the lookup and
  // the hold do not overlap.
  auto asking = local_sync::get_sync_device_id(coordinator, host);
  std::string device_id = co_await std::move(asking);
  auto pool = local_sync::open_active_db_pool(*host);
  if (!pool) {
    // This coroutine has no result to carry an error, so a database that does not open is logged
    // and the chat step is skipped. The id can still be printed because it is moved away only
    // further down.
    host->log->err(fmt::format("[LocalSync] could not close {} out of the team chat: {}", user_id, pool.error()));
    co_return;
  }
  {
    // The inner block bounds the read hold: it lasts across the awaited chat work, which uses the
    // coordinator's state, and is given up before the pool is closed.
    auto pending = coordinator->read();
    auto c = co_await std::move(pending);
    // The context, the pool and the state go in by reference, so this call must be awaited to its
    // end inside the block. Moving the await below the brace would leave it with a state that is
    // no longer held.
    auto closing = chat::close_member_out_of_chat(*host->context, *pool, c->state, std::move(device_id),
                                                  std::move(user_id), host->log);
    co_await std::move(closing);
  }
  (*pool)->close();
}

}  // namespace

void register_local_sync_admin_commands(CommandRegistry& registry) {
  registry.command("local_sync_device_management_role",
                   [](CommandContext& ctx) -> Result<local_sync::DeviceManagementRole> {
                     ASSIGN_OR_RETURN(auto pool, local_sync::open_active_db_pool(*local_sync_host(ctx)));
                     // The answer is kept in a local so that the pool is closed whether the role
                     // was found or not. Without a signed-in member the role is still asked for,
                     // with nullopt as the user.
                     auto role = local_sync::device_management_role(pool, signed_in_user(ctx.app()));
                     pool->close();
                     return role;
                   });
  registry.command("local_sync_revoke_device",
                   [](CommandContext& ctx, DeviceArgs a) -> boost::asio::awaitable<Result<std::int64_t>> {
                     auto revoking = local_sync::local_sync_revoke_device(
                         local_sync_coordinator(ctx.app()), local_sync_host(ctx), signed_in_user(ctx.app()),
                         std::move(a.device_id));
                     co_return co_await std::move(revoking);
                   });
  registry.command("local_sync_unrevoke_device",
                   [](CommandContext& ctx, DeviceArgs a) -> boost::asio::awaitable<Result<std::int64_t>> {
                     auto restoring = local_sync::local_sync_unrevoke_device(
                         local_sync_coordinator(ctx.app()), local_sync_host(ctx), signed_in_user(ctx.app()),
                         std::move(a.device_id));
                     co_return co_await std::move(restoring);
                   });
  registry.command("local_sync_revoke_devices_for_user",
                   [](CommandContext& ctx, UserArgs a) -> boost::asio::awaitable<Result<std::int64_t>> {
                     auto coordinator = local_sync_coordinator(ctx.app());
                     auto host = local_sync_host(ctx);
                     // The user id is copied here, not moved, because the chat step below needs it
                     // again.
                     auto revoking =
                         local_sync::revoke_member_devices(coordinator, host, signed_in_user(ctx.app()), a.user_id);
                     auto revoked = co_await std::move(revoking);
                     // A failed revocation ends the command here, so the member is not closed out
                     // of the chat while the devices stay as they were.
                     if (!revoked) co_return fail(revoked.error());
                     auto closing = close_member_out_of_chat(coordinator, host, std::move(a.user_id));
                     co_await std::move(closing);
                     // The count comes from the revocation alone. If it reports 3 and the chat
                     // step then cannot open the database, the page still gets 3 and the chat
                     // failure appears only in the log.
                     co_return revoked->total;
                   });
  registry.command("local_sync_list_authorized_devices",
                   [](CommandContext& ctx) -> Result<std::vector<local_sync::AuthorizedDevice>> {
                     ASSIGN_OR_RETURN(auto pool, local_sync::open_active_db_pool(*local_sync_host(ctx)));
                     // The result is stored before the pool is closed and returned afterwards, so
                     // a failed listing closes the pool too.
                     auto listed = local_sync::list_authorized_devices(pool);
                     pool->close();
                     return listed;
                   });
  registry.command("local_sync_export_snapshot",
                   [](CommandContext& ctx, ExportArgs a) -> boost::asio::awaitable<Result<local_sync::SnapshotSummary>> {
                     // Needs only the host: an export goes ahead without asking the coordinator,
                     // so it does not depend on one running.
                     auto exporting = local_sync::local_sync_export_snapshot(local_sync_host(ctx), std::move(a.device_id),
                                                                             std::move(a.organization_id));
                     co_return co_await std::move(exporting);
                   });
  registry.command("local_sync_import_snapshot",
                   [](CommandContext& ctx, ImportArgs a) -> boost::asio::awaitable<Result<local_sync::SnapshotSummary>> {
                     // Only a file the open dialog handed the page (or one in the program's own
                     // folders): nothing else is read, not even to say whether it exists.
                     auto chosen = readable_path(ctx.app(), a.snapshot_path);
                     if (!chosen) co_return fail(chosen.error());
                     // The importer gets the path that the check returned, not the text the page
                     // sent. Keep it so, or the check and the read could concern different files.
                     auto importing = local_sync::local_sync_import_snapshot(local_sync_host(ctx), chosen->string());
                     auto imported = co_await std::move(importing);
                     // The imported staff and roles may change what the member may do.
                     if (imported) refresh_access_role(ctx.app());
                     co_return imported;
                   });
  registry.command("local_sync_file_route_waiting",
                   [](CommandContext& ctx) -> boost::asio::awaitable<Result<std::vector<local_sync::FileRouteWaiting>>> {
                     // Takes no arguments from the page; the coordinator and the host are all the
                     // listing works from.
                     auto listing = local_sync::local_sync_file_route_waiting(local_sync_coordinator(ctx.app()),
                                                                              local_sync_host(ctx));
                     co_return co_await std::move(listing);
                   });
  registry.command("local_sync_make_join_file",
                   [](CommandContext& ctx,
                      MakeJoinFileArgs a) -> boost::asio::awaitable<Result<local_sync::MadeJoinFileSummary>> {
                     // Only a folder the folder dialog handed the page, or one of the program's own.
                     auto folder = usable_folder(ctx.app(), a.folder);
                     if (!folder) co_return fail(folder.error());
                     // The file is written to the folder as the check returned it, while the
                     // device id is passed on as the page gave it.
                     auto making = local_sync::local_sync_make_join_file(local_sync_coordinator(ctx.app()),
                                                                         local_sync_host(ctx), std::move(a.device_id),
                                                                         *folder);
                     co_return co_await std::move(making);
                   });
  registry.command("local_sync_take_join_file",
                   [](CommandContext& ctx,
                      TakeJoinFileArgs a) -> boost::asio::awaitable<Result<local_sync::TakenJoinFileSummary>> {
                     // The same gate as for a snapshot import: a refused path ends the command
                     // with the check's own error, before the coordinator is looked up.
                     auto chosen = readable_path(ctx.app(), a.path);
                     if (!chosen) co_return fail(chosen.error());
                     auto taking = local_sync::local_sync_take_join_file(local_sync_coordinator(ctx.app()),
                                                                         local_sync_host(ctx), *chosen);
                     auto taken = co_await std::move(taking);
                     // The practice's staff and roles may change what the member may do.
                     if (taken) refresh_access_role(ctx.app());
                     // Returned unchanged in both cases; after a failure the access role has not
                     // been refreshed.
                     co_return taken;
                   });
  registry.command("local_sync_rotate_org_key",
                   [](CommandContext& ctx, OrganizationArgs a) -> boost::asio::awaitable<Status> {
                     // The result is a bare status, so the page learns whether the rotation
                     // succeeded but receives no key material from this command.
                     auto rotating = local_sync::local_sync_rotate_org_key(local_sync_coordinator(ctx.app()),
                                                                           local_sync_host(ctx),
                                                                           std::move(a.organization_id));
                     co_return co_await std::move(rotating);
                   });
  registry.command("local_sync_stuck_changes",
                   [](CommandContext& ctx) -> boost::asio::awaitable<Result<local_sync::StuckChangesReport>> {
                     // Asked before the pool is taken, so no pool is held across the wait. The
                     // report therefore describes the role as it was at this moment, even if
                     // leadership changes while it is being read.
                     auto asking = local_sync::local_sync_is_leader(local_sync_coordinator(ctx.app()));
                     const bool is_leader = co_await std::move(asking);
                     // Unlike the commands above that open a pool, this one borrows the pool the
                     // program already manages, which is why it does not close it. A missing
                     // holder gives the fixed "not open" error; a holder that cannot hand out a
                     // pool gives its own error.
                     auto holder = ctx.app().try_state<db::DatabasePool>();
                     if (!holder) co_return fail(std::string(db::kDatabaseNotOpenError));
                     auto pool = holder->take();
                     if (!pool) co_return fail(pool.error());
                     co_return local_sync::read_stuck_changes_report(*pool, is_leader);
                   });
}

}  // namespace kalvoro::main
