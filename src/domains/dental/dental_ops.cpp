/*
 * Reads and writes operatories, recare schedules and lab cases, and builds the reminder worklist
 * from appointments and due schedules. Writes share one pattern: open a WriteTransaction, change
 * the rows, record the change through it, then commit, so an early return leaves nothing
 * committed. The upserts go through one template, which loads the stored row, lets a callback fill
 * it, saves it and reads the public type back. Marking a schedule as reminded records the due
 * moment it was for, and an edit that moves the due date drops the mark. Stamps and due checks use
 * UTC, the appointment window local dates.
 */
#include "domains/dental/dental_ops.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/number_bounds.hpp"
#include "core/app_context.hpp"
#include "core/time.hpp"
#include "core/text_fold.hpp"
#include "domains/scheduling/appointments.hpp"
#include "store/record.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::db::dental_ops {

namespace {

// Runs a prepared statement to the end, turning each row into a T.
template <class T, class Read>
Result<std::vector<T>> collect(Statement& st, Read read) {
  std::vector<T> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    out.push_back(read(st));
  }
  return out;
}

// The stored rows: the answered fields plus the creation and change times, both from the program's
// clock. The reminded mark of a schedule is kept as it is unless its due date moves.
#define KALVORO_STORED_TIMES(F)         \
  F(Created, std::string, created_at)   \
  F(Stamp, std::string, updated_at)
#define KALVORO_OPERATORY_ROW_FIELDS(F) KALVORO_OPERATORY_FIELDS(F) KALVORO_STORED_TIMES(F)
// The two marks belong to the stored row alone; the answered type lacks them, which is why
// upsert_recare hands them to the bookkeeping itself.
#define KALVORO_RECARE_ROW_FIELDS(F)         \
  KALVORO_RECARE_FIELDS(F)                   \
  F(Editable, std::string, reminded_at)      \
  F(Editable, std::string, reminded_for)     \
  KALVORO_STORED_TIMES(F)
#define KALVORO_LAB_CASE_ROW_FIELDS(F) KALVORO_LAB_CASE_FIELDS(F) KALVORO_STORED_TIMES(F)

// These row types are what upsert loads, fills and saves; reading back uses the public type, which
// holds fewer columns.
struct OperatoryRow {
  KALVORO_ROW(OperatoryRow, "operatories", KALVORO_OPERATORY_ROW_FIELDS)
};
struct RecareRow {
  KALVORO_ROW(RecareRow, "patient_recare", KALVORO_RECARE_ROW_FIELDS)
};
struct LabCaseRow {
  KALVORO_ROW(LabCaseRow, "lab_cases", KALVORO_LAB_CASE_ROW_FIELDS)
};

// The row with this id, deleted or not.
template <TableRecord T>
Result<std::optional<T>> find_row(Connection& db, std::string_view id) {
  // One static text per record type, built on first use. There is no is_deleted filter, so an
  // upsert under a deleted row's id updates that row instead of trying to insert a second one.
  static const std::string sql = fmt::format("SELECT {} FROM {} WHERE id = ?", record_columns<T>(), T::table_name);
  return query_record<T>(db, sql, id);
}

// The row as answered, which must exist.
template <TableRecord T>
Result<T> read_back(Connection& db, std::string_view id) {
  ASSIGN_OR_RETURN(auto row, find_row<T>(db, id));
  if (!row) return fail(std::string(kNoRowsError), ErrorKind::NotFound);
  return std::move(*row);
}

// Inserts a new row (stamping its creation) or rewrites the stored one; answers whether it existed.
template <TableRecord T>
Result<bool> save_row(Connection& db, T& row, bool existed, const std::string& now) {
  // created_at is set on insert only; on an update it keeps the value loaded from the table.
  row.updated_at = now;
  if (existed) {
    RETURN_IF_ERROR(update_record(db, row));
  } else {
    row.created_at = now;
    RETURN_IF_ERROR(insert_record(db, row));
  }
  return existed;
}

// Writes the row and its bookkeeping (version, field stamps, audit) in one transaction and answers it.
template <TableRecord Answer, TableRecord Stored, class Fill>
Result<Answer> upsert(const AppContext& ctx, const PoolHandle& pool, const std::string& id, Fill fill) {
  const std::string now = utc_timestamp_now(*ctx.clock);
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  ASSIGN_OR_RETURN(auto stored, find_row<Stored>(tx.db(), id));
  const bool existed = stored.has_value();
  // row starts as a copy, so columns the callback leaves alone keep their stored values, and
  // stored still shows the old ones for comparison.
  Stored row = stored.value_or(Stored{});
  row.id = id;
  nlohmann::json extra = fill(row, stored);
  ASSIGN_OR_RETURN(auto saved, save_row(tx.db(), row, existed, now));
  (void)saved;
  ASSIGN_OR_RETURN(auto answer, read_back<Answer>(tx.db(), id));
  nlohmann::json data = json::encode(answer);
  // The extras matter on an edit, where a cleared mark is recorded as null; a new row starts
  // without marks.
  if (existed) data.update(extra);
  ASSIGN_OR_RETURN(auto version, existed ? tx.updated(Stored::table_name, id, data)
                                         : tx.created(Stored::table_name, id, data));
  (void)version;
  RETURN_IF_ERROR(tx.commit());
  return answer;
}

nlohmann::json json_or_null(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

// "%Y-%m-%d %H:%M:%S" in UTC: the form SQLite's datetime('now') has, which due dates compare with.
std::string utc_seconds_now(const AppContext& ctx) {
  const CivilDateTime c = utc_civil(std::chrono::floor<std::chrono::seconds>(ctx.clock->wall()));
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.date.year, c.date.month, c.date.day, c.hour, c.minute,
                     c.second);
}

std::string local_date(std::chrono::system_clock::time_point t) {
  const CivilDateTime c = to_local(t);
  return fmt::format("{:04}-{:02}-{:02}", c.date.year, c.date.month, c.date.day);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

Result<std::vector<Operatory>> list_operatories(Connection& db) {
  // Inactive operatories are listed too; deletion alone hides one.
  return query_records<Operatory>(
      db, fmt::format("SELECT {} FROM operatories WHERE is_deleted = 0 ORDER BY sort_order, name, id",
                      record_columns<Operatory>()));
}

Result<Operatory> upsert_operatory(const AppContext& ctx, const PoolHandle& pool, const UpsertOperatoryInput& in,
                                   std::string new_id) {
  // A given id edits that row, or creates it under that id when none is stored; new_id is used
  // when the input has no id.
  const std::string id = in.id.value_or(std::move(new_id));
  return upsert<Operatory, OperatoryRow>(ctx, pool, id, [&](OperatoryRow& row, const auto&) {
    row.name = in.name;
    // Omitted values fall back to the defaults on an edit too: leaving out is_active sets 1 again,
    // and leaving out sort_order sets 0.
    row.is_active = in.is_active.value_or(true) ? 1 : 0;
    row.sort_order = in.sort_order.value_or(0);
    return nlohmann::json::object();
  });
}

Status delete_operatory(const AppContext& ctx, const PoolHandle& pool, std::string_view id) {
  const std::string now = utc_timestamp_now(*ctx.clock);
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  // Appointments let go of the operatory in the same transaction, so no commit can show it deleted
  // while they still point to it.
  RETURN_IF_ERROR(appointments::clear_operatory_from_appointments(tx, id, now));
  // find_row also finds deleted rows, so a repeated delete goes through tx.deleted again. For an
  // id with no row there is nothing to mark, and an audit entry is written instead; either way the
  // appointment changes commit.
  ASSIGN_OR_RETURN(auto known, find_row<Operatory>(tx.db(), id));
  if (known) {
    RETURN_IF_ERROR(tx.deleted("operatories", id));
  } else {
    tx.audit("delete", "operatories", id);
  }
  return tx.commit();
}

Status set_appointment_operatory(const AppContext& ctx, const PoolHandle& pool, std::string_view appointment_id,
                                 const std::optional<std::string>& operatory_id) {
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  // No operatory means clearing the assignment, which needs no lookup. Otherwise 0 is the fallback
  // when no live row matches, so a deleted or unknown operatory is refused before the appointment
  // changes.
  if (operatory_id) {
    ASSIGN_OR_RETURN(auto live, query_scalar<std::int64_t>(
                                    tx.db(), "SELECT 1 FROM operatories WHERE id = ? AND is_deleted = 0", 0, *operatory_id));
    if (live == 0) return fail(std::string(kNoRowsError), ErrorKind::NotFound);
  }
  RETURN_IF_ERROR(appointments::set_appointment_operatory(tx, appointment_id, operatory_id));
  return tx.commit();
}

Result<std::optional<std::string>> get_appointment_operatory(Connection& db, std::string_view appointment_id) {
  // An unknown appointment and one without an operatory both answer nullopt.
  return query_scalar<std::optional<std::string>>(db, "SELECT operatory_id FROM appointments WHERE id = ?",
                                                  std::nullopt, appointment_id);
}

// ---------------------------------------------------------------------------------------------

Result<std::vector<PatientRecare>> get_patient_recare(Connection& db, std::string_view patient_id) {
  // SQLite sorts NULL first in ascending order, so schedules without a due date lead the list.
  return query_records<PatientRecare>(
      db,
      fmt::format("SELECT {} FROM patient_recare WHERE patient_id = ? AND is_deleted = 0 ORDER BY next_due_at, id",
                  record_columns<PatientRecare>()),
      patient_id);
}

Result<std::vector<PatientRecare>> get_due_recare(const AppContext& ctx, Connection& db) {
  // The comparison is on text. A date-only due value such as "2025-03-01" is a prefix of that
  // day's timestamps and sorts before them, so it is due from the start of that UTC day. The
  // current time is a parameter, so the program's clock decides and not SQLite's.
  return query_records<PatientRecare>(
      db,
      fmt::format("SELECT {} FROM patient_recare r JOIN patients p ON p.id = r.patient_id "
                  "WHERE r.is_active = 1 AND r.is_deleted = 0 AND COALESCE(p.is_deleted, 0) = 0 "
                  "AND r.next_due_at IS NOT NULL AND r.next_due_at <= ? ORDER BY r.next_due_at, r.id",
                  record_columns<PatientRecare>("r")),
      utc_seconds_now(ctx));
}

Result<PatientRecare> upsert_recare(const AppContext& ctx, const PoolHandle& pool, const UpsertRecareInput& in,
                                    std::string new_id) {
  const std::string id = in.id.value_or(std::move(new_id));
  return upsert<PatientRecare, RecareRow>(ctx, pool, id, [&](RecareRow& row, const std::optional<RecareRow>& stored) {
    // The patient is fixed at creation; an edit that names another patient does not move the
    // schedule.
    if (!stored) row.patient_id = in.patient_id;
    row.recare_type = in.recare_type;
    row.interval_months = in.interval_months.value_or(6);
    row.last_visit_at = in.last_visit_at;
    // A reminder was for the due moment it was sent for: moving it retires the mark.
    if (stored && stored->next_due_at.value_or("") != in.next_due_at.value_or("")) {
      row.reminded_at.reset();
      row.reminded_for.reset();
    }
    row.next_due_at = in.next_due_at;
    row.is_active = in.is_active.value_or(true) ? 1 : 0;
    return nlohmann::json{{"reminded_at", json_or_null(row.reminded_at)},
                          {"reminded_for", json_or_null(row.reminded_for)}};
  });
}

Status delete_recare(const AppContext& ctx, const PoolHandle& pool, std::string_view id) {
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  ASSIGN_OR_RETURN(auto v, tx.deleted("patient_recare", id));
  (void)v;
  return tx.commit();
}

// ---------------------------------------------------------------------------------------------

Result<std::vector<LabCase>> get_lab_cases(Connection& db, std::string_view patient_id) {
  return query_records<LabCase>(db,
                                fmt::format("SELECT {} FROM lab_cases WHERE patient_id = ? AND is_deleted = 0 "
                                            "ORDER BY created_at DESC, id DESC",
                                            record_columns<LabCase>()),
                                patient_id);
}

Result<LabCase> upsert_lab_case(const AppContext& ctx, const PoolHandle& pool, const UpsertLabCaseInput& in,
                                std::string new_id) {
  if (auto bad = check_money(in.cost, "Cost")) return fail(*bad);
  const std::string id = in.id.value_or(std::move(new_id));
  return upsert<LabCase, LabCaseRow>(ctx, pool, id, [&](LabCaseRow& row, const std::optional<LabCaseRow>& stored) {
    if (!stored) row.patient_id = in.patient_id;
    row.appointment_id = in.appointment_id;
    row.case_type = in.case_type;
    row.lab_vendor = in.lab_vendor;
    row.sent_at = in.sent_at;
    row.due_at = in.due_at;
    row.received_at = in.received_at;
    // An edit that omits the status puts the case back to "draft"; it does not keep the stored
    // one.
    row.status = in.status.value_or("draft");
    row.cost = in.cost;
    row.note = in.note;
    return nlohmann::json::object();
  });
}

Status delete_lab_case(const AppContext& ctx, const PoolHandle& pool, std::string_view id) {
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  ASSIGN_OR_RETURN(auto v, tx.deleted("lab_cases", id));
  (void)v;
  return tx.commit();
}

// ---------------------------------------------------------------------------------------------

std::string preferred_reminder_channel(const std::optional<std::string>& phone,
                                       const std::optional<std::string>& email) {
  // A phone made of spaces counts as missing: "  " with a filled email answers "email". With both
  // filled, the phone wins.
  if (phone && !trim_unicode_space(*phone).empty()) return "whatsapp";
  if (email && !trim_unicode_space(*email).empty()) return "email";
  return "none";
}

Result<std::vector<ReminderWorklistEntry>> get_reminder_worklist(const AppContext& ctx, Connection& db,
                                                                 std::int64_t window_days) {
  // Clamped before the multiplication below, so a huge request does not reach it; a negative one
  // becomes 0, meaning today alone.
  const std::int64_t window = std::clamp<std::int64_t>(window_days, 0, kMaxWindowDays);
  const auto now = ctx.clock->wall();
  const std::string start = local_date(now);
  // Both ends are included: a window of 7 adds 604,800 seconds and normally spans eight local
  // dates, today through the same weekday next week.
  const std::string end = local_date(now + std::chrono::seconds(window * 86'400));
  auto name_of = [](const std::string& first, const std::string& last) {
    return trim_unicode_space(first + " " + last);
  };

  std::vector<ReminderWorklistEntry> out;
  {
    // Today's appointments stay listed after their start time has passed, since only dates are
    // compared. Ones already reminded are listed too, with their mark. A NULL status fails the NOT
    // IN test, so such rows are left out.
    ASSIGN_OR_RETURN(auto st, db.prepare_cached(
                                  "SELECT a.id, a.patient_id, p.first_name, p.last_name, p.phone, p.email, a.date, "
                                  "a.start_time, a.appointment_type, a.reminded_at FROM appointments a "
                                  "JOIN patients p ON p.id = a.patient_id "
                                  "WHERE COALESCE(a.is_deleted, 0) = 0 AND COALESCE(p.is_deleted, 0) = 0 "
                                  "AND a.status NOT IN ('cancelled', 'no-show', 'completed') "
                                  "AND a.date >= ? AND a.date <= ? ORDER BY a.date, a.start_time, a.id"));
    st.bind(1, start);
    st.bind(2, end);
    ASSIGN_OR_RETURN(auto rows, collect<ReminderWorklistEntry>(st, [&](const Statement& s) {
                       auto phone = s.opt_text(4);
                       // The initialiser is positional, so these values must follow the field
                       // order of ReminderWorklistEntry, and the column numbers the order in the
                       // SELECT.
                       return ReminderWorklistEntry{"appointment",
                                                    s.text(0),
                                                    s.text(1),
                                                    name_of(s.text(2), s.text(3)),
                                                    phone,
                                                    preferred_reminder_channel(phone, s.opt_text(5)),
                                                    s.text(6) + "T" + s.text(7),
                                                    s.text(8),
                                                    s.opt_text(9)};
                     }));
    out = std::move(rows);
  }
  {
    // The window does not apply here: a schedule appears once its due moment has come, and marking
    // it as reminded does not remove it.
    ASSIGN_OR_RETURN(auto st, db.prepare_cached(
                                  "SELECT r.id, r.patient_id, p.first_name, p.last_name, p.phone, p.email, "
                                  "r.recare_type, r.next_due_at, r.reminded_at FROM patient_recare r "
                                  "JOIN patients p ON p.id = r.patient_id "
                                  "WHERE r.is_active = 1 AND COALESCE(r.is_deleted, 0) = 0 "
                                  "AND COALESCE(p.is_deleted, 0) = 0 AND r.next_due_at IS NOT NULL "
                                  "AND r.next_due_at <= ? ORDER BY r.next_due_at, r.id"));
    st.bind(1, utc_seconds_now(ctx));
    ASSIGN_OR_RETURN(auto rows, collect<ReminderWorklistEntry>(st, [&](const Statement& s) {
                       auto phone = s.opt_text(4);
                       return ReminderWorklistEntry{"recare",
                                                    s.text(0),
                                                    s.text(1),
                                                    name_of(s.text(2), s.text(3)),
                                                    phone,
                                                    preferred_reminder_channel(phone, s.opt_text(5)),
                                                    s.text(7),
                                                    s.text(6),
                                                    s.opt_text(8)};
                     }));
    for (auto& r : rows) out.push_back(std::move(r));
  }
  // Merges the two lists by comparing text; on equal values, stability keeps appointments ahead of
  // schedules. A date-only due value sorts before that day's appointments: "2025-03-01" precedes
  // "2025-03-01T09:00".
  std::stable_sort(out.begin(), out.end(),
                   [](const ReminderWorklistEntry& a, const ReminderWorklistEntry& b) { return a.datetime < b.datetime; });
  return out;
}

Status mark_reminded(const AppContext& ctx, const PoolHandle& pool, std::string_view kind, std::string_view id) {
  if (kind != "appointment" && kind != "recare") return fail(fmt::format("Unknown reminder kind '{}'", kind));
  const std::string now = utc_timestamp_now(*ctx.clock);
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  if (kind == "appointment") {
    ASSIGN_OR_RETURN(bool marked, appointments::mark_appointment_reminded(tx, id, now));
    if (!marked) return fail(std::string(kReminderNotFound));
    return tx.commit();
  }
  // The due moment is copied from the row inside the UPDATE, with an empty string standing for
  // none, just as upsert_recare treats a missing date.
  RETURN_IF_ERROR(tx.db().execute("UPDATE patient_recare SET reminded_at = ?, reminded_for = COALESCE(next_due_at, ''), "
                                  "updated_at = ? WHERE id = ? AND (is_deleted = 0 OR is_deleted IS NULL)",
                                  now, now, id));
  // Read right after the UPDATE, since the count belongs to the latest statement; 0 means the id
  // is unknown or deleted.
  if (tx.db().changes() == 0) return fail(std::string(kReminderNotFound));
  ASSIGN_OR_RETURN(auto reminded_for, query_scalar<std::optional<std::string>>(
                                          tx.db(), "SELECT reminded_for FROM patient_recare WHERE id = ?", std::nullopt, id));
  RETURN_IF_ERROR(tx.updated("patient_recare", id,
                             nlohmann::json{{"reminded_at", now}, {"reminded_for", json_or_null(reminded_for)}}));
  return tx.commit();
}

}  // namespace kalvoro::db::dental_ops
