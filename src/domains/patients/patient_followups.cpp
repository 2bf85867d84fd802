/*
 * Stores patient follow-ups and answers them joined with the patient's name and contact details.
 * Each write opens a WriteTransaction, reports its change through created(), updated() or
 * deleted(), and commits last, so a return before that keeps nothing. Reads share kSelect, whose
 * column order read_followup() relies on. Due times pass through normalize_followup_due_at() on
 * the way in, because the lists compare and sort them as text.
 */
#include "domains/patients/patient_followups.hpp"

#include <fmt/format.h>

#include <chrono>
#include <set>

#include "core/app_context.hpp"
#include "core/time.hpp"
#include "store/column_read.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::db::patient_followups {

namespace {

constexpr std::string_view kTable = "patient_followups";

// Every read of follow-ups starts here; a follow-up whose patient row is missing is never answered.
constexpr std::string_view kSelect =
    "SELECT pf.id, pf.patient_id, (p.first_name || ' ' || p.last_name) AS patient_name, p.phone AS patient_phone, "
    "p.email AS patient_email, pf.appointment_id, pf.treatment_template_id, tpt.name AS treatment_template_name, "
    "pf.reason, pf.notes, pf.channel, pf.contact_snapshot, pf.due_at, pf.assigned_to_staff_id, pf.completed_at, "
    "pf.completed_by_staff_id, pf.outcome, pf.created_at, pf.updated_at "
    "FROM patient_followups pf JOIN patients p ON p.id = pf.patient_id "
    "LEFT JOIN treatment_plan_templates tpt ON tpt.id = pf.treatment_template_id";

// A NULL flag counts as live. The outer parentheses matter: the condition is joined to others with
// AND, and a bare OR would let rows past them.
constexpr std::string_view kLiveFollowup = "(pf.is_deleted = 0 OR pf.is_deleted IS NULL)";
// Added by the two lists only; read_back() checks just the follow-up's own flag.
constexpr std::string_view kLivePatient = "(p.is_deleted = 0 OR p.is_deleted IS NULL)";

// The first index serves one patient's list, already in due order. The second holds open
// follow-ups only, matching the completed_at IS NULL condition of the upcoming list. IF NOT EXISTS
// makes a repeated install harmless.
constexpr std::string_view kIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_pf_patient_due ON patient_followups(patient_id, due_at)",
    "CREATE INDEX IF NOT EXISTS idx_pf_open_due ON patient_followups(due_at) WHERE completed_at IS NULL",
};

// Reads by position, so the calls below must stay in the order of the columns in kSelect. A column
// added there needs its call at the same place here, or later fields receive their neighbour's
// value.
Result<PatientFollowup> read_followup(const Statement& st) {
  PatientFollowup f;
  int c = 0;
  Status s = ok();
  // After the first failure the remaining reads are skipped, so the error reported at the end is
  // that of the first bad column.
  auto col = [&](auto& member) {
    if (s) s = read_column(st, c, member);
    ++c;
  };
  col(f.id);
  col(f.patient_id);
  col(f.patient_name);
  col(f.patient_phone);
  col(f.patient_email);
  col(f.appointment_id);
  col(f.treatment_template_id);
  col(f.treatment_template_name);
  col(f.reason);
  col(f.notes);
  col(f.channel);
  col(f.contact_snapshot);
  col(f.due_at);
  col(f.assigned_to_staff_id);
  col(f.completed_at);
  col(f.completed_by_staff_id);
  col(f.outcome);
  col(f.created_at);
  col(f.updated_at);
  if (!s) return fail(s.error());
  return f;
}

// One unreadable row fails the whole list instead of being left out. No rows gives an empty
// vector, not an error.
Result<std::vector<PatientFollowup>> read_all(Statement& st) {
  std::vector<PatientFollowup> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return out;
    ASSIGN_OR_RETURN(auto f, read_followup(st));
    out.push_back(std::move(f));
  }
}

// Runs on the connection it is given, so inside a write transaction it sees the row not yet
// committed.
Result<PatientFollowup> read_back(Connection& db, std::string_view id) {
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(fmt::format("{} WHERE pf.id = ? AND {}", kSelect, kLiveFollowup)));
  st.bind(1, id);
  ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return fail(std::string(kNoRowsError), ErrorKind::NotFound);
  return read_followup(st);
}

// Keeps an absent value as an explicit null, distinct from an empty text and from a missing key.
nlohmann::ordered_json json_or_null(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// Reads 1 or 2 digits (`min_digits` at least) at `pos`, advancing it.
bool read_field(std::string_view s, std::size_t& pos, unsigned min_digits, unsigned max_digits, unsigned& out) {
  unsigned n = 0;
  out = 0;
  // Stops at max_digits and leaves further digits unread, so in "2024-003-05" the month takes "00"
  // and the separator check then meets "3" and refuses the text.
  while (pos < s.size() && n < max_digits && s[pos] >= '0' && s[pos] <= '9') {
    out = out * 10 + static_cast<unsigned>(s[pos] - '0');
    ++pos;
    ++n;
  }
  return n >= min_digits;
}

// "Y-M-DTH:M[:S]" with a four-digit year and one- or two-digit fields, the whole text.
std::optional<CivilDateTime> parse_local_wall_time(std::string_view s) {
  CivilDateTime t;
  std::size_t pos = 0;
  unsigned year = 0;
  if (!read_field(s, pos, 4, 4, year)) return std::nullopt;
  t.date.year = static_cast<int>(year);
  // Moves on even when the character does not match, which is harmless because a mismatch makes
  // the caller give up.
  const auto sep = [&](char c) { return pos < s.size() && s[pos++] == c; };
  if (!sep('-') || !read_field(s, pos, 1, 2, t.date.month) || !sep('-') || !read_field(s, pos, 1, 2, t.date.day) ||
      !sep('T') || !read_field(s, pos, 1, 2, t.hour) || !sep(':') || !read_field(s, pos, 1, 2, t.minute))
    return std::nullopt;
  // Seconds may be left out, but a colon promises them: "2024-3-5T9:05" parses, "2024-3-5T9:05:"
  // does not.
  if (pos < s.size()) {
    if (!sep(':') || !read_field(s, pos, 1, 2, t.second)) return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  if (!is_valid_date(t.date) || t.hour > 23 || t.minute > 59 || t.second > 59) return std::nullopt;
  return t;
}

// The instants whose local time is `t`: one normally, none in a spring-forward gap, two in a
// fall-back overlap.
std::vector<std::int64_t> local_instants(const CivilDateTime& t) {
  // The wall time counted as if it were UTC; subtracting the local offset turns it into a real
  // instant.
  const std::int64_t wall = days_from_civil(t.date) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
  const auto offset_at = [](std::int64_t utc) {
    return local_utc_offset_seconds(std::chrono::system_clock::from_time_t(static_cast<std::time_t>(utc)));
  };
  // Offsets a day either side cover every real transition.
  std::set<std::int64_t> found;
  for (long off : {offset_at(wall - 86400), offset_at(wall + 86400)}) {
    const std::int64_t candidate = wall - off;
    // A candidate counts only if its offset is really in force then. Take clocks going from UTC-6
    // to UTC-5 at 08:00 UTC: 02:30 gives 08:30 and 07:30 UTC, where the offsets are -5 and -6, so
    // both fail. On an ordinary day both offsets agree and the set merges the two candidates into
    // one.
    if (offset_at(candidate) == off) found.insert(candidate);
  }
  return {found.begin(), found.end()};
}

}  // namespace

// A text with its own offset is tried first, so "2024-07-01T10:00:00+02:00" is stored as 08:00 UTC
// whatever the local zone. A bare wall time is converted only when it names exactly one instant.
// Skipped or repeated local times and unreadable texts come back unchanged, not as an error.
std::string normalize_followup_due_at(std::string_view text) {
  if (auto instant = parse_rfc3339(text)) return format_utc_timestamp(instant->unix_seconds, instant->nanos);
  if (auto wall = parse_local_wall_time(text)) {
    const auto instants = local_instants(*wall);
    if (instants.size() == 1) return format_utc_timestamp(instants.front(), 0);
  }
  return std::string(text);
}

Result<PatientFollowup> create_patient_followup(const AppContext& ctx, const PoolHandle& pool,
                                                const CreatePatientFollowupInput& in, std::string id,
                                                std::string now) {
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  ASSIGN_OR_RETURN(auto contact, tx.db().prepare("SELECT phone, email FROM patients WHERE id = ?"));
  contact.bind(1, in.patient_id);
  ASSIGN_OR_RETURN(bool found, contact.step());
  if (!found) return fail(std::string(kNoRowsError), ErrorKind::NotFound);
  // Compact, e-mail first; an empty stored value stays "".
  nlohmann::ordered_json snapshot_json = {{"email", json_or_null(contact.opt_text(1))},
                                          {"phone", json_or_null(contact.opt_text(0))}};
  // Stored as text, for example {"email":null,"phone":"555"}, so it keeps the contact details of
  // this moment when the patient row changes later.
  const std::string snapshot = snapshot_json.dump();
  // Let go only after both texts are in the snapshot. The select was stepped to its row but not to
  // its end, and would otherwise stay open through the insert and the commit.
  contact = Statement();

  const std::string channel = in.channel.value_or("phone");
  const std::string due_at = normalize_followup_due_at(in.due_at);
  RETURN_IF_ERROR(tx.db().execute(
      "INSERT INTO patient_followups (id, patient_id, appointment_id, treatment_template_id, reason, notes, channel, "
      "contact_snapshot, due_at, assigned_to_staff_id, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      id, in.patient_id, in.appointment_id, in.treatment_template_id, in.reason, in.notes, channel, snapshot, due_at,
      in.assigned_to_staff_id, now, now));

  // Must name the same columns and values as the INSERT above, including the defaulted channel and
  // the normalized due time, not the raw input.
  nlohmann::ordered_json written = {{"id", id},
                                    {"patient_id", in.patient_id},
                                    {"appointment_id", json_or_null(in.appointment_id)},
                                    {"treatment_template_id", json_or_null(in.treatment_template_id)},
                                    {"reason", in.reason},
                                    {"notes", json_or_null(in.notes)},
                                    {"channel", channel},
                                    {"contact_snapshot", snapshot},
                                    {"due_at", due_at},
                                    {"assigned_to_staff_id", json_or_null(in.assigned_to_staff_id)},
                                    {"created_at", now},
                                    {"updated_at", now}};
  RETURN_IF_ERROR(tx.created(kTable, id, written));
  // Read before the commit, so if the row cannot be answered the creation is not kept either.
  ASSIGN_OR_RETURN(auto record, read_back(tx.db(), id));
  RETURN_IF_ERROR(tx.commit());
  return record;
}

Status update_patient_followup(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                               const UpdatePatientFollowupInput& in, std::string now) {
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  // Checked inside the transaction, so a deletion cannot slip between the check and the writes.
  ASSIGN_OR_RETURN(auto live, tx.db().query_value(
                                  "SELECT id FROM patient_followups WHERE id = ? AND (is_deleted = 0 OR is_deleted IS NULL)",
                                  id));
  if (!live) return fail(std::string(kFollowupNotFound));

  nlohmann::ordered_json changed = nlohmann::ordered_json::object();
  // The column name goes into the SQL text itself, so pass only literals; the value is bound. Each
  // call also notes the column in `changed`, so just the fields actually written are reported.
  const auto set = [&](std::string_view column, const std::optional<std::string>& value) -> Status {
    RETURN_IF_ERROR(tx.db().execute(fmt::format("UPDATE patient_followups SET {} = ? WHERE id = ?", column), value, id));
    changed[std::string(column)] = json_or_null(value);
    return ok();
  };
  // An absent field means "leave as it is". Present ones are written one by one, all within this
  // transaction.
  if (in.reason) RETURN_IF_ERROR(set("reason", in.reason));
  if (in.notes) RETURN_IF_ERROR(set("notes", in.notes));
  if (in.channel) RETURN_IF_ERROR(set("channel", in.channel));
  if (in.due_at) RETURN_IF_ERROR(set("due_at", normalize_followup_due_at(*in.due_at)));
  // The empty text is how the page removes the assignment.
  if (in.assigned_to_staff_id)
    RETURN_IF_ERROR(set("assigned_to_staff_id", in.assigned_to_staff_id->empty()
                                                    ? std::nullopt
                                                    : std::optional<std::string>(*in.assigned_to_staff_id)));
  // Runs even when no field was given, so an empty input still moves updated_at and is reported as
  // a change.
  RETURN_IF_ERROR(tx.db().execute("UPDATE patient_followups SET updated_at = ? WHERE id = ?", now, id));
  changed["updated_at"] = now;
  RETURN_IF_ERROR(tx.updated(kTable, id, changed));
  return tx.commit();
}

Result<bool> complete_patient_followup(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                                       const CompletePatientFollowupInput& in, std::string now) {
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  // The guard decides: of two completions of one follow-up exactly one changes the row.
  RETURN_IF_ERROR(tx.db().execute(
      "UPDATE patient_followups SET completed_at = ?, completed_by_staff_id = ?, outcome = ?, updated_at = ? "
      "WHERE id = ? AND completed_at IS NULL",
      now, in.completed_by_staff_id, in.outcome, now, id));
  // Read right after the UPDATE, because the count belongs to the latest statement. False covers
  // an unknown id as well as a follow-up completed earlier, whose first outcome stays.
  if (tx.db().changes() == 0) return false;  // rolled back: nothing was written
  nlohmann::ordered_json changed = {{"completed_at", now},
                                    {"completed_by_staff_id", json_or_null(in.completed_by_staff_id)},
                                    {"outcome", json_or_null(in.outcome)},
                                    {"updated_at", now}};
  RETURN_IF_ERROR(tx.updated(kTable, id, changed));
  RETURN_IF_ERROR(tx.commit());
  return true;
}

// Issues no SQL of its own: the change to the row is left to deleted(), and the commit makes it
// last.
Status delete_patient_followup(const AppContext& ctx, const PoolHandle& pool, std::string_view id) {
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  RETURN_IF_ERROR(tx.deleted(kTable, id));
  return tx.commit();
}

Result<std::vector<PatientFollowup>> list_patient_followups(Connection& db, std::string_view patient_id,
                                                            bool include_completed,
                                                            const std::optional<PageRequest>& page) {
  // The id breaks ties between equal due times; without it, rows could repeat or go missing
  // between pages. Values are bound, so the cache sees only four texts, one for each mix of the
  // completed filter and paging.
  std::string sql = fmt::format("{} WHERE pf.patient_id = ? AND {} AND {}{} ORDER BY pf.due_at ASC, pf.id ASC",
                                kSelect, kLiveFollowup, kLivePatient,
                                include_completed ? "" : " AND pf.completed_at IS NULL");
  if (page) sql += " LIMIT ? OFFSET ?";
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(sql));
  st.bind(1, patient_id);
  // The limit comes first here, following the SQL and not the field order of PageRequest. Offset
  // 20 with limit 10 answers the 21st to 30th rows.
  if (page) st.bind(2, page->limit).bind(3, page->offset);
  return read_all(st);
}

Result<std::vector<PatientFollowup>> list_upcoming_followups(Connection& db, std::string_view until,
                                                             const std::optional<std::string>& assigned_to_staff_id,
                                                             const std::optional<PageRequest>& page) {
  // The bound itself is included. The comparison is between texts, so `until` has to be in the
  // same form as the stored due times.
  std::string sql = fmt::format("{} WHERE {} AND {} AND pf.completed_at IS NULL AND pf.due_at <= ?{} "
                                "ORDER BY pf.due_at ASC, pf.id ASC",
                                kSelect, kLiveFollowup, kLivePatient,
                                assigned_to_staff_id ? " AND pf.assigned_to_staff_id = ?" : "");
  if (page) sql += " LIMIT ? OFFSET ?";
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(sql));
  // Counts along because the staff placeholder is optional: limit and offset are parameters 3 and
  // 4 with it, 2 and 3 without it.
  int index = 1;
  st.bind(index++, until);
  if (assigned_to_staff_id) st.bind(index++, *assigned_to_staff_id);
  if (page) {
    st.bind(index++, page->limit);
    st.bind(index++, page->offset);
  }
  return read_all(st);
}

Status install_followup_indexes(const PoolHandle& pool) {
  auto conn = pool->acquire();
  if (!conn) return fail(conn.error());
  // The statements run one after another with no transaction opened here, so a failure on the
  // second leaves the first index in place, and the next install passes over it.
  for (auto sql : kIndexes) RETURN_IF_ERROR(conn->get().execute(sql));
  return ok();
}

}  // namespace kalvoro::db::patient_followups
