/*
 * Charts tooth findings, retires those they replace, and links them to treatment items. A write
 * validates what it can first, then opens a WriteTransaction, changes rows, records the change
 * through `created`, `updated` or `deleted`, and commits last; an early return on error leaves
 * before the commit. Finding times are fixed-width UTC text, so comparing them as strings compares
 * them as times, and both the SQL ordering and the choice of `detected_at` depend on that. A
 * finding is open while `resolved_at` is null and live while `is_deleted` is 0, two independent
 * states that the queries combine as needed.
 */
#include "domains/dental/dental_conditions.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/app_context.hpp"
#include "core/time.hpp"
#include "core/text_fold.hpp"
#include "store/record.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::db::dental_conditions {

namespace {

// The table name given to the transaction's bookkeeping calls; the SQL texts below spell the same
// name out themselves.
constexpr std::string_view kTable = "dental_conditions";

// Exact, case-sensitive match, so "Caries" is not accepted for "caries".
template <std::size_t N>
bool one_of(std::string_view value, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

template <std::size_t N>
std::string joined(const std::string_view (&list)[N]) {
  return fmt::format("{}", fmt::join(list, ", "));
}

// The two codes that concern the whole tooth: they supersede open findings on every surface, and
// only they may carry an indication.
bool removes_tooth(std::string_view code) { return code == "missing" || code == "extract"; }

// Filters on deletion only, so a resolved finding is returned too. An unknown or deleted id gives
// an empty optional, not an error.
Result<std::optional<DentalCondition>> live_condition(Connection& db, std::string_view id) {
  return query_record<DentalCondition>(
      db, fmt::format("SELECT {} FROM dental_conditions WHERE id = ? AND is_deleted = 0", record_columns<DentalCondition>()),
      id);
}

// The time a new finding of this tooth is charted at: now, or just after the tooth's latest finding
// (live, resolved or deleted) when that is not earlier, so the newest finding always sorts first
// even after a clock step back or two findings within one millisecond.
Result<std::string> next_detected_at(Connection& db, const AppContext& ctx, std::string_view patient_id,
                                     std::int64_t tooth) {
  std::string now = finding_time(ctx);
  // MAX over no rows yields one row holding NULL, which is why the scalar is optional: a tooth's
  // first finding simply takes the clock's time. Deleted rows are deliberately not filtered out.
  ASSIGN_OR_RETURN(auto latest, query_scalar<std::optional<std::string>>(
                                    db, "SELECT MAX(detected_at) FROM dental_conditions WHERE patient_id = ? AND tooth_fdi = ?",
                                    std::optional<std::string>{}, patient_id, tooth));
  // Text comparison, valid because both sides share one fixed-width format. Equal times fall
  // through: with the latest at 10:00:00.250 and the clock at 10:00:00.250, the new finding gets
  // 10:00:00.251.
  if (!latest || *latest < now) return now;
  ASSIGN_OR_RETURN(auto after, query_scalar<std::optional<std::string>>(
                                   db, "SELECT strftime('%Y-%m-%d %H:%M:%f', ?, '+0.001 seconds')",
                                   std::optional<std::string>{}, *latest));
  // A stored time that does not read as one cannot be stepped past; the clock's time stands.
  if (!after) return now;
  return *after;
}

// Retires each listed finding that is still open, with its change-log row.
Status resolve_dental_condition(WriteTransaction& tx, const AppContext& ctx, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    const std::string at = finding_time(ctx);
    // The `resolved_at IS NULL` condition keeps the first resolution time: a finding that is
    // already resolved is left untouched.
    RETURN_IF_ERROR(tx.db().execute(
        "UPDATE dental_conditions SET resolved_at = ?, updated_at = ? WHERE id = ? AND resolved_at IS NULL", at, at,
        id));
    // No row changed means nothing happened to this finding, so no version is raised and no change
    // is logged for it.
    if (tx.db().changes() == 0) continue;
    // Only the changed field goes into the change log, unlike a new or relinked finding, which is
    // logged as a whole record.
    nlohmann::json data{{"resolved_at", at}};
    ASSIGN_OR_RETURN(auto version, tx.updated(kTable, id, data));
    (void)version;
  }
  return ok();
}

}  // namespace

// The tens digit is the quadrant and the units digit the position. Quadrants 1 to 4 have eight
// positions and 5 to 8 have five, so 48 and 55 pass while 49, 50 and 56 do not. The range test
// comes first, so the last return only ever sees quadrants 5 to 8.
bool is_fdi_tooth(std::int64_t tooth) {
  const std::int64_t quadrant = tooth / 10, position = tooth % 10;
  if (tooth < 11 || tooth > 85 || position < 1) return false;
  if (quadrant >= 1 && quadrant <= 4) return position <= 8;
  return position <= 5;
}

// Accepts one to five capital letters from the set. Neither order nor repetition is checked, and
// the text is stored as given.
bool is_surface(std::string_view surface) {
  if (surface.empty() || surface.size() > 5) return false;
  return std::all_of(surface.begin(), surface.end(),
                     [](char c) { return std::string_view("BDFILMOP").find(c) != std::string_view::npos; });
}

Status validate(const SetDentalConditionInput& in) {
  if (!is_fdi_tooth(in.tooth_fdi))
    return fail(fmt::format("{} is not an FDI tooth number (11-18, 21-28, 31-38, 41-48, 51-55, 61-65, 71-75, 81-85)",
                            in.tooth_fdi));
  if (!one_of(in.condition_code, kConditionCodes))
    return fail(fmt::format("'{}' is not a charted condition ({})", in.condition_code, joined(kConditionCodes)));
  // The same default is applied again when the row is built, so a finding sent without a status is
  // checked and stored as "existing".
  const std::string status = in.status.value_or("existing");
  if (!one_of(status, kStatuses))
    return fail(fmt::format("'{}' is not a condition status ({})", status, joined(kStatuses)));
  if (in.surface && !is_surface(*in.surface))
    return fail(fmt::format("'{}' is not a tooth surface (any combination of M, O, D, B, L)", *in.surface));
  // An absent or empty indication passes, and for any other condition code it is not checked,
  // because it is not stored either.
  if (removes_tooth(in.condition_code) && in.indication && !in.indication->empty() && *in.indication != "caries" &&
      *in.indication != "other")
    return fail(std::string("invalid_indication"));
  // The note is trimmed before the test, so one made only of spaces does not count as a
  // description.
  if (in.condition_code == "other" && (!in.note || trim_unicode_space(*in.note).empty()))
    return fail(std::string("an 'other' finding needs a note describing it"));
  if (in.note && in.note->size() > kMaxNoteBytes)
    return fail(fmt::format("A finding's note can hold at most {} characters.", kMaxNoteBytes));
  return ok();
}

// Floors to whole milliseconds and pads every part with zeros: 7,000,000 nanoseconds become
// ".007". Changing the width or precision would break the text comparisons with times already
// stored.
std::string finding_time(const AppContext& ctx) {
  const auto t = std::chrono::floor<std::chrono::milliseconds>(ctx.clock->wall());
  const CivilDateTime c = utc_civil(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", c.date.year, c.date.month, c.date.day, c.hour,
                     c.minute, c.second, c.nanos / 1'000'000);
}

// `IS` rather than `=` lets a null surface match findings charted without one, and `IS NOT` lets a
// null `except` exclude nothing. Surfaces are compared as whole text, so an open "MO" finding is
// not matched by "M", and both can stay open on one tooth.
Result<std::vector<std::string>> find_open_dental_condition(Connection& db, std::string_view patient_id,
                                                            std::int64_t tooth,
                                                            const std::optional<std::string>& surface,
                                                            const std::optional<std::string>& except) {
  return query_column<std::string>(db,
                                   "SELECT id FROM dental_conditions WHERE patient_id = ? AND tooth_fdi = ? "
                                   "AND surface IS ? AND resolved_at IS NULL AND is_deleted = 0 AND id IS NOT ? "
                                   "ORDER BY detected_at, id",
                                   patient_id, tooth, surface, except);
}

Result<DentalCondition> set_dental_condition(const AppContext& ctx, const PoolHandle& pool,
                                             const SetDentalConditionInput& in, std::string id) {
  // Checked before the transaction begins, so a refused input never takes the write lock.
  RETURN_IF_ERROR(validate(in));
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  DentalCondition row;
  row.id = std::move(id);
  row.patient_id = in.patient_id;
  row.tooth_fdi = in.tooth_fdi;
  row.surface = in.surface;
  row.condition_code = in.condition_code;
  row.status = in.status.value_or("existing");
  row.appointment_id = in.appointment_id;
  row.note = in.note;
  // Only a lost tooth carries the reason it was lost.
  if (removes_tooth(in.condition_code) && in.indication && !in.indication->empty()) row.indication = in.indication;
  // Read inside the write transaction, so no other finding of this tooth can be stored between
  // finding the latest time and the insert.
  ASSIGN_OR_RETURN(row.detected_at, next_detected_at(tx.db(), ctx, in.patient_id, in.tooth_fdi));
  RETURN_IF_ERROR(insert_record(tx.db(), row));
  // The row is read back so that the change log and the caller both get what the database holds,
  // not what was sent.
  ASSIGN_OR_RETURN(auto stored,
                   query_record<DentalCondition>(
                       tx.db(), fmt::format("SELECT {} FROM dental_conditions WHERE id = ?", record_columns<DentalCondition>()),
                       row.id));
  if (!stored) return fail(std::string(kNoRowsError), ErrorKind::NotFound);
  ASSIGN_OR_RETURN(auto version, tx.created(kTable, stored->id, json::encode(*stored)));
  (void)version;

  std::vector<std::string> superseded;
  if (removes_tooth(in.condition_code)) {
    // The new finding is already in the table and open, so it has to be excluded by id or it would
    // retire itself. Surface plays no part here: a missing tooth closes its open "M" and "O"
    // findings alike.
    ASSIGN_OR_RETURN(superseded, query_column<std::string>(
                                     tx.db(),
                                     "SELECT id FROM dental_conditions WHERE patient_id = ? AND tooth_fdi = ? "
                                     "AND resolved_at IS NULL AND is_deleted = 0 AND id <> ? ORDER BY detected_at, id",
                                     in.patient_id, in.tooth_fdi, stored->id));
  } else {
    ASSIGN_OR_RETURN(superseded,
                     find_open_dental_condition(tx.db(), in.patient_id, in.tooth_fdi, in.surface, stored->id));
  }
  // Runs in the same transaction as the insert, so readers never see the new finding beside the
  // ones it replaces.
  RETURN_IF_ERROR(resolve_dental_condition(tx, ctx, superseded));
  RETURN_IF_ERROR(tx.commit());
  return std::move(*stored);
}

// The id breaks ties between findings with equal times, which keeps the order stable from one read
// to the next.
Result<std::vector<DentalCondition>> get_dental_conditions(Connection& db, std::string_view patient_id) {
  return query_records<DentalCondition>(
      db,
      fmt::format("SELECT {} FROM dental_conditions WHERE patient_id = ? AND is_deleted = 0 "
                  "ORDER BY tooth_fdi ASC, detected_at DESC, id DESC",
                  record_columns<DentalCondition>()),
      patient_id);
}

Status delete_dental_condition(const AppContext& ctx, const PoolHandle& pool, std::string_view id) {
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  // Read before the deletion, since afterwards the live filter would no longer find the row and
  // its tooth and surface would be unknown. For a finding deleted earlier this is empty, and no
  // others are retired.
  ASSIGN_OR_RETURN(auto live, live_condition(tx.db(), id));
  ASSIGN_OR_RETURN(auto version, tx.deleted(kTable, id));
  (void)version;
  // Removing a surface's current finding leaves that surface uncharted, older duplicates included.
  if (live && !live->resolved_at) {
    ASSIGN_OR_RETURN(auto rest,
                     find_open_dental_condition(tx.db(), live->patient_id, live->tooth_fdi, live->surface, live->id));
    RETURN_IF_ERROR(resolve_dental_condition(tx, ctx, rest));
  }
  return tx.commit();
}

// A resolved finding can be linked as well, as only deletion is checked. Without an item the
// checks on it are skipped and the update writes NULL, which clears the link.
Result<DentalCondition> link_dental_condition_treatment(const AppContext& ctx, const PoolHandle& pool,
                                                        std::string_view condition_id,
                                                        const std::optional<std::string>& treatment_item_id) {
  // Both rows are checked under the write lock, so neither can be deleted between the check and the link.
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  ASSIGN_OR_RETURN(auto finding, live_condition(tx.db(), condition_id));
  if (!finding) return fail(fmt::format("no charted finding with id {}", condition_id));
  if (treatment_item_id) {
    // The owner lookup answers two questions at once: no value means the item is unknown or
    // deleted, and a value is compared with the finding's patient.
    ASSIGN_OR_RETURN(auto owner, query_scalar<std::optional<std::string>>(
                                     tx.db(), "SELECT patient_id FROM dental_treatment_items WHERE id = ? AND is_deleted = 0",
                                     std::optional<std::string>{}, *treatment_item_id));
    if (!owner) return fail(fmt::format("no treatment item with id {}", *treatment_item_id));
    if (*owner != finding->patient_id)
      return fail(std::string("a finding can only be linked to a treatment item for the same patient"));
  }
  RETURN_IF_ERROR(tx.db().execute("UPDATE dental_conditions SET treatment_item_id = ?, updated_at = ? WHERE id = ?",
                                  treatment_item_id, finding_time(ctx), condition_id));
  ASSIGN_OR_RETURN(auto stored,
                   query_record<DentalCondition>(
                       tx.db(), fmt::format("SELECT {} FROM dental_conditions WHERE id = ?", record_columns<DentalCondition>()),
                       condition_id));
  if (!stored) return fail(std::string(kNoRowsError), ErrorKind::NotFound);
  ASSIGN_OR_RETURN(auto version, tx.updated(kTable, stored->id, json::encode(*stored)));
  (void)version;
  RETURN_IF_ERROR(tx.commit());
  return std::move(*stored);
}

// Resolved findings count too, so a patient stays listed until the last finding is deleted.
Result<std::vector<std::string>> get_patients_with_odontograms(Connection& db) {
  return query_column<std::string>(
      db, "SELECT DISTINCT patient_id FROM dental_conditions WHERE is_deleted = 0 ORDER BY patient_id");
}

}  // namespace kalvoro::db::dental_conditions
