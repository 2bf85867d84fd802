// /organizations/<id>/members: an organization's member list, page by page, for its members only.
//
//   GET /organizations/<id>/members?limit=<n>&page=<p>
//       -> {members: [{userId, email, firstName, lastName, role}], total, page, limit, totalPages}
//
// The list is set through /__control/org-members; limit is capped at 500, pages start at 1.
#include <algorithm>

#include "standin.hpp"

namespace standin {
namespace {

int number_or(const std::optional<std::string>& text, int fallback) {
  if (!text || text->empty() || text->find_first_not_of("0123456789") != std::string::npos || text->size() > 6)
    return fallback;
  return std::stoi(*text);
}

Reply list_members(Cloud& cloud, const AccessToken& caller, const std::string& org_id, const Request& r) {
  auto it = cloud.org_members.find(org_id);
  if (it == cloud.org_members.end()) return error_reply(404, "NOT_FOUND", "Organization not found");
  const auto& members = it->second;
  bool belongs = std::any_of(members.begin(), members.end(), [&](const Membership& m) { return m.user_id == caller.user_id; });
  if (!belongs) return error_reply(403, "FORBIDDEN", "You are not a member of this organization");
  const int limit = std::clamp(number_or(r.query("limit"), 20), 1, 500);
  const int page = std::max(1, number_or(r.query("page"), 1));
  const int total = static_cast<int>(members.size());
  Json list = Json::array();
  for (int i = (page - 1) * limit; i < std::min(total, page * limit); ++i) {
    const auto& m = members[static_cast<std::size_t>(i)];
    Json record = {{"userId", m.user_id}, {"email", nullptr}, {"firstName", nullptr}, {"lastName", nullptr}, {"role", m.role}};
    if (const User* u = cloud.user_by_id(m.user_id)) {
      record["email"] = u->email;
      record["firstName"] = u->first_name;
      record["lastName"] = u->last_name;
    }
    list.push_back(std::move(record));
  }
  return ok_reply(Json{{"members", list}, {"total", total}, {"page", page}, {"limit", limit},
                       {"totalPages", (total + limit - 1) / limit}});
}

}  // namespace

std::optional<Reply> organization_routes(Cloud& cloud, const Request& r) {
  constexpr std::string_view prefix = "/organizations/";
  if (!r.path.starts_with(prefix)) return std::nullopt;
  std::string_view rest = std::string_view(r.path).substr(prefix.size());
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string org_id(rest.substr(0, slash));
  std::string_view tail = rest.substr(slash);
  const AccessToken* caller = nullptr;
  if (tail == "/members" && r.method == "GET") {
    if (auto refused = cloud.check_bearer(r, &caller)) return *refused;
    return list_members(cloud, *caller, org_id, r);
  }
  return std::nullopt;
}

}  // namespace standin
