#pragma once
// Recomputes the signed-in member's access from the session, the organization's member mirror,
// the member's staff row and that row's role, and stores it in the AccessCache.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "access_gate/access_cache.hpp"
#include "core/result.hpp"
#include "store/sqlite.hpp"
#include "session_state.hpp"

namespace kalvoro::access_gate {

// An active owner or administrator of the organization in the member mirror. A failed query
// answers false; the refresh then goes on to the member's role.
bool is_org_admin(db::Connection& conn, std::string_view user_id);

// A member's standing for the features that tell owners and administrators apart: Unknown without
// a member or while the mirror is empty (or cannot be counted), else whether is_org_admin holds.
enum class OrgAdminStatus { Admin, NotAdmin, Unknown };
OrgAdminStatus org_admin_status(db::Connection& conn, const std::optional<std::string>& user_id);

// What the member's staff row says about access.
struct NoAccessRole {};        // not in the mirror, no live active staff row, or a position naming no role
struct RetiredAccessRole {     // the position names a role that is no longer active
  std::string name;
};
struct AccessRoleList {        // the active role's stored permission text
  std::string permissions;
};
using MemberRole = std::variant<NoAccessRole, RetiredAccessRole, AccessRoleList>;

Result<MemberRole> read_member_role(db::Connection& conn, std::string_view user_id);

// The stored text as a JSON array of strings, or the reader's complaint.
Result<std::vector<std::string>> decode_permission_list(std::string_view text);

// Runs `read` on a connection to the active database. nullopt when no database is open yet;
// otherwise the status of `read` (or the failure to obtain a connection).
using WithDatabase = std::function<std::optional<Status>(const std::function<Status(db::Connection&)>& read)>;

struct AccessRefreshSources {
  const session_state::SessionState* session = nullptr;
  WithDatabase with_database;
};

// The member's access from the sources; diagnostics go to standard error as "[access] ..." lines.
// Nobody signed in and no open database both give access restricted to the permission-free commands.
EffectiveAccess compute_member_access(const AccessRefreshSources& sources);

// Draws a ticket, computes, stores (announcing a change through `events`). Never fails.
void refresh_access_role(AccessCache& cache, const AccessRefreshSources& sources, EventSink* events);

// Whether a sync event's payload names staff rows ("entityType": "staff", or "entityTypes" holding
// "staff"); only those start a refresh.
bool payload_names_staff_rows(std::string_view payload_json);

}  // namespace kalvoro::access_gate
