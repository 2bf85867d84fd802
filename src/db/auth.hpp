#pragma once
// Local user logins: the password rules and the bcrypt hash kept in `users.password_hash`.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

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

}  // namespace kalvoro::db::auth
