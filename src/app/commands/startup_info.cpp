#include "app/commands/startup_info.hpp"

namespace kalvoro::main {

std::optional<std::string> get_startup_error(const db::StartupErrorState& state) { return state.get(); }

std::optional<db::StartupWarning> get_startup_warning(const db::StartupWarningState& state) { return state.get(); }

Status dismiss_startup_warning(db::StartupWarningState& state) {
  state.clear();
  return ok();
}

std::optional<db::DatabaseInfo> get_current_database_info(const db::ActiveDatabase& active) {
  return db::current_organization_id(active);
}

}  // namespace kalvoro::main
