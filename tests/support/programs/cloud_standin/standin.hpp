#pragma once
// A stand-in for the vendor's cloud API: accounts, tokens, desktop sign-in codes and the key
// service, answering with the {success, data, error {code, message}} envelope. Tests script it
// through the /__control/ routes (canned replies, stalls, expired tokens) and read back what it
// received. Everything runs on one thread, so the state needs no locks.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace standin {

using Json = nlohmann::json;
using SteadyTime = std::chrono::steady_clock::time_point;

struct Request {
  std::string method;
  std::string target;  // path and query as received
  std::string path;    // without the query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::optional<std::string> bearer() const;
  // A query parameter as received (no decoding), or nothing.
  std::optional<std::string> query(std::string_view name) const;
  // The body as a JSON object, or nothing when it is not one.
  std::optional<Json> json_body() const;
};

struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  int delay_ms = 0;       // before the head is sent
  int body_delay_ms = 0;  // between the head and the body
  bool hang = false;      // never answer
};

Reply ok_reply(const Json& data, int status = 200);
Reply ok_empty(int status = 200);
Reply error_reply(int status, std::string_view code, std::string_view message);

struct User {
  std::string id;
  std::string email;
  std::string password;
  std::string first_name;
  std::string last_name;
  std::string system_role = "user";
  std::optional<std::string> preferred_language;
  // The account's key listing: [{appId, key}], as the account's keys request answers it.
  Json api_keys = Json::array();
  Json to_json() const;
};

struct AccessToken {
  std::string user_id;
  std::string device_id;
  SteadyTime expires;
  bool revoked = false;
};

// A member of an organization and the role the member holds there.
struct Membership {
  std::string user_id;
  std::string role;
};

// An invitation to join an organization.
struct Invitation {
  std::string id;
  std::string email;
  std::string role;
  std::string status = "pending";
  std::string expires_at;
};

struct Script {
  std::string method;  // empty: any
  std::string path;
  int times = 1;
  Reply reply;
};

struct KeyEnvelope {
  std::string id;
  std::string recipient_device_id;
  std::string sender_device_id;
  std::string sealed_payload;
  std::string payload_format;
  std::string created_at;
};

struct IdentityKey {
  std::string user_id;
  std::string device_id;
  std::string device_name;
  std::string public_key;
  std::string public_key_format;
};

class Cloud {
 public:
  explicit Cloud(std::chrono::milliseconds access_ttl) : access_ttl_(access_ttl) {}

  Reply handle(const Request& request);

  // Accounts and tokens.
  User& add_user(User user);
  User* user_by_email(std::string_view email);
  User* user_by_id(std::string_view id);
  struct Tokens {
    std::string access;
    std::string refresh;
  };
  Tokens issue_tokens(const User& user, std::string device_id);
  // The member behind a live access token, or the reply to send instead.
  std::optional<Reply> check_bearer(const Request& r, const AccessToken** out) const;

  std::string random_token(std::string_view prefix);
  std::string next_id(std::string_view prefix);

  std::chrono::milliseconds access_ttl_;
  std::vector<User> users;
  std::map<std::string, AccessToken> access_tokens;
  std::map<std::string, std::pair<std::string, std::string>> refresh_tokens;  // token -> user id, device id
  std::map<std::string, std::pair<std::string, std::string>> desktop_codes;   // code -> user id, device id
  std::deque<Script> scripts;
  std::vector<Json> received;
  std::vector<KeyEnvelope> envelopes;
  std::vector<IdentityKey> identity_keys;
  std::map<std::string, std::vector<Membership>> org_members;  // organization id -> members
  std::map<std::string, std::vector<Invitation>> org_invitations;  // organization id -> invitations
  std::string key_prefix = "/e2ee";
  // The seed of the Ed25519 key that signs device identities (make_identity_seed).
  std::vector<unsigned char> identity_seed;

 private:
  std::uint64_t counter_ = 0;
};

// Route tables, one per area. Each answers the requests it owns, or nothing.
using Route = std::function<std::optional<Reply>(Cloud&, const Request&)>;
std::optional<Reply> auth_routes(Cloud& cloud, const Request& r);
std::optional<Reply> control_routes(Cloud& cloud, const Request& r);
std::optional<Reply> key_service_routes(Cloud& cloud, const Request& r);
std::optional<Reply> organization_routes(Cloud& cloud, const Request& r);
std::optional<Reply> identity_routes(Cloud& cloud, const Request& r);

// The device identity signing key: made once at start; its public half in standard base64.
void make_identity_seed(Cloud& cloud);
std::string identity_public_key(const Cloud& cloud);

}  // namespace standin
