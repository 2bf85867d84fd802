#include "app/commands/startup_info.hpp"

namespace kalvoro::main {

std::optional<db::StartupFailure> get_startup_error(const db::StartupErrorState& state) {
  auto failure = state.get();
  if (!failure) return std::nullopt;
  return db::StartupFailure{static_cast<const std::string&>(*failure), std::string(kind_name(failure->kind()))};
}

std::optional<db::StartupWarning> get_startup_warning(const db::StartupWarningState& state) { return state.get(); }

Status dismiss_startup_warning(db::StartupWarningState& state) {
  state.clear();
  return ok();
}

std::optional<db::DatabaseInfo> get_current_database_info(const db::ActiveDatabase& active) {
  return db::current_organization_id(active);
}

}  // namespace kalvoro::main
