/*
 * Stores periodontal exams and their site readings in SQLite. A write checks its input, opens one
 * WriteTransaction, changes the row, records the change through that transaction and commits last,
 * so row and bookkeeping land together. Measurements hang on their exam: they can be written and
 * read only while the exam is live, which is why deleting the exam row alone is enough to hide
 * them. Exam dates are fixed-width text, and both the ordering of exams and the step that keeps
 * them apart rely on that shape.
 */
#include "domains/dental/perio.hpp"

#include <cctype>

#include <fmt/format.h>

#include "core/app_context.hpp"
#include "core/time.hpp"
#include "store/record.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::db::perio {

namespace {

constexpr std::string_view kExams = "perio_exams";
constexpr std::string_view kMeasurements = "perio_measurements";

// "YYYY-MM-DD HH:MM:SS.mmm", digit for digit.
bool is_exam_time(std::string_view text) {
  // A 0 in the shape stands for any digit and every other character must match itself. Only the
  // form is checked, so a month of 13 passes.
  constexpr std::string_view shape = "0000-00-00 00:00:00.000";
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == '0' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i]) return false;
  }
  return true;
}

Result<std::optional<PerioExam>> read_exam(Connection& db, std::string_view id) {
  return query_record<PerioExam>(db, fmt::format("SELECT {} FROM perio_exams WHERE id = ?", record_columns<PerioExam>()),
                                 id);
}

// A deleted exam and an unknown id both give false.
Result<bool> exam_is_live(Connection& db, std::string_view id) {
  return query_scalar<bool>(db, "SELECT 1 FROM perio_exams WHERE id = ? AND is_deleted = 0", false, id);
}


}  // namespace

std::string exam_time(const AppContext& ctx) {
  // Floored to milliseconds before the conversion, so the three printed decimals are cut, never
  // rounded up into the next second.
  const auto t = std::chrono::floor<std::chrono::milliseconds>(ctx.clock->wall());
  const CivilDateTime c = to_local(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", c.date.year, c.date.month, c.date.day, c.hour,
                     c.minute, c.second, c.nanos / 1'000'000);
}

Result<PerioExam> create_perio_exam(const AppContext& ctx, const PoolHandle& pool, const CreatePerioExamInput& in,
                                    std::string id) {
  // Checked before the transaction opens, so a refused note costs no write.
  if (in.note && in.note->size() > kMaxNoteBytes)
    return fail(fmt::format("An exam note can hold at most {} characters.", kMaxNoteBytes));
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  PerioExam exam;
  exam.id = std::move(id);
  exam.patient_id = in.patient_id;
  exam.appointment_id = in.appointment_id;
  exam.examiner_staff_id = in.examiner_staff_id;
  exam.note = in.note;
  exam.exam_date = exam_time(ctx);
  // MAX over no rows yields NULL, so a patient's first exam leaves this empty and keeps the clock
  // time.
  ASSIGN_OR_RETURN(auto latest, query_scalar<std::optional<std::string>>(
                                    tx.db(), "SELECT MAX(exam_date) FROM perio_exams WHERE patient_id = ?",
                                    std::optional<std::string>{}, in.patient_id));
  // Comparing as text equals comparing by time because both sides are zero-padded to the same
  // width. A latest date in another form is ignored, and the new exam then keeps the clock time.
  if (latest && *latest >= exam.exam_date && is_exam_time(*latest)) {
    // With a latest exam at 10:00:00.250 and a clock at 10:00:00.250 or earlier, for instance
    // after the clock was set back, the new exam gets 10:00:00.251. SQLite answers NULL for an
    // impossible date, and then the clock time stands.
    ASSIGN_OR_RETURN(auto after, query_scalar<std::optional<std::string>>(
                                     tx.db(), "SELECT strftime('%Y-%m-%d %H:%M:%f', ?, '+0.001 seconds')",
                                     std::optional<std::string>{}, *latest));
    if (after) exam.exam_date = *after;
  }
  RETURN_IF_ERROR(insert_record(tx.db(), exam));
  nlohmann::json data{{"patient_id", exam.patient_id}, {"note", in.note ? nlohmann::json(*in.note) : nlohmann::json()}};
  ASSIGN_OR_RETURN(auto version, tx.created(kExams, exam.id, data));
  (void)version;
  // Read back before the commit, so the caller gets the row as the table holds it.
  ASSIGN_OR_RETURN(auto stored, read_exam(tx.db(), exam.id));
  if (!stored) return fail(std::string(kNoRowsError), ErrorKind::NotFound);
  RETURN_IF_ERROR(tx.commit());
  return std::move(*stored);
}

Result<std::vector<PerioExam>> get_perio_exams(Connection& db, std::string_view patient_id) {
  return query_records<PerioExam>(
      db,
      fmt::format("SELECT {} FROM perio_exams WHERE patient_id = ? AND is_deleted = 0 ORDER BY exam_date DESC, id DESC",
                  record_columns<PerioExam>()),
      patient_id);
}

Result<std::vector<PerioMeasurement>> get_perio_measurements(Connection& db, std::string_view exam_id) {
  // The EXISTS test hides the readings of a deleted exam, whose own rows are not marked. The CASE
  // gives the six known sites their charting order; any other site ranks 6 and falls back to text
  // order.
  return query_records<PerioMeasurement>(
      db,
      fmt::format("SELECT {} FROM perio_measurements m WHERE m.perio_exam_id = ? AND m.is_deleted = 0 "
                  "AND EXISTS (SELECT 1 FROM perio_exams e WHERE e.id = m.perio_exam_id AND e.is_deleted = 0) "
                  "ORDER BY m.tooth_fdi ASC, CASE m.site WHEN 'MB' THEN 0 WHEN 'B' THEN 1 WHEN 'DB' THEN 2 "
                  "WHEN 'ML' THEN 3 WHEN 'L' THEN 4 WHEN 'DL' THEN 5 ELSE 6 END, m.site ASC",
                  record_columns<PerioMeasurement>("m")),
      exam_id);
}

Result<PerioMeasurement> set_perio_measurement(const AppContext& ctx, const PoolHandle& pool,
                                               const SetPerioMeasurementInput& in) {
  if (in.site.empty() || in.site.size() > kMaxSiteBytes)
    return fail(fmt::format("A site is 1 to {} characters (got {}).", kMaxSiteBytes, in.site.size()));
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  // Checked inside the transaction, so the exam cannot be deleted between this test and the write.
  ASSIGN_OR_RETURN(bool live, exam_is_live(tx.db(), in.perio_exam_id));
  if (!live) return fail(std::string(kNoRowsError), ErrorKind::NotFound);
  // This lookup decides between rewriting and inserting, and later between an updated and a
  // created change record. The ORDER BY makes the choice repeatable should several live rows
  // match.
  ASSIGN_OR_RETURN(auto existing, query_scalar<std::optional<std::string>>(
                                      tx.db(),
                                      "SELECT id FROM perio_measurements WHERE perio_exam_id = ? AND tooth_fdi = ? "
                                      "AND site = ? AND is_deleted = 0 ORDER BY id LIMIT 1",
                                      std::optional<std::string>{}, in.perio_exam_id, in.tooth_fdi, in.site));
  auto row = record::from_input<PerioMeasurement>(in);
  if (existing) {
    row.id = *existing;
    // All six readings are overwritten, so one left out of the input clears the stored value.
    RETURN_IF_ERROR(tx.db().execute(
        "UPDATE perio_measurements SET pocket_depth_mm = ?, recession_mm = ?, bleeding = ?, suppuration = ?, "
        "mobility = ?, furcation = ?, updated_at = datetime('now') WHERE id = ?",
        row.pocket_depth_mm, row.recession_mm, row.bleeding, row.suppuration, row.mobility, row.furcation, row.id));
  } else {
    // The id is built from the row's natural key: exam e1, tooth 11, site MB gives pm-e1-11-MB.
    row.id = fmt::format("pm-{}-{}-{}", in.perio_exam_id, in.tooth_fdi, in.site);
    RETURN_IF_ERROR(insert_record(tx.db(), row));
  }
  ASSIGN_OR_RETURN(auto stored,
                   query_record<PerioMeasurement>(
                       tx.db(),
                       fmt::format("SELECT {} FROM perio_measurements WHERE id = ?", record_columns<PerioMeasurement>()),
                       row.id));
  if (!stored) return fail(std::string(kNoRowsError), ErrorKind::NotFound);
  ASSIGN_OR_RETURN(auto version, existing ? tx.updated(kMeasurements, stored->id, json::encode(*stored))
                                          : tx.created(kMeasurements, stored->id, json::encode(*stored)));
  (void)version;
  RETURN_IF_ERROR(tx.commit());
  return std::move(*stored);
}

// Only the exam row is marked deleted. Its measurements stay untouched, and the live-exam tests
// above keep them from being read or rewritten.
Status delete_perio_exam(const AppContext& ctx, const PoolHandle& pool, std::string_view id) {
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  ASSIGN_OR_RETURN(auto version, tx.deleted(kExams, id));
  (void)version;
  return tx.commit();
}

}  // namespace kalvoro::db::perio
