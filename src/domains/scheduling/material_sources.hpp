#pragma once
// Where planned materials come from: per planned row and cause (a service line, an attached plan or
// prescription, a quantity added by hand, what existed before causes were recorded) the share of the
// planned quantity that cause holds. Removing one cause lowers exactly its share, and a device that
// received rows from a peer derives every planned quantity again from its causes.
//
// Every operation runs on the caller's write transaction and never begins or ends one.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "sync/natural_key.hpp"
#include "store/sqlite.hpp"
#include "sync/write_path.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::db {

struct MaterialCause {
  std::string kind;  // "service", "treatment_template", "prescription_template", "prescription_dispense", "manual", "legacy"
  std::string id;
};

struct ReleasedSources {
  std::vector<std::string> ids;  // ledger rows lowered, in the order charged
  double released = 0;
};

// Adds `quantity` to the cause's row "ams-<kind>-<source id>-<planned id>" (created, or replacing a
// soft-deleted one, when there is no live row). Quantities that are not finite and above zero write
// nothing. The ids written (none or one).
Result<std::vector<std::string>> upsert_material_source(WriteTransaction& tx, std::string_view appointment_id,
                                                        std::string_view planned_id, std::string_view item_id,
                                                        const MaterialCause& cause, double quantity);
// What one cause holds on one planned row.
Result<double> sum_material_source_quantity(Connection& db, std::string_view planned_id, const MaterialCause& cause);
// Records the rows for replication (version, field stamps, change-log "update", audit). Ids without
// a row are skipped.
Status log_material_source_change(WriteTransaction& tx, const std::vector<std::string>& ids);
// Lowers the planned row's causes by `amount`: the named causes first in the order given, then, with
// `charge_other_causes`, every other cause except service lines added under natural keys; the oldest
// row first within each rank. Rows never go below zero; what could not be released stays.
Result<ReleasedSources> release_material_sources(WriteTransaction& tx, std::string_view planned_id,
                                                 const std::vector<MaterialCause>& causes, double amount,
                                                 bool charge_other_causes);
// Sets the planned row's quantity_planned to the sum of its live provenance quantities when the row
// is live, has at least one live provenance row and differs from that sum by more than machine
// epsilon. Returns the row's item id when it changed the row.
Result<std::optional<std::string>> rederive_planned_quantity(Connection& db, std::string_view planned_id);
// Re-derives every planned row fed by the line (or by any line of its natural key), then the
// reservations of the items whose plans changed.
Status rederive_plans_for_source(Connection& db, const NaturalKeySpec& spec, std::string_view line_id);
// Over the alias s: the rows whose cause is a service line added under natural keys; "0" for none.
std::string material_source_cause_filter_sql();

}  // namespace kalvoro::db
