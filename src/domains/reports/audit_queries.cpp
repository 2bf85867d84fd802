/*
 * Reads the audit log for the report screens and adds single entries to it. The three list
 * functions build on one shared SELECT and hand their statement to one reader, which takes columns
 * by position, so the two have to change together. The readers run on the caller's connection,
 * while adding an entry checks the session first and then opens its own write transaction. Labels
 * and statistics run their own queries and share only the connection.
 */
#include "domains/reports/audit_queries.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/app_context.hpp"
#include "core/time.hpp"
#include "sync/bookkeeping.hpp"
#include "sync/write_path.hpp"
#include "session_state.hpp"

namespace kalvoro::db::audit {
namespace {

// read_entries takes these columns by index, 0 for a.id up to 11 for the username, so a column
// added or moved here must be matched there. The LEFT JOIN keeps entries whose user_id is NULL or
// names no row in users; their username is then empty.
constexpr std::string_view kSelect =
    "SELECT a.id, a.user_id, a.actor_account_id, a.action, a.entity_type, a.entity_id, a.old_values, a.new_values, "
    "a.ip_address, a.user_agent, a.created_at, u.username AS username FROM audit_log a "
    "LEFT JOIN users u ON a.user_id = u.id";
// The id settles entries that share a created_at, so LIMIT and OFFSET cut pages at the same places
// each time. The indexes below end in the same two columns.
constexpr std::string_view kNewestFirst = " ORDER BY a.created_at DESC, a.id DESC";

// Steps the bound statement to its end. A failing step returns its error, and the rows read so far
// are dropped with it.
Result<std::vector<AuditLogEntry>> read_entries(Statement& st) {
  std::vector<AuditLogEntry> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return out;
    out.push_back(AuditLogEntry{st.text(0), st.opt_text(1), st.opt_text(2), st.text(3), st.text(4), st.opt_text(5),
                                st.opt_text(6), st.opt_text(7), st.opt_text(8), st.opt_text(9), st.text(10),
                                st.opt_text(11)});
  }
}

// The UTC calendar date of an instant, moved by whole days through a day count, so month ends need
// no special case: 2024-03-01 with -1 gives 2024-02-29.
std::string date_text(std::chrono::system_clock::time_point t, std::int64_t add_days) {
  return format_date(civil_from_days(days_from_civil(utc_civil(t).date) + add_days));
}

// A stored time as an instant: RFC 3339 with its offset, or the column default's UTC form.
std::optional<std::chrono::system_clock::time_point> stored_instant(const std::string& text) {
  if (auto t = parse_rfc3339(text)) return t->time_point();
  // Text without an offset fails the first parse; with "Z" added it is read as UTC. Text that
  // fails both ways gives no instant, and audit_stats then leaves the row out of today's count.
  if (auto t = parse_rfc3339(text + "Z")) return t->time_point();
  return std::nullopt;
}

}  // namespace

// IF NOT EXISTS lets this run at each start. Each filtered index puts its equality column before
// created_at and id, so matching rows can be read in list order, backwards, without a sort.
Status install_audit_indexes(const PoolHandle& pool) {
  ASSIGN_OR_RETURN(auto conn, pool->acquire());
  return conn.get().exec(
      "CREATE INDEX IF NOT EXISTS idx_audit_log_order ON audit_log(created_at, id);"
      "CREATE INDEX IF NOT EXISTS idx_audit_log_type_order ON audit_log(entity_type, created_at, id);"
      "CREATE INDEX IF NOT EXISTS idx_audit_log_action_order ON audit_log(action, created_at, id);"
      "CREATE INDEX IF NOT EXISTS idx_audit_log_user_order ON audit_log(user_id, created_at, id);");
}

Result<std::vector<AuditLogEntry>> list_audit_logs(Connection& db, const std::optional<AuditLogFilter>& filter) {
  // binds below holds pointers into this copy's strings, so f has to outlive the bind loop.
  const AuditLogFilter f = filter.value_or(AuditLogFilter{});
  // The constant condition lets each filter begin with AND, whichever of them comes first.
  std::string sql = std::string(kSelect) + " WHERE 1=1";
  std::vector<const std::string*> binds;
  // Adds a condition and its value in one step, which keeps the question marks and binds in the
  // same order. The value itself never enters the SQL text.
  auto add = [&](const std::optional<std::string>& value, std::string_view condition) {
    if (!value) return;
    sql += condition;
    binds.push_back(&*value);
  };
  add(f.user_id, " AND a.user_id = ?");
  add(f.action, " AND a.action = ?");
  add(f.entity_type, " AND a.entity_type = ?");
  add(f.entity_id, " AND a.entity_id = ?");
  add(f.start_date, " AND a.created_at >= ?");
  // Both bounds compare as text. An end_date of "2024-05-31" sorts before "2024-05-31T08:00:00Z",
  // so a bound needs a time of day to take in entries of its last day.
  add(f.end_date, " AND a.created_at <= ?");
  sql += kNewestFirst;
  sql += " LIMIT ? OFFSET ?";
  // An absent limit gives 100, 0 or a negative one gives 1, and 50000 gives 10000.
  const std::int64_t limit = f.limit ? std::clamp<std::int64_t>(*f.limit, 1, kMaxPage) : kDefaultPage;
  const std::int64_t offset = f.offset && *f.offset > 0 ? *f.offset : 0;
  // The text depends only on which of the six filters are present, so there are at most 64
  // different statements to cache.
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(sql));
  int index = 1;
  for (const auto* value : binds) st.bind(index++, *value);
  st.bind(index++, limit);
  st.bind(index, offset);
  return read_entries(st);
}

// Has no limit: the whole history of the record is returned, and an unknown record gives an empty
// list.
Result<std::vector<AuditLogEntry>> audit_logs_by_entity(Connection& db, std::string_view entity_type,
                                                        std::string_view entity_id) {
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(std::string(kSelect) +
                                              " WHERE a.entity_type = ? AND a.entity_id = ?" +
                                              std::string(kNewestFirst)));
  st.bind_all(entity_type, entity_id);
  return read_entries(st);
}

Result<std::vector<AuditLogEntry>> recent_activity(Connection& db, std::optional<std::int64_t> limit) {
  std::int64_t n = limit.value_or(kDefaultRecent);
  // A limit of 0 passes through and returns no rows; -1 and 20000 both become 10000.
  if (n < 0 || n > kMaxPage) n = kMaxPage;
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(std::string(kSelect) + std::string(kNewestFirst) + " LIMIT ?"));
  st.bind(1, n);
  return read_entries(st);
}

namespace {

// The table, label, date and time texts are pasted into the SQL of audit_record_labels, so they
// must stay constants. An empty date or time is selected as NULL.
struct LabelSource {
  std::string_view singular, plural, table, label, date, time;
};
// The column (or expression on the row `r`) that names a record of each kind.
constexpr std::array<LabelSource, 17> kLabelSources{{
    {"patient", "patients", "patients", "TRIM(COALESCE(r.first_name, '') || ' ' || COALESCE(r.last_name, ''))", "", ""},
    {"appointment", "appointments", "appointments",
     "(SELECT TRIM(COALESCE(p.first_name, '') || ' ' || COALESCE(p.last_name, '')) FROM patients p WHERE p.id = "
     "r.patient_id)",
     "r.date", "r.start_time"},
    {"invoice", "invoices", "invoices", "r.invoice_number", "", ""},
    {"invoice_item", "invoice_items", "invoice_items", "r.description", "", ""},
    {"payment", "payments", "payments", "(SELECT i.invoice_number FROM invoices i WHERE i.id = r.invoice_id)", "", ""},
    {"inventory_item", "inventory_items", "inventory_items", "r.name", "", ""},
    {"inventory_lot", "inventory_lots", "inventory_lots", "r.lot_number", "", ""},
    {"inventory_category", "inventory_categories", "inventory_categories", "r.name", "", ""},
    {"service", "services", "services", "r.name", "", ""},
    {"service_category", "service_categories", "service_categories", "r.name", "", ""},
    {"record", "records", "records", "r.title", "", ""},
    {"staff", "staff", "staff", "TRIM(COALESCE(r.first_name, '') || ' ' || COALESCE(r.last_name, ''))", "", ""},
    {"user", "users", "users", "r.username", "", ""},
    {"document", "documents", "documents", "r.original_filename", "", ""},
    {"prescription_template", "prescription_templates", "prescription_templates", "r.name", "", ""},
    {"treatment_plan_template", "treatment_plan_templates", "treatment_plan_templates", "r.name", "", ""},
    {"record_template", "record_templates", "record_templates", "r.name", "", ""},
}};

}  // namespace

// Runs one query for each kind that was asked for. The answer follows the order of kLabelSources
// and then of the rows found, not the order of refs, so a caller matches labels by type and id.
Result<std::vector<RecordLabel>> audit_record_labels(Connection& db, const std::vector<RecordRef>& refs) {
  if (refs.size() > kMaxRecordRefs)
    return fail(fmt::format("At most {} records are named at once (got {}).", kMaxRecordRefs, refs.size()));
  std::vector<RecordLabel> out;
  for (const auto& source : kLabelSources) {
    // The ids of this kind, as each row wrote its kind (singular or table name).
    std::vector<const RecordRef*> asked;
    // One test with "or" adds a reference once even where singular and plural are the same word,
    // as for staff.
    for (const auto& r : refs)
      if (r.entity_type == source.singular || r.entity_type == source.plural) asked.push_back(&r);
    if (asked.empty()) continue;
    std::string marks;
    for (std::size_t i = 0; i < asked.size(); ++i) marks += i ? ", ?" : "?";
    // The number of marks follows the number of ids, three giving "?, ?, ?", so this text varies
    // and is prepared without the cache. The caller's entity_type is only compared above, never
    // pasted in.
    ASSIGN_OR_RETURN(auto st, db.prepare(fmt::format("SELECT r.id, {}, {}, {} FROM {} r WHERE r.id IN ({})", source.label,
                                                     source.date.empty() ? "NULL" : source.date,
                                                     source.time.empty() ? "NULL" : source.time, source.table, marks)));
    for (std::size_t i = 0; i < asked.size(); ++i) st.bind(static_cast<int>(i + 1), asked[i]->entity_id);
    for (;;) {
      ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      const std::string label = st.opt_text(1).value_or("");
      // A record without words is left out, unless it has a date: a visit whose patient has no
      // name is still returned with an empty label.
      if (label.empty() && st.is_null(2)) continue;
      // A row comes back once even if its id was asked for twice, so it is matched against all
      // references of the kind. Each gets its own label, with the type spelled as the caller wrote
      // it.
      for (const auto* r : asked)
        if (r->entity_id == st.text(0)) out.push_back({r->entity_type, r->entity_id, label, st.opt_text(2), st.opt_text(3)});
    }
  }
  return out;
}

Result<AuditStats> audit_stats(Connection& db, std::chrono::system_clock::time_point now) {
  AuditStats out;
  ASSIGN_OR_RETURN(auto total, db.prepare_cached("SELECT COUNT(*) FROM audit_log"));
  ASSIGN_OR_RETURN(bool has_total, total.step());
  out.total_entries = has_total ? total.int64(0) : 0;

  // Today is the local calendar day of the clock; its two midnights as instants (a DST day is 23
  // or 25 hours long). The index narrows the rows to a few days by text, then each stored time is
  // read with its own offset.
  const CivilDate today = to_local(now).date;
  const auto start = from_local(CivilDateTime{today, 0, 0, 0, 0});
  const auto end = from_local(CivilDateTime{civil_from_days(days_from_civil(today) + 1), 0, 0, 0, 0});
  ASSIGN_OR_RETURN(auto near, db.prepare_cached("SELECT created_at FROM audit_log WHERE created_at >= ? AND "
                                                "created_at < ?"));
  // For the local day 2024-01-10 at UTC-5 the instants are 05:00 UTC on the 10th and on the 11th,
  // so the text bounds are "2024-01-09" and "2024-01-13". The spare days take in times written
  // with another offset, whose date may differ from the UTC one.
  near.bind_all(date_text(start, -1), date_text(end, 2));
  for (;;) {
    ASSIGN_OR_RETURN(bool row, near.step());
    if (!row) break;
    auto at = stored_instant(near.text(0));
    // The end is exclusive, so an entry at midnight belongs to one day only.
    if (at && *at >= start && *at < end) ++out.today_entries;
  }
  // Ties are ordered by name, so the same ten actions are chosen each time.
  ASSIGN_OR_RETURN(auto by_action, db.prepare_cached("SELECT action, COUNT(*) AS n FROM audit_log GROUP BY action "
                                                     "ORDER BY n DESC, action ASC LIMIT 10"));
  for (;;) {
    ASSIGN_OR_RETURN(bool row, by_action.step());
    if (!row) break;
    out.actions_breakdown.push_back(ActionCount{by_action.text(0), by_action.int64(1)});
  }
  ASSIGN_OR_RETURN(auto by_entity, db.prepare_cached("SELECT entity_type, COUNT(*) AS n FROM audit_log GROUP BY "
                                                     "entity_type ORDER BY n DESC, entity_type ASC"));
  for (;;) {
    ASSIGN_OR_RETURN(bool row, by_entity.step());
    if (!row) break;
    // EntityCount declares count before entity, hence column 1 before column 0.
    out.entity_breakdown.push_back(EntityCount{by_entity.int64(1), by_entity.text(0)});
  }
  return out;
}

Result<CreatedAuditEntry> create_audit_log(const AppContext& ctx, const PoolHandle& pool,
                                           const std::optional<std::string>& session_user,
                                           const CreateAuditLogInput& input, std::string id, std::string now) {
  if (!session_user) return fail(std::string(session_state::kAuthRequired));
  // An absent user_id is accepted and stays empty in the entry; the member is still recorded as
  // actor_account_id. Both checks come before the transaction, so a refused call writes nothing.
  if (input.user_id && *input.user_id != *session_user) return fail(std::string(kActorMismatch));
  CreatedAuditEntry e;
  e.id = std::move(id);
  e.user_id = input.user_id;
  e.actor_account_id = session_user;
  e.action = input.action;
  e.entity_type = input.entity_type;
  e.entity_id = input.entity_id;
  // nlohmann::json keeps object keys sorted, so dump() is the compact, key-ordered text.
  if (input.old_values && !input.old_values->is_null()) e.old_values = input.old_values->dump();
  // A JSON null is treated like an absent value: the field stays empty instead of holding the text
  // "null".
  if (input.new_values && !input.new_values->is_null()) e.new_values = input.new_values->dump();
  e.created_at = std::move(now);
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  // The row is built from e, so the answer carries the values that were written. It is returned
  // only once the commit has succeeded.
  RETURN_IF_ERROR(tx.audit(AuditEntry{e.id, e.user_id, e.actor_account_id, e.action, e.entity_type, e.entity_id,
                                      e.old_values, e.new_values, e.created_at, /*actor_given=*/true},
                           /*strict=*/true));
  RETURN_IF_ERROR(tx.commit());
  return e;
}

}  // namespace kalvoro::db::audit
