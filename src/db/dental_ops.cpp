#include "db/dental_ops.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/app_context.hpp"
#include "core/time.hpp"
#include "db/member_specialties.hpp"
#include "db/sync_write.hpp"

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

template <class T, class Read>
Result<T> one(Statement& st, Read read) {
  ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return fail(std::string(kNoRowsError));
  T value = read(st);
  st.reset();
  return value;
}

Result<bool> exists(Connection& db, std::string_view sql, std::string_view id) {
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(sql));
  st.bind(1, id);
  ASSIGN_OR_RETURN(bool row, st.step());
  st.reset();
  return row;
}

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

// ---- operatories

constexpr std::string_view kOperatoryColumns = "id, name, is_active, sort_order";

Operatory read_operatory(const Statement& st) { return Operatory{st.text(0), st.text(1), st.int64(2), st.int64(3)}; }

// ---- recare

constexpr std::string_view kRecareColumns =
    "id, patient_id, recare_type, interval_months, last_visit_at, next_due_at, is_active";

PatientRecare read_recare(const Statement& st) {
  return PatientRecare{st.text(0), st.text(1), st.text(2), st.int64(3), st.opt_text(4), st.opt_text(5), st.int64(6)};
}

// ---- lab cases

constexpr std::string_view kLabCaseColumns =
    "id, patient_id, appointment_id, case_type, lab_vendor, sent_at, due_at, received_at, status, cost, note";

LabCase read_lab_case(const Statement& st) {
  return LabCase{st.text(0),     st.text(1),     st.opt_text(2), st.text(3), st.opt_text(4),  st.opt_text(5),
                 st.opt_text(6), st.opt_text(7), st.text(8),     st.opt_real(9), st.opt_text(10)};
}

}  // namespace

// ---------------------------------------------------------------------------------------------

Result<std::vector<Operatory>> list_operatories(Connection& db) {
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(fmt::format(
                                "SELECT {} FROM operatories WHERE is_deleted = 0 ORDER BY sort_order, name, id",
                                kOperatoryColumns)));
  return collect<Operatory>(st, read_operatory);
}

Result<Operatory> upsert_operatory(const AppContext& ctx, const PoolHandle& pool, const UpsertOperatoryInput& in,
                                   std::string new_id) {
  const std::string id = in.id.value_or(std::move(new_id));
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  ASSIGN_OR_RETURN(bool existed, exists(tx.db(), "SELECT 1 FROM operatories WHERE id = ?", id));
  RETURN_IF_ERROR(tx.db().execute(
      "INSERT INTO operatories (id, name, is_active, sort_order) VALUES (?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET name = excluded.name, is_active = excluded.is_active, "
      "sort_order = excluded.sort_order, updated_at = datetime('now')",
      id, in.name, static_cast<std::int64_t>(in.is_active.value_or(true) ? 1 : 0), in.sort_order.value_or(0)));
  ASSIGN_OR_RETURN(auto st,
                   tx.db().prepare_cached(fmt::format("SELECT {} FROM operatories WHERE id = ?", kOperatoryColumns)));
  st.bind(1, id);
  ASSIGN_OR_RETURN(auto row, one<Operatory>(st, read_operatory));
  const auto data = json::encode(row);
  ASSIGN_OR_RETURN(auto version, existed ? tx.updated("operatories", id, data) : tx.created("operatories", id, data));
  (void)version;
  RETURN_IF_ERROR(tx.commit());
  return row;
}

Status delete_operatory(const AppContext& ctx, const PoolHandle& pool, std::string_view id) {
  const std::string now = utc_timestamp_now(*ctx.clock);
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  std::vector<std::string> assigned;
  {
    ASSIGN_OR_RETURN(auto st, tx.db().prepare_cached("SELECT id FROM appointments WHERE operatory_id = ? ORDER BY id"));
    st.bind(1, id);
    ASSIGN_OR_RETURN(assigned, collect<std::string>(st, [](const Statement& s) { return s.text(0); }));
  }
  RETURN_IF_ERROR(
      tx.db().execute("UPDATE appointments SET operatory_id = NULL, updated_at = ? WHERE operatory_id = ?", now, id));
  for (const auto& appointment : assigned) {
    ASSIGN_OR_RETURN(auto v, tx.updated("appointments", appointment, nlohmann::json{{"operatory_id", nullptr}}));
    (void)v;
  }
  ASSIGN_OR_RETURN(bool known, exists(tx.db(), "SELECT 1 FROM operatories WHERE id = ?", id));
  if (known) {
    ASSIGN_OR_RETURN(auto v, tx.deleted("operatories", id));
    (void)v;
  } else {
    log_audit_delete(tx.db(), ctx, "operatories", id);
  }
  return tx.commit();
}

Status set_appointment_operatory(const AppContext& ctx, const PoolHandle& pool, std::string_view appointment_id,
                                 const std::optional<std::string>& operatory_id) {
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  if (operatory_id) {
    ASSIGN_OR_RETURN(bool live,
                     exists(tx.db(), "SELECT 1 FROM operatories WHERE id = ? AND is_deleted = 0", *operatory_id));
    if (!live) return fail(std::string(kNoRowsError));
  }
  ASSIGN_OR_RETURN(bool known, exists(tx.db(), "SELECT 1 FROM appointments WHERE id = ?", appointment_id));
  if (!known) return fail(std::string(kNoRowsError));
  RETURN_IF_ERROR(tx.db().execute("UPDATE appointments SET operatory_id = ?, updated_at = ? WHERE id = ?", operatory_id,
                                  utc_timestamp_now(*ctx.clock), appointment_id));
  nlohmann::json data{{"operatory_id", operatory_id ? nlohmann::json(*operatory_id) : nlohmann::json(nullptr)}};
  ASSIGN_OR_RETURN(auto v, tx.updated("appointments", appointment_id, data));
  (void)v;
  return tx.commit();
}

Result<std::optional<std::string>> get_appointment_operatory(Connection& db, std::string_view appointment_id) {
  ASSIGN_OR_RETURN(auto st, db.prepare_cached("SELECT operatory_id FROM appointments WHERE id = ?"));
  st.bind(1, appointment_id);
  ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return std::optional<std::string>{};
  auto value = st.opt_text(0);
  st.reset();
  return value;
}

// ---------------------------------------------------------------------------------------------

Result<std::vector<PatientRecare>> get_patient_recare(Connection& db, std::string_view patient_id) {
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(fmt::format(
                                "SELECT {} FROM patient_recare WHERE patient_id = ? AND is_deleted = 0 "
                                "ORDER BY next_due_at, id",
                                kRecareColumns)));
  st.bind(1, patient_id);
  return collect<PatientRecare>(st, read_recare);
}

Result<std::vector<PatientRecare>> get_due_recare(const AppContext& ctx, Connection& db) {
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(
                                "SELECT r.id, r.patient_id, r.recare_type, r.interval_months, r.last_visit_at, "
                                "r.next_due_at, r.is_active FROM patient_recare r JOIN patients p ON p.id = r.patient_id "
                                "WHERE r.is_active = 1 AND r.is_deleted = 0 AND COALESCE(p.is_deleted, 0) = 0 "
                                "AND r.next_due_at IS NOT NULL AND r.next_due_at <= ? ORDER BY r.next_due_at, r.id"));
  st.bind(1, utc_seconds_now(ctx));
  return collect<PatientRecare>(st, read_recare);
}

Result<PatientRecare> upsert_recare(const AppContext& ctx, const PoolHandle& pool, const UpsertRecareInput& in,
                                    std::string new_id) {
  const std::string id = in.id.value_or(std::move(new_id));
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  ASSIGN_OR_RETURN(bool existed, exists(tx.db(), "SELECT 1 FROM patient_recare WHERE id = ?", id));
  RETURN_IF_ERROR(tx.db().execute(
      "INSERT INTO patient_recare (id, patient_id, recare_type, interval_months, last_visit_at, next_due_at, is_active) "
      "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET recare_type = excluded.recare_type, "
      "interval_months = excluded.interval_months, last_visit_at = excluded.last_visit_at, "
      "next_due_at = excluded.next_due_at, is_active = excluded.is_active, updated_at = datetime('now'), "
      "reminded_at = CASE WHEN COALESCE(patient_recare.next_due_at, '') = COALESCE(excluded.next_due_at, '') "
      "THEN patient_recare.reminded_at END, "
      "reminded_for = CASE WHEN COALESCE(patient_recare.next_due_at, '') = COALESCE(excluded.next_due_at, '') "
      "THEN patient_recare.reminded_for END",
      id, in.patient_id, in.recare_type, in.interval_months.value_or(6), in.last_visit_at, in.next_due_at,
      static_cast<std::int64_t>(in.is_active.value_or(true) ? 1 : 0)));
  ASSIGN_OR_RETURN(auto st,
                   tx.db().prepare_cached(fmt::format("SELECT {} FROM patient_recare WHERE id = ?", kRecareColumns)));
  st.bind(1, id);
  ASSIGN_OR_RETURN(auto row, one<PatientRecare>(st, read_recare));
  nlohmann::json data = json::encode(row);
  if (existed) {
    ASSIGN_OR_RETURN(auto mark, tx.db().prepare_cached("SELECT reminded_at, reminded_for FROM patient_recare WHERE id = ?"));
    mark.bind(1, id);
    using Mark = std::pair<std::optional<std::string>, std::optional<std::string>>;
    ASSIGN_OR_RETURN(auto m, one<Mark>(mark, [](const Statement& s) { return Mark{s.opt_text(0), s.opt_text(1)}; }));
    data["reminded_at"] = m.first ? nlohmann::json(*m.first) : nlohmann::json(nullptr);
    data["reminded_for"] = m.second ? nlohmann::json(*m.second) : nlohmann::json(nullptr);
  }
  ASSIGN_OR_RETURN(auto version,
                   existed ? tx.updated("patient_recare", id, data) : tx.created("patient_recare", id, data));
  (void)version;
  RETURN_IF_ERROR(tx.commit());
  return row;
}

Status delete_recare(const AppContext& ctx, const PoolHandle& pool, std::string_view id) {
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  ASSIGN_OR_RETURN(auto v, tx.deleted("patient_recare", id));
  (void)v;
  return tx.commit();
}

// ---------------------------------------------------------------------------------------------

Result<std::vector<LabCase>> get_lab_cases(Connection& db, std::string_view patient_id) {
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(fmt::format(
                                "SELECT {} FROM lab_cases WHERE patient_id = ? AND is_deleted = 0 "
                                "ORDER BY created_at DESC, id DESC",
                                kLabCaseColumns)));
  st.bind(1, patient_id);
  return collect<LabCase>(st, read_lab_case);
}

Result<LabCase> upsert_lab_case(const AppContext& ctx, const PoolHandle& pool, const UpsertLabCaseInput& in,
                                std::string new_id) {
  const std::string id = in.id.value_or(std::move(new_id));
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  ASSIGN_OR_RETURN(bool existed, exists(tx.db(), "SELECT 1 FROM lab_cases WHERE id = ?", id));
  RETURN_IF_ERROR(tx.db().execute(
      "INSERT INTO lab_cases (id, patient_id, appointment_id, case_type, lab_vendor, sent_at, due_at, received_at, "
      "status, cost, note) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
      "appointment_id = excluded.appointment_id, case_type = excluded.case_type, lab_vendor = excluded.lab_vendor, "
      "sent_at = excluded.sent_at, due_at = excluded.due_at, received_at = excluded.received_at, "
      "status = excluded.status, cost = excluded.cost, note = excluded.note, updated_at = datetime('now')",
      id, in.patient_id, in.appointment_id, in.case_type, in.lab_vendor, in.sent_at, in.due_at, in.received_at,
      in.status.value_or("draft"), in.cost, in.note));
  ASSIGN_OR_RETURN(auto st, tx.db().prepare_cached(fmt::format("SELECT {} FROM lab_cases WHERE id = ?", kLabCaseColumns)));
  st.bind(1, id);
  ASSIGN_OR_RETURN(auto row, one<LabCase>(st, read_lab_case));
  const auto data = json::encode(row);
  ASSIGN_OR_RETURN(auto version, existed ? tx.updated("lab_cases", id, data) : tx.created("lab_cases", id, data));
  (void)version;
  RETURN_IF_ERROR(tx.commit());
  return row;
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
  using member_specialties::trim_unicode_space;
  if (phone && !trim_unicode_space(*phone).empty()) return "whatsapp";
  if (email && !trim_unicode_space(*email).empty()) return "email";
  return "none";
}

Result<std::vector<ReminderWorklistEntry>> get_reminder_worklist(const AppContext& ctx, Connection& db,
                                                                 std::int64_t window_days) {
  const std::int64_t window = std::clamp<std::int64_t>(window_days, 0, kMaxWindowDays);
  const auto now = ctx.clock->wall();
  const std::string start = local_date(now);
  const std::string end = local_date(now + std::chrono::seconds(window * 86'400));
  auto name_of = [](const std::string& first, const std::string& last) {
    return member_specialties::trim_unicode_space(first + " " + last);
  };

  std::vector<ReminderWorklistEntry> out;
  {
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
  std::stable_sort(out.begin(), out.end(),
                   [](const ReminderWorklistEntry& a, const ReminderWorklistEntry& b) { return a.datetime < b.datetime; });
  return out;
}

Status mark_reminded(const AppContext& ctx, const PoolHandle& pool, std::string_view kind, std::string_view id) {
  std::string_view table, slot;
  if (kind == "appointment") {
    table = "appointments";
    slot = "date || ' ' || start_time";
  } else if (kind == "recare") {
    table = "patient_recare";
    slot = "COALESCE(next_due_at, '')";
  } else {
    return fail(fmt::format("Unknown reminder kind '{}'", kind));
  }
  const std::string now = utc_timestamp_now(*ctx.clock);
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  RETURN_IF_ERROR(tx.db().execute(
      fmt::format("UPDATE {} SET reminded_at = ?, reminded_for = {}, updated_at = ? WHERE id = ? "
                  "AND (is_deleted = 0 OR is_deleted IS NULL)",
                  table, slot),
      now, now, id));
  if (tx.db().changes() == 0) return fail(std::string(kReminderNotFound));
  ASSIGN_OR_RETURN(auto st, tx.db().prepare_cached(fmt::format("SELECT reminded_for FROM {} WHERE id = ?", table)));
  st.bind(1, id);
  ASSIGN_OR_RETURN(auto reminded_for,
                   one<std::optional<std::string>>(st, [](const Statement& s) { return s.opt_text(0); }));
  nlohmann::json data{{"reminded_at", now},
                      {"reminded_for", reminded_for ? nlohmann::json(*reminded_for) : nlohmann::json(nullptr)}};
  ASSIGN_OR_RETURN(auto v, tx.updated(table, id, data));
  (void)v;
  return tx.commit();
}

}  // namespace kalvoro::db::dental_ops
