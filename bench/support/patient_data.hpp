#pragma once
// Deterministic patients of a realistic practice: Mexican and other Latin American names, phones,
// e-mails, typed identifiers (CURP, RFC, NSS), some inactive and some archived. The same seed gives
// the same rows on every machine.
#include <cstdint>

#include "core/result.hpp"
#include "store/sqlite.hpp"

namespace kalvoro::bench {

struct PatientDataOptions {
  int count = 50'000;
  std::uint64_t seed = 20260401;
  int inactive_per_mille = 40;
  int archived_per_mille = 30;
};

// Inserts the patients into a migrated database in one transaction (straight SQL: this is test
// data, not a local write to replicate).
Status generate_patients(db::Connection& db, const PatientDataOptions& options = {});

}  // namespace kalvoro::bench
