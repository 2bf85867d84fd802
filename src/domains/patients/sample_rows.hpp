#pragma once
// The patients of the sample practice and their follow-up calls.
#include "core/result.hpp"
#include "database/sample_data.hpp"
#include "store/sqlite.hpp"

namespace kalvoro::db::patients {

// The sample step this domain registers (module.cpp): its rows, from the shared ids of `set`.
Status insert_sample_rows(Connection& db, const SampleSet& set);

}  // namespace kalvoro::db::patients
