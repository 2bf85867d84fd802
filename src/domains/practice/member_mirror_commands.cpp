#include "domains/practice/member_mirror_commands.hpp"

// g++ 12 pairs the coroutine frame's sized delete with the wrong allocation function when it
// inlines Asio's awaitable frames at -O2; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "auth/cloud_auth.hpp"
#include "auth/org_roster.hpp"
#include "core/app_context.hpp"
#include "auth/member_mirror.hpp"
#include "database/active_database.hpp"
#include "gateway/common.hpp"
#include "net/cloud_endpoint.hpp"
#include "replication/coordinator_state.hpp"
#include "replication/lan_host.hpp"
#include "session_state.hpp"

namespace kalvoro::main {
namespace {

namespace mirror = db::member_mirror;

constexpr std::string_view kNoOrganization = "No organization is open on this device.";
constexpr std::string_view kOrganizationChanged = "The organization changed while its members were being read.";
constexpr std::string_view kEmptyRoster = "listMembers: the cloud listed no members; the member list was kept";
constexpr std::string_view kClearRefused =
    "The member list is cleared only at sign-out or when leaving the organization.";

// The active organization and its pool, read together: a switch in between is refused.
struct ActiveOrganization {
  std::optional<std::string> id;
  db::PoolHandle pool;
};

Result<ActiveOrganization> active_organization(CommandContext& ctx) {
  auto active = ctx.app().try_state<db::ActiveDatabase>();
  auto before = active ? active->get() : std::nullopt;
  auto pool = database_pool(ctx);
  if (!pool) return fail(pool.error());
  auto after = active ? active->get() : std::nullopt;
  if (before != after) return fail(std::string(kOrganizationChanged));
  return ActiveOrganization{after ? after->organization_id : std::nullopt, *pool};
}

}  // namespace

void register_member_mirror_commands(CommandRegistry& registry) {
  // The roster comes from the cloud, read with the signed-in member's token; the page's `members`
  // argument is not used, since whoever writes the mirror decides who is an owner here. A failed
  // read keeps the mirror as it was.
  registry.command("org_member_mirror_set", [](CommandContext& ctx) -> boost::asio::awaitable<Result<std::int64_t>> {
    CO_ASSIGN_OR_RETURN(auto session, ctx.state<session_state::SessionState>("session"));
    CO_RETURN_IF_ERROR(session->require_session_value());
    auto tokens = ctx.app().try_state<auth::AccessTokenStore>();
    if (!tokens) co_return fail(std::string(session_state::kAuthRequired));
    CO_ASSIGN_OR_RETURN(auto token, tokens->service_token());
    CO_ASSIGN_OR_RETURN(auto org, active_organization(ctx));
    if (!org.id) co_return fail(std::string(kNoOrganization));

    auto endpoint = net::effective_cloud_endpoint(ctx.app().try_state<net::CloudEndpoint>().get());
    auto fetching = auth::fetch_org_roster(std::move(endpoint), std::move(token), *org.id);
    auto roster = co_await std::move(fetching);
    if (!roster) co_return fail(roster.error());
    if (roster->empty()) co_return fail(std::string(kEmptyRoster));

    auto now = now_text(ctx.app());
    auto work = [pool = org.pool, members = *std::move(roster), now]() -> Result<std::int64_t> {
      ASSIGN_OR_RETURN(auto conn, pool->acquire());
      return mirror::replace_mirror(conn.get(), members, now);
    };
    auto pending = run_blocking_result(ctx, std::move(work));
    Result<std::int64_t> written = co_await std::move(pending);
    if (!written) co_return fail(written.error());
    refresh_access_role(ctx.app());
    // The chat's contacts and the pages that name members read the new roster now, not at their next poll.
    if (auto app = ctx.app().try_state<AppContext>()) app->emit("sync://data-updated", {{"entityType", "org_member_mirror"}});
    // Whoever left the roster leaves the private chat rooms; nothing of that fails the call.
    auto coordinator = ctx.app().try_state<local_sync::ManagedCoordinator>();
    auto host = ctx.app().try_state<local_sync::LanSyncHost>();
    if (coordinator && host && host->prune_departed_room_members) {
      local_sync::SharedCoordinatorState state;
      {
        auto reading = coordinator->read();
        auto c = co_await std::move(reading);
        state = c->state;
      }
      auto pruning = run_blocking_result(ctx, [host, pool = org.pool, state]() -> Status {
        host->prune_departed_room_members(pool, state);
        return ok();
      });
      (void)co_await std::move(pruning);
    }
    co_return *written;
  });

  registry.command("org_member_mirror_list", [](db::Connection& db) { return mirror::list_mirror(db); });

  registry.command("org_member_mirror_last_synced", [](db::Connection& db) { return mirror::last_synced(db); });

  // Emptying the mirror while a member works in an organization would change that member's
  // standing, so it is done only once nobody is signed in or no organization is open.
  registry.command("org_member_mirror_clear", [](CommandContext& ctx,
                                                 std::shared_ptr<session_state::SessionState> session)
                                                  -> Result<std::int64_t> {
    ASSIGN_OR_RETURN(auto org, active_organization(ctx));
    if (session->read_session_value() && org.id) return fail(std::string(kClearRefused));
    ASSIGN_OR_RETURN(auto conn, org.pool->acquire());
    ASSIGN_OR_RETURN(auto removed, mirror::clear_mirror(conn.get()));
    conn.release();
    refresh_access_role(ctx.app());
    return removed;
  });
}

}  // namespace kalvoro::main
