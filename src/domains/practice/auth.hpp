#pragma once
// Local user logins: the password rules and the bcrypt hash kept in `users.password_hash`.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "store/sqlite.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::db::auth {

inline constexpr int kBcryptCost = 12;

// nullopt when the password meets the rules, else the message of the first rule it breaks.
// Lengths count Unicode code points; letters and digits of every script count.
std::optional<std::string> validate_password(std::string_view password);

// bcrypt "$2b$12$..." with a fresh salt from the operating system. Only the first 72 bytes of the
// password enter the hash, as bcrypt defines. Slow on purpose: run it on the blocking pool.
Result<std::string> hash_password(std::string_view password, int cost = kBcryptCost);

// Both steps of a password change, as one unit of blocking work: the rule message, or
// "Failed to hash password: <error>", or the hash.
Result<std::string> validate_and_hash_password(std::string_view password, int cost = kBcryptCost);

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kLastAdmin = "Cannot delete the last admin user";
inline constexpr std::string_view kNoRows = "no rows returned by a query that expected to return at least one row";

// All optional: absent and null both leave the column as it is.
struct UpdateUserInput {
  std::optional<std::string> email;
  std::optional<std::string> staff_id;
  std::optional<std::string> role;
  std::optional<std::vector<std::string>> permissions;
  std::optional<bool> is_active;
  KALVORO_JSON_RECORD(UpdateUserInput, email, staff_id, role, permissions, is_active)
};

// A login as the screens list it; the hash is never listed.
struct UserInfo {
  std::string id;
  std::string username;
  std::optional<std::string> email;
  std::optional<std::string> staff_id;
  std::string role;
  std::vector<std::string> permissions;
  bool is_active = true;
  std::optional<std::string> last_login;
  KALVORO_JSON_RECORD(UserInfo, id, username, email, staff_id, role, permissions, is_active, last_login)
};

// Live users by user name (byte order).
Result<std::vector<UserInfo>> get_users(Connection& db);

// The row's JSON form without the password hash, or the not-found text.
Result<Json> read_user_json(Connection& db, std::string_view id);

// The writes below run on the caller's write transaction, which the caller commits.
Status update_user(WriteTransaction& tx, std::string_view id, const UpdateUserInput& input, std::string_view now);

// Refuses to remove the last active admin; ends the user's sessions.
Status delete_user(WriteTransaction& tx, std::string_view id);

// Stores a new hash and ends every session of the user. Answers whether a row was changed (an
// unknown id changes nothing and is no error).
Result<bool> store_password_hash(WriteTransaction& tx, std::string_view user_id, std::string_view hash,
                                 std::string_view now);

}  // namespace kalvoro::db::auth
