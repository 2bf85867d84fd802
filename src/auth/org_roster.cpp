/*
 * Reads an organization's members from the cloud one page at a time and hands back either the
 * gathered list or an error. Each page passes through one request, the checks on the reply and
 * read_member, and the rows collect in one vector across the pages. The first problem ends the
 * coroutine, so rows gathered up to then are dropped with it. The total the cloud reports is
 * compared once, after the last page.
 */
#include "auth/org_roster.hpp"

// g++ 12 pairs the coroutine frame's sized delete with the wrong allocation function when it
// inlines Asio's awaitable frames at -O2; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"


#include <fmt/format.h>

#include "core/codec.hpp"
#include "net/http.hpp"
#include "net/json_reply.hpp"

namespace kalvoro::auth {
namespace {

using Member = db::member_mirror::OrgMemberMirrorInput;

constexpr std::string_view kOperation = "listMembers";

std::string failure(std::string_view detail) { return fmt::format("{}: {}", kOperation, detail); }

// A missing key, a null and a value of another type all read as empty, so read_member tests for
// emptiness alone. A numeric "userId" therefore falls through to "id".
std::string text_or_empty(const nlohmann::json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Result<Member> read_member(const nlohmann::json& record) {
  if (!record.is_object()) return fail(failure("a member record is not an object"));
  std::string id = text_or_empty(record, "userId");
  if (id.empty()) id = text_or_empty(record, "id");
  if (id.empty()) return fail(failure("a member record has no user id"));
  Member m;
  m.qv_user_id = std::move(id);
  m.email = text_or_empty(record, "email");
  std::string name = text_or_empty(record, "firstName") + " " + text_or_empty(record, "lastName");
  // With only the last name "Berg" the joined text is " Berg", which is trimmed to "Berg". With
  // neither name it is a single space: the search finds nothing, the name becomes empty and the
  // e-mail takes its place. The npos test has to come first, because substr throws when its start
  // lies past the end.
  const auto first = name.find_first_not_of(' ');
  name = first == std::string::npos ? std::string() : name.substr(first, name.find_last_not_of(' ') - first + 1);
  m.display_name = name.empty() ? m.email : name;
  m.role = text_or_empty(record, "role");
  if (m.role.empty()) m.role = "member";
  m.status = "active";
  return m;
}

// The cloud's own message for a refused request, or the status.
std::string refusal_text(const net::HttpResponse& r) {
  // Also used for a 2xx reply whose "success" is not true, so the text can read "HTTP 200: ...". A
  // body that is not JSON, or has no error.message string, leaves just the status.
  auto parsed = net::parse_reply_json(net::decode_body_text(r.body, r.content_type));
  if (parsed && parsed->is_object()) {
    auto e = parsed->find("error");
    if (e != parsed->end() && e->is_object()) {
      if (auto m = e->find("message"); m != e->end() && m->is_string()) {
        return failure(fmt::format("HTTP {}: {}", r.status, m->get<std::string>()));
      }
    }
  }
  return failure(fmt::format("HTTP {}", r.status));
}

}  // namespace

// The parameters are taken by value because the coroutine frame must own them across each
// co_await.
boost::asio::awaitable<Result<std::vector<Member>>> fetch_org_roster(net::CloudEndpoint endpoint, std::string access_token,
                                                                     std::string organization_id) {
  net::HttpOptions options;
  options.total_limit = endpoint.proxy_default_limit;
  options.ca_file = endpoint.ca_file;
  // The token never leaves the API host.
  auto api = net::parse_url(endpoint.base_url);
  // Returns the reason for refusing a redirect, or nullopt to allow it. If the base address itself
  // did not parse, each redirect is refused.
  options.redirects.allow = [api](std::string_view url) -> std::optional<std::string> {
    auto to = net::parse_url(url);
    if (!api || !to || to->host != api->host || to->port != api->port) return "the address is not the API host";
    return std::nullopt;
  };

  std::vector<Member> members;
  // Stays 0 when the cloud sends no integer total, and then the comparison after the loop cannot
  // fail.
  std::int64_t total = 0;
  // Pages count from 1. The cap allows 50 pages of 500, or 25,000 members; if the cloud reports a
  // larger total, the check after the loop turns the read into an error.
  for (int page = 1; page <= kRosterMaxPages; ++page) {
    net::HttpRequest request;
    request.url = fmt::format("{}/organizations/{}/members?limit={}&page={}", endpoint.base_url,
                              percent_encode(organization_id), kRosterPageSize, page);
    request.headers.emplace_back("Authorization", "Bearer " + access_token);
    auto reply = co_await net::send_http_async(std::move(request), options);
    if (!reply) co_return fail(failure("Network error: " + reply.error().detail));
    if (reply->body_error) co_return fail(failure("Network error: " + reply->body_error->detail));
    if (reply->status < 200 || reply->status > 299) co_return fail(refusal_text(*reply));
    auto parsed = net::parse_reply_json(net::decode_body_text(reply->body, reply->content_type));
    if (!parsed) co_return fail(failure(parsed.error()));
    const auto& root = *parsed;
    if (!root.is_object() || root.value("success", false) != true) co_return fail(refusal_text(*reply));
    auto data = root.find("data");
    if (data == root.end() || !data->is_object()) co_return fail(failure("the reply holds no member list"));
    auto list = data->find("members");
    std::size_t on_page = 0;
    if (list != data->end() && list->is_array()) {
      for (const auto& record : *list) {
        auto m = read_member(record);
        if (!m) co_return fail(m.error());
        members.push_back(*std::move(m));
        ++on_page;
      }
    }
    if (auto t = data->find("total"); t != data->end() && t->is_number_integer()) total = t->get<std::int64_t>();
    auto pages = data->find("totalPages");
    // With 1,200 members and totalPages 3, the pages bring 500, 500 and 200 rows and the loop ends
    // at page 3. Without totalPages a fourth, empty page ends it. A "members" value that is
    // missing or not an array counts as an empty page too.
    if (on_page == 0 || (pages != data->end() && pages->is_number_integer() && page >= pages->get<std::int64_t>()))
      break;
  }
  // Receiving 1,150 rows for a total of 1,200 is an error, while more rows than the total pass.
  if (static_cast<std::int64_t>(members.size()) < total) {
    co_return fail(fmt::format("{}: received {} of {} members; refusing to replace the mirror with a partial list",
                               kOperation, members.size(), total));
  }
  co_return members;
}

}  // namespace kalvoro::auth
