#pragma once
// The chart rows of the sample practice (findings, a planned treatment, a perio exam, a lab case
// and a recall); a practice that is not a dental one gets none.
#include "core/result.hpp"
#include "database/sample_data.hpp"
#include "store/sqlite.hpp"

namespace kalvoro::db::dental {

// The sample step this domain registers (module.cpp): its rows, from the shared ids of `set`.
Status insert_sample_rows(Connection& db, const SampleSet& set);

}  // namespace kalvoro::db::dental
