#pragma once
// Roles: named permission lists that staff members and local users refer to by name. Roles stay on
// this device (no sync metadata); a rename reaches the holders' rows, and the staff rows it touches
// are stamped so that the new name replicates with them.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "db/sqlite.hpp"

namespace kalvoro::db::roles {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kDefaultColor = "#6B7280";

struct RoleRow {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string permissions;  // JSON text as stored
  std::optional<std::string> color;
  std::optional<std::int64_t> is_system;
  std::optional<std::int64_t> is_active;
  std::string created_at;
  std::string updated_at;
};

struct CreateRoleInput {
  std::string name;
  std::optional<std::string> description;
  std::vector<std::string> permissions;
  std::optional<std::string> color;
};

// Outer nullopt: leave as is. For description and color, an inner nullopt clears the column.
struct UpdateRoleInput {
  std::optional<std::string> name;
  std::optional<std::optional<std::string>> description;
  std::optional<std::vector<std::string>> permissions;
  std::optional<std::optional<std::string>> color;
  std::optional<bool> is_active;
};

// The stored list, or an empty list when the text is not a JSON array of strings.
std::vector<std::string> read_permission_list(std::string_view text);

// Compact JSON text, as the column stores it: ["a","b"].
std::string write_permission_list(const std::vector<std::string>& list);

// The Role record: id, name, description, permissions, color, is_system, is_active.
Json role_json(const RoleRow& row);
Json role_json(const RoleRow& row, const std::vector<std::string>& permissions);

// What get_all_roles lists for a stored list: ["all"] for whole access, otherwise the resolved
// catalogue permissions in catalogue order.
std::vector<std::string> listed_permissions(const std::vector<std::string>& stored);

// Why a role still held by staff cannot go: "<first five names>[, +<more>]".
std::string holders_text(const std::vector<std::string>& staff_names, std::int64_t user_count);

// Stamps one staff row for replication inside the caller's transaction; `changed` holds the fields
// the rename wrote (role, updated_at).
using StampStaffRow = std::function<Status(Connection&, std::string_view staff_id, const Json& changed)>;

Result<Json> get_roles(Connection& db);
Result<Json> get_role(Connection& db, std::string_view id);
Result<Json> get_all_roles(Connection& db);
// `now`: the time written into created_at and updated_at; `id`: "role-<uuid>".
Result<Json> create_role(Connection& db, const CreateRoleInput& input, std::string_view id, std::string_view now);
Status update_role(Connection& db, std::string_view id, const UpdateRoleInput& input, std::string_view now,
                   const StampStaffRow& stamp_staff);
Status delete_role(Connection& db, std::string_view id);

}  // namespace kalvoro::db::roles
