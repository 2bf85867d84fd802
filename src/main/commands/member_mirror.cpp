#include "main/commands/member_mirror.hpp"

// g++ 12 pairs the coroutine frame's sized delete with the wrong allocation function when it
// inlines Asio's awaitable frames at -O2; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "auth/cloud_auth.hpp"
#include "auth/org_roster.hpp"
#include "core/app_context.hpp"
#include "db/member_mirror.hpp"
#include "db/mod.hpp"
#include "main/commands/common.hpp"
#include "net/cloud_endpoint.hpp"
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
  registry.add_coroutine("org_member_mirror_set", [](CommandContext& ctx) -> boost::asio::awaitable<CommandResult> {
    auto session = ctx.state<session_state::SessionState>("session");
    if (!session) co_return fail(session.error());
    if (auto user = (*session)->require_session_value(); !user) co_return fail(user.error());
    auto tokens = ctx.app().try_state<auth::AccessTokenStore>();
    if (!tokens) co_return fail(std::string(session_state::kAuthRequired));
    auto token = tokens->service_token();
    if (!token) co_return fail(token.error());
    auto org = active_organization(ctx);
    if (!org) co_return fail(org.error());
    if (!org->id) co_return fail(std::string(kNoOrganization));

    auto endpoint = net::effective_cloud_endpoint(ctx.app().try_state<net::CloudEndpoint>().get());
    auto fetching = auth::fetch_org_roster(std::move(endpoint), *std::move(token), *org->id);
    auto roster = co_await std::move(fetching);
    if (!roster) co_return fail(roster.error());
    if (roster->empty()) co_return fail(std::string(kEmptyRoster));

    auto now = now_text(ctx.app());
    auto work = [pool = org->pool, members = *std::move(roster), now]() -> Result<std::int64_t> {
      auto conn = pool->acquire();
      if (!conn) return fail(conn.error());
      return mirror::replace_mirror(conn->get(), members, now);
    };
    auto pending = run_blocking_result(ctx, std::move(work));
    Result<std::int64_t> written = co_await std::move(pending);
    if (!written) co_return fail(written.error());
    refresh_access_role(ctx.app());
    co_return Json(*written);
  });

  registry.add_task("org_member_mirror_list", [](CommandContext& ctx) -> CommandResult {
    auto conn = acquire_connection(ctx);
    if (!conn) return fail(conn.error());
    auto rows = mirror::list_mirror(conn->get());
    if (!rows) return fail(rows.error());
    Json out = Json::array();
    for (const auto& r : *rows) out.push_back(json::encode(r));
    return out;
  });

  registry.add_task("org_member_mirror_last_synced", [](CommandContext& ctx) -> CommandResult {
    auto conn = acquire_connection(ctx);
    if (!conn) return fail(conn.error());
    auto latest = mirror::last_synced(conn->get());
    if (!latest) return fail(latest.error());
    return *latest ? Json(**latest) : Json(nullptr);
  });

  // Emptying the mirror while a member works in an organization would change that member's
  // standing, so it is done only once nobody is signed in or no organization is open.
  registry.add_task("org_member_mirror_clear", [](CommandContext& ctx) -> CommandResult {
    auto session = ctx.state<session_state::SessionState>("session");
    if (!session) return fail(session.error());
    auto org = active_organization(ctx);
    if (!org) return fail(org.error());
    if ((*session)->read_session_value() && org->id) return fail(std::string(kClearRefused));
    auto conn = org->pool->acquire();
    if (!conn) return fail(conn.error());
    auto removed = mirror::clear_mirror(conn->get());
    if (!removed) return fail(removed.error());
    refresh_access_role(ctx.app());
    return Json(*removed);
  });
}

}  // namespace kalvoro::main
