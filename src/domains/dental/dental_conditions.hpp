#pragma once
// The odontogram: each patient's charted findings, one tooth (FDI number) and optionally some of its
// surfaces per finding. Findings are never edited: a new finding on the same tooth and surface
// supersedes the open ones (they get `resolved_at` and stay as history), and the chart's current
// state is the set of open findings. Every write is one transaction with its bookkeeping.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/record.hpp"
#include "core/result.hpp"
#include "store/pool.hpp"
#include "store/sqlite.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::db::dental_conditions {

// One finding as the chart reads it. Code, surface, status, note and indication never change after
// charting; `resolved_at` is set once when a later finding takes its place. `treatment_item_id` is
// read here and written by the treatment plan.
#define KALVORO_DENTAL_CONDITION_FIELDS(F)   \
  F(Key, std::string, id)                    \
  F(Fixed, std::string, patient_id)          \
  F(Fixed, std::int64_t, tooth_fdi)          \
  F(FixedOpt, std::string, surface)          \
  F(Fixed, std::string, condition_code)      \
  F(Fixed, std::string, status)              \
  F(FixedOpt, std::string, appointment_id)   \
  F(Created, std::string, detected_at)       \
  F(Editable, std::string, resolved_at)      \
  F(FixedOpt, std::string, note)             \
  F(FixedOpt, std::string, indication)       \
  F(Editable, std::string, treatment_item_id)

struct DentalCondition {
  KALVORO_ROW(DentalCondition, "dental_conditions", KALVORO_DENTAL_CONDITION_FIELDS)
};

// What the page sends to chart a finding; keys it does not name are ignored.
struct SetDentalConditionInput {
  std::string patient_id;
  std::int64_t tooth_fdi = 0;
  std::optional<std::string> surface;
  std::string condition_code;
  std::optional<std::string> status;
  std::optional<std::string> appointment_id;
  std::optional<std::string> note;
  std::optional<std::string> indication;
  KALVORO_JSON_RECORD(SetDentalConditionInput, patient_id, tooth_fdi, surface, condition_code, status,
                      appointment_id, note, indication)
};

// The vocabularies, in the order the messages list them.
inline constexpr std::string_view kConditionCodes[] = {"caries",   "filling",  "sealant", "crown",
                                                       "veneer",   "bridge",   "rct",     "implant",
                                                       "fracture", "missing",  "extract", "other"};
inline constexpr std::string_view kStatuses[] = {"existing", "planned", "completed"};

// Longest note kept with a finding, in bytes.
inline constexpr std::size_t kMaxNoteBytes = 4000;

bool is_fdi_tooth(std::int64_t tooth);
bool is_surface(std::string_view surface);

// The input's checks in their fixed order; the first failure's text, nothing written.
Status validate(const SetDentalConditionInput& input);

// The ids of the open, live findings of this patient and tooth on exactly this surface (none
// matching none), leaving out `except`.
Result<std::vector<std::string>> find_open_dental_condition(Connection& db, std::string_view patient_id,
                                                            std::int64_t tooth,
                                                            const std::optional<std::string>& surface,
                                                            const std::optional<std::string>& except);

// "%Y-%m-%d %H:%M:%f" (UTC, three decimals): how finding times are stored.
std::string finding_time(const AppContext& ctx);

// Charts a finding and retires what it supersedes, in one transaction: for missing and extract every
// other open finding of the tooth, else the open findings of the same surface. `detected_at` is
// later than that of every finding of the tooth already stored.
Result<DentalCondition> set_dental_condition(const AppContext& ctx, const PoolHandle& pool,
                                             const SetDentalConditionInput& input, std::string id);

// Every live finding of the patient, open and resolved: by tooth, newest first, then id descending.
Result<std::vector<DentalCondition>> get_dental_conditions(Connection& db, std::string_view patient_id);

// Soft-deletes the finding; deleting the open finding of a surface also retires the other open
// findings there. An already deleted finding is deleted again; an unknown id fails.
Status delete_dental_condition(const AppContext& ctx, const PoolHandle& pool, std::string_view id);

// Links the live finding to a live treatment item of the same patient, or removes its link when no
// item is given; answers the finding as stored.
Result<DentalCondition> link_dental_condition_treatment(const AppContext& ctx, const PoolHandle& pool,
                                                        std::string_view condition_id,
                                                        const std::optional<std::string>& treatment_item_id);

// The patients with at least one live finding, in id order.
Result<std::vector<std::string>> get_patients_with_odontograms(Connection& db);

}  // namespace kalvoro::db::dental_conditions
