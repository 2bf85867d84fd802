/*
 * Holds the rules and queries for appointments: calendar arithmetic and repeating series, lists
 * and search, staff conflicts, status and assignment changes, and the stock a visit's plan
 * reserves. Cancelling, deleting, marking as no-show and archiving a patient release that stock
 * through release_appointment_reservations and then stamp the lowered items for sync. Cancel,
 * delete and update open a transaction and commit last, so an early return writes nothing.
 * Functions that are handed a WriteTransaction leave the commit to their caller.
 */
#include "domains/scheduling/appointments.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <fmt/format.h>

#include "core/number_bounds.hpp"
#include "core/app_context.hpp"
#include "core/ids.hpp"
#include "core/text_fold.hpp"
#include "core/time.hpp"
#include "domains/inventory/inventory_ledger.hpp"
#include "store/record.hpp"
#include "domains/inventory/reservations.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::db::appointments {

namespace {
// The brackets matter: conditions are joined to this with AND, which binds tighter than OR, so
// without them deleted or foreign rows would slip in. It has no table alias; the joined search
// writes the same test with its own.
constexpr std::string_view kLive = "(is_deleted = 0 OR is_deleted IS NULL)";
}  // namespace

// ----- Calendar dates -----

unsigned days_in_month(int year, unsigned month) {
  // Lengths for a common year. February returns before the table is read.
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2) {
    // Every fourth year, except centuries not divisible by 400: 2024 and 2000 are leap years, 1900
    // is not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return leap ? 29 : 28;
  }
  // The remainder keeps a month above 12 inside the table, so 13 reads as January.
  return kDays[(month - 1) % 12];
}

// Takes one to four digits for the year and one or two for month and day, so 2024-3-5 parses and
// format_date writes it back as 2024-03-05. Signs, spaces and text after the day are refused.
Result<CivilDate> parse_date(std::string_view text) {
  std::size_t i = 0;
  // A run of at most `max` digits; at least one.
  auto number = [&](std::size_t max, long& out) -> Status {
    if (i >= text.size()) return fail("premature end of input");
    std::size_t start = i;
    out = 0;
    while (i < text.size() && i - start < max && text[i] >= '0' && text[i] <= '9') out = out * 10 + (text[i++] - '0');
    if (i == start) return fail("input contains invalid characters");
    return ok();
  };
  auto dash = [&]() -> Status {
    if (i >= text.size()) return fail("premature end of input");
    if (text[i] != '-') return fail("input contains invalid characters");
    ++i;
    return ok();
  };
  long year = 0, month = 0, day = 0;
  RETURN_IF_ERROR(number(4, year));
  if (i < 4 && i < text.size() && text[i] >= '0' && text[i] <= '9') return fail("input contains invalid characters");
  RETURN_IF_ERROR(dash());
  RETURN_IF_ERROR(number(2, month));
  RETURN_IF_ERROR(dash());
  RETURN_IF_ERROR(number(2, day));
  if (i != text.size()) return fail("trailing input");
  // The month is tested first and the chain stops there, so days_in_month sees 1 to 12 only.
  // 2024-02-29 passes, 2023-02-29 is out of range.
  if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > days_in_month(static_cast<int>(year),
                                                                                         static_cast<unsigned>(month)))
    return fail("input is out of range");
  return CivilDate{static_cast<int>(year), static_cast<unsigned>(month), static_cast<unsigned>(day)};
}

// The zero padding makes text order equal date order, which the list queries need when they
// compare and sort dates as text.
std::string format_date(const CivilDate& d) { return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day); }

// Walks one day at a time, carrying into the next month and year: 2024-02-28 plus 7 gives
// 2024-03-06. A count of zero or less returns the date unchanged.
CivilDate add_days(const CivilDate& d, int days) {
  CivilDate out = d;
  while (days > 0) {
    if (out.day < days_in_month(out.year, out.month)) {
      ++out.day;
    } else {
      out.day = 1;
      if (++out.month > 12) {
        out.month = 1;
        ++out.year;
      }
    }
    --days;
  }
  return out;
}

// The wanted day is passed separately from the date, because the date may already have been cut to
// a short month. From 2024-02-29 with day 31 the answer is 2024-03-31.
CivilDate next_month_on(const CivilDate& d, unsigned day) {
  CivilDate out{d.year, d.month + 1, 1};
  if (out.month > 12) {
    out.month = 1;
    ++out.year;
  }
  out.day = std::min(day, days_in_month(out.year, out.month));
  return out;
}

Result<std::vector<CivilDate>> expand_recurrence(std::string_view first_date, const std::optional<std::string>& pattern,
                                                 std::optional<std::int32_t> count,
                                                 const std::optional<std::string>& end_date) {
  const std::string kind = pattern.value_or("none");
  const std::int32_t asked = count.value_or(kDefaultSeriesCount);
  // Between 1 and kMaxSeriesCount; a larger request is cut without an error. The uncut number is
  // kept in asked for the test below.
  const std::size_t limit = static_cast<std::size_t>(std::clamp(asked, 1, kMaxSeriesCount));
  auto first = parse_date(first_date);
  if (!first) return fail("Invalid date format: " + first.error());
  std::optional<CivilDate> end;
  // Parsed before the pattern is looked at, so a malformed end date fails even for a single
  // appointment.
  if (end_date) {
    auto e = parse_date(*end_date);
    if (!e) return fail("Invalid end date format: " + e.error());
    end = *e;
  }
  std::vector<CivilDate> dates{*first};
  const bool repeats = kind == "daily" || kind == "weekly" || kind == "biweekly" || kind == "monthly";
  // A count below 2, a missing pattern or an unknown one gives the first date alone. The end date
  // is not applied to that first date.
  if (asked < 2 || !repeats) return dates;
  while (dates.size() < limit) {
    // This refers into the vector, so the next date is worked out as a value before push_back may
    // move the elements.
    const CivilDate& last = dates.back();
    // Monthly steps aim at the first date's day, not the last one's, so a short month does not
    // shift the rest: 2024-01-31 is followed by 02-29, 03-31 and 04-30.
    CivilDate next = kind == "daily"    ? add_days(last, 1)
                     : kind == "weekly" ? add_days(last, 7)
                     : kind == "biweekly" ? add_days(last, 14)
                                          : next_month_on(last, first->day);
    // A date equal to the end date still belongs to the series. Dates only grow, so the first one
    // past the end finishes it.
    if (end && next > *end) break;
    dates.push_back(next);
  }
  return dates;
}

// ----- Reading -----

Result<std::optional<Appointment>> get_appointment(Connection& db, std::string_view id) {
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(fmt::format("SELECT {} FROM appointments WHERE id = ? AND {}",
                                                          record_columns<Appointment>(), kLive)));
  st.bind(1, id);
  auto row = read_one<Appointment>(st);
  // The outcome is held in row, an error included, so the cached statement is reset on both paths.
  st.reset();
  return row;
}

// Unknown and deleted appointments get the same refusal.
Status require_live_appointment(Connection& db, std::string_view id) {
  ASSIGN_OR_RETURN(auto live, db.query_value(fmt::format("SELECT 1 FROM appointments WHERE id = ? AND {}", kLive), id));
  if (!live) return fail(std::string(kAppointmentRemoved));
  return ok();
}

// SQL parameters count from 1, the vector from 0. The values must stand in the order of the
// question marks in the statement.
void AppointmentQuery::bind(Statement& st) const {
  for (std::size_t i = 0; i < binds.size(); ++i) st.bind(static_cast<int>(i + 1), binds[i]);
}

// Builds the condition and its values side by side, so that question marks and binds keep one
// order: the list's own value, then from, then to. Both ends of the date range are included.
// Request values travel as binds and are not written into the SQL text.
AppointmentQuery list_query(const ListRequest& r, const std::optional<PageRequest>& page, bool count) {
  AppointmentQuery q;
  std::string where(kLive);
  // Ending on the id makes the order total. Without it, appointments with equal times could change
  // places between two pages and be shown twice or missed.
  std::string_view order = "date DESC, start_time DESC, id DESC";
  switch (r.list) {
    case AppointmentList::All: break;
    case AppointmentList::Date:
      where += " AND date = ?";
      // One day is read forwards from its first appointment, while the other lists start with the
      // latest.
      order = "start_time, id";
      break;
    case AppointmentList::Patient: where += " AND patient_id = ?"; break;
    case AppointmentList::Staff: where += " AND staff_id = ?"; break;
    case AppointmentList::Status: where += " AND status = ?"; break;
  }
  // Has to come before the range values, since its question mark was added first. The whole list
  // has no value of its own.
  if (r.list != AppointmentList::All) q.binds.push_back(r.value);
  if (r.from) {
    where += " AND date >= ?";
    q.binds.push_back(*r.from);
  }
  if (r.to) {
    where += " AND date <= ?";
    q.binds.push_back(*r.to);
  }
  // Shares the condition with the list but leaves out order and page, so the number covers all
  // pages.
  if (count) {
    q.sql = fmt::format("SELECT COUNT(*) FROM appointments WHERE {}", where);
    return q;
  }
  q.sql = fmt::format("SELECT {} FROM appointments WHERE {} ORDER BY {}", record_columns<Appointment>(), where, order);
  if (page) q.sql += fmt::format(" LIMIT {} OFFSET {}", page->limit, page->offset);
  return q;
}

Result<std::vector<Appointment>> list_appointments(Connection& db, const ListRequest& request,
                                                   const std::optional<PageRequest>& page) {
  const auto q = list_query(request, page);
  ASSIGN_OR_RETURN(auto st, db.prepare(q.sql));
  q.bind(st);
  return read_records<Appointment>(st);
}

Result<std::int64_t> count_appointments(Connection& db, const ListRequest& request) {
  const auto q = list_query(request, std::nullopt, true);
  ASSIGN_OR_RETURN(auto st, db.prepare(q.sql));
  q.bind(st);
  ASSIGN_OR_RETURN(bool row, st.step());
  return row ? st.int64(0) : 0;
}

const search::IndexDef& appointment_search_index() {
  // Built on the first call and kept, so the returned reference stays valid. concat_ws skips
  // nulls, so an appointment without a patient row is still indexed by type and date. The name
  // lives in another table, which is why the patient columns are listed as a dependency.
  static const search::IndexDef index{
      "appointment_search",
      "appointments",
      "concat_ws(char(10), (SELECT p.first_name || ' ' || p.last_name FROM patients p WHERE p.id = {0}.patient_id), "
      "{0}.appointment_type, {0}.date)",
      {"patient_id", "appointment_type", "date"},
      {search::Dependency{"patients", {"first_name", "last_name"}, "t.patient_id = new.id"}},
      "patient name, type and date",
  };
  return index;
}

// Describes the list and the searched texts, and leaves it to search_statement to put the SQL
// together. Filters and their binds are added in step, as in list_query. Other kinds of list are
// refused with an error, not searched as if they were the whole list.
Result<std::vector<AppointmentMatch>> search_appointments(Connection& db, const ListRequest& r,
                                                          const AppointmentSearch& s,
                                                          std::optional<std::int64_t> limit) {
  if (r.list != AppointmentList::All && r.list != AppointmentList::Patient)
    return fail("Only the whole appointment list and a patient's are searched");
  constexpr std::string_view kName = "p.first_name || ' ' || p.last_name";
  search::ListShape list;
  list.table = "appointments";
  list.alias = "a";
  // The name is selected after the record's columns, and the loop at the end reads it from that
  // position.
  list.select = fmt::format("{}, {}", record_columns<Appointment>("a"), kName);
  // The left join keeps appointments whose patient is missing or deleted, with a null name. The
  // deletion test must stay in the join: moved to the WHERE it would drop the appointments of
  // deleted patients.
  list.joins = "LEFT JOIN patients p ON p.id = a.patient_id AND (p.is_deleted = 0 OR p.is_deleted IS NULL)";
  list.where = "(a.is_deleted = 0 OR a.is_deleted IS NULL)";
  if (r.list == AppointmentList::Patient) {
    list.where += " AND a.patient_id = ?";
    list.where_binds.push_back(r.value);
  }
  if (r.from) {
    list.where += " AND a.date >= ?";
    list.where_binds.push_back(*r.from);
  }
  if (r.to) {
    list.where += " AND a.date <= ?";
    list.where_binds.push_back(*r.to);
  }
  list.order = "a.date DESC, a.start_time DESC, a.id DESC";
  // A patient's list walks that patient's appointments only; equal times are few, so ordering them
  // by id as the walk goes costs nothing worth another index.
  list.walk_index = r.list == AppointmentList::Patient ? "idx_appointments_patient_date" : "idx_appointments_date_start";
  search::TextSearch text{.query = s.query,
                          .fields = {std::string(kName), "a.appointment_type", "a.date"},
                          .codes = {{"a.appointment_type", s.types}, {"a.status", s.statuses}}};
  if (r.list == AppointmentList::All && search::date_like(s.query)) {
    // A date's fragment: the rows matching through the date are sought on the calendar's index;
    // those matching through the patient's name (found in the patients' search index) or the
    // type (the few distinct types, each one seek) are few and read by rowid.
    list.date_column = "date";
    // In the first half the search index proposes patients and the contains test settles which
    // names really match. In the second half kind steps through the distinct types, taking the
    // smallest one above the last until none is left: checkup, filling, then null, which ends it.
    text.other_rows =
        "SELECT rowid FROM appointments WHERE patient_id IN (SELECT p.id FROM patients p WHERE p.rowid IN (SELECT "
        "rowid FROM patient_search WHERE patient_search MATCH ?) AND kalvoro_lower_contains(p.first_name || ' ' || "
        "p.last_name, ?)) UNION SELECT rowid FROM appointments WHERE appointment_type IN (WITH RECURSIVE "
        "kind(v) AS (SELECT MIN(appointment_type) FROM appointments UNION ALL SELECT (SELECT MIN(appointment_type) "
        "FROM appointments WHERE appointment_type > kind.v) FROM kind WHERE kind.v IS NOT NULL) SELECT v FROM kind "
        "WHERE kalvoro_lower_contains(v, ?))";
    const std::string lowered = lower_text(s.query);
    // In the order of the question marks: the phrase for MATCH, then the lowered text for the name
    // and again for the type.
    text.other_binds = {search::fts_phrase(s.query), lowered, lowered};
  }
  ASSIGN_OR_RETURN(auto st, search::search_statement(db, appointment_search_index(), list, text, limit));
  std::vector<AppointmentMatch> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return out;
    ASSIGN_OR_RETURN(auto a, read_record<Appointment>(st));
    // The index one past the record's own columns is the patient's name, empty when the join found
    // no patient.
    out.push_back({std::move(a), st.opt_text(record_column_count<Appointment>())});
  }
}

Status install_appointment_search(const PoolHandle& pool) {
  auto conn = pool->acquire();
  if (!conn) return fail(conn.error());
  // Lets the search seek each next distinct type through the index; without it each step would
  // have to scan the table.
  RETURN_IF_ERROR(conn->get().exec("CREATE INDEX IF NOT EXISTS idx_appointments_type ON appointments(appointment_type)"));
  return search::install_index(conn->get(), appointment_search_index());
}

Result<std::vector<Appointment>> check_conflicts(Connection& db, const ConflictRequest& r) {
  // With no staff member there is nobody to book twice, so the answer is an empty list, not an
  // error. Missing, equal or reversed times answer the same way.
  if (!r.staff_id || r.staff_id->empty()) return std::vector<Appointment>{};
  if (r.start_time.empty() || r.end_time.empty() || !(r.start_time < r.end_time)) return std::vector<Appointment>{};
  // Two visits overlap when each starts before the other ends. For 10:00 to 10:30, a visit from
  // 10:15 to 10:45 clashes, while one ending at 10:00 does not. Times are compared as text, so
  // they need equal padding, as in 09:00. Note that the end time is bound before the start time.
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(fmt::format(
                                "SELECT {} FROM appointments WHERE staff_id = ? "
                                "AND date = ? AND start_time < ? AND end_time > ? AND status NOT IN ('cancelled', "
                                "'no-show') AND (? IS NULL OR id != ?) AND {} ORDER BY start_time",
                                record_columns<Appointment>(), kLive)));
  st.bind(1, *r.staff_id);
  st.bind(2, r.date);
  st.bind(3, r.end_time);
  st.bind(4, r.start_time);
  // Bound twice, for the null test and for the comparison. Without the null test, comparing the id
  // with null would match no row, and a new booking would see no conflicts.
  st.bind(5, r.exclude_id);
  st.bind(6, r.exclude_id);
  auto rows = read_records<Appointment>(st);
  st.reset();
  return rows;
}

Status install_appointment_indexes(Connection& db) {
  // search_appointments names the first two of these as its walk indexes, so a renamed index has
  // to be renamed there as well. Running this again on a database that has them changes nothing.
  return db.exec(
      "CREATE INDEX IF NOT EXISTS idx_appointments_date_start ON appointments(date, start_time);"
      "CREATE INDEX IF NOT EXISTS idx_appointments_patient_date ON appointments(patient_id, date, start_time);"
      "CREATE INDEX IF NOT EXISTS idx_appointments_staff_date ON appointments(staff_id, date, start_time);"
      "CREATE INDEX IF NOT EXISTS idx_appointments_status_date ON appointments(status, date, start_time);");
}

Status install_appointment_indexes(const PoolHandle& pool) {
  auto conn = pool->acquire();
  if (!conn) return fail(conn.error());
  return install_appointment_indexes(conn->get());
}

// ----- Stock -----

bool is_closed_status(std::string_view status) {
  // The match is exact. delete_appointment passes a missing status as empty text, which counts as
  // open, so that visit's reservations are given back.
  return status == "completed" || status == "cancelled" || status == "no-show";
}

Result<std::optional<VisitState>> read_visit_state(Connection& db, std::string_view appointment_id) {
  // A deleted appointment is answered too, with its live mark false; the empty answer is for an
  // unknown id. That lets callers tell the two apart.
  ASSIGN_OR_RETURN(auto st, db.prepare_cached("SELECT COALESCE(is_deleted, 0) = 0, status, patient_id FROM "
                                              "appointments WHERE id = ?"));
  st.bind(1, appointment_id);
  ASSIGN_OR_RETURN(bool found, st.step());
  if (!found) return std::optional<VisitState>{};
  // Filled completely before the reset, because the columns cannot be read after it.
  VisitState v{st.int64(0) != 0, st.opt_text(1), st.opt_text(2).value_or("")};
  st.reset();
  return std::optional<VisitState>{std::move(v)};
}

// An unknown appointment holds nothing: the answer is false, not an error.
Result<bool> visit_holds_stock(Connection& db, std::string_view appointment_id) {
  ASSIGN_OR_RETURN(auto visit, read_visit_state(db, appointment_id));
  return visit && visit->holds_stock();
}

Result<PlannedAndUsed> item_planned_and_used(Connection& db, std::string_view appointment_id,
                                             std::string_view item_id) {
  // SQLite sums integers to an integer and reals to a real, so both kinds are accepted and
  // answered as a double.
  auto total = [&](std::string_view sql) -> Result<double> {
    ASSIGN_OR_RETURN(auto v, db.query_value(sql, appointment_id, item_id));
    if (v)
      if (auto* d = std::get_if<double>(&*v)) return *d;
    if (v)
      if (auto* i = std::get_if<std::int64_t>(&*v)) return static_cast<double>(*i);
    return 0.0;
  };
  PlannedAndUsed out;
  // Several live rows of one item are added up, and the COALESCE turns the null sum of no rows
  // into 0.
  ASSIGN_OR_RETURN(out.planned, total(fmt::format("SELECT COALESCE(SUM(quantity_planned), 0.0) FROM "
                                                  "appointment_materials_planned WHERE appointment_id = ? AND "
                                                  "item_id = ? AND {}",
                                                  kLive)));
  ASSIGN_OR_RETURN(out.used, total(fmt::format("SELECT COALESCE(SUM(quantity_used), 0.0) FROM "
                                               "appointment_materials_used WHERE appointment_id = ? AND item_id = ? "
                                               "AND {}",
                                               kLive)));
  return out;
}

// Rows without an item are dropped, as there is no stock to give back for them. Repeated items
// stay separate entries here and are summed later.
std::vector<std::pair<std::string, double>> collect_item_quantities(
    const std::vector<std::pair<std::optional<std::string>, double>>& rows) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& [item, quantity] : rows)
    if (item) out.emplace_back(*item, quantity);
  return out;
}

// For each item used, answers what the plan holds beyond the use: with 10 planned and uses of 3
// and 4, it releases 3. Use equal to or above the plan, or without a plan, releases nothing. Items
// that were planned but not used are missing from the answer; release_appointment_reservations
// handles those.
std::vector<std::pair<std::string, double>> compute_reservation_release(
    const std::vector<std::pair<std::string, double>>& used, const std::map<std::string, double>& planned) {
  std::map<std::string, double> used_sums;
  for (const auto& [item, quantity] : used) used_sums[item] += quantity;
  std::vector<std::pair<std::string, double>> out;
  for (const auto& [item, sum] : used_sums) {
    auto p = planned.find(item);
    const double total = p == planned.end() ? 0.0 : p->second;
    if (total > sum) out.emplace_back(item, total - sum);
  }
  return out;
}

namespace {

// The statement must select the item first and the quantity second, and take the appointment as
// its single bind.
Result<std::vector<std::pair<std::optional<std::string>, double>>> read_rows(Connection& db, std::string_view sql,
                                                                               std::string_view appointment_id) {
  auto st = db.prepare(sql);
  if (!st) return fail(st.error());
  st->bind(1, appointment_id);
  std::vector<std::pair<std::optional<std::string>, double>> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return out;
    out.emplace_back(st->opt_text(0), st->real(1));
  }
}

}  // namespace

// Works from the live planned and used rows and changes neither, so a second call would arrive at
// the same amounts again. Callers therefore run it once, at the moment the visit stops holding
// stock. It does not stamp the items; the answer names those whose reservation was released so
// that the caller can.
Result<std::vector<std::string>> release_appointment_reservations(WriteTransaction& tx, std::string_view appointment_id) {
  Connection& db = tx.db();
  auto planned_rows = read_rows(db,
                                "SELECT item_id, quantity_planned FROM appointment_materials_planned "
                                "WHERE appointment_id = ? AND (is_deleted = 0 OR is_deleted IS NULL)",
                                appointment_id);
  if (!planned_rows) return fail(planned_rows.error());
  std::map<std::string, double> planned;
  for (const auto& [item, quantity] : collect_item_quantities(*planned_rows)) planned[item] += quantity;

  auto used_rows = read_rows(db,
                             "SELECT item_id, quantity_used FROM appointment_materials_used "
                             "WHERE appointment_id = ? AND (is_deleted = 0 OR is_deleted IS NULL)",
                             appointment_id);
  if (!used_rows) return fail(used_rows.error());
  const auto used = collect_item_quantities(*used_rows);

  std::vector<std::string> released;
  for (const auto& [item, quantity] : compute_reservation_release(used, planned)) {
    if (auto r = release_reservation(tx, item, quantity); !r) return fail(r.error());
    released.push_back(item);
  }
  // Items planned but never used give back their whole plan.
  for (const auto& [item, total] : planned) {
    bool was_used = false;
    // Looks at the used rows, not at what was just released. An item planned 5 and used 5 released
    // nothing above, and it must not get its whole plan back here.
    for (const auto& u : used) was_used = was_used || u.first == item;
    if (was_used) continue;
    if (auto r = release_reservation(tx, item, total); !r) return fail(r.error());
    released.push_back(item);
  }
  return released;
}

// Tells how much reservation is freed when the given quantity leaves an item's plan. With 10
// planned, 4 used and 8 removed, the visit held 6 before and holds 0 after, so 6 are freed, not 8.
// It must run while the stored plan still includes that quantity, since the subtraction is done
// here.
Result<double> sum_item_planned_and_used(Connection& db, std::string_view appointment_id, std::string_view item_id,
                                         double removed) {
  ASSIGN_OR_RETURN(auto totals, item_planned_and_used(db, appointment_id, item_id));
  const auto [planned, used] = totals;
  const double before = std::max(0.0, planned - used);
  // The removal is held between 0 and the plan: taking 12 off a plan of 10 counts as 10, and a
  // negative removal frees nothing.
  const double after_plan = planned - std::min(std::max(planned, 0.0), std::max(removed, 0.0));
  const double after = std::max(0.0, after_plan - used);
  return std::max(0.0, before - after);
}

}  // namespace kalvoro::db::appointments

namespace kalvoro::db::appointments {

// Compares the stored status with the one asked for; none means the edit may go on. The order
// decides which message is given: completed to cancelled answers kUseCancel, cancelled to
// completed answers kCancelledReopen. An unchanged status passes, so other fields of a closed
// appointment can still be edited, and an open one may become a no-show.
std::optional<std::string_view> edit_status_refusal(std::string_view stored, std::string_view requested) {
  if (requested == "cancelled" && stored != "cancelled") return kUseCancel;
  if (stored == "cancelled" && requested != "cancelled") return kCancelledReopen;
  if (requested == "completed" && stored != "completed") return kUseComplete;
  if (stored == "completed" && requested != "completed") return kCompletedReopen;
  if (stored == "no-show" && requested != "no-show") return kNoShowReopen;
  return std::nullopt;
}

// A missing or pending status, or no staff member, means nobody has accepted.
std::optional<std::string> derive_accepted_by_staff(const std::optional<std::string>& assignment_status,
                                                    const std::optional<std::string>& staff_id) {
  if (assignment_status && *assignment_status != "pending" && staff_id) return staff_id;
  return std::nullopt;
}

// Settles the assignment for three cases: nobody assigned, someone new, or the same person as
// before. Fields not set in a case stay empty in the outcome and clear what was stored.
AssignmentOutcome resolve_assignment_on_staff_change(const json::Field<std::string>& input_staff,
                                                     const std::optional<std::string>& input_status,
                                                     const std::optional<std::string>& stored_staff,
                                                     const std::optional<std::string>& stored_status,
                                                     const std::optional<std::string>& stored_assigned_at,
                                                     const std::string& now) {
  // A field left out keeps the stored staff member, while one given without a value removes them.
  const std::optional<std::string> staff = input_staff.present() ? input_staff.value_or_none() : stored_staff;
  AssignmentOutcome out;
  if (!staff) {
    if (stored_staff) return out;  // the staff member was removed: no assignment is left
    out.assignment_status = input_status ? input_status : stored_status;
    out.assigned_at = stored_assigned_at;
  } else if (!stored_staff || *stored_staff != *staff) {
    out.staff_id = staff;
    // The stored status belonged to the previous person, so a new one starts as pending unless the
    // input says otherwise. The assignment time starts afresh too.
    out.assignment_status = input_status ? *input_status : std::string("pending");
    out.assigned_at = now;
  } else {
    out.staff_id = staff;
    out.assignment_status = input_status ? input_status : stored_status;
    out.assigned_at = stored_assigned_at;
  }
  // Worked out from the settled status and staff member, so a change of person that leaves the
  // status pending also drops the earlier acceptance.
  out.accepted_by_staff_id = derive_accepted_by_staff(out.assignment_status, out.staff_id);
  return out;
}

namespace {

// Gives back what the appointment's plan still holds and stamps each item it lowered, once.
Status release_and_stamp(WriteTransaction& tx, std::string_view id) {
  ASSIGN_OR_RETURN(auto items, release_appointment_reservations(tx, id));
  std::vector<std::string> stamped;
  for (const auto& item : items) {
    if (std::find(stamped.begin(), stamped.end(), item) != stamped.end()) continue;
    RETURN_IF_ERROR(stamp_inventory_item_sync(tx, item));
    stamped.push_back(item);
  }
  return ok();
}

Result<Appointment> read_live(Connection& db, std::string_view id) {
  ASSIGN_OR_RETURN(auto row, get_appointment(db, id));
  if (!row) return fail(std::string(kAppointmentNotFound));
  return std::move(*row);
}

}  // namespace

namespace {

// A cleared value goes out as an explicit null; leaving the key out would not say that the field
// was emptied.
nlohmann::json text_or_null(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

}  // namespace

Status set_appointment_operatory(WriteTransaction& tx, std::string_view appointment_id,
                                 const std::optional<std::string>& operatory_id) {
  // An UPDATE that matches no row still succeeds, so an unknown id has to be found out first. The
  // deletion flag is not tested.
  ASSIGN_OR_RETURN(auto known, query_scalar<std::int64_t>(tx.db(), "SELECT 1 FROM appointments WHERE id = ?", 0,
                                                          appointment_id));
  if (known == 0) return fail(std::string(kNoRowsError), ErrorKind::NotFound);
  RETURN_IF_ERROR(tx.db().execute("UPDATE appointments SET operatory_id = ?, updated_at = ? WHERE id = ?", operatory_id,
                                  utc_timestamp_now(*tx.context().clock), appointment_id));
  RETURN_IF_ERROR(tx.updated("appointments", appointment_id, nlohmann::json{{"operatory_id", text_or_null(operatory_id)}}));
  return ok();
}

Status clear_operatory_from_appointments(WriteTransaction& tx, std::string_view operatory_id, const std::string& now) {
  // The ids must be read before the update: afterwards no row carries this operatory any more, and
  // there would be nothing left to tell which appointments need a stamp.
  ASSIGN_OR_RETURN(auto assigned, query_column<std::string>(
                                      tx.db(), "SELECT id FROM appointments WHERE operatory_id = ? ORDER BY id", operatory_id));
  RETURN_IF_ERROR(tx.db().execute("UPDATE appointments SET operatory_id = NULL, updated_at = ? WHERE operatory_id = ?",
                                  now, operatory_id));
  for (const auto& appointment : assigned)
    RETURN_IF_ERROR(tx.updated("appointments", appointment, nlohmann::json{{"operatory_id", nullptr}}));
  return ok();
}

Result<bool> mark_appointment_reminded(WriteTransaction& tx, std::string_view id, const std::string& now) {
  // reminded_for keeps the date and start the reminder was sent for, such as 2024-05-02 09:30. It
  // is built from the stored row and read back below, so the stamp carries the same text.
  RETURN_IF_ERROR(tx.db().execute("UPDATE appointments SET reminded_at = ?, reminded_for = date || ' ' || start_time, "
                                  "updated_at = ? WHERE id = ? AND (is_deleted = 0 OR is_deleted IS NULL)",
                                  now, now, id));
  // The appointment is unknown or deleted; nothing is stamped.
  if (tx.db().changes() == 0) return false;
  ASSIGN_OR_RETURN(auto reminded_for, query_scalar<std::optional<std::string>>(
                                          tx.db(), "SELECT reminded_for FROM appointments WHERE id = ?", std::nullopt, id));
  RETURN_IF_ERROR(tx.updated("appointments", id,
                             nlohmann::json{{"reminded_at", now}, {"reminded_for", text_or_null(reminded_for)}}));
  return true;
}

Result<std::vector<std::string>> remove_open_appointments_of_patient(WriteTransaction& tx, std::string_view patient_id,
                                                                     const std::string& now) {
  // Read inside the archiving transaction, so one booked or closed meanwhile cannot slip past the
  // archive or give back its reservations twice.
  ASSIGN_OR_RETURN(auto open, query_column<std::string>(
                                  tx.db(),
                                  fmt::format("SELECT id FROM appointments WHERE patient_id = ? AND status NOT IN {} AND {}",
                                              kClosedStatuses, kLive),
                                  patient_id));
  std::vector<std::string> removed;
  std::vector<std::string> items;
  for (const auto& appointment : open) {
    ASSIGN_OR_RETURN(bool gone, tx.delete_live("appointments", appointment, now));
    // Releasing is tied to a deletion that really took place, so a row already gone gives nothing
    // back.
    if (!gone) continue;
    removed.push_back(appointment);
    ASSIGN_OR_RETURN(auto released, release_appointment_reservations(tx, appointment));
    for (auto& item : released)
      if (std::find(items.begin(), items.end(), item) == items.end()) items.push_back(std::move(item));
  }
  // Stamped after the last release, so an item planned on several of the visits gets one stamp for
  // all of them.
  for (const auto& item : items) RETURN_IF_ERROR(stamp_inventory_item_sync(tx, item));
  return removed;
}

Result<Appointment> cancel_appointment(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                                       const std::optional<std::string>& reason, const std::string& now) {
  auto tx = WriteTransaction::begin(ctx, pool);
  if (!tx) return fail("Failed to start tx: " + tx.error());
  Connection& db = tx->db();
  ASSIGN_OR_RETURN(Appointment a, read_live(db, id));
  const std::string status = a.status.value_or("");
  // This also stops a second cancel, which would otherwise release the same reservations again.
  if (status != "scheduled" && status != "confirmed") return fail(std::string(kCancelRefused));
  // The struct is changed in step with the UPDATE below, because it is returned without being read
  // back.
  a.status = "cancelled";
  a.cancellation_reason = reason;
  a.updated_at = now;
  // The reason is written even when none is given, which clears an older one.
  RETURN_IF_ERROR(db.execute(
      "UPDATE appointments SET status = 'cancelled', cancellation_reason = ?, updated_at = ? WHERE id = ?", reason, now,
      id));
  RETURN_IF_ERROR(release_and_stamp(*tx, id));
  ASSIGN_OR_RETURN(auto v, tx->updated("appointments", a.id,
                                       nlohmann::json{{"status", "cancelled"},
                                                      {"cancellation_reason", reason ? nlohmann::json(*reason) : nullptr},
                                                      {"updated_at", now}}));
  (void)v;
  if (auto r = tx->commit(); !r) return fail("Failed to commit cancel_appointment tx: " + r.error());
  return a;
}

Result<bool> delete_appointment(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                                const std::string& now) {
  auto tx = WriteTransaction::begin(ctx, pool);
  if (!tx) return fail("Failed to start tx: " + tx.error());
  Connection& db = tx->db();
  ASSIGN_OR_RETURN(auto row, get_appointment(db, id));
  if (!row) return false;  // unknown or already deleted: rolled back, nothing written
  ASSIGN_OR_RETURN(bool removed, tx->delete_live("appointments", id, now));
  if (!removed) return false;
  // The row was read before the deletion, so this is the status the visit had. Visits cancelled or
  // marked no-show through this file released their stock at that change and must not do so twice.
  if (!is_closed_status(row->status.value_or(""))) RETURN_IF_ERROR(release_and_stamp(*tx, id));
  if (auto r = tx->commit(); !r) return fail("Failed to commit delete_appointment tx: " + r.error());
  return true;
}

Result<Appointment> update_appointment(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                                       const UpdateAppointmentInput& input, const std::string& now,
                                       const std::optional<std::string>& assigner) {
  auto tx = WriteTransaction::begin(ctx, pool);
  if (!tx) return fail("Failed to start tx: " + tx.error());
  Connection& db = tx->db();
  // Kept unchanged beside the copy, since the status, staff and reminder rules below compare old
  // with new.
  ASSIGN_OR_RETURN(const Appointment stored, read_live(db, id));
  Appointment a = stored;
  // The assignment follows its own rule below, not the plain merge.
  UpdateAppointmentInput merged_input = input;
  merged_input.staff_id = {};
  merged_input.assignment_status = std::nullopt;
  record::merge_update(a, merged_input);
  // Tested after the merge, so it judges the fee the row will hold.
  if (auto bad = check_money(a.service_fee, "Service fee")) return fail(*bad);

  const std::string old_status = stored.status.value_or("");
  const std::string new_status = a.status.value_or("");
  if (auto refusal = edit_status_refusal(old_status, new_status)) return fail(std::string(*refusal));

  // Takes the caller's input, not merged_input, where these two fields were just emptied.
  const auto assignment = resolve_assignment_on_staff_change(input.staff_id, input.assignment_status, stored.staff_id,
                                                             stored.assignment_status, stored.assigned_at, now);
  a.staff_id = assignment.staff_id;
  a.assignment_status = assignment.assignment_status;
  a.assigned_at = assignment.assigned_at;
  a.updated_at = now;
  // With an assigner given, removing the staff member clears assigned_by and a change of person
  // sets it. In the other cases it stays as it is.
  if (assigner) {
    if (!assignment.staff_id && stored.staff_id)
      a.assigned_by = std::nullopt;
    else if (assignment.staff_id && assignment.staff_id != stored.staff_id)
      a.assigned_by = assigner;
  }

  // Only the change to no-show releases stock, so saving a no-show again gives nothing back twice.
  // Changes to cancelled or completed were refused above and need no release here.
  if (new_status == "no-show" && old_status != "no-show") RETURN_IF_ERROR(release_and_stamp(*tx, id));
  RETURN_IF_ERROR(update_record(db, a));
  // The reminder was sent for the old date and time: a move makes it due again.
  const int keep_reminder = a.date == stored.date && a.start_time == stored.start_time ? 1 : 0;
  // Both reminder columns are kept or cleared together: moving a visit from 09:30 to 10:00 binds 0
  // and empties them.
  RETURN_IF_ERROR(db.execute("UPDATE appointments SET accepted_by_staff_id = ?, reminded_at = CASE WHEN ? = 1 THEN "
                             "reminded_at ELSE NULL END, reminded_for = CASE WHEN ? = 1 THEN reminded_for ELSE NULL "
                             "END WHERE id = ?",
                             assignment.accepted_by_staff_id, keep_reminder, keep_reminder, id));
  nlohmann::json data = sorted_json(json::encode(a));
  // Added by hand because the accepted staff member was not copied into the record that was
  // encoded.
  data["accepted_by_staff_id"] =
      assignment.accepted_by_staff_id ? nlohmann::json(*assignment.accepted_by_staff_id) : nullptr;
  ASSIGN_OR_RETURN(auto v, tx->updated("appointments", a.id, data));
  (void)v;
  if (auto r = tx->commit(); !r) return fail("Failed to commit appointment edit: " + r.error());
  return a;
}

}  // namespace kalvoro::db::appointments
