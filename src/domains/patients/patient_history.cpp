/*
 * Builds visit histories in two stages: one query picks the visits and fixes their order, then
 * batched queries for each kind of child row fill the lists inside them. Both history readers
 * append their conditions to the same SELECT, read it with read_visits and hand the vector to
 * build_patient_history, which runs fill once per kind. Values are read by position, so a SELECT
 * list and the members it lands in have to change together. An error at any stage ends the call,
 * and no partly filled history is returned. The treatment progress stands apart: SQLite groups it
 * in a single statement.
 */
#include "domains/patients/patient_history.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <unordered_map>

#include "store/column_read.hpp"
#include "sync/natural_key.hpp"

namespace kalvoro::db::patient_history {

namespace {

// Stops before WHERE so that each caller can append its own conditions and order. The nine columns
// are read by position in read_visits. The inner join drops visits of archived patients; a NULL
// is_deleted counts as live.
constexpr std::string_view kVisitQuery =
    "SELECT a.id AS appointment_id, a.patient_id, (p.first_name || ' ' || p.last_name) AS patient_name, "
    "COALESCE(a.date, '') AS appointment_date, a.start_time AS appointment_time, COALESCE(a.status, ''), "
    "COALESCE(a.appointment_type, ''), a.notes, a.cancellation_reason "
    "FROM appointments a JOIN patients p ON p.id = a.patient_id AND (p.is_deleted = 0 OR p.is_deleted IS NULL)";

// Visits are filled a batch at a time, so a history of hundreds of visits costs a handful of
// queries instead of six per visit.
constexpr std::size_t kBatch = 400;

// Steps the statement to its end and keeps the row order, which becomes the order of the result.
// No rows give an empty vector, not an error. The child lists stay empty here.
Result<std::vector<PatientHistoryEntry>> read_visits(Statement& st) {
  std::vector<PatientHistoryEntry> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return out;
    PatientHistoryEntry e;
    int c = 0;
    Status s = ok();
    // Reads the next column into the member given. After the first failure the later reads are
    // skipped, so `s` still holds that first error when it is checked below the calls.
    auto col = [&](auto& member) {
      if (s) s = read_column(st, c, member);
      ++c;
    };
    // The order of these calls is the column order of kVisitQuery; moving one without the other
    // puts values in the wrong members.
    col(e.appointment_id);
    col(e.patient_id);
    col(e.patient_name);
    col(e.appointment_date);
    col(e.appointment_time);
    col(e.status);
    col(e.appointment_type);
    col(e.notes);
    col(e.cancellation_reason);
    if (!s) return fail(s.error());
    out.push_back(std::move(e));
  }
}

// Runs `sql_for(marks)` over the visits a batch at a time (the first selected column is the
// appointment id) and hands each row to `take` with its visit.
Status fill(Connection& db, std::vector<PatientHistoryEntry>& visits,
            const std::function<std::string(const std::string&)>& sql_for,
            const std::function<Status(const Statement&, PatientHistoryEntry&)>& take) {
  // Maps an appointment id to its position in `visits`. The positions stay valid because `take`
  // receives a single entry and the vector itself does not grow or get reordered during the fill.
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < visits.size(); ++i) index.emplace(visits[i].appointment_id, i);
  for (std::size_t start = 0; start < visits.size(); start += kBatch) {
    // The last batch may be short: 900 visits run as 400, 400 and 100.
    const std::size_t n = std::min(kBatch, visits.size() - start);
    std::string marks;
    // One placeholder per visit in the batch, so three visits give "?, ?, ?". The ids themselves
    // are bound, not written into the SQL.
    for (std::size_t i = 0; i < n; ++i) marks += i ? ", ?" : "?";
    ASSIGN_OR_RETURN(auto st, db.prepare(sql_for(marks)));
    // SQLite numbers parameters from 1, and each batch starts again at 1 while `start + i` moves
    // on through the visits.
    for (std::size_t i = 0; i < n; ++i) st.bind(static_cast<int>(i + 1), visits[start + i].appointment_id);
    for (;;) {
      ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      // Rows of different visits may come interleaved, as the queries sort by time and not by
      // visit. Looking up each row's visit sorts them out, and each list still keeps the query's
      // order.
      auto it = index.find(st.text(0));
      // A row whose first column matches no visit is passed over rather than reported as an error.
      if (it == index.end()) continue;
      RETURN_IF_ERROR(take(st, visits[it->second]));
    }
  }
  return ok();
}

// Reads one child row into a new T and appends it. Members are filled in the order they are
// passed, so that order must equal the SELECT's after its first column. A failed read stops the
// remaining ones and leaves the list as it was.
template <class T, class... M>
Status read_into(const Statement& st, std::vector<T>& list, M T::*... members) {
  T item{};
  // Column 0 is the appointment id that `fill` has already used, so the item's own columns start
  // at 1.
  int c = 1;
  Status s = ok();
  ((s ? (s = read_column(st, c++, item.*members)) : s), ...);
  if (!s) return s;
  list.push_back(std::move(item));
  return ok();
}

// Fills the child lists in place, one kind after another, and returns at the first error. The
// entries should arrive with empty lists, because rows are appended.
Status build_patient_history(Connection& db, std::vector<PatientHistoryEntry>& visits, bool include_records) {
  if (visits.empty()) return ok();
  // Service lines: one visible line per appointment and service (natural-key duplicates hidden).
  const std::string visible = natural_key_visible_predicate(kAppointmentServicesKey, "aps");
  // `fill` finishes before it returns, so the lambda can hold `visible` by reference.
  RETURN_IF_ERROR(fill(
      db, visits,
      [&](const std::string& marks) {
        // The quantity is the constant 1, so each line stands for one unit at its service_fee,
        // with a NULL fee read as 0. The inner join leaves out a line whose service row is gone.
        return fmt::format(
            "SELECT aps.appointment_id, aps.id, aps.service_id, COALESCE(s.name, ''), 1, "
            "COALESCE(aps.service_fee, 0) FROM appointment_services aps JOIN services s ON s.id = aps.service_id "
            "WHERE aps.appointment_id IN ({}) AND {} ORDER BY aps.added_at ASC, aps.id ASC",
            marks, visible);
      },
      [](const Statement& st, PatientHistoryEntry& e) {
        return read_into(st, e.services, &HistoryService::id, &HistoryService::service_id,
                         &HistoryService::service_name, &HistoryService::quantity, &HistoryService::price_at_time);
      }));
  // Materials used; other-expense lines (no item) have no catalogue row to join.
  RETURN_IF_ERROR(fill(
      db, visits,
      [](const std::string& marks) {
        return fmt::format(
            "SELECT amu.appointment_id, amu.id, COALESCE(amu.item_id, ''), COALESCE(ii.name, ''), "
            "COALESCE(ii.unit, ''), COALESCE(amu.quantity_used, 0) FROM appointment_materials_used amu "
            "JOIN inventory_items ii ON ii.id = amu.item_id WHERE amu.appointment_id IN ({}) "
            "AND (amu.is_deleted = 0 OR amu.is_deleted IS NULL) ORDER BY amu.created_at ASC, amu.id ASC",
            marks);
      },
      [](const Statement& st, PatientHistoryEntry& e) {
        return read_into(st, e.materials_used, &HistoryMaterial::id, &HistoryMaterial::item_id,
                         &HistoryMaterial::item_name, &HistoryMaterial::item_unit, &HistoryMaterial::quantity_used);
      }));
  // Treatment-plan sessions.
  RETURN_IF_ERROR(fill(
      db, visits,
      [](const std::string& marks) {
        // The CASE turns any non-zero is_final_session into 1, and NULL or 0 into 0, so the member
        // holds only those two values.
        return fmt::format(
            "SELECT atp.appointment_id, atp.id, atp.template_id, COALESCE(tpt.name, ''), "
            "COALESCE(atp.session_number, 0), COALESCE(tpt.expected_sessions, 0), "
            "CASE WHEN COALESCE(atp.is_final_session, 0) <> 0 THEN 1 ELSE 0 END, atp.clinician_notes "
            "FROM appointment_treatment_plans atp JOIN treatment_plan_templates tpt ON tpt.id = atp.template_id "
            "WHERE atp.appointment_id IN ({}) AND (atp.is_deleted = 0 OR atp.is_deleted IS NULL) "
            "ORDER BY atp.created_at ASC, atp.id ASC",
            marks);
      },
      [](const Statement& st, PatientHistoryEntry& e) {
        return read_into(st, e.treatment_plans, &HistoryTreatmentPlan::id, &HistoryTreatmentPlan::template_id,
                         &HistoryTreatmentPlan::template_name, &HistoryTreatmentPlan::session_number,
                         &HistoryTreatmentPlan::expected_sessions, &HistoryTreatmentPlan::is_final_session,
                         &HistoryTreatmentPlan::clinician_notes);
      }));
  // Prescriptions.
  RETURN_IF_ERROR(fill(
      db, visits,
      [](const std::string& marks) {
        // The overrides, dispensed quantity and notes have no COALESCE: their members are
        // optional, so a NULL stays distinct from an empty text or 0.
        return fmt::format(
            "SELECT ap.appointment_id, ap.id, ap.template_id, COALESCE(pt.name, ''), ap.dosage_override, "
            "ap.frequency_override, ap.duration_override, ap.dispensed_quantity, ap.clinician_notes, "
            "COALESCE(ap.issued_at, '') FROM appointment_prescriptions ap "
            "JOIN prescription_templates pt ON pt.id = ap.template_id WHERE ap.appointment_id IN ({}) "
            "AND (ap.is_deleted = 0 OR ap.is_deleted IS NULL) ORDER BY ap.created_at ASC, ap.id ASC",
            marks);
      },
      [](const Statement& st, PatientHistoryEntry& e) {
        return read_into(st, e.prescriptions, &HistoryPrescription::id, &HistoryPrescription::template_id,
                         &HistoryPrescription::template_name, &HistoryPrescription::dosage_override,
                         &HistoryPrescription::frequency_override, &HistoryPrescription::duration_override,
                         &HistoryPrescription::dispensed_quantity, &HistoryPrescription::clinician_notes,
                         &HistoryPrescription::issued_at);
      }));
  // Invoices raised for the visit, cancelled ones included.
  RETURN_IF_ERROR(fill(
      db, visits,
      [](const std::string& marks) {
        // The balance is worked out from the stored totals with NULL as 0: a total of 100 with 120
        // paid gives -20, and with nothing recorded as paid gives 100.
        return fmt::format(
            "SELECT appointment_id, id, COALESCE(invoice_number, ''), COALESCE(status, ''), COALESCE(total, 0), "
            "(COALESCE(total, 0) - COALESCE(amount_paid, 0)), issue_date, currency FROM invoices "
            "WHERE appointment_id IN ({}) AND (is_deleted = 0 OR is_deleted IS NULL) ORDER BY created_at ASC, id ASC",
            marks);
      },
      [](const Statement& st, PatientHistoryEntry& e) {
        return read_into(st, e.invoices, &HistoryInvoice::id, &HistoryInvoice::invoice_number, &HistoryInvoice::status,
                         &HistoryInvoice::total_amount, &HistoryInvoice::balance_due, &HistoryInvoice::issued_at,
                         &HistoryInvoice::currency);
      }));
  // Leaving here saves the query on records altogether, besides keeping their text out of the
  // result.
  if (!include_records) return ok();
  // Clinical notes written for the visit.
  return fill(
      db, visits,
      [](const std::string& marks) {
        return fmt::format(
            "SELECT appointment_id, id, COALESCE(record_type, ''), COALESCE(title, ''), COALESCE(content, ''), "
            "COALESCE(created_at, '') FROM records WHERE appointment_id IN ({}) "
            "AND (is_deleted = 0 OR is_deleted IS NULL) ORDER BY created_at ASC, id ASC",
            marks);
      },
      [](const Statement& st, PatientHistoryEntry& e) {
        return read_into(st, e.records, &HistoryRecord::id, &HistoryRecord::record_type, &HistoryRecord::title,
                         &HistoryRecord::content, &HistoryRecord::created_at);
      });
}

}  // namespace

// An explicit 0 or a negative number becomes 1, so it means neither "none" nor "no limit"; 9999
// becomes 500.
std::int64_t effective_history_limit(std::optional<std::int64_t> limit) {
  if (!limit) return kDefaultHistoryLimit;
  return std::clamp<std::int64_t>(*limit, 1, kMaxHistoryLimit);
}

// Applies no limit, so the result grows with the patient's visits. An unknown or archived patient
// gives an empty list rather than an error.
Result<std::vector<PatientHistoryEntry>> get_patient_history(Connection& db, std::string_view patient_id) {
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(fmt::format(
                                "{} WHERE a.patient_id = ? AND (a.is_deleted = 0 OR a.is_deleted IS NULL) "
                                "ORDER BY a.date DESC, a.start_time DESC",
                                kVisitQuery)));
  st.bind(1, patient_id);
  ASSIGN_OR_RETURN(auto visits, read_visits(st));
  RETURN_IF_ERROR(build_patient_history(db, visits, true));
  return visits;
}

Result<std::vector<PatientHistoryEntry>> list_appointment_history(Connection& db, const HistoryFilter& f,
                                                                  bool include_records) {
  std::string sql = fmt::format("{} WHERE (a.is_deleted = 0 OR a.is_deleted IS NULL) ", kVisitQuery);
  if (f.patient_id) sql += " AND a.patient_id = ?";
  // EXISTS tests for a live link without joining it, so a visit linked twice to the template is
  // still returned once and uses up one place of the limit.
  if (f.treatment_template_id)
    sql += " AND EXISTS (SELECT 1 FROM appointment_treatment_plans atp WHERE atp.appointment_id = a.id "
           "AND (atp.is_deleted = 0 OR atp.is_deleted IS NULL) AND atp.template_id = ?) ";
  if (f.prescription_template_id)
    sql += " AND EXISTS (SELECT 1 FROM appointment_prescriptions ap WHERE ap.appointment_id = a.id "
           "AND (ap.is_deleted = 0 OR ap.is_deleted IS NULL) AND ap.template_id = ?) ";
  // Dates are compared as text, which follows the calendar for zero-padded year-month-day values.
  // A visit with a NULL date fails either comparison and drops out once a bound is given.
  if (f.date_from) sql += " AND a.date >= ?";
  if (f.date_to) sql += " AND a.date <= ?";
  sql += " ORDER BY a.date DESC, a.start_time DESC LIMIT ?";
  // Only the presence of the five filters changes the SQL text, so there are at most 32 different
  // statements to cache.
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(sql));
  int index = 1;
  // Must list the filters in the order their clauses were appended above. The index advances only
  // for filters present: with just patient_id and date_to given, they bind to 1 and 2, and the
  // limit to 3.
  for (const auto* v : {&f.patient_id, &f.treatment_template_id, &f.prescription_template_id, &f.date_from, &f.date_to})
    if (*v) st.bind(index++, **v);
  st.bind(index, effective_history_limit(f.limit));
  ASSIGN_OR_RETURN(auto visits, read_visits(st));
  RETURN_IF_ERROR(build_patient_history(db, visits, include_records));
  return visits;
}

Result<std::vector<TreatmentProgress>> patient_treatment_progress(Connection& db, std::string_view patient_id) {
  // Counting and dating only completed visits inside each template's group keeps a course without a
  // completed visit listed at 0; the last visit is the latest completed one, the greater id on a day.
  ASSIGN_OR_RETURN(
      auto st,
      db.prepare_cached(
          "SELECT t.id, t.name, t.expected_sessions, "
          "SUM(a.status = 'completed'), "
          "MAX(CASE WHEN a.status = 'completed' THEN a.date END) AS last_date, "
          "(SELECT a2.id FROM appointment_treatment_plans l2 JOIN appointments a2 ON a2.id = l2.appointment_id "
          "WHERE l2.template_id = t.id AND (l2.is_deleted = 0 OR l2.is_deleted IS NULL) AND a2.patient_id = ?2 AND "
          "(a2.is_deleted = 0 OR a2.is_deleted IS NULL) AND a2.status = 'completed' ORDER BY a2.date DESC, a2.id DESC "
          "LIMIT 1), "
          "MAX(a.status = 'completed' AND l.is_final_session = 1) "
          "FROM appointments a JOIN appointment_treatment_plans l ON l.appointment_id = a.id "
          "JOIN treatment_plan_templates t ON t.id = l.template_id "
          "WHERE a.patient_id = ?1 AND (a.is_deleted = 0 OR a.is_deleted IS NULL) AND "
          "(l.is_deleted = 0 OR l.is_deleted IS NULL) "
          "GROUP BY t.id, t.name, t.expected_sessions ORDER BY last_date IS NULL, last_date DESC, t.id"));
  // The same id is bound twice: ?1 restricts the outer visits, ?2 those of the subquery that finds
  // the last completed one.
  st.bind_all(patient_id, patient_id);
  std::vector<TreatmentProgress> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    TreatmentProgress p;
    p.template_id = st.text(0);
    p.template_name = st.text(1);
    p.expected_sessions = st.int64(2);
    // The join yields one row per live link, so this sum counts links to the template on completed
    // visits.
    p.completed_sessions = st.int64(3);
    // A course without a completed visit has neither a last date nor a last appointment; the query
    // sorts such courses to the end.
    p.last_session_date = st.opt_text(4);
    p.last_session_appointment_id = st.opt_text(5);
    // The condition groups as (final or enough) ? 1 : 0. With 6 sessions expected and 4 completed
    // the course is open, unless one of those 4 was marked final.
    p.is_complete = st.int64(6) == 1 || p.completed_sessions >= p.expected_sessions ? 1 : 0;
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace kalvoro::db::patient_history
