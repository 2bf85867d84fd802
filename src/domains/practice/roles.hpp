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

#include "core/json.hpp"
#include "core/record.hpp"
#include "core/result.hpp"
#include "store/sqlite.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::db::roles {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kDefaultColor = "#6B7280";

// A stored row; `permissions` is the JSON text as stored.
#define KALVORO_ROLE_FIELDS(F)          \
  F(Key, std::string, id)               \
  F(Required, std::string, name)        \
  F(Optional, std::string, description) \
  F(Required, std::string, permissions) \
  F(Optional, std::string, color)       \
  F(Editable, std::int64_t, is_system)  \
  F(Editable, std::int64_t, is_active)  \
  F(Created, std::string, created_at)   \
  F(Stamp, std::string, updated_at)

struct RoleRow {
  KALVORO_ROW(RoleRow, "roles", KALVORO_ROLE_FIELDS)
};

// A role as the screens see it: the list parsed, the default colour filled in, flags as booleans.
struct Role {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::vector<std::string> permissions;
  std::string color;
  bool is_system = false;
  bool is_active = true;
  KALVORO_JSON_RECORD(Role, id, name, description, permissions, color, is_system, is_active)
};

struct CreateRoleInput {
  std::string name;
  std::optional<std::string> description;
  std::vector<std::string> permissions;
  std::optional<std::string> color;
  KALVORO_JSON_RECORD(CreateRoleInput, name, description, permissions, color)
};

// Absent leaves a field as it is; a null description or colour clears it.
struct UpdateRoleInput {
  std::optional<std::string> name;
  json::Field<std::string> description;
  std::optional<std::vector<std::string>> permissions;
  json::Field<std::string> color;
  std::optional<bool> is_active;
  KALVORO_JSON_RECORD(UpdateRoleInput, name, description, permissions, color, is_active)
};

// The stored list, or an empty list when the text is not a JSON array of strings.
std::vector<std::string> read_permission_list(std::string_view text);

// Compact JSON text, as the column stores it: ["a","b"].
std::string write_permission_list(const std::vector<std::string>& list);

// The Role of a row, with its stored list or the list given.
Role role_of(const RoleRow& row);
Role role_of(const RoleRow& row, std::vector<std::string> permissions);

// What get_all_roles lists for a stored list: ["all"] for whole access, otherwise the resolved
// catalogue permissions in catalogue order.
std::vector<std::string> listed_permissions(const std::vector<std::string>& stored);

// Why a role still held by staff cannot go: "<first five names>[, +<more>]".
std::string holders_text(const std::vector<std::string>& staff_names, std::int64_t user_count);

// The active roles, built-in ones first, by name.
Result<std::vector<Role>> get_roles(Connection& db);
Result<Role> get_role(Connection& db, std::string_view id);
// Every role, each with its listed_permissions.
Result<std::vector<Role>> get_all_roles(Connection& db);
// `now`: the time written into created_at and updated_at; `id`: "role-<uuid>".
Result<Role> create_role(Connection& db, const CreateRoleInput& input, std::string_view id, std::string_view now);
// On the caller's write transaction, which the caller commits; a rename renames the role of its
// staff and users too.
Status update_role(WriteTransaction& tx, std::string_view id, const UpdateRoleInput& input, std::string_view now);
Status delete_role(Connection& db, std::string_view id);

}  // namespace kalvoro::db::roles
