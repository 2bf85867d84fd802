/*
 * Keeps roles in a table whose permissions column is JSON text. Rows are read as RoleRow, and
 * role_of turns each into the Role that callers get, with the list parsed and a missing colour
 * filled in. Staff and users hold a role by its name, not its id, so a rename has to rewrite their
 * rows and a delete has to look for holders by name, ignoring case. create_role and delete_role
 * open and commit their own transaction, while update_role works on one that the caller commits.
 */
#include "domains/practice/roles.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "access_gate/permissions.hpp"
#include "store/record.hpp"

namespace kalvoro::db::roles {
namespace {

// The where text goes into the SQL as it stands, so pass fixed clauses, as both callers do, and
// never a value from input.
Result<std::vector<RoleRow>> query_roles(Connection& db, std::string_view where) {
  return query_records<RoleRow>(db, fmt::format("SELECT {} FROM roles {}", record_columns<RoleRow>(), where));
}

Result<std::optional<RoleRow>> find_role(Connection& db, std::string_view id) {
  return query_record<RoleRow>(db, fmt::format("SELECT {} FROM roles WHERE id = ?", record_columns<RoleRow>()), id);
}

template <class... Args>
Result<std::int64_t> count(Connection& db, std::string_view sql, const Args&... args) {
  return query_scalar<std::int64_t>(db, sql, 0, args...);
}

// True when the entry, without surrounding blanks and with ASCII capitals lowered, is exactly
// "all": " ALL " passes, "all staff" does not.
bool is_whole_access(const std::string& entry) {
  auto b = entry.find_first_not_of(" \t\r\n\f\v");
  // An empty or blank entry ends here; otherwise substr would get npos as its start and throw.
  if (b == std::string::npos) return false;
  auto e = entry.find_last_not_of(" \t\r\n\f\v");
  std::string t = entry.substr(b, e - b + 1);
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return t == "all";
}

constexpr std::string_view kNameTaken = "A role with this name already exists";
constexpr std::string_view kNotFound = "Role not found";

}  // namespace

std::vector<std::string> read_permission_list(std::string_view text) {
  // With exceptions turned off, malformed text gives a discarded value instead of throwing, and so
  // ends as an empty list.
  Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return {};
  std::vector<std::string> out;
  for (const auto& e : parsed) {
    // One element that is not a string voids the whole list: ["a", 3] gives an empty list, not
    // ["a"].
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::string write_permission_list(const std::vector<std::string>& list) { return Json(list).dump(); }

// The list is a parameter so that get_all_roles can pass the resolved one. A NULL is_system reads
// as not built-in, a NULL is_active as active.
Role role_of(const RoleRow& row, std::vector<std::string> permissions) {
  return Role{row.id,
              row.name,
              row.description,
              std::move(permissions),
              row.color ? *row.color : std::string(kDefaultColor),
              row.is_system == 1,
              !row.is_active || *row.is_active == 1};
}

Role role_of(const RoleRow& row) { return role_of(row, read_permission_list(row.permissions)); }

std::vector<std::string> listed_permissions(const std::vector<std::string>& stored) {
  // One whole-access entry stands for the whole list, so ["x", "All"] becomes ["all"] and nothing
  // is resolved.
  if (std::any_of(stored.begin(), stored.end(), is_whole_access)) return {"all"};
  return access_gate::in_catalogue_order(access_gate::resolve_role_permissions(stored));
}

std::string holders_text(const std::vector<std::string>& staff_names, std::int64_t user_count) {
  std::size_t shown = std::min<std::size_t>(staff_names.size(), 5);
  std::string text;
  for (std::size_t i = 0; i < shown; ++i) {
    if (i) text += ", ";
    text += staff_names[i];
  }
  // Unnamed staff and user accounts are added into one number: 7 names and 2 users show five names
  // and then ", +4", from 7 - 5 + 2. A negative user_count counts as 0.
  std::int64_t more = static_cast<std::int64_t>(staff_names.size() - shown) + std::max<std::int64_t>(user_count, 0);
  if (more > 0) text += ", +" + std::to_string(more);
  return text;
}

Result<std::vector<Role>> get_roles(Connection& db) {
  ASSIGN_OR_RETURN(auto rows, query_roles(db, "WHERE is_active = 1 ORDER BY is_system DESC, name"));
  std::vector<Role> out;
  // These roles carry the list as stored, not the resolved form that get_all_roles gives.
  for (const auto& r : rows) out.push_back(role_of(r));
  return out;
}

Result<Role> get_role(Connection& db, std::string_view id) {
  ASSIGN_OR_RETURN(auto row, find_role(db, id));
  if (!row) return fail(std::string(kNotFound));
  return role_of(*row);
}

Result<std::vector<Role>> get_all_roles(Connection& db) {
  ASSIGN_OR_RETURN(auto rows, query_roles(db, "ORDER BY is_system DESC, name"));
  std::vector<Role> out;
  for (const auto& r : rows) out.push_back(role_of(r, listed_permissions(read_permission_list(r.permissions))));
  return out;
}

// The name test and the write share one transaction, so two screens creating "Nurse" and "nurse"
// at once cannot both pass the test.
Result<Role> create_role(Connection& db, const CreateRoleInput& input, std::string_view id, std::string_view now) {
  ASSIGN_OR_RETURN(auto tx, Transaction::begin(db));
  ASSIGN_OR_RETURN(auto taken, count(db, "SELECT COUNT(*) FROM roles WHERE LOWER(name) = LOWER(?)", input.name));
  if (taken > 0) return fail(std::string(kNameTaken));
  // A role created here is not built-in and starts active, and both of its times are the same
  // `now`.
  RoleRow row{std::string(id), input.name, input.description, write_permission_list(input.permissions),
              input.color ? *input.color : std::string(kDefaultColor), 0, 1, std::string(now), std::string(now)};
  RETURN_IF_ERROR(insert_record(db, row));
  RETURN_IF_ERROR(tx.commit());
  return role_of(row, input.permissions);
}

Status update_role(WriteTransaction& tx, std::string_view id, const UpdateRoleInput& input, std::string_view now) {
  Connection& db = tx.db();
  auto found = find_role(db, id);
  if (!found) return fail(found.error());
  if (!*found) return fail(std::string(kNotFound));
  const RoleRow& role = **found;
  // The UPDATE statements below write description and colour directly, so an absent input must
  // first be turned into the current value; a null one becomes none and clears the column.
  auto description = input.description.absent() ? role.description : input.description.value_or_none();
  auto color = input.color.absent() ? role.color : input.color.value_or_none();

  // A name, list or active flag in the input is passed over without an error for these roles.
  if (role.is_system == 1) {
    // Built-in roles keep their name, list and active flag; only the presentation changes.
    if (auto r = db.execute("UPDATE roles SET description = ?, color = ?, updated_at = ? WHERE id = ?", description,
                            color, now, id);
        !r) {
      return r;
    }
    return ok();
  }

  if (input.name) {
    // The role's own row is left out, so "nurse" can be respelled "Nurse" while the name of
    // another role is still refused.
    auto taken = count(db, "SELECT COUNT(*) FROM roles WHERE LOWER(name) = LOWER(?) AND id != ?", *input.name, id);
    if (!taken) return fail(taken.error());
    if (*taken > 0) return fail(std::string(kNameTaken));
  }
  std::optional<std::string> permissions;
  if (input.permissions) permissions = write_permission_list(*input.permissions);
  std::optional<std::int64_t> active;
  if (input.is_active) active = *input.is_active ? 1 : 0;
  // An unset name, list or flag binds as NULL, and COALESCE then keeps the column's value.
  // Description and colour go without COALESCE because NULL is a value they can be given.
  if (auto r = db.execute(
          "UPDATE roles SET name = COALESCE(?, name), description = ?, permissions = COALESCE(?, permissions), "
          "color = ?, is_active = COALESCE(?, is_active), updated_at = ? WHERE id = ?",
          input.name, description, permissions, color, active, now, id);
      !r) {
    return r;
  }

  // The comparison is exact, so a change of case alone also reaches the holders. `role` was read
  // before the UPDATE, so role.name is still the name they carry.
  if (input.name && *input.name != role.name) {
    const std::string& old_name = role.name;
    if (auto r = db.execute("UPDATE users SET role = ? WHERE LOWER(role) = LOWER(?)", *input.name, old_name); !r) {
      return r;
    }
    // The ids must be collected before the staff rows are rewritten: afterwards those rows carry
    // the new name, and a search for the old one could miss them.
    ASSIGN_OR_RETURN(auto staff_ids,
                     query_column<std::string>(
                         db, "SELECT id FROM staff WHERE LOWER(role) = LOWER(?) AND COALESCE(is_deleted, 0) = 0",
                         old_name));
    if (auto r = db.execute(
            "UPDATE staff SET role = ?, updated_at = ? WHERE LOWER(role) = LOWER(?) AND COALESCE(is_deleted, 0) = 0",
            *input.name, now, old_name);
        !r) {
      return r;
    }
    Json changed = Json::object();
    changed["role"] = *input.name;
    changed["updated_at"] = std::string(now);
    // Each renamed staff row is reported on the caller's transaction with just the two fields that
    // changed, so the reports are committed together with the rename.
    for (const auto& staff_id : staff_ids) RETURN_IF_ERROR(tx.updated("staff", staff_id, changed));
  }
  return ok();
}

// Holders are counted inside the deleting transaction, so a staff member given the role meanwhile
// keeps it from disappearing under them.
Status delete_role(Connection& db, std::string_view id) {
  auto tx = Transaction::begin(db);
  if (!tx) return fail(tx.error());
  auto found = find_role(db, id);
  if (!found) return fail(found.error());
  if (!*found) return fail(std::string(kNotFound));
  const RoleRow& role = **found;
  if (role.is_system == 1) return fail(std::string("Cannot delete system roles"));

  // Soft-deleted staff do not hold a role back. A member with neither name still gives an empty
  // entry, so the list is not empty and the delete is refused.
  ASSIGN_OR_RETURN(auto staff_names,
                   query_column<std::string>(
                       db,
                       "SELECT TRIM(COALESCE(first_name, '') || ' ' || COALESCE(last_name, '')) FROM staff "
                       "WHERE LOWER(role) = LOWER(?) AND COALESCE(is_deleted, 0) = 0 ORDER BY first_name, last_name",
                       role.name));
  // Counted before the staff test because that message includes the user total; without staff,
  // users alone still block the delete.
  auto users = count(db,
                     "SELECT COUNT(*) FROM users WHERE LOWER(role) = LOWER(?) AND (is_deleted = 0 OR is_deleted IS NULL)",
                     role.name);
  if (!users) return fail(users.error());
  if (!staff_names.empty()) {
    return fail("Cannot delete role: it is still assigned to " + holders_text(staff_names, *users) +
                ". Assign them another role first.");
  }
  if (*users > 0) return fail("Cannot delete role: " + std::to_string(*users) + " user(s) are assigned to this role");
  if (auto r = db.execute("DELETE FROM roles WHERE id = ?", id); !r) return r;
  return tx->commit();
}

}  // namespace kalvoro::db::roles
