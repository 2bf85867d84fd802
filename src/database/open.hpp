#pragma once
// Opening a database as the active one: the file of the personal space or of an organization is
// encrypted if it is still plaintext, pooled, version-checked, migrated and given its chores, then
// published in `ActiveDatabase` and `DatabasePool`; the pool it replaces is closed in the background.
// Key escrow comes last: the recovery blob is refreshed and plaintext copies left by the encryption are
// deleted once a blob exists.
//
// Everything up to the migrations decides the outcome; nothing is published on failure, so the
// previously active database stays active. What follows is best effort and only printed.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "database/active_database.hpp"
#include "database/migrations/runner.hpp"
#include "database/opening_services.hpp"
#include "store/pool.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::db {

// The schema version this program writes; a file above it is refused (but for the earlier build's 100,
// see migrations::kEarlierBuildVersion, which is brought back to it).
inline constexpr std::int64_t kSupportedSchemaVersion = migrations::kSchemaVersion;

// "Database file was created by a newer Kalvoro version (schema v<version>, this app supports v99).
// Update Kalvoro or restore from a compatible backup."
std::string newer_schema_message(std::int64_t version);

// Opens the database of `organization_id` (the personal database when none) and makes it the active
// one. Callers serialise openings: two must not publish at the same time. The result is the new pool.
Result<PoolHandle> open_and_initialize_database(const AppContext& ctx, ActiveDatabase& active, DatabasePool& pools,
                                                const std::optional<std::string>& organization_id,
                                                const OpeningServices& services = {});

// Deletes "<name>.pre-encryption-<timestamp>.bak" files that have "<name>.db" beside them, in
// `data_dir` and its direct sub-folders. Failures are passed over.
void purge_pre_encryption_backups(const std::filesystem::path& data_dir);

}  // namespace kalvoro::db
