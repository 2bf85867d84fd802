#include "domains/scheduling/appointment_series.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/app_context.hpp"
#include "store/record.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::db::appointments {
namespace {

constexpr std::string_view kLive = "(is_deleted = 0 OR is_deleted IS NULL)";

struct SeriesRoot {
  std::string root;
  std::optional<std::string> pattern;
};

// The series' first occurrence (read whether or not it was deleted) and the pattern it was booked with.
Result<std::optional<SeriesRoot>> read_root(Connection& db, std::string_view id) {
  ASSIGN_OR_RETURN(auto st, db.prepare("SELECT r.id, r.recurrence_pattern FROM appointments a JOIN appointments r ON "
                                       "r.id = COALESCE(a.recurrence_parent_id, a.id) WHERE a.id = ?"));
  st.bind(1, id);
  ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) {
    // A parent id that names no row still roots the series it names.
    ASSIGN_OR_RETURN(auto v, db.query_value("SELECT COALESCE(recurrence_parent_id, id) FROM appointments WHERE id = ?", id));
    if (!v) return std::optional<SeriesRoot>{};
    auto* text = std::get_if<std::string>(&*v);
    if (!text) return std::optional<SeriesRoot>{};
    return std::optional<SeriesRoot>{SeriesRoot{*text, std::nullopt}};
  }
  return std::optional<SeriesRoot>{SeriesRoot{st.text(0), st.opt_text(1)}};
}

Result<std::vector<Appointment>> read_occurrences(Connection& db, const std::string& root) {
  ASSIGN_OR_RETURN(auto st, db.prepare(fmt::format("SELECT {} FROM appointments WHERE (id = ? OR "
                                                   "recurrence_parent_id = ?) AND {} ORDER BY date, start_time, id",
                                                   record_columns<Appointment>(), kLive)));
  st.bind(1, root);
  st.bind(2, root);
  return read_records<Appointment>(st);
}

int days_from_civil(const CivilDate& d) {
  // Days since 1970-01-01 of a proleptic Gregorian date.
  const int y = d.year - (d.month <= 2 ? 1 : 0);
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned mp = d.month > 2 ? d.month - 3 : d.month + 9;
  const unsigned doy = (153 * mp + 2) / 5 + d.day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int>(doe) - 719468;
}

// Where an occurrence lands when the opened one moves from `from` to `to`: the day-based patterns
// keep their distance in days, a monthly series keeps its distance in months on the new day of the
// month (or the last day of a shorter month).
CivilDate relaid(const CivilDate& occurrence, const CivilDate& from, const CivilDate& to,
                 const std::optional<std::string>& pattern) {
  if (pattern && *pattern == "monthly") {
    const int months = (occurrence.year - from.year) * 12 + static_cast<int>(occurrence.month) -
                       static_cast<int>(from.month);
    int index = to.year * 12 + static_cast<int>(to.month) - 1 + months;
    CivilDate out{index / 12, static_cast<unsigned>(index % 12) + 1, 1};
    out.day = std::min(to.day, days_in_month(out.year, out.month));
    return out;
  }
  return add_days(to, days_from_civil(occurrence) - days_from_civil(from));
}

}  // namespace

Result<SeriesScope> parse_series_scope(std::string_view text) {
  if (text == "all") return SeriesScope::All;
  if (text == "following") return SeriesScope::Following;
  return fail(fmt::format("Unknown series scope: {} (expected \"all\" or \"following\")", text));
}

Result<AppointmentSeriesResult> update_appointment_series(const AppContext& ctx, const PoolHandle& pool,
                                                          std::string_view id, const UpdateAppointmentInput& input,
                                                          SeriesScope scope, const std::optional<std::string>& assigner,
                                                          const std::string& now) {
  // Read and decide inside the write transaction, so an occurrence closed by another writer in the
  // meantime is seen as closed and keeps its values.
  auto tx = WriteTransaction::begin(ctx, pool);
  if (!tx) return fail("Failed to start transaction: " + tx.error());
  Connection& db = tx->db();
  ASSIGN_OR_RETURN(auto root, read_root(db, id));
  if (!root) return fail(std::string(kAppointmentNotFound));
  ASSIGN_OR_RETURN(auto occurrences, read_occurrences(db, root->root));

  const Appointment* opened = nullptr;
  for (const auto& o : occurrences)
    if (o.id == id) opened = &o;
  if (scope == SeriesScope::Following && !opened) return fail(std::string(kAppointmentNotFound));

  std::optional<std::pair<CivilDate, CivilDate>> move;  // opened date: from, to
  if (opened) {
    if (input.date && *input.date != opened->date) {
      if (scope == SeriesScope::All) return fail(std::string(kSeriesDateRefused));
      auto from = parse_date(opened->date);
      if (!from) return fail("Invalid date format: " + from.error());
      auto to = parse_date(*input.date);
      if (!to) return fail("Invalid date format: " + to.error());
      move = std::pair{*from, *to};
    }
    if (input.status && *input.status != opened->status.value_or("")) return fail(std::string(kSeriesStatusRefused));
  }

  // The plain fields merge as in a single edit; date, status and the cancellation reason never do,
  // and the assignment follows its own rule.
  UpdateAppointmentInput plain = input;
  plain.date = std::nullopt;
  plain.status = std::nullopt;
  plain.cancellation_reason = {};
  plain.staff_id = {};
  plain.assignment_status = std::nullopt;
  plain.assigned_by = {};

  AppointmentSeriesResult result;
  result.parent_id = root->root;
  std::vector<std::optional<std::string>> accepted_by;
  for (const auto& stored : occurrences) {
    if (is_closed_status(stored.status.value_or(""))) continue;
    if (scope == SeriesScope::Following && stored.date < opened->date) continue;
    Appointment a = stored;
    record::merge_update(a, plain);
    if (move) {
      auto d = parse_date(stored.date);
      if (!d) return fail(fmt::format("Invalid date format: {} ({})", d.error(), stored.id));
      a.date = format_date(relaid(*d, move->first, move->second, root->pattern));
    }
    const auto assignment = resolve_assignment_on_staff_change(input.staff_id, input.assignment_status,
                                                               stored.staff_id, stored.assignment_status,
                                                               stored.assigned_at, now);
    a.staff_id = assignment.staff_id;
    a.assignment_status = assignment.assignment_status;
    a.assigned_at = assignment.assigned_at;
    const bool removed = !assignment.staff_id && stored.staff_id;
    const bool reassigned = assignment.staff_id && assignment.staff_id != stored.staff_id;
    if (removed)
      a.assigned_by = std::nullopt;
    else if (reassigned && assigner)
      a.assigned_by = assigner;
    else if (input.assigned_by.present())
      a.assigned_by = input.assigned_by.value_or_none();
    a.updated_at = now;
    RETURN_IF_ERROR(update_record(db, a));
    // A reminder was sent for the old day and time: a move makes it due again.
    const int keep_reminder = a.date == stored.date && a.start_time == stored.start_time ? 1 : 0;
    RETURN_IF_ERROR(db.execute("UPDATE appointments SET accepted_by_staff_id = ?, reminded_at = CASE WHEN ? = 1 THEN "
                               "reminded_at ELSE NULL END, reminded_for = CASE WHEN ? = 1 THEN reminded_for ELSE "
                               "NULL END WHERE id = ?",
                               assignment.accepted_by_staff_id, keep_reminder, keep_reminder, a.id));
    accepted_by.push_back(assignment.accepted_by_staff_id);
    result.appointments.push_back(std::move(a));
  }
  for (std::size_t i = 0; i < result.appointments.size(); ++i) {
    const auto& a = result.appointments[i];
    nlohmann::json data = sorted_json(json::encode(a));
    data["accepted_by_staff_id"] = accepted_by[i] ? nlohmann::json(*accepted_by[i]) : nullptr;
    ASSIGN_OR_RETURN(auto v, tx->updated("appointments", a.id, data));
    (void)v;
  }
  if (auto r = tx->commit(); !r) return fail("Failed to commit transaction: " + r.error());
  std::stable_sort(result.appointments.begin(), result.appointments.end(),
                   [](const Appointment& x, const Appointment& y) { return x.date < y.date; });
  result.created_count = static_cast<std::int32_t>(result.appointments.size());
  return result;
}

}  // namespace kalvoro::db::appointments
