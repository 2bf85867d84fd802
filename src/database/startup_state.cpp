/*
 * Writes a start-up warning as ordered JSON, with an explicit null for absent detail.
 */
#include "database/startup_state.hpp"

namespace kalvoro::db {

nlohmann::ordered_json StartupWarning::to_json() const {
  nlohmann::ordered_json j;
  j["code"] = code;
  j["detail"] = detail ? nlohmann::ordered_json(*detail) : nlohmann::ordered_json(nullptr);
  return j;
}

}  // namespace kalvoro::db
