#pragma once
// The stock categories and items of the sample practice.
#include "core/result.hpp"
#include "database/sample_data.hpp"
#include "store/sqlite.hpp"

namespace kalvoro::db::inventory {

// The sample step this domain registers (module.cpp): its rows, from the shared ids of `set`.
Status insert_sample_rows(Connection& db, const SampleSet& set);

}  // namespace kalvoro::db::inventory
