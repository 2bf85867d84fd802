#include "main/commands/roles.hpp"

#include "core/ids.hpp"
#include "main/commands/common.hpp"

namespace kalvoro::main {
namespace {

using json::Field;

struct CreateRoleInput {
  std::string name;
  std::optional<std::string> description;
  std::vector<std::string> permissions;
  std::optional<std::string> color;
  KALVORO_JSON_RECORD(CreateRoleInput, name, description, permissions, color)
};

struct UpdateRoleInput {
  std::optional<std::string> name;
  Field<std::string> description;
  std::optional<std::vector<std::string>> permissions;
  Field<std::string> color;
  std::optional<bool> is_active;
  KALVORO_JSON_RECORD(UpdateRoleInput, name, description, permissions, color, is_active)
};

// Absent leaves the column, null clears it, a text replaces it.
std::optional<std::optional<std::string>> three_state(const Field<std::string>& f) {
  if (f.absent()) return std::nullopt;
  if (f.is_null()) return std::optional<std::string>{};
  return std::optional<std::string>{f.value()};
}

}  // namespace

void register_role_commands(CommandRegistry& registry) {
  registry.add_task("get_roles", [](CommandContext& ctx) -> CommandResult {
    auto conn = acquire_connection(ctx);
    if (!conn) return fail(conn.error());
    return db::roles::get_roles(conn->get());
  });

  registry.add_task("get_role", [](CommandContext& ctx) -> CommandResult {
    auto id = ctx.args().required<std::string>("id");
    if (!id) return fail(id.error());
    auto conn = acquire_connection(ctx);
    if (!conn) return fail(conn.error());
    return db::roles::get_role(conn->get(), *id);
  });

  registry.add_task("get_all_roles", [](CommandContext& ctx) -> CommandResult {
    auto conn = acquire_connection(ctx);
    if (!conn) return fail(conn.error());
    return db::roles::get_all_roles(conn->get());
  });

  registry.add_task("create_role", [](CommandContext& ctx) -> CommandResult {
    auto input = ctx.args().required<CreateRoleInput>("input");
    if (!input) return fail(input.error());
    auto conn = acquire_connection(ctx);
    if (!conn) return fail(conn.error());
    db::roles::CreateRoleInput in{input->name, input->description, input->permissions, input->color};
    auto role = db::roles::create_role(conn->get(), in, "role-" + new_uuid_v4(), now_text(ctx.app()));
    conn->release();
    if (!role) return fail(role.error());
    refresh_access_role(ctx.app());
    return role;
  });

  registry.add_task("update_role", [](CommandContext& ctx) -> CommandResult {
    auto args = ctx.args().decode<std::string, UpdateRoleInput>({"id", "input"});
    if (!args) return fail(args.error());
    auto& [id, input] = *args;
    auto app = ctx.state<AppContext>("app");
    if (!app) return fail(app.error());
    auto conn = acquire_connection(ctx);
    if (!conn) return fail(conn.error());
    db::roles::UpdateRoleInput in{input.name, three_state(input.description), input.permissions,
                                  three_state(input.color), input.is_active};
    auto done = db::roles::update_role(conn->get(), id, in, now_text(ctx.app()), staff_stamper(*app));
    conn->release();
    if (!done) return fail(done.error());
    refresh_access_role(ctx.app());
    return Json(true);
  });

  registry.add_task("delete_role", [](CommandContext& ctx) -> CommandResult {
    auto id = ctx.args().required<std::string>("id");
    if (!id) return fail(id.error());
    auto conn = acquire_connection(ctx);
    if (!conn) return fail(conn.error());
    auto done = db::roles::delete_role(conn->get(), *id);
    conn->release();
    if (!done) return fail(done.error());
    refresh_access_role(ctx.app());
    return Json(true);
  });
}

}  // namespace kalvoro::main
