#pragma once
// Junction tables whose rows stand for a pair of foreign keys. Devices working apart can each add the
// same pair; one rule, written in SQL, shows exactly one row of a pair and hides the others, so every
// device shows the same rows without writing anything. New rows get "sk-" ids, whose write stamp
// orders them by creation.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "store/sqlite.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::db {

struct NaturalKeySpec {
  std::string_view table_name;
  std::string_view parent_column;
  std::string_view child_column;
  std::string_view id_prefix;
  std::optional<std::string_view> source_kind;  // how material provenance rows name rows of the table
};

extern const NaturalKeySpec kAppointmentServicesKey;  // appointment_id, service_id; source kind "service"
extern const NaturalKeySpec kServiceMaterialsKey;     // service_id, item_id

// True when the row under `alias` is visible.
std::string natural_key_visible_predicate(const NaturalKeySpec& spec, std::string_view alias);
// True when the row under the alias h is a live natural-key row that another row hides.
std::string natural_key_duplicate_sql(const NaturalKeySpec& spec);
// A sub-query finding a row that competes with the row under `alias`.
std::string natural_key_other_row_sql(const NaturalKeySpec& spec, std::string_view alias);
// Over the alias s of appointment_material_sources: false when s names a hidden natural-key row.
std::string natural_key_source_predicate();

struct KeyRows {
  std::vector<std::string> ids;
  std::optional<std::string> survivor;  // the visible row, removed last
  bool operator==(const KeyRows&) const = default;
};

// Every live row of the given row's pair, or none when the row is not live.
Result<std::optional<KeyRows>> live_rows_by_natural_key(Connection& db, const NaturalKeySpec& spec,
                                                        std::string_view row_id);
// Soft-deletes the rows (newest hidden duplicates first, the survivor last) with the write path's
// bookkeeping; the ids actually removed, in order.
Result<std::vector<std::string>> remove_by_natural_key(Connection& db, const AppContext& ctx,
                                                       const NaturalKeySpec& spec,
                                                       const std::vector<std::string>& ids,
                                                       const std::optional<std::string>& survivor);

}  // namespace kalvoro::db
