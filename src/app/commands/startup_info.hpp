#pragma once
// Commands through which the page learns how the start went and which database is open. None takes
// arguments or needs a permission.
#include <optional>
#include <string>

#include "core/result.hpp"
#include "database/active_database.hpp"
#include "database/startup_state.hpp"

namespace kalvoro::main {

// The fatal start-up error with its kind, or none.
std::optional<db::StartupFailure> get_startup_error(const db::StartupErrorState& state);
// The warning the start left, or none.
std::optional<db::StartupWarning> get_startup_warning(const db::StartupWarningState& state);
// Clears the warning. Dismissing when nothing is held succeeds.
Status dismiss_startup_warning(db::StartupWarningState& state);
// The active database, or none before any was opened.
std::optional<db::DatabaseInfo> get_current_database_info(const db::ActiveDatabase& active);

}  // namespace kalvoro::main
