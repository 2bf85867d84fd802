#pragma once
// The service catalogue (categories, services and the materials each uses), invoices with their
// lines and the payments of the paid ones, for the sample practice.
#include "core/result.hpp"
#include "database/sample_data.hpp"
#include "store/sqlite.hpp"

namespace kalvoro::db::billing {

// The sample step this domain registers (module.cpp): its rows, from the shared ids of `set`.
Status insert_sample_rows(Connection& db, const SampleSet& set);

}  // namespace kalvoro::db::billing
