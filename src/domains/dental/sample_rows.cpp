/*
 * Fills a sample dental practice with chart rows. Every sample patient gets a set of tooth
 * conditions, while the first patient alone also gets a treatment item, a perio exam with
 * measurements, a lab case and a recare schedule. Parent rows go in before the rows that refer to
 * them, and the first failing insert ends the run with its error. All rows carry is_sample = 1.
 */
#include "domains/dental/sample_rows.hpp"

#include <array>
#include <utility>

#include "core/ids.hpp"

namespace kalvoro::db::dental {

namespace {

// Pairs of FDI tooth number and condition code; a zero tooth ends a shorter set.
using ToothCondition = std::pair<int, std::string_view>;
// Six sets of at most five findings. A full set has no zero tooth and simply ends with the array.
constexpr std::array<std::array<ToothCondition, 5>, 6> kConditionSets{{
    {{{11, "caries"}, {36, "filling"}, {46, "crown"}, {24, "sealant"}, {0, ""}}},
    {{{16, "filling"}, {26, "filling"}, {37, "caries"}, {0, ""}, {0, ""}}},
    {{{11, "veneer"}, {12, "veneer"}, {21, "veneer"}, {22, "veneer"}, {0, ""}}},
    {{{48, "missing"}, {38, "missing"}, {36, "implant"}, {35, "crown"}, {0, ""}}},
    {{{14, "caries"}, {15, "caries"}, {44, "filling"}, {45, "sealant"}, {27, "fracture"}}},
    {{{17, "crown"}, {27, "bridge"}, {26, "bridge"}, {25, "bridge"}, {34, "filling"}}},
}};
// Site code and pocket depth in millimetres, all charted on tooth 11.
constexpr std::array<std::pair<std::string_view, int>, 3> kPerioSites{{{"MB", 3}, {"B", 2}, {"DB", 4}}};

}  // namespace

Status insert_sample_rows(Connection& db, const SampleSet& set) {
  // A practice that is not a dental one is a success with nothing inserted, not an error.
  if (!set.dental) return ok();
  const SampleIds& id = set.ids;
  for (int k = 0; k < kSamplePatients; ++k) {
    // The sets repeat after six patients: patient 7 would get set 1 again.
    for (const auto& [tooth, code] : kConditionSets[k % 6]) {
      if (tooth == 0) break;
      RETURN_IF_ERROR(sample_row(db, "sample dental condition",
                                 "INSERT INTO dental_conditions (id, patient_id, tooth_fdi, condition_code, status, "
                                 "is_sample) VALUES (?, ?, ?, ?, 'existing', 1)",
                                 new_uuid_v4(), id.patients[k], static_cast<std::int64_t>(tooth), code));
    }
  }
  // Kept in a variable because the treatment item below must name the same procedure.
  const std::string procedure = new_uuid_v4();
  RETURN_IF_ERROR(sample_row(db, "sample procedure",
                             "INSERT INTO dental_procedures (id, name, category, default_cost, is_sample) VALUES (?, "
                             "'Composite filling', 'restorative', 120, 1)",
                             procedure));
  // The cost repeats the procedure's default of 120, and tooth 11 is the one charted with caries
  // for this patient in the first condition set.
  RETURN_IF_ERROR(sample_row(db, "sample treatment item",
                             "INSERT INTO dental_treatment_items (id, patient_id, procedure_id, tooth_fdi, status, "
                             "cost, is_sample) VALUES (?, ?, ?, 11, 'planned', 120, 1)",
                             new_uuid_v4(), id.patients[0], procedure));
  const std::string exam = new_uuid_v4();
  RETURN_IF_ERROR(sample_row(db, "sample perio exam",
                             "INSERT INTO perio_exams (id, patient_id, note, is_sample) VALUES (?, ?, 'Baseline', 1)",
                             exam, id.patients[0]));
  // These rows get random ids, not the derived ones of set_perio_measurement. That function looks
  // a site up by exam, tooth and site, so it still finds and rewrites them.
  for (const auto& [site, depth] : kPerioSites) {
    RETURN_IF_ERROR(sample_row(db, "sample perio measurement",
                               "INSERT INTO perio_measurements (id, perio_exam_id, tooth_fdi, site, pocket_depth_mm, "
                               "bleeding, is_sample) VALUES (?, ?, 11, ?, ?, 0, 1)",
                               new_uuid_v4(), exam, site, static_cast<std::int64_t>(depth)));
  }
  RETURN_IF_ERROR(sample_row(db, "sample lab case",
                             "INSERT INTO lab_cases (id, patient_id, case_type, lab_vendor, status, cost, is_sample) "
                             "VALUES (?, ?, 'crown', 'Sample Lab', 'sent', 300, 1)",
                             new_uuid_v4(), id.patients[0]));
  // Due six months from the moment of insertion, in UTC, so the schedule does not start out as
  // due.
  RETURN_IF_ERROR(sample_row(db, "sample recare",
                             "INSERT INTO patient_recare (id, patient_id, recare_type, interval_months, next_due_at, "
                             "is_active, is_sample) VALUES (?, ?, 'hygiene', 6, datetime('now', '+6 months'), 1, 1)",
                             new_uuid_v4(), id.patients[0]));
  return ok();
}

}  // namespace kalvoro::db::dental
