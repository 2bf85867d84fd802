/*
 * Keeps the rows of calendar_sync_links that tell the push what to do with each appointment's
 * event. Appointment changes enter as 'pending' or 'pending_delete', read_calendar_batch hands
 * those rows out, and the outcome functions move them to 'synced', 'unlinked' or 'error' or delete
 * them. Changes that other devices must learn of go through a WriteTransaction and are stamped or
 * logged, while local_write makes requeues and errors without leaving captures. Triggers note
 * touched synced links in a hint table, and requeue_before_drain turns the hinted links that need
 * it back to 'pending', so it has to run before the batch is read.
 */
#include "domains/calendar/queue.hpp"

#include <array>
#include <iostream>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/app_context.hpp"
#include "store/record.hpp"
#include "sync/field_capture.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::calendar_sync {

// Ownership is decided by the stamp of external_event_id when there is one, and by
// last_modified_device only when that field has no stamp at all. If the stamp names device B and
// device A was the last to modify the row, the link is B's. The outer parentheses let the text be
// joined to other conditions with AND or OR; the statement around it must alias the link as `l`
// and bind the device as ?2.
const std::string_view kOwnLinkCondition =
    "(EXISTS (SELECT 1 FROM field_timestamps f WHERE f.entity_type = 'calendar_sync_link' AND f.entity_id = l.id "
    "AND f.field_name = 'external_event_id' AND f.device_id = ?2) OR (?2 = l.last_modified_device AND NOT EXISTS "
    "(SELECT 1 FROM field_timestamps f WHERE f.entity_type = 'calendar_sync_link' AND f.entity_id = l.id AND "
    "f.field_name = 'external_event_id')))";

namespace {

constexpr std::string_view kTable = "calendar_sync_links";

// A write of the queue that is not a change for the other devices: the capture notes it leaves are
// dropped with it.
template <class F>
Status local_write(const AppContext& ctx, const db::PoolHandle& pool, F&& work) {
  // The mark is read inside the transaction and before the work, so exactly the captures the work
  // causes lie after it. Read later, some of them would survive the discard. An error from any
  // step returns before the commit.
  ASSIGN_OR_RETURN(auto tx, db::WriteTransaction::begin(ctx, pool));
  ASSIGN_OR_RETURN(auto mark, db::read_capture_mark(tx.db()));
  RETURN_IF_ERROR(work(tx.db()));
  RETURN_IF_ERROR(db::discard_captures_after(tx.db(), mark));
  return tx.commit();
}

}  // namespace

// Must follow the UPDATE or INSERT it stamps, in the same transaction. The status is read back
// from the row instead of being passed in, because upsert_link may leave 'pending_delete' or
// 'unlinked' in place and the stamp has to carry what the row really holds. A link that does not
// exist is an error, not a no-op.
Status stamp_calendar_link(db::WriteTransaction& tx, std::string_view link_id) {
  const std::string id(link_id);
  auto st = tx.db().prepare_cached("SELECT sync_status, updated_at FROM calendar_sync_links WHERE id = ?");
  if (!st) return fail("read calendar link " + id + " for stamping: " + st.error());
  st->bind(1, link_id);
  auto row = st->step();
  if (!row) return fail("read calendar link " + id + " for stamping: " + row.error());
  if (!*row) return fail("read calendar link " + id + " for stamping: " + std::string(db::kNoRowsError));
  nlohmann::json data{{"sync_status", st->text(0)}, {"updated_at", st->text(1)}};
  // The values are in `data` by now; resetting the cached statement ends its read of the links
  // table before the stamp is written.
  st->reset();
  if (auto b = tx.updated(kTable, id, data); !b) return fail("stamp calendar link " + id + ": " + b.error());
  return ok();
}

namespace {

// On the caller's transaction: the appointment's link of the provider created, or queued again
// (a link waiting for its removal or unlinked keeps that state), and stamped.
Status upsert_link(db::WriteTransaction& tx, std::string_view appointment_id, const std::string& provider,
                   const std::string& detail) {
  // The id is built from its parts, so devices that queue the same visit for the same provider
  // arrive at the same link id: appointment "a7" with provider text "p" gives "cal-a7-p".
  const std::string link_id = "cal-" + std::string(appointment_id) + "-" + provider;
  // On a conflict the row keeps its id, event id, tag and detail level, so a link queued again
  // still points at its existing event. A 'synced' or 'error' link becomes 'pending' and loses its
  // old error, and a soft-deleted link is brought back to life.
  if (auto r = tx.db().execute(
          "INSERT INTO calendar_sync_links (id, appointment_id, provider, sync_status, detail_level) VALUES (?, ?, ?, "
          "'pending', ?) ON CONFLICT(appointment_id, provider) DO UPDATE SET sync_status = CASE WHEN sync_status IN "
          "('pending_delete', 'unlinked') THEN sync_status ELSE 'pending' END, last_error = NULL, is_deleted = 0, "
          "updated_at = datetime('now')",
          link_id, appointment_id, provider, detail);
      !r) {
    return fail("enqueue calendar upsert: " + r.error());
  }
  // The id is read back because the conflict is on appointment and provider: a row that was
  // already there may carry another id than the one built above, and the stamp must name the real
  // row.
  std::optional<std::string> live;
  {
    auto st = tx.db().prepare_cached(
        "SELECT id FROM calendar_sync_links WHERE appointment_id = ? AND provider = ? AND COALESCE(is_deleted, 0) = 0");
    if (!st) return fail("read calendar link: " + st.error());
    st->bind_all(appointment_id, provider);
    auto row = st->step();
    if (!row) return fail("read calendar link: " + row.error());
    if (*row) live = st->text(0);
    st->reset();
  }
  if (live) RETURN_IF_ERROR(stamp_calendar_link(tx, *live));
  return ok();
}

}  // namespace

// Provider and detail level are read before the transaction begins, so the write covers the link
// alone. The appointment itself is not checked here; the batch joins it in later and copes with
// its absence.
Status enqueue_calendar_upsert(const AppContext& ctx, const db::PoolHandle& pool, std::string_view appointment_id) {
  const std::string provider(provider_text(read_calendar_provider(pool)));
  const std::string detail = full_detail(pool) ? "full" : "busy";
  auto tx = db::WriteTransaction::begin(ctx, pool);
  if (!tx) return fail("enqueue calendar upsert: " + tx.error());
  RETURN_IF_ERROR(upsert_link(*tx, appointment_id, provider, detail));
  if (auto c = tx->commit(); !c) return fail("enqueue calendar upsert: " + c.error());
  return ok();
}

// Each page commits by itself, so a failure on a later page leaves the earlier ones queued, and a
// repeated call goes on with the visits that still lack a link. With 450 matching visits the pages
// hold 200, 200 and 50 and the result is 450; with exactly 400 a third, empty page ends the walk.
// Dates are compared as text, so `today` must be in the same sortable form as appointments.date.
Result<std::int64_t> queue_unlinked_visits(const AppContext& ctx, const db::PoolHandle& pool, std::string_view today) {
  const std::string provider(provider_text(read_calendar_provider(pool)));
  const std::string detail = full_detail(pool) ? "full" : "busy";
  // Walked by the visit's id: each transaction takes the next ones after the last queued, so a
  // visit booked meanwhile is simply found by a later pass.
  constexpr std::int64_t kPerTransaction = 200;
  std::int64_t queued = 0;
  std::string after;
  for (;;) {
    auto tx = db::WriteTransaction::begin(ctx, pool);
    if (!tx) return fail("queue visits for the calendar: " + tx.error());
    // The page is collected in full before any link is written: the SELECT looks into
    // calendar_sync_links, the very table upsert_link changes, and must not be stepping while that
    // happens.
    std::vector<std::string> ids;
    {
      // A live link in any status keeps its visit out, 'unlinked' and 'error' included, so a visit
      // unlinked on purpose is not queued again by this walk. A soft-deleted link does not count,
      // and upsert_link revives it.
      auto st = tx->db().prepare(
          "SELECT a.id FROM appointments a WHERE a.date >= ?1 AND a.id > ?3 AND COALESCE(a.is_deleted, 0) = 0 AND "
          "a.status IN ('scheduled', 'confirmed') AND NOT EXISTS (SELECT 1 FROM calendar_sync_links l WHERE "
          "l.appointment_id = a.id AND l.provider = ?2 AND COALESCE(l.is_deleted, 0) = 0) ORDER BY a.id LIMIT ?4");
      if (!st) return fail("queue visits for the calendar: " + st.error());
      st->bind_all(today, provider, after, kPerTransaction);
      for (;;) {
        auto row = st->step();
        if (!row) return fail("queue visits for the calendar: " + row.error());
        if (!*row) break;
        ids.push_back(st->text(0));
      }
    }
    for (const auto& id : ids) RETURN_IF_ERROR(upsert_link(*tx, id, provider, detail));
    if (auto c = tx->commit(); !c) return fail("queue visits for the calendar: " + c.error());
    queued += static_cast<std::int64_t>(ids.size());
    // A short page means no further ids were left. A full one moves `after` to its last id, which
    // guarantees progress whatever state upsert_link left those links in.
    if (static_cast<std::int64_t>(ids.size()) < kPerTransaction) return queued;
    after = ids.back();
  }
}

// All links of the appointment change in one transaction, so either every provider's link is
// handled or none is. The links are read into a list first because the loop below updates and
// deletes rows of the table being read. An appointment without links commits an empty transaction
// and succeeds.
Status enqueue_calendar_delete(const AppContext& ctx, const db::PoolHandle& pool, std::string_view appointment_id) {
  auto tx = db::WriteTransaction::begin(ctx, pool);
  if (!tx) return fail("enqueue calendar delete: " + tx.error());
  std::vector<std::pair<std::string, bool>> links;  // id, pushed
  {
    auto st = tx->db().prepare(
        "SELECT id, external_event_id FROM calendar_sync_links WHERE appointment_id = ? AND COALESCE(is_deleted, 0) = 0");
    if (!st) return fail("look up calendar link: " + st.error());
    st->bind(1, appointment_id);
    for (;;) {
      auto row = st->step();
      if (!row) return fail("look up calendar link: " + row.error());
      if (!*row) break;
      links.emplace_back(st->text(0), !st->is_null(1));
    }
  }
  for (const auto& [id, pushed] : links) {
    // A link that went through unlink_calendar_event has no event id any more, so it is dropped
    // here too. The logged delete and the row's removal share the transaction, so peers are not
    // told of a removal that failed.
    if (!pushed) {
      // Nothing to remove from a calendar: the link goes, and the other devices are told.
      if (auto l = tx->log_delete(kTable, id, /*raise=*/true); !l) return fail("drop unsynced calendar link: " + l.error());
      if (auto d = tx->db().execute("DELETE FROM calendar_sync_links WHERE id = ?", id); !d)
        return fail("drop unsynced calendar link: " + d.error());
      continue;
    }
    // There is no ownership test here: the event may belong to another device. The stamp lets the
    // status replicate, and the condition in read_calendar_batch then leaves the removal to the
    // device that made the event.
    if (auto u = tx->db().execute(
            "UPDATE calendar_sync_links SET sync_status = 'pending_delete', updated_at = datetime('now') WHERE id = ?", id);
        !u) {
      return fail("enqueue calendar delete: " + u.error());
    }
    RETURN_IF_ERROR(stamp_calendar_link(*tx, id));
  }
  if (auto c = tx->commit(); !c) return fail("enqueue calendar delete: " + c.error());
  return ok();
}

namespace {

// Links some write touched while they were synced, waiting for the next pass of their provider:
// filled by triggers on the links, their appointments and the event ids' field stamps, so that
// peers' changes, sample data and anything else writing those rows count alike.
constexpr std::string_view kHintTable =
    "CREATE TABLE IF NOT EXISTS calendar_requeue_hints (link_id TEXT PRIMARY KEY) WITHOUT ROWID";
constexpr std::string_view kHintLinks = "INSERT OR IGNORE INTO calendar_requeue_hints (link_id) ";

// `name` must equal the name inside `sql`: hints_current looks the trigger up by it and
// rebuild_hints drops by it.
struct Trigger {
  std::string_view name;
  std::string_view sql;
};
// The form mark in each trigger's text: a trigger without it is from an earlier form and is rebuilt.
constexpr std::string_view kTriggerForm = "/* calendar requeue v1 */";
// Each body must contain kTriggerForm word for word. A trigger changed without a new mark stays in
// its old form in existing databases, and a mark changed in only one of the two places makes
// hints_current false for good, so every pass would rebuild. The appointment update trigger fires
// only for the columns the two requeue rules depend on, and takes both NEW.id and OLD.id so that a
// changed id hints the links of either. INSERT OR IGNORE makes a second touch of a hinted link
// harmless.
const std::array<Trigger, 8> kTriggers{{
    {"calendar_hint_link_insert",
     "CREATE TRIGGER calendar_hint_link_insert AFTER INSERT ON calendar_sync_links WHEN NEW.sync_status = 'synced' "
     "BEGIN /* calendar requeue v1 */ INSERT OR IGNORE INTO calendar_requeue_hints (link_id) VALUES (NEW.id); END"},
    {"calendar_hint_link_update",
     "CREATE TRIGGER calendar_hint_link_update AFTER UPDATE ON calendar_sync_links WHEN NEW.sync_status = 'synced' "
     "BEGIN /* calendar requeue v1 */ INSERT OR IGNORE INTO calendar_requeue_hints (link_id) VALUES (NEW.id); END"},
    {"calendar_hint_appointment_insert",
     "CREATE TRIGGER calendar_hint_appointment_insert AFTER INSERT ON appointments BEGIN /* calendar requeue v1 */ "
     "INSERT OR IGNORE INTO calendar_requeue_hints (link_id) SELECT id FROM calendar_sync_links WHERE appointment_id "
     "= NEW.id AND sync_status = 'synced'; END"},
    {"calendar_hint_appointment_update",
     "CREATE TRIGGER calendar_hint_appointment_update AFTER UPDATE OF id, is_deleted, status, updated_at ON "
     "appointments BEGIN /* calendar requeue v1 */ INSERT OR IGNORE INTO calendar_requeue_hints (link_id) SELECT id "
     "FROM calendar_sync_links WHERE appointment_id IN (NEW.id, OLD.id) AND sync_status = 'synced'; END"},
    {"calendar_hint_appointment_delete",
     "CREATE TRIGGER calendar_hint_appointment_delete AFTER DELETE ON appointments BEGIN /* calendar requeue v1 */ "
     "INSERT OR IGNORE INTO calendar_requeue_hints (link_id) SELECT id FROM calendar_sync_links WHERE appointment_id "
     "= OLD.id AND sync_status = 'synced'; END"},
    {"calendar_hint_stamp_insert",
     "CREATE TRIGGER calendar_hint_stamp_insert AFTER INSERT ON field_timestamps WHEN NEW.entity_type = "
     "'calendar_sync_link' AND NEW.field_name = 'external_event_id' BEGIN /* calendar requeue v1 */ INSERT OR IGNORE "
     "INTO calendar_requeue_hints (link_id) SELECT id FROM calendar_sync_links WHERE id = NEW.entity_id AND "
     "sync_status = 'synced'; END"},
    {"calendar_hint_stamp_update",
     "CREATE TRIGGER calendar_hint_stamp_update AFTER UPDATE ON field_timestamps WHEN NEW.entity_type = "
     "'calendar_sync_link' AND NEW.field_name = 'external_event_id' BEGIN /* calendar requeue v1 */ INSERT OR IGNORE "
     "INTO calendar_requeue_hints (link_id) SELECT id FROM calendar_sync_links WHERE id = NEW.entity_id AND "
     "sync_status = 'synced'; END"},
    {"calendar_hint_stamp_delete",
     "CREATE TRIGGER calendar_hint_stamp_delete AFTER DELETE ON field_timestamps WHEN OLD.entity_type = "
     "'calendar_sync_link' AND OLD.field_name = 'external_event_id' BEGIN /* calendar requeue v1 */ INSERT OR IGNORE "
     "INTO calendar_requeue_hints (link_id) SELECT id FROM calendar_sync_links WHERE id = OLD.entity_id AND "
     "sync_status = 'synced'; END"},
}};

// Leads with the two columns the batch and count queries filter on, followed by updated_at, the
// order in which the batch is taken.
constexpr std::string_view kQueueIndex =
    "CREATE INDEX IF NOT EXISTS idx_cal_links_queue ON calendar_sync_links(provider, sync_status, updated_at)";

// Counts the hint table and the triggers that carry the current mark in one query. With 8 triggers
// the sum must be 9; a single trigger that is missing or of an earlier form gives 8, and
// everything is rebuilt. The mark is bound as parameter 1 and the trigger names as 2 to 9, which
// is why the loop binds at i + 2.
Result<bool> hints_current(db::Connection& db) {
  std::string sql =
      "SELECT (SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'calendar_requeue_hints') + (SELECT "
      "COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND instr(sql, ?) > 0 AND name IN (";
  for (std::size_t i = 0; i < kTriggers.size(); ++i) sql += i ? ", ?" : "?";
  sql += "))";
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(sql));
  st.bind(1, kTriggerForm);
  for (std::size_t i = 0; i < kTriggers.size(); ++i) st.bind(static_cast<int>(i + 2), kTriggers[i].name);
  ASSIGN_OR_RETURN(bool row, st.step());
  return row && st.int64(0) == static_cast<std::int64_t>(kTriggers.size() + 1);
}

// On the caller's transaction: the hint table and its triggers, rebuilt, and every synced link hinted
// once, since nothing recorded what changed while they were missing.
Status rebuild_hints(db::Connection& db) {
  // Dropping comes first because the CREATE TRIGGER texts have no IF NOT EXISTS and would fail on
  // a trigger of an earlier form. The table itself is kept when it exists, along with the hints
  // already waiting in it.
  for (const auto& t : kTriggers) RETURN_IF_ERROR(db.exec("DROP TRIGGER IF EXISTS " + std::string(t.name)));
  RETURN_IF_ERROR(db.exec(kHintTable));
  for (const auto& t : kTriggers) RETURN_IF_ERROR(db.exec(t.sql));
  return db.exec(std::string(kHintLinks) + "SELECT id FROM calendar_sync_links WHERE sync_status = 'synced'");
}

// Repeats the check inside the write transaction, since requeue_before_drain made its own on
// another connection and the answer may have changed since.
Status ensure_hints(db::Connection& db) {
  ASSIGN_OR_RETURN(bool current, hints_current(db));
  if (current) return ok();
  return rebuild_hints(db);
}

// The rules on a link `calendar_sync_links` of the provider (?1) that this device pushed (?2), among
// the hinted ones.
// The unary "+" keeps the planner off the status and provider indexes: the hinted ids drive the
// statement, so a pass costs what was hinted, not what is synced.
constexpr std::string_view kHintedOwnSynced =
    "UPDATE calendar_sync_links AS l SET sync_status = 'pending', updated_at = datetime('now') "
    "WHERE l.id IN (SELECT link_id FROM calendar_requeue_hints) AND +l.provider = ?1 AND +l.sync_status = 'synced' "
    "AND l.external_event_id IS NOT NULL AND COALESCE(l.is_deleted, 0) = 0 AND ";
// Both times go through strftime so that they compare in one form, with milliseconds: 10:00:00
// becomes 10:00:00.000 and sorts before 10:00:00.250, whatever separator or precision was stored.
// A time that is missing or cannot be parsed gives NULL, and the link is not queued. Queuing sets
// the link's own updated_at to now, so the same edit does not match again later.
constexpr std::string_view kChangedRule =
    " AND EXISTS (SELECT 1 FROM appointments a WHERE a.id = l.appointment_id AND COALESCE(a.is_deleted, 0) = 0 AND "
    "strftime('%Y-%m-%d %H:%M:%f', a.updated_at) > strftime('%Y-%m-%d %H:%M:%f', l.updated_at))";
// Matches an appointment whose row is gone, soft-deleted or cancelled; one without a status counts
// as not cancelled. The link becomes 'pending' like a changed one, not 'pending_delete', so
// whoever reads the batch has to tell a removal by the appointment's deleted flag and status.
constexpr std::string_view kRemovedRule =
    " AND NOT EXISTS (SELECT 1 FROM appointments a WHERE a.id = l.appointment_id AND COALESCE(a.is_deleted, 0) = 0 "
    "AND COALESCE(a.status, '') != 'cancelled')";

}  // namespace

// Problems are gathered and printed instead of returned, so the caller can go on to the batch in
// any case. Zero counts print nothing.
RequeueCounts requeue_before_drain(const AppContext& ctx, const db::PoolHandle& pool, CalendarProvider p,
                                   std::ostream& out, std::ostream& err) {
  RequeueCounts counts;
  const std::string provider(provider_text(p));
  // Nothing touched since the last pass: no write at all.
  if (auto conn = pool->acquire()) {
    // The early return needs every check to succeed: current triggers, a readable hint table and
    // no hint in it. Any failed read falls through to the write pass, which can create what is
    // missing. The connection goes out of scope before that pass begins its own transaction.
    auto current = hints_current(conn->get());
    auto waiting = conn->get().query_value("SELECT EXISTS (SELECT 1 FROM calendar_requeue_hints)");
    if (current && *current && waiting && *waiting && std::get<std::int64_t>(**waiting) == 0) return counts;
  }
  std::optional<std::string> changed_error, removed_error;
  auto done = local_write(ctx, pool, [&](db::Connection& db) -> Status {
    RETURN_IF_ERROR(ensure_hints(db));
    // A failing rule is noted in `problem` and not returned, so the other rule still gets its
    // turn. The number of changes has to be read directly after the UPDATE, before another
    // statement replaces it.
    const auto rule = [&](std::string_view tail, std::int64_t& n, std::optional<std::string>& problem) {
      auto r = db.execute(std::string(kHintedOwnSynced) + std::string(kOwnLinkCondition) + std::string(tail), provider,
                          ctx.device_id);
      if (!r) problem = r.error();
      else n = db.changes();
    };
    // The order decides how a link is counted. A cancelled appointment with a newer updated_at
    // matches this rule first and leaves 'synced', so the removal rule no longer finds it;
    // `removed` holds only what the first rule missed.
    rule(kChangedRule, counts.changed, changed_error);
    rule(kRemovedRule, counts.removed, removed_error);
    // What this pass has looked at, and hints of links that are gone; the other provider's wait.
    return db.execute(
        "DELETE FROM calendar_requeue_hints WHERE NOT EXISTS (SELECT 1 FROM calendar_sync_links l WHERE l.id = "
        "calendar_requeue_hints.link_id AND l.provider <> ?)",
        provider);
  });
  if (!done) {
    // Nothing of the pass stands; both rules report it.
    if (!changed_error) changed_error = done.error();
    // The counts may already be filled from updates that were never committed, so they are cleared
    // and not reported.
    if (!removed_error) removed_error = done.error();
    counts = {};
  }
  if (changed_error) {
    err << "[calendar-sync] edit reconciliation failed, drain continues: " << *changed_error << "\n";
  } else if (counts.changed > 0) {
    out << "[calendar-sync] re-queued " << counts.changed << " event(s) whose appointment changed since the last push\n";
  }
  if (removed_error) {
    err << "[calendar-sync] removal reconciliation failed, drain continues: " << *removed_error << "\n";
  } else if (counts.removed > 0) {
    out << "[calendar-sync] re-queued " << counts.removed << " removal(s) that were never queued\n";
  }
  return counts;
}

// Nothing marks the rows as taken: a second call before their outcomes are recorded returns the
// same links. A link without an event id may be taken by any device, one with an event id only by
// its owner. A link queued again gets a new updated_at and so goes behind those already waiting.
Result<std::vector<CalendarQueueRow>> read_calendar_batch(const AppContext& ctx, const db::PoolHandle& pool,
                                                          CalendarProvider p) {
  auto conn = pool->acquire();
  if (!conn) return fail("read calendar queue: " + conn.error());
  // The LEFT JOINs keep a link whose appointment or patient row is gone, with those columns null.
  // Inner joins would hide exactly the links whose event still has to be removed.
  auto st = conn->get().prepare(
      "SELECT l.id, l.sync_status, l.external_event_id, l.external_calendar_id, l.etag, a.date, a.start_time, "
      "a.end_time, a.appointment_type, a.notes, a.is_deleted AS appt_deleted, a.status AS appt_status, p.first_name, "
      "p.last_name FROM calendar_sync_links l LEFT JOIN appointments a ON a.id = l.appointment_id LEFT JOIN patients p "
      "ON p.id = a.patient_id WHERE l.sync_status IN ('pending', 'pending_delete') AND l.provider = ?1 AND "
      "COALESCE(l.is_deleted, 0) = 0 AND (l.external_event_id IS NULL OR " +
      std::string(kOwnLinkCondition) + ") ORDER BY l.updated_at LIMIT 25");
  if (!st) return fail("read calendar queue: " + st.error());
  st->bind_all(provider_text(p), ctx.device_id);
  std::vector<CalendarQueueRow> rows;
  for (;;) {
    auto row = st->step();
    if (!row) return fail("read calendar queue: " + row.error());
    if (!*row) break;
    // Columns are read by position, so the indexes 0 to 13 must follow the SELECT list; a column
    // added in the middle shifts every one after it.
    CalendarQueueRow r;
    r.id = st->text(0);
    r.sync_status = st->text(1);
    r.external_event_id = st->opt_text(2);
    r.external_calendar_id = st->opt_text(3);
    r.etag = st->opt_text(4);
    r.date = st->opt_text(5);
    r.start_time = st->opt_text(6);
    r.end_time = st->opt_text(7);
    r.appointment_type = st->opt_text(8);
    r.notes = st->opt_text(9);
    r.appt_deleted = st->opt_int64(10);
    r.appt_status = st->opt_text(11);
    r.first_name = st->opt_text(12);
    r.last_name = st->opt_text(13);
    rows.push_back(std::move(r));
  }
  return rows;
}

namespace {

// A guarded outcome: the UPDATE runs only while the link is pending, and is stamped with `data`.
Result<bool> guarded_outcome(const AppContext& ctx, const db::PoolHandle& pool, std::string_view link_id,
                             std::string_view prefix, std::string_view sql, const nlohmann::json& data,
                             const auto&... binds) {
  const std::string id(link_id);
  auto tx = db::WriteTransaction::begin(ctx, pool);
  if (!tx) return fail(std::string(prefix) + tx.error());
  // The link id is bound after all other values, so it must be the last placeholder of `sql`.
  if (auto u = tx->db().execute(sql, binds..., link_id); !u) return fail(std::string(prefix) + u.error());
  // The link left 'pending' while the push was under way. If enqueue_calendar_delete made it
  // 'pending_delete' meanwhile, the UPDATE matches no row, the removal stays queued, and nothing
  // is stamped or committed.
  if (tx->db().changes() == 0) return false;
  if (auto b = tx->updated(kTable, id, data); !b) return fail("stamp calendar link " + id + ": " + b.error());
  if (auto c = tx->commit(); !c) return fail(std::string(prefix) + c.error());
  return true;
}

}  // namespace

// A missing calendar_id keeps the one already stored, while a missing etag clears the old tag,
// which would no longer describe the event just written.
Result<bool> mark_calendar_link_synced(const AppContext& ctx, const db::PoolHandle& pool, std::string_view link_id,
                                       std::string_view event_id, const std::optional<std::string>& calendar_id,
                                       const std::optional<std::string>& etag) {
  // external_event_id belongs among the stamped members because kOwnLinkCondition recognises the
  // owner by that field's stamp.
  nlohmann::json data{{"sync_status", "synced"},
                      {"external_event_id", event_id},
                      {"etag", etag ? nlohmann::json(*etag) : nlohmann::json(nullptr)}};
  return guarded_outcome(ctx, pool, link_id, "mark calendar link synced: ",
                         "UPDATE calendar_sync_links SET sync_status = 'synced', external_event_id = ?, "
                         "external_calendar_id = COALESCE(?, external_calendar_id), etag = ?, last_error = NULL, "
                         "updated_at = datetime('now') WHERE id = ? AND sync_status = 'pending'",
                         data, event_id, calendar_id, etag);
}

// 'unlinked' is a resting state: the batch does not read it, upsert_link keeps it, and the requeue
// rules look only at 'synced' links. Event id and tag are cleared along with it, so a later delete
// of the appointment simply drops the link.
Result<bool> unlink_calendar_event(const AppContext& ctx, const db::PoolHandle& pool, std::string_view link_id) {
  nlohmann::json data{{"sync_status", "unlinked"}, {"external_event_id", nullptr}, {"etag", nullptr}};
  return guarded_outcome(ctx, pool, link_id, "unlink calendar event: ",
                         "UPDATE calendar_sync_links SET sync_status = 'unlinked', external_event_id = NULL, etag = "
                         "NULL, last_error = NULL, updated_at = datetime('now') WHERE id = ? AND sync_status = 'pending'",
                         data);
}

// The status takes the link out of the batches until enqueue_calendar_upsert or a delete queues it
// again. The result of the write is ignored; if it fails, the link keeps its former status and,
// when still waiting, turns up in a later batch.
void mark_calendar_link_error(const AppContext& ctx, const db::PoolHandle& pool, std::string_view link_id,
                              std::string_view message) {
  const std::string cut = first_chars(message, 500);
  (void)local_write(ctx, pool, [&](db::Connection& db) {
    return db.execute(
        "UPDATE calendar_sync_links SET sync_status = 'error', last_error = ?, updated_at = datetime('now') WHERE id = ?",
        cut, link_id);
  });
}

Status drop_calendar_link(const AppContext& ctx, const db::PoolHandle& pool, std::string_view link_id) {
  ASSIGN_OR_RETURN(auto tx, db::WriteTransaction::begin(ctx, pool));
  ASSIGN_OR_RETURN(auto exists, tx.db().query_value("SELECT 1 FROM calendar_sync_links WHERE id = ?", link_id));
  // A link already gone is a success and logs no delete, so dropping it twice is harmless.
  if (!exists) return ok();
  RETURN_IF_ERROR(tx.log_delete(kTable, link_id, /*raise=*/true));
  RETURN_IF_ERROR(tx.db().execute("DELETE FROM calendar_sync_links WHERE id = ?", link_id));
  return tx.commit();
}

// Only 'synced' links move; those in 'error' or 'unlinked' stay as they are, and waiting ones need
// no change. The write leaves no captures, and a failure is not reported to the caller.
void requeue_for_detail_change(const AppContext& ctx, const db::PoolHandle& pool, CalendarProvider p) {
  (void)local_write(ctx, pool, [&](db::Connection& db) {
    return db.execute(
        "UPDATE calendar_sync_links AS l SET sync_status = 'pending', updated_at = datetime('now') WHERE l.provider = "
        "?1 AND l.sync_status = 'synced' AND COALESCE(l.is_deleted, 0) = 0 AND (l.external_event_id IS NULL OR " +
            std::string(kOwnLinkCondition) + ")",
        provider_text(p), ctx.device_id);
  });
}

// Uses the same conditions as read_calendar_batch but without its limit of 25, so the number is
// what remains for this device to drain. The two must be changed together.
Result<std::int64_t> count_pending_links(const AppContext& ctx, const db::PoolHandle& pool, CalendarProvider p) {
  ASSIGN_OR_RETURN(auto conn, pool->acquire());
  ASSIGN_OR_RETURN(auto v, conn->query_value("SELECT COUNT(*) FROM calendar_sync_links l WHERE l.provider = ?1 AND "
                                             "l.sync_status IN ('pending', 'pending_delete') AND "
                                             "COALESCE(l.is_deleted, 0) = 0 AND (l.external_event_id IS NULL OR " +
                                                 std::string(kOwnLinkCondition) + ")",
                                             provider_text(p), ctx.device_id));
  return v ? std::get<std::int64_t>(*v) : 0;
}

// Takes no device, since mark_calendar_link_error sets 'error' as a local change.
Result<std::int64_t> count_error_links(const db::PoolHandle& pool, CalendarProvider p) {
  ASSIGN_OR_RETURN(auto conn, pool->acquire());
  ASSIGN_OR_RETURN(auto v, conn->query_value("SELECT COUNT(*) FROM calendar_sync_links WHERE provider = ? AND "
                                             "sync_status = 'error' AND COALESCE(is_deleted, 0) = 0",
                                             provider_text(p)));
  return v ? std::get<std::int64_t>(*v) : 0;
}

// Empty both when no link has an error text and when the read fails, so an empty result does not
// prove that all went well.
std::optional<std::string> last_link_error(const db::PoolHandle& pool, CalendarProvider p) {
  auto conn = pool->acquire();
  if (!conn) return std::nullopt;
  auto v = conn->get().query_value(
      "SELECT last_error FROM calendar_sync_links WHERE provider = ? AND sync_status = 'error' AND last_error IS NOT "
      "NULL ORDER BY updated_at DESC LIMIT 1",
      provider_text(p));
  if (!v || !*v) return std::nullopt;
  if (auto* s = std::get_if<std::string>(&**v)) return *s;
  return std::nullopt;
}

// The index is ensured on every call, and the common case ends after the check without a write
// transaction. Otherwise the Immediate transaction takes the write lock up front, and table,
// triggers and first hints appear together or not at all; a half-built set would miss changes.
Status install_calendar_queue(const db::PoolHandle& pool) {
  ASSIGN_OR_RETURN(auto conn, pool->acquire());
  RETURN_IF_ERROR(conn->exec(kQueueIndex));
  ASSIGN_OR_RETURN(bool current, hints_current(conn.get()));
  if (current) return ok();
  ASSIGN_OR_RETURN(auto tx, db::Transaction::begin(conn.get(), db::Transaction::Kind::Immediate));
  RETURN_IF_ERROR(rebuild_hints(conn.get()));
  return tx.commit();
}

}  // namespace kalvoro::calendar_sync
