// /organizations/<id>/members: an organization's member list, page by page, for its members only.
//
//   GET /organizations/<id>/members?limit=<n>&page=<p>
//       -> {members: [{userId, email, firstName, lastName, role}], total, page, limit, totalPages}
//
// The list is set through /__control/org-members; limit is capped at 500, pages start at 1.
//
//   GET    /organizations/<id>/seats                       -> {currentMembers, maxMembers}
//   GET    /organizations/<id>/invitations                 -> {invitations: [{id, email, role, status, expiresAt}]}
//   POST   /organizations/<id>/invitations {email, role}   -> {invitation}   (owners and admins)
//   DELETE /organizations/<id>/invitations/<invitation id>                  (owners and admins)
//   PUT    /organizations/<id>/members/<user id>/role {role} -> {member}    (owners and admins)
//   DELETE /organizations/<id>/members/<user id>                            (owners and admins)
//   POST   /organizations/<id>/leave                                         (anyone but the owner)
//
// An owner cannot be changed or removed; an administrator acts on members and view-only members,
// and on themselves, never on another administrator, and never grants ownership.
#include <algorithm>
#include <cctype>

#include "standin.hpp"

namespace standin {
namespace {

// Serves member lists, seats, invitations, role changes and leaving from the Cloud's org_members
// and org_invitations. organization_routes cuts the path into an organization id and a tail; the
// member list goes to list_members, everything else to member_routes once the organization is
// known to exist. There check_caller decides whether the caller belongs and may manage, and
// may_act decides what may be done to the target. Changes are made directly in the vectors, so a
// pointer from membership_of holds only until an entry is added or removed.
int number_or(const std::optional<std::string>& text, int fallback) {
  // With digits only and at most six of them, stoi can neither throw nor overflow; "-1", "5x" and
  // "1000000" give the fallback.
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
  // limit=0 becomes 1, 900 becomes 500 and a missing one 20. The lower bound also keeps the
  // totalPages division from dividing by zero.
  const int limit = std::clamp(number_or(r.query("limit"), 20), 1, 500);
  // A page has at most six digits, so page * limit stays below 500 million and fits an int.
  const int page = std::max(1, number_or(r.query("page"), 1));
  const int total = static_cast<int>(members.size());
  Json list = Json::array();
  // With 45 members and limit 20, page 3 covers indexes 40 to 44. Page 4 starts at 60, past the
  // end, and gives an empty list, not an error.
  for (int i = (page - 1) * limit; i < std::min(total, page * limit); ++i) {
    const auto& m = members[static_cast<std::size_t>(i)];
    // A membership may name a user id that has no account; its personal fields then stay null.
    Json record = {{"userId", m.user_id}, {"email", nullptr}, {"firstName", nullptr}, {"lastName", nullptr}, {"role", m.role}};
    if (const User* u = cloud.user_by_id(m.user_id)) {
      record["email"] = u->email;
      record["firstName"] = u->first_name;
      record["lastName"] = u->last_name;
    }
    list.push_back(std::move(record));
  }
  // Rounds up: 45 members at limit 20 give (45 + 19) / 20 = 3 pages.
  return ok_reply(Json{{"members", list}, {"total", total}, {"page", page}, {"limit", limit},
                       {"totalPages", (total + limit - 1) / limit}});
}

// Members and invitations are counted together against this when a new invitation is made.
constexpr int kSeatLimit = 25;

// Returns a pointer into the vector, or null if the user is not in it; erasing or adding entries
// makes it invalid.
Membership* membership_of(std::vector<Membership>& members, std::string_view user_id) {
  auto it = std::find_if(members.begin(), members.end(), [&](const Membership& m) { return m.user_id == user_id; });
  return it == members.end() ? nullptr : &*it;
}

// "owner" is left out on purpose of every grant: invitations and role changes both pass through
// here.
bool grantable(std::string_view role) { return role == "admin" || role == "member" || role == "readonly"; }

// Puts emails into one form for comparison: " Ab\n" becomes "ab", and text of nothing but
// whitespace becomes empty.
std::string lower_trimmed(std::string text) {
  auto first = text.find_first_not_of(" \t\r\n");
  auto last = text.find_last_not_of(" \t\r\n");
  text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The caller's membership, or the refusal; `manage` asks for an owner or administrator.
std::optional<Reply> check_caller(std::vector<Membership>& members, const AccessToken& caller, bool manage,
                                  Membership** out) {
  // *out is set only when no refusal is returned, so callers have to test the result before using
  // the pointer.
  Membership* me = membership_of(members, caller.user_id);
  if (!me) return error_reply(403, "FORBIDDEN", "You are not a member of this organization");
  if (manage && me->role != "owner" && me->role != "admin")
    return error_reply(403, "FORBIDDEN", "Only owners and admins can manage members");
  *out = me;
  return std::nullopt;
}

// Whether `me` may act on `target`, giving `role` (empty: removal).
std::optional<Reply> may_act(const Membership& me, const Membership& target, std::string_view role) {
  // Tested first so that it holds for every caller, the owner included.
  if (target.role == "owner") return error_reply(403, "FORBIDDEN", "The owner cannot be changed or removed");
  // The user id comparison lets an admin step down or be removed by their own request.
  if (me.role == "admin" && target.role == "admin" && target.user_id != me.user_id)
    return error_reply(403, "FORBIDDEN", "Admins cannot act on other admins");
  // An empty role means removal, so there is nothing to validate.
  if (!role.empty() && !grantable(role)) return error_reply(400, "VALIDATION_ERROR", "Invalid role");
  // The target is no other admin at this point, so this stops an admin from promoting a member;
  // keeping their own admin role passes.
  if (me.role == "admin" && role == "admin" && target.user_id != me.user_id)
    return error_reply(403, "FORBIDDEN", "Only the owner can make admins");
  return std::nullopt;
}

Json invitation_json(const Invitation& i) {
  return Json{{"id", i.id}, {"email", i.email}, {"role", i.role}, {"status", i.status}, {"expiresAt", i.expires_at}};
}

Reply member_routes(Cloud& cloud, const AccessToken& caller, const std::string& org_id, std::string_view tail,
                    const Request& r) {
  // operator[] would create a missing entry. organization_routes has already found the
  // organization, so only the invitation list can be new here.
  auto& members = cloud.org_members[org_id];
  auto& invitations = cloud.org_invitations[org_id];
  Membership* me = nullptr;
  if (tail == "/seats" && r.method == "GET") {
    if (auto refused = check_caller(members, caller, false, &me)) return *refused;
    // Counts members alone; open invitations are not included, although they take up seats when
    // inviting.
    return ok_reply(Json{{"currentMembers", members.size()}, {"maxMembers", kSeatLimit}});
  }
  if (tail == "/invitations" && r.method == "GET") {
    if (auto refused = check_caller(members, caller, false, &me)) return *refused;
    Json list = Json::array();
    for (const auto& i : invitations) list.push_back(invitation_json(i));
    return ok_reply(Json{{"invitations", list}});
  }
  if (tail == "/invitations" && r.method == "POST") {
    if (auto refused = check_caller(members, caller, true, &me)) return *refused;
    auto body = r.json_body();
    // Indexing a missing email adds a null to the local body, which is not a string and so leads
    // to the 400 below.
    std::string email = body && (*body)["email"].is_string() ? lower_trimmed((*body)["email"].get<std::string>()) : "";
    // A missing role, or one that is not a string, means "member"; an unknown string is refused
    // below.
    std::string role = body && body->value("role", Json()).is_string() ? (*body)["role"].get<std::string>() : "member";
    if (email.empty() || email.size() > 254 || email.find('@') == std::string::npos)
      return error_reply(400, "VALIDATION_ERROR", "A valid email is required");
    if (!grantable(role)) return error_reply(400, "VALIDATION_ERROR", "Invalid role");
    if (me->role == "admin" && role == "admin") return error_reply(403, "FORBIDDEN", "Only the owner can invite admins");
    for (const auto& m : members) {
      const User* u = cloud.user_by_id(m.user_id);
      // The account's email is normalized for the comparison, since it is stored as it was given.
      // Invitation emails were normalized before they were stored.
      if (u && lower_trimmed(u->email) == email) return error_reply(409, "CONFLICT", "User is already a member of this organization");
    }
    for (const auto& i : invitations)
      if (i.email == email && i.status == "pending") return error_reply(409, "CONFLICT", "An invitation has already been sent to this email");
    // Twenty members and five invitations make 25, so the next invitation is refused.
    if (static_cast<int>(members.size() + invitations.size()) >= kSeatLimit)
      return error_reply(402, "SEAT_LIMIT", "No seats left in this organization");
    invitations.push_back(Invitation{cloud.next_id("inv_"), email, role, "pending", "2027-01-01T00:00:00Z"});
    return ok_reply(Json{{"invitation", invitation_json(invitations.back())}}, 201);
  }
  constexpr std::string_view inv_prefix = "/invitations/";
  if (tail.starts_with(inv_prefix) && r.method == "DELETE") {
    if (auto refused = check_caller(members, caller, true, &me)) return *refused;
    std::string id(tail.substr(inv_prefix.size()));
    auto it = std::find_if(invitations.begin(), invitations.end(), [&](const Invitation& i) { return i.id == id; });
    if (it == invitations.end()) return error_reply(404, "NOT_FOUND", "Invitation not found");
    // Removing the invitation also frees the seat it took.
    invitations.erase(it);
    return ok_empty();
  }
  if (tail == "/leave" && r.method == "POST") {
    if (auto refused = check_caller(members, caller, false, &me)) return *refused;
    // Together with may_act, this keeps the owner in the organization through these routes.
    if (me->role == "owner") return error_reply(400, "OWNER_CANNOT_LEAVE", "The owner cannot leave the organization");
    // Compares with the caller's id and not me->user_id: me points into the vector whose entries
    // erase_if is moving.
    std::erase_if(members, [&](const Membership& m) { return m.user_id == caller.user_id; });
    return ok_empty();
  }
  constexpr std::string_view member_prefix = "/members/";
  if (tail.starts_with(member_prefix)) {
    std::string_view rest = tail.substr(member_prefix.size());
    bool role_change = rest.ends_with("/role") && r.method == "PUT";
    // "/role" is five characters long: "u1/role" leaves "u1".
    std::string user_id(role_change ? rest.substr(0, rest.size() - 5) : rest);
    // A slash in the id is refused, so DELETE on "u1/role" is not taken for a removal.
    if (!role_change && (r.method != "DELETE" || user_id.find('/') != std::string::npos))
      return error_reply(404, "NOT_FOUND", "Not found");
    if (auto refused = check_caller(members, caller, true, &me)) return *refused;
    Membership* target = membership_of(members, user_id);
    if (!target) return error_reply(404, "NOT_FOUND", "Member not found");
    std::string role;
    if (role_change) {
      auto body = r.json_body();
      role = body && body->value("role", Json()).is_string() ? (*body)["role"].get<std::string>() : "";
      // An empty role has to stop here, because may_act would read it as a removal and skip the
      // role check.
      if (role.empty()) return error_reply(400, "VALIDATION_ERROR", "Invalid role");
    }
    if (auto refused = may_act(*me, *target, role)) return *refused;
    if (role_change) {
      target->role = role;
      return ok_reply(Json{{"member", {{"userId", target->user_id}, {"role", target->role}}}});
    }
    // Uses the local user_id, since target points into the vector being changed; me and target are
    // not to be used after this.
    std::erase_if(members, [&](const Membership& m) { return m.user_id == user_id; });
    return ok_empty();
  }
  return error_reply(404, "NOT_FOUND", "Not found");
}

}  // namespace

std::optional<Reply> organization_routes(Cloud& cloud, const Request& r) {
  constexpr std::string_view prefix = "/organizations/";
  if (!r.path.starts_with(prefix)) return std::nullopt;
  std::string_view rest = std::string_view(r.path).substr(prefix.size());
  auto slash = rest.find('/');
  // "/organizations/o1" has no part after the id and is not handled here.
  if (slash == std::string_view::npos) return std::nullopt;
  std::string org_id(rest.substr(0, slash));
  // The tail keeps its leading slash, which the comparisons in member_routes expect.
  std::string_view tail = rest.substr(slash);
  const AccessToken* caller = nullptr;
  // Stands before the existence check, so listing an unknown organization reaches list_members and
  // its 404.
  if (tail == "/members" && r.method == "GET") {
    if (auto refused = cloud.check_bearer(r, &caller)) return *refused;
    return list_members(cloud, *caller, org_id, r);
  }
  // For other tails an unknown organization gives nullopt before the token is looked at; it also
  // keeps member_routes from creating it through operator[].
  if (cloud.org_members.find(org_id) == cloud.org_members.end()) return std::nullopt;
  if (auto refused = cloud.check_bearer(r, &caller)) return *refused;
  return member_routes(cloud, *caller, org_id, tail, r);
}

}  // namespace standin
