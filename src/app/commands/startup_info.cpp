/*
 * Turns the held start-up and database state into JSON for the page, with null as a successful
 * answer when there is nothing to report.
 */
#include "app/commands/startup_info.hpp"

namespace kalvoro::main {

Result<nlohmann::ordered_json> get_startup_error(const db::StartupErrorState& state) {
  auto message = state.get();
  if (!message) return nlohmann::ordered_json(nullptr);
  // The message is itself a string that also carries a kind; the cast selects the plain text for
  // the JSON value.
  return nlohmann::ordered_json{{"error", static_cast<const std::string&>(*message)},
                                {"kind", std::string(kind_name(message->kind()))}};
}

Result<nlohmann::ordered_json> get_startup_warning(const db::StartupWarningState& state) {
  auto warning = state.get();
  if (!warning) return nlohmann::ordered_json(nullptr);
  return warning->to_json();
}

Result<nlohmann::ordered_json> dismiss_startup_warning(db::StartupWarningState& state) {
  // Clears without looking first, so repeated dismissals give the same null.
  state.clear();
  return nlohmann::ordered_json(nullptr);
}

Result<nlohmann::ordered_json> get_current_database_info(const db::ActiveDatabase& active) {
  auto info = db::current_organization_id(active);
  if (!info) return nlohmann::ordered_json(nullptr);
  return info->to_json();
}

}  // namespace kalvoro::main
