#include "domains/dental/bridges.hpp"

#include <fmt/format.h>

namespace kalvoro::db::dental {

EntityBridge recare_bridge() {
  EntityBridge b;
  // A reminder sent for a due date the merge changed may be sent again.
  b.derive = [](BridgeScope& scope, std::string_view id, RowChange& change) -> Status {
    if (change.kind == PeerChange::Field) return ok();
    auto r = scope.db.execute(
        "UPDATE patient_recare SET reminded_at = NULL, reminded_for = NULL WHERE id = ? AND reminded_at IS NOT NULL "
        "AND reminded_for IS NOT NULL AND reminded_for <> COALESCE(next_due_at, '')",
        id);
    if (!r) return fail(fmt::format("repair recare reminder: {}", r.error()));
    return ok();
  };
  return b;
}

}  // namespace kalvoro::db::dental
