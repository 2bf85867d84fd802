/*
 * Puts together the stuck-changes report from stored counts, writing nothing. read_counts runs
 * both grouped queries, and count_stopped_directions is asked once for each marker. The first read
 * that fails ends the report with its error, so a partly filled one is never returned.
 */
#include "replication/stuck_report.hpp"

#include <fmt/format.h>

#include "replication/stuck_changes.hpp"
#include "replication/sync_bridge.hpp"

namespace kalvoro::local_sync {

namespace {

// Rows are kept per peer, so DISTINCT counts an entity stuck from two peers once. The limit
// applies to each row: 3 passes from each of two peers do not add up to 5.
constexpr std::string_view kStuckSql =
    "SELECT entity_type, COUNT(DISTINCT entity_id) FROM sync_stuck_changes\n"
    "             WHERE failed_passes >= ? AND {}\n"
    "             GROUP BY entity_type\n"
    "             ORDER BY entity_type";
constexpr std::string_view kUndeliveredSql =
    "SELECT entity_type, records FROM sync_undelivered_report\n"
    "             WHERE records > 0\n"
    "             ORDER BY entity_type";

// `passes` is bound only for a query with a placeholder; the undelivered query has none and gets
// nullopt.
Result<std::vector<StuckCount>> read_counts(db::Connection& conn, std::string_view sql,
                                            std::optional<std::int64_t> passes) {
  ASSIGN_OR_RETURN(auto st, conn.prepare(sql));
  if (passes) st.bind(1, *passes);
  std::vector<StuckCount> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    out.push_back({st.is_null(0) ? std::string() : st.text(0), st.int64(1)});
  }
  return out;
}

}  // namespace

Result<StuckChangesReport> read_stuck_changes_report(const db::PoolHandle& pool, bool is_leader) {
  StuckChangesReport report;
  {
    // The block gives this connection back before count_stopped_directions acquires its own.
    auto conn = pool->acquire();
    if (!conn) return fail("Failed to count the stuck changes: " + conn.error());
    const std::string markers = fmt::format("entity_type NOT IN ('{}', '{}')", kCatchUpNotBuilt, kChangesNotPrepared);
    auto stuck = read_counts(**conn, fmt::format(fmt::runtime(kStuckSql), markers), kNotSavedHerePasses);
    if (!stuck) return fail("Failed to count the stuck changes: " + stuck.error());
    report.not_saved_here = std::move(*stuck);
    if (!is_leader) {
      auto undelivered = read_counts(**conn, kUndeliveredSql, std::nullopt);
      if (!undelivered) return fail("Failed to read the undelivered report: " + undelivered.error());
      report.not_delivered = std::move(*undelivered);
    }
  }
  ASSIGN_OR_RETURN(report.catch_up_not_built, count_stopped_directions(pool, kCatchUpNotBuilt));
  ASSIGN_OR_RETURN(report.changes_not_prepared, count_stopped_directions(pool, kChangesNotPrepared));
  return report;
}

}  // namespace kalvoro::local_sync
