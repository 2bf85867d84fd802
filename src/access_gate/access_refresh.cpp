/*
 * Works out what the signed-in member may do and puts the answer in the access cache. A refresh
 * draws a ticket, reads the session, then asks the database first for administrator standing and
 * only then for the staff row's role, whose JSON text is decoded into permissions. An empty
 * optional stands for full access and an empty set for the permission-free commands alone; errors
 * lead to the empty set.
 */
#include "access_gate/access_refresh.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace kalvoro::access_gate {
namespace {

void diagnose(const std::string& line) { std::fprintf(stderr, "[access] %s\n", line.c_str()); }

}  // namespace

bool is_org_admin(db::Connection& conn, std::string_view user_id) {
  auto row = conn.query_value(
      "SELECT 1 FROM org_member_mirror WHERE qv_user_id = ? AND LOWER(role) IN ('owner', 'admin') "
      "AND LOWER(status) = 'active' LIMIT 1",
      user_id);
  // The first test covers a failed query, the second a query that found no row.
  return row && row->has_value();
}

OrgAdminStatus org_admin_status(db::Connection& conn, const std::optional<std::string>& user_id) {
  if (!user_id) return OrgAdminStatus::Unknown;
  auto count = conn.query_value("SELECT COUNT(*) FROM org_member_mirror");
  // Stays null when the query failed, gave no value or gave something other than an integer.
  auto* n = count && *count ? std::get_if<std::int64_t>(&**count) : nullptr;
  if (!n || *n == 0) return OrgAdminStatus::Unknown;
  return is_org_admin(conn, *user_id) ? OrgAdminStatus::Admin : OrgAdminStatus::NotAdmin;
}

Result<MemberRole> read_member_role(db::Connection& conn, std::string_view user_id) {
  // The oldest live staff row wins when several share the member's e-mail, so the answer does not
  // depend on the database's row order. The role is joined loosely: a position that names no role
  // keeps full access, while one naming a retired role is told apart from it.
  auto st = conn.prepare(
      "SELECT s.role, r.name, r.permissions, COALESCE(r.is_active, 1) "
      "FROM org_member_mirror m "
      "JOIN staff s ON LOWER(TRIM(s.email)) = LOWER(TRIM(m.email)) "
      "AND COALESCE(s.is_deleted, 0) = 0 AND COALESCE(s.is_active, 1) = 1 "
      "LEFT JOIN roles r ON LOWER(r.name) = LOWER(s.role) "
      "WHERE m.qv_user_id = ? "
      "ORDER BY s.created_at, s.id, COALESCE(r.is_active, 1) = 1 DESC "
      "LIMIT 1");
  if (!st) return fail(st.error());
  st->bind(1, user_id);
  auto row = st->step();
  if (!row) return fail(row.error());
  // Columns count from 0, so 1 is r.name, which is NULL when the LEFT JOIN matched no role. This
  // test must come before the permissions check below: an unmatched role also has NULL permissions
  // and would be reported as an error, which ends in restricted access instead of full access.
  if (!*row || st->is_null(1)) return MemberRole{NoAccessRole{}};
  // The ordering puts an active role ahead of others for the same staff row, so a retired one is
  // seen here only when that row has no active match. A NULL is_active counts as active.
  if (st->int64(3) != 1) return MemberRole{RetiredAccessRole{st->text(1)}};
  if (st->is_null(2)) return fail(std::string("the role's permission list is empty (NULL)"));
  return MemberRole{AccessRoleList{st->text(2)}};
}

Result<std::vector<std::string>> decode_permission_list(std::string_view text) {
  // With exceptions turned off, malformed text comes back as a discarded value.
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return fail(std::string("the text is not JSON"));
  if (!parsed.is_array()) return fail(std::string("expected an array of strings, found ") + parsed.type_name());
  std::vector<std::string> out;
  out.reserve(parsed.size());
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    if (!parsed[i].is_string()) {
      // One wrong element rejects the whole list: ["a", 5] fails with "element 1 is number,
      // expected a string".
      return fail("element " + std::to_string(i) + " is " + parsed[i].type_name() + ", expected a string");
    }
    out.push_back(parsed[i].get<std::string>());
  }
  return out;
}

EffectiveAccess compute_member_access(const AccessRefreshSources& sources) {
  auto user = sources.session ? sources.session->read_session_value() : std::nullopt;
  if (!user) return PermissionSet{};
  if (!sources.with_database) return PermissionSet{};

  bool admin = false;
  std::optional<MemberRole> role;
  auto status = sources.with_database([&](db::Connection& conn) -> Status {
    // Administrators skip the role lookup, so an owner whose staff position names a retired role
    // still gets full access.
    admin = is_org_admin(conn, *user);
    if (admin) return ok();
    auto r = read_member_role(conn, *user);
    if (!r) return fail(r.error());
    role = *std::move(r);
    return ok();
  });
  // The outer optional is empty when the callback had no database to run on; the inner status
  // tells whether the reading itself failed. Past both checks, role is set unless admin is true,
  // which the dereferences below rely on.
  if (!status) return PermissionSet{};  // no database open yet
  if (!*status) {
    diagnose("could not read the signed-in member's access role: " + status->error());
    return PermissionSet{};
  }
  if (admin) return std::nullopt;
  if (std::holds_alternative<NoAccessRole>(*role)) return std::nullopt;
  if (auto* retired = std::get_if<RetiredAccessRole>(&*role)) {
    diagnose("the signed-in member's access role \"" + retired->name +
             "\" is retired; only commands that need no permission stay open");
    return PermissionSet{};
  }
  auto list = decode_permission_list(std::get<AccessRoleList>(*role).permissions);
  if (!list) {
    diagnose("the signed-in member's access role has an unreadable permission list: " + list.error());
    return PermissionSet{};
  }
  return role_access(*list);
}

void refresh_access_role(AccessCache& cache, const AccessRefreshSources& sources, EventSink* events) {
  // Drawn in its own statement because the order in which call arguments are evaluated is
  // unspecified. Inside the call below, the reading could happen before the draw, and stale access
  // could then carry a newer ticket.
  auto ticket = cache.draw_ticket();
  cache.store_result(ticket, compute_member_access(sources), events);
}

bool payload_names_staff_rows(std::string_view payload_json) {
  nlohmann::json payload = nlohmann::json::parse(payload_json, nullptr, false);
  if (payload.is_discarded() || !payload.is_object()) return false;
  // A different entityType does not end the search; the entityTypes array is still checked. The
  // match is exact, so "Staff" does not count.
  if (auto it = payload.find("entityType"); it != payload.end() && it->is_string() && *it == "staff") return true;
  if (auto it = payload.find("entityTypes"); it != payload.end() && it->is_array()) {
    for (const auto& t : *it) {
      if (t.is_string() && t == "staff") return true;
    }
  }
  return false;
}

}  // namespace kalvoro::access_gate
