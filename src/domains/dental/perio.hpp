#pragma once
// Periodontal charting: an exam header per patient and moment, and one measurement row per exam,
// tooth and site, written and rewritten one site at a time. Each write is one transaction with its
// bookkeeping. Measurement values are stored as sent; range checks belong to the page.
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

namespace kalvoro::db::perio {

// An exam never changes after it is taken; it can only be deleted.
#define KALVORO_PERIO_EXAM_FIELDS(F)        \
  F(Key, std::string, id)                   \
  F(Fixed, std::string, patient_id)         \
  F(FixedOpt, std::string, appointment_id)  \
  F(Fixed, std::string, exam_date)          \
  F(FixedOpt, std::string, examiner_staff_id) \
  F(FixedOpt, std::string, note)

struct PerioExam {
  KALVORO_ROW(PerioExam, "perio_exams", KALVORO_PERIO_EXAM_FIELDS)
};

// One site of one tooth in one exam. Its exam, tooth and site never change; a rewrite replaces all
// six readings.
#define KALVORO_PERIO_MEASUREMENT_FIELDS(F)     \
  F(Key, std::string, id)                       \
  F(Fixed, std::string, perio_exam_id)          \
  F(Fixed, std::int64_t, tooth_fdi)             \
  F(Fixed, std::string, site)                   \
  F(Clearable, std::int64_t, pocket_depth_mm)   \
  F(Clearable, std::int64_t, recession_mm)      \
  F(Clearable, std::int64_t, bleeding)          \
  F(Clearable, std::int64_t, suppuration)       \
  F(Clearable, std::int64_t, mobility)          \
  F(Clearable, std::int64_t, furcation)

struct PerioMeasurement {
  KALVORO_ROW(PerioMeasurement, "perio_measurements", KALVORO_PERIO_MEASUREMENT_FIELDS)
};
// The page's input for one site; a reading left out is stored empty.
struct SetPerioMeasurementInput {
  KALVORO_CREATE_INPUT(SetPerioMeasurementInput, KALVORO_PERIO_MEASUREMENT_FIELDS)
};

struct CreatePerioExamInput {
  std::string patient_id;
  std::optional<std::string> appointment_id;
  std::optional<std::string> examiner_staff_id;
  std::optional<std::string> note;
};

// Sites are short codes (MB, B, DB, ML, L, DL on the page); longer texts are refused.
inline constexpr std::size_t kMaxSiteBytes = 16;
inline constexpr std::size_t kMaxNoteBytes = 4000;

// "%Y-%m-%d %H:%M:%S.mmm" in local wall-clock time: how exam dates are stored.
std::string exam_time(const AppContext& ctx);

// Dates the exam now, or 1 ms after the patient's latest exam (deleted ones too) when that is not
// earlier, so a patient's exams keep a strict order; the read and the insert share one transaction.
Result<PerioExam> create_perio_exam(const AppContext& ctx, const PoolHandle& pool, const CreatePerioExamInput& input,
                                    std::string id);

// A patient's live exams, newest first (then id descending).
Result<std::vector<PerioExam>> get_perio_exams(Connection& db, std::string_view patient_id);

// A live exam's live measurements by tooth, then site MB, B, DB, ML, L, DL, then other sites by text.
// Empty for a deleted or unknown exam.
Result<std::vector<PerioMeasurement>> get_perio_measurements(Connection& db, std::string_view exam_id);

// Inserts or rewrites the one live measurement of this exam, tooth and site. The exam must be live.
Result<PerioMeasurement> set_perio_measurement(const AppContext& ctx, const PoolHandle& pool,
                                               const SetPerioMeasurementInput& input);

// Soft-deletes the exam (again when already deleted); its measurements leave every list with it.
Status delete_perio_exam(const AppContext& ctx, const PoolHandle& pool, std::string_view id);

}  // namespace kalvoro::db::perio
