#pragma once
// Maintenance of the active database from the Settings page: a schema health report against the
// tables and indexes a fully migrated database holds, row counts per table, SQLite's integrity check
// and a VACUUM that never overlaps a backup.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "database/backup_run_lock.hpp"
#include "store/pool.hpp"

namespace kalvoro::db {

extern const std::array<std::string_view, 73> kExpectedTables;
extern const std::array<std::string_view, 125> kExpectedIndexes;

inline constexpr std::string_view kBackupRunningRefusal =
    "A backup is currently running. Wait for it to finish, then retry optimize.";

struct DatabaseHealth {
  bool is_healthy = false;
  std::int64_t total_tables = kExpectedTables.size();
  std::vector<std::string> missing_tables;
  std::int64_t total_indexes = kExpectedIndexes.size();
  std::vector<std::string> missing_indexes;
  std::optional<std::int64_t> database_size_kb;
  std::optional<std::string> error_message;

  KALVORO_JSON_RECORD(DatabaseHealth, is_healthy, total_tables, missing_tables, total_indexes, missing_indexes,
                      database_size_kb, error_message)
};

struct TableStatistic {
  std::string name;
  std::int32_t row_count = 0;  // -1 when the count failed
  KALVORO_JSON_RECORD(TableStatistic, name, row_count)
};

// Problems are reported inside the result.
DatabaseHealth get_database_health(const PoolHandle& pool);
// One element per expected table that is present, in list order.
Result<std::vector<TableStatistic>> get_table_statistics(const PoolHandle& pool);
// The first line of "PRAGMA integrity_check": "ok" for a sound database.
Result<std::string> run_integrity_check(const PoolHandle& pool);
// VACUUM while holding `run_lock`; refuses at once when a backup holds it.
Result<std::string> optimize_database(const PoolHandle& pool, BackupRunLock& run_lock);

}  // namespace kalvoro::db
