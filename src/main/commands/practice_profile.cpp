#include "main/commands/practice_profile.hpp"

#include <fmt/format.h>

#include "access_gate/access_cache.hpp"
#include "core/app_context.hpp"
#include "db/member_specialties.hpp"
#include "db/practice_profile.hpp"
#include "main/commands/common.hpp"
#include "session_state.hpp"

namespace kalvoro::main {
namespace {

namespace profile = db::practice_profile;
namespace members = db::member_specialties;

constexpr std::string_view kStaffManage = "staff:manage";

// A save of the profile: the pieces every writer needs, then `write`.
template <class Write>
CommandResult save(CommandContext& ctx, Write write) {
  auto app = ctx.state<AppContext>("context");
  if (!app) return fail(app.error());
  auto pool = database_pool(ctx);
  if (!pool) return fail(pool.error());
  if (auto s = write(**app, *pool); !s) return fail(s.error());
  return Json(nullptr);
}

// A member's own row is theirs to write; another member's row needs the right to manage staff,
// since the licence number is printed on that member's prescriptions.
Status may_write_member_row(CommandContext& ctx, std::string_view user_id) {
  auto session = ctx.state<session_state::SessionState>("session");
  if (!session) return fail(session.error());
  if (auto own = (*session)->read_session_value(); own && *own == user_id) return ok();
  auto access = ctx.state<access_gate::AccessCache>("access");
  if (!access) return fail(access.error());
  if ((*access)->permits(kStaffManage)) return ok();
  return fail(fmt::format("PERMISSION_DENIED: {}", kStaffManage));
}

}  // namespace

void register_practice_profile_commands(CommandRegistry& registry) {
  registry.add_task("get_practice_profile", [](CommandContext& ctx) -> CommandResult {
    auto conn = acquire_connection(ctx);
    if (!conn) return fail(conn.error());
    auto p = profile::read_practice_profile(conn->get());
    if (!p) return fail(p.error());
    return json::encode(*p);
  });

  registry.add_task("save_practice_profile", [](CommandContext& ctx) -> CommandResult {
    auto args = ctx.args().decode<std::optional<std::vector<std::string>>, std::optional<std::string>>(
        {"specialties", "toothNumbering"});
    if (!args) return fail(args.error());
    auto& [specialties, numbering] = *args;
    if (!specialties && !numbering) return Json(nullptr);  // nothing to save: the database is not needed
    return save(ctx, [&](const AppContext& app, const db::PoolHandle& pool) {
      return profile::save_practice_profile(app, pool, specialties, numbering);
    });
  });

  registry.add_task("save_tooth_numbering", [](CommandContext& ctx) -> CommandResult {
    auto numbering = ctx.args().required<std::string>("numbering");
    if (!numbering) return fail(numbering.error());
    return save(ctx, [&](const AppContext& app, const db::PoolHandle& pool) {
      return profile::save_tooth_numbering(app, pool, *numbering);
    });
  });

  registry.add_task("save_dental_image_types", [](CommandContext& ctx) -> CommandResult {
    auto text = ctx.args().required<std::string>("typesJson");
    if (!text) return fail(text.error());
    return save(ctx, [&](const AppContext& app, const db::PoolHandle& pool) {
      return profile::save_dental_image_types(app, pool, *text);
    });
  });

  registry.add_task("save_document_categories", [](CommandContext& ctx) -> CommandResult {
    auto text = ctx.args().required<std::string>("categoriesJson");
    if (!text) return fail(text.error());
    return save(ctx, [&](const AppContext& app, const db::PoolHandle& pool) {
      return profile::save_document_categories(app, pool, *text);
    });
  });

  registry.add_task("get_member_specialty", [](CommandContext& ctx) -> CommandResult {
    auto user = ctx.args().required<std::string>("userId");
    if (!user) return fail(user.error());
    auto conn = acquire_connection(ctx);
    if (!conn) return fail(conn.error());
    auto row = members::get_member_specialty(conn->get(), *user);
    if (!row) return fail(row.error());
    if (!*row) return Json(nullptr);
    return json::encode(**row);
  });

  registry.add_task("list_member_specialties", [](CommandContext& ctx) -> CommandResult {
    auto conn = acquire_connection(ctx);
    if (!conn) return fail(conn.error());
    auto rows = members::list_member_specialties(conn->get());
    if (!rows) return fail(rows.error());
    Json out = Json::array();
    for (const auto& r : *rows) out.push_back(json::encode(r));
    return out;
  });

  registry.add_task("set_member_specialty", [](CommandContext& ctx) -> CommandResult {
    auto args = ctx.args().decode<std::string, std::vector<std::string>>({"userId", "specialties"});
    if (!args) return fail(args.error());
    auto& [user, specialties] = *args;
    if (auto allowed = may_write_member_row(ctx, user); !allowed) return fail(allowed.error());
    return save(ctx, [&](const AppContext& app, const db::PoolHandle& pool) {
      return members::set_member_specialty(app, pool, user, specialties);
    });
  });

  registry.add_task("set_member_license", [](CommandContext& ctx) -> CommandResult {
    auto args = ctx.args().decode<std::string, std::optional<std::string>>({"userId", "licenseNumber"});
    if (!args) return fail(args.error());
    auto& [user, number] = *args;
    if (auto allowed = may_write_member_row(ctx, user); !allowed) return fail(allowed.error());
    return save(ctx, [&](const AppContext& app, const db::PoolHandle& pool) {
      return members::set_member_license(app, pool, user, number);
    });
  });
}

}  // namespace kalvoro::main
