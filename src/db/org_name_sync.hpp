#pragma once
// Device settings: named text values in the `settings` table of the database they are written to,
// scope "device". The table is not replicated, so a setting stays on this device and, as each
// organization has its own file, with the organization that was active when it was written.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "db/pool.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::db {

// The value stored under `key` (exact match), or none when no live row holds it.
Result<std::optional<std::string>> get_device_setting(const PoolHandle& pool, std::string_view key);

// Stores `value` under `key` with scope "device", reviving a deleted row; the newest write wins.
Status set_device_setting(const AppContext& ctx, const PoolHandle& pool, std::string_view key, std::string_view value);

}  // namespace kalvoro::db
