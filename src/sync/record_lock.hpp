#pragma once
// Advisory record locks on stock items and services: two columns of the row itself, so they
// replicate like any other field, lapsing 300 seconds after they were taken or renewed. The holder is
// always the member signed in on this device.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "store/pool.hpp"
#include "store/sqlite.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::db {

inline constexpr std::int64_t kLockLifetimeSeconds = 300;

struct RecordLockStatus {
  bool is_locked = false;
  std::optional<std::string> locked_by_user_id;
  std::optional<std::string> locked_by_username;
  std::optional<std::string> locked_at;

  // {"is_locked", "locked_by_user_id", "locked_by_username", "locked_at"}
  nlohmann::ordered_json to_json() const;
};

Result<nlohmann::ordered_json> check_record_lock(const AppContext& ctx, const PoolHandle& pool,
                                                 std::string_view table_name, std::string_view record_id);

// `user_id` is what the page sent; it must be the session's member ("AUTH_REQUIRED" with nobody
// signed in, "actor does not match the signed-in member" for anyone else).
Result<nlohmann::ordered_json> acquire_record_lock(const AppContext& ctx, const PoolHandle& pool,
                                                   std::string_view table_name, std::string_view record_id,
                                                   std::string_view user_id,
                                                   const std::optional<std::string>& session_user);
Result<nlohmann::ordered_json> release_record_lock(const AppContext& ctx, const PoolHandle& pool,
                                                   std::string_view table_name, std::string_view record_id,
                                                   std::string_view user_id,
                                                   const std::optional<std::string>& session_user);

// The member's display name from the member mirror, or none.
std::optional<std::string> member_display_name(Connection& db, std::string_view user_id);

// Stamps the two lock fields and logs the change, on the command's transaction.
Status log_lock_change(Connection& db, const AppContext& ctx, std::string_view table, std::string_view record_id,
                       const std::optional<std::string>& holder, const std::optional<std::string>& lock_time);

}  // namespace kalvoro::db
