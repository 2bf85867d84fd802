#include "main/commands/branding.hpp"

#include "core/app_context.hpp"
#include "db/branding.hpp"
#include "db/mod.hpp"
#include "main/commands/common.hpp"
#include "main/commands/files.hpp"

namespace kalvoro::main {
namespace {

namespace branding = db::branding;

struct Call {
  std::shared_ptr<AppContext> app;
  branding::BrandingStores stores;
};

// The active database's pool, plus personal.db's own while an organization is active.
Result<Call> branding_call(CommandContext& ctx) {
  auto app = ctx.state<AppContext>("context");
  if (!app) return fail(app.error());
  auto pool = database_pool(ctx);
  if (!pool) return fail(pool.error());
  Call call{*app, {*pool, nullptr}};
  std::optional<db::DatabaseInfo> info;
  if (auto active = ctx.app().try_state<db::ActiveDatabase>()) info = db::current_organization_id(*active);
  if (info && info->organization_id) {
    auto personal = branding::open_branding_database(**app);
    if (!personal) return fail(personal.error());
    call.stores.personal = *personal;
  }
  return call;
}

Result<std::optional<branding::Branding>> load(CommandContext& ctx) {
  auto call = branding_call(ctx);
  if (!call) return fail(call.error());
  return branding::load_branding(*call->app, call->stores);
}

}  // namespace

void register_branding_commands(CommandRegistry& registry) {
  registry.add_task("get_branding", [](CommandContext& ctx) -> CommandResult {
    auto b = load(ctx);
    if (!b) return fail(b.error());
    if (!*b) return Json(nullptr);
    register_acquisition_folder(ctx.app(), (*b)->acquisition_folder);
    return branding::branding_to_json(**b);
  });

  registry.add_task("is_setup_complete", [](CommandContext& ctx) -> CommandResult {
    auto b = load(ctx);
    if (!b) return fail(b.error());
    return Json(b->has_value());
  });

  registry.add_task("save_branding", [](CommandContext& ctx) -> CommandResult {
    auto patch = ctx.args().required<Json>("branding");
    if (!patch) return fail(patch.error());
    auto call = branding_call(ctx);
    if (!call) return fail(call.error());
    if (auto saved = branding::update_branding_fields(*call->app, call->stores, *patch); !saved)
      return fail(saved.error());
    // The file rules follow the workstation's acquisition folder as soon as it changes.
    if (auto folder = patch->find("acquisition_folder"); folder != patch->end()) {
      register_acquisition_folder(ctx.app(), folder->is_string() ? std::optional(folder->get<std::string>()) : std::nullopt);
    }
    return Json(nullptr);
  });

  registry.add_task("apply_remote_org_name", [](CommandContext& ctx) -> CommandResult {
    auto args = ctx.args().decode<std::string, std::string>({"name", "remoteNameUpdatedAt"});
    if (!args) return fail(args.error());
    const auto& [name, remote] = *args;
    // Only an organization has a cloud name; nothing is opened for the personal space.
    auto active = ctx.app().try_state<db::ActiveDatabase>();
    auto info = active ? db::current_organization_id(*active) : std::nullopt;
    if (!info || !info->organization_id) return Json(false);
    auto call = branding_call(ctx);
    if (!call) return fail(call.error());
    auto applied = branding::apply_remote_org_name(*call->app, call->stores, name, remote);
    if (!applied) return fail(applied.error());
    return Json(*applied);
  });
}

}  // namespace kalvoro::main
