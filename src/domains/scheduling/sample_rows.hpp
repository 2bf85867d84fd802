#pragma once
// The visits of the sample practice: past, today and coming ones, the materials the completed
// ones used, and the plans, prescriptions and service lines attached to them.
#include "core/result.hpp"
#include "database/sample_data.hpp"
#include "store/sqlite.hpp"

namespace kalvoro::db::scheduling {

// The sample step this domain registers (module.cpp): its rows, from the shared ids of `set`.
Status insert_sample_rows(Connection& db, const SampleSet& set);

}  // namespace kalvoro::db::scheduling
