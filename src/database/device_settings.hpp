#pragma once
// Device settings: named texts in the `settings` table of the database they are written to, with
// the scope "device". The table does not replicate, so a setting belongs to this device and to the
// organization whose database was active. One statement each, no transaction of their own.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "store/pool.hpp"

namespace kalvoro {
class Clock;
}

namespace kalvoro::db::device_settings {

// The value of the visible row (is_deleted 0 or NULL, any scope), or none.
Result<std::optional<std::string>> get_device_setting(const PoolHandle& pool, std::string_view key);

// Upserts the row: value, scope "device", updated_at now (RFC 3339, "+00:00"), is_deleted 0.
Status set_device_setting(const PoolHandle& pool, const Clock& clock, std::string_view key, std::string_view value);

// Removes the row outright, whatever its scope; a missing row is success.
Status remove_setting(const PoolHandle& pool, std::string_view key);

}  // namespace kalvoro::db::device_settings
