#pragma once
// The demonstration data set: a new practice can be filled with it and emptied of it again. Every
// row it writes carries is_sample = 1. The set is the same on every run apart from the random ids,
// the dates (relative to the day of the run) and the dental rows, which only a dental practice gets.
//
// Each domain writes its own rows in a sample step it registers with its module; the loader here
// runs every step in one transaction and keeps the rest: the refusal to write the set twice, the
// field-change captures the rows leave, and the clearing. A step never reads another domain's rows:
// what it needs of them comes from the shared ids and lists, so the steps may run in any order.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "store/pool.hpp"
#include "store/sqlite.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::db {

// The first-run set-up promises five patients and three treatment plans: the set holds just that,
// so it loads at once.
inline constexpr int kSamplePatients = 5;
inline constexpr int kSamplePlanTemplates = 3;

inline constexpr std::string_view kSampleDataCreated =
    "Se crearon los datos de muestra: 5 pacientes, 165 citas, 28 servicios, 100 artículos de inventario, 3 planes "
    "de tratamiento.";
inline constexpr std::string_view kSampleDataCleared = "Se eliminaron los datos de muestra";

// `n` fresh ids for sample rows of one kind.
std::vector<std::string> sample_ids(int n);

// The ids of every sample row that other rows point at, made before any row is written, so that each
// domain can write its rows knowing the others' ids.
struct SampleIds {
  std::vector<std::string> patients = sample_ids(kSamplePatients), staff = sample_ids(10),
                           service_categories = sample_ids(6), services = sample_ids(28),
                           inventory_categories = sample_ids(6), items = sample_ids(100),
                           plan_templates = sample_ids(kSamplePlanTemplates), rx_templates = sample_ids(8),
                           appointments = sample_ids(165);
};

// What a domain's sample step writes from: the ids, and whether the practice is a dental one.
struct SampleSet {
  const SampleIds& ids;
  bool dental = false;
};
using SampleStep = std::function<Status(Connection&, const SampleSet&)>;

// Runs one statement of a sample step; a failure becomes "<label>: <error>".
template <class... Args>
Status sample_row(Connection& db, std::string_view label, std::string_view sql, const Args&... args) {
  if (auto r = db.execute(sql, args...); !r) return fail(std::string(label) + ": " + r.error());
  return ok();
}

// The cost per unit of sample stock item n; the visits that used it are costed at the same figure.
double sample_item_cost(int n);

// (x >> 16) XOR (x * 0x9E3779B97F4A7C15 + 0xDEADBEEF), wrapping.
std::uint64_t sample_hash(std::uint64_t x);

struct SampleName {
  std::string given;
  std::string first_surname;
  std::string second_surname;
  bool operator==(const SampleName&) const = default;
};
SampleName pick_sample_name(std::uint64_t n);

// "<given>.<surname>@<domain>", lower case, with á é í ó ú ñ removed from the local part.
std::string sample_email(std::string_view given, std::string_view surname, std::string_view domain);

// Whether any patient row (soft-deleted ones too) is a sample row.
Result<bool> has_sample_data(const PoolHandle& pool);

// Writes the whole set through `steps` (every domain's, app/modules.cpp) in one transaction, or
// nothing: a failing step, or sample patients already there, leave the database as it was. Two runs
// at the same time go one after the other.
Result<std::string> insert_sample_data(const AppContext& ctx, const PoolHandle& pool,
                                       const std::vector<SampleStep>& steps);

// Removes every sample row in one transaction. A sample row that a real row refers to is kept and
// becomes real, so that no real row is lost with it.
Result<std::string> clear_sample_data(const PoolHandle& pool);

}  // namespace kalvoro::db
