#pragma once
// The number of live visits per date, status and type, kept as visits are written so that a
// report's breakdown of a range reads a row per day and kind instead of every visit of the range.
// A table outside the versioned schema, moved by triggers on `appointments` (integer counts, so the
// sums are exact); rebuilt (one scan) whenever it or one of its triggers is missing or of another
// form.
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "store/sqlite.hpp"

namespace kalvoro::db::reports {

// Creates or rebuilds the table and its triggers when they are not current; writes nothing otherwise.
Status install_visit_days(Connection& db);

// Whether the kept counts are in place (when not, a report counts the visits themselves).
Result<bool> visit_days_current(Connection& db);

}  // namespace kalvoro::db::reports
