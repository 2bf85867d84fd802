#pragma once
// The permission catalogue and the rules that turn a role's stored permission list into access.
#include <array>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kalvoro::access_gate {

// Every permission a member can hold, in the order the role screens list them.
inline constexpr std::array<std::string_view, 26> KNOWN_PERMISSIONS{
    "patients:view",      "patients:create",      "patients:edit",      "patients:delete",
    "appointments:view",  "appointments:create",  "appointments:edit",  "appointments:delete",
    "records:view",       "records:create",       "records:edit",       "records:delete",
    "prescriptions:view", "prescriptions:create", "prescriptions:edit", "billing:view",
    "billing:create",     "billing:edit",         "inventory:view",     "inventory:manage",
    "staff:view",         "staff:manage",         "settings:view",      "settings:manage",
    "reports:view",       "users:manage",
};

// Ordered by byte-wise comparison, so listing it needs no sort.
using PermissionSet = std::set<std::string, std::less<>>;

// nullopt: unrestricted. A set: restricted to it (empty = only the commands that need no permission).
using EffectiveAccess = std::optional<PermissionSet>;

bool is_known_permission(std::string_view permission);

// The text before the first colon, or the whole text when there is none.
std::string_view permission_area(std::string_view permission);

// Adds every catalogue permission of exactly this area, in catalogue order.
void grant_area_permissions(std::string_view area, PermissionSet& set);

// The catalogue permissions a role's entries grant: exact permissions in any letter case, and
// "<area>:all" / "<area>:write" / "<area>:read" grants; anything else is ignored.
PermissionSet resolve_role_permissions(std::span<const std::string> entries);

// "all" or "admin" anywhere in the list means unrestricted; otherwise the resolved set.
EffectiveAccess role_access(std::span<const std::string> entries);

// The resolved set in catalogue order (the order the role screens show).
std::vector<std::string> in_catalogue_order(const PermissionSet& set);

}  // namespace kalvoro::access_gate
