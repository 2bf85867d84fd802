#pragma once
// The organization's member roster, read from the cloud with the signed-in member's own token, so
// that the local member mirror (and with it who counts as an owner or administrator) never rests on
// a list the page composed.
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "auth/member_mirror.hpp"
#include "net/cloud_endpoint.hpp"

namespace kalvoro::auth {

inline constexpr int kRosterPageSize = 500;
inline constexpr int kRosterMaxPages = 50;

// Every member, page by page (GET /organizations/<id>/members?limit=500&page=<n>), as mirror rows:
// display name "first last" trimmed or else the e-mail, role as the cloud names it ("member" when it
// names none), status "active". A failed page, a malformed record, or fewer members than the cloud's
// total fail the whole read.
boost::asio::awaitable<Result<std::vector<db::member_mirror::OrgMemberMirrorInput>>> fetch_org_roster(
    net::CloudEndpoint endpoint, std::string access_token, std::string organization_id);

}  // namespace kalvoro::auth
