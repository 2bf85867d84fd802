#pragma once
// Commands through which the page learns how the start went and which database is open. None takes
// arguments or needs a permission.
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "database/active_database.hpp"
#include "database/startup_state.hpp"

namespace kalvoro::main {

// The fatal start-up error as {"error": <text>, "kind": <kind name>}, or null.
Result<nlohmann::ordered_json> get_startup_error(const db::StartupErrorState& state);
// {"code", "detail"} or null.
Result<nlohmann::ordered_json> get_startup_warning(const db::StartupWarningState& state);
// Clears the warning; null. Dismissing when nothing is held succeeds.
Result<nlohmann::ordered_json> dismiss_startup_warning(db::StartupWarningState& state);
// {"organization_id", "db_path"} of the active database, or null before any was opened.
Result<nlohmann::ordered_json> get_current_database_info(const db::ActiveDatabase& active);

}  // namespace kalvoro::main
