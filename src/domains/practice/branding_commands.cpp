#include "domains/practice/branding_commands.hpp"

#include "core/app_context.hpp"
#include "domains/practice/branding.hpp"
#include "database/active_database.hpp"
#include "gateway/common.hpp"
#include "gateway/file_access.hpp"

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
  ASSIGN_OR_RETURN(auto call, branding_call(ctx));
  return branding::load_branding(*call.app, call.stores);
}

struct SaveArgs {
  json::Partial<branding::Branding> branding;
  KALVORO_ARGS(SaveArgs, branding)
};
struct RemoteNameArgs {
  std::string name;
  std::string remote_name_updated_at;
  KALVORO_ARGS(RemoteNameArgs, name, remote_name_updated_at)
};

}  // namespace

Result<std::optional<branding::Branding>> load_practice_branding(CommandContext& ctx) { return load(ctx); }

void register_branding_commands(CommandRegistry& registry) {
  registry.command("get_branding", [](CommandContext& ctx) -> Result<std::optional<branding::Branding>> {
    ASSIGN_OR_RETURN(auto b, load(ctx));
    if (b) register_acquisition_folder(ctx.app(), b->acquisition_folder);
    return b;
  });

  registry.command("is_setup_complete", [](CommandContext& ctx) -> Result<bool> {
    ASSIGN_OR_RETURN(auto b, load(ctx));
    return b.has_value();
  });

  // The fields to change, keyed by their names; the rest keep their stored values.
  registry.command("save_branding", [](CommandContext& ctx, SaveArgs a) -> Status {
    ASSIGN_OR_RETURN(auto call, branding_call(ctx));
    const Json& patch = a.branding.value;
    // Every file command may read inside the acquisition folder, so the page may set only one the
    // folder dialog returned (or keep the stored one), never the disk's root or the program's data.
    if (auto folder = patch.find("acquisition_folder"); folder != patch.end() && folder->is_string()) {
      ASSIGN_OR_RETURN(auto current, branding::load_branding(*call.app, call.stores));
      RETURN_IF_ERROR(check_new_acquisition_folder(ctx.app(), folder->get<std::string>(),
                                                   current ? current->acquisition_folder : std::nullopt));
    }
    RETURN_IF_ERROR(branding::update_branding_fields(*call.app, call.stores, a.branding.value));
    // The file rules follow the workstation's acquisition folder as soon as it changes.
    if (auto folder = patch.find("acquisition_folder"); folder != patch.end()) {
      register_acquisition_folder(ctx.app(), folder->is_string() ? std::optional(folder->get<std::string>()) : std::nullopt);
    }
    return ok();
  });

  registry.command("apply_remote_org_name", [](CommandContext& ctx, RemoteNameArgs a) -> Result<bool> {
    // Only an organization has a cloud name; nothing is opened for the personal space.
    auto active = ctx.app().try_state<db::ActiveDatabase>();
    auto info = active ? db::current_organization_id(*active) : std::nullopt;
    if (!info || !info->organization_id) return false;
    ASSIGN_OR_RETURN(auto call, branding_call(ctx));
    return branding::apply_remote_org_name(*call.app, call.stores, a.name, a.remote_name_updated_at);
  });
}

}  // namespace kalvoro::main
