/*
 * Ends a user's sessions on this device when a change arriving by replication writes password_hash
 * to an existing row; creations and changes to other columns pass through untouched, and a failed
 * delete is returned as an error.
 */
#include "domains/practice/bridges.hpp"

#include <string>

namespace kalvoro::db::practice {

EntityBridge user_bridge() {
  EntityBridge b;
  b.derive = [](BridgeScope& scope, std::string_view id, RowChange& change) -> Status {
    if (change.kind == PeerChange::Created || !change.wrote("password_hash")) return ok();
    if (auto r = scope.db.execute("DELETE FROM sessions WHERE user_id = ?", id); !r)
      return fail(std::string(change.kind == PeerChange::Field
                                  ? "Failed to revoke sessions on relayed password change: "
                                  : "Failed to revoke sessions on remote password change: ") +
                  r.error());
    return ok();
  };
  return b;
}

}  // namespace kalvoro::db::practice
