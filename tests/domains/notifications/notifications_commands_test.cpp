// The member's notices through the gateway (lists, counts, history limits, read and dismiss states,
// the purge, another member's notices refused) and the reminder scan over a small practice under
// America/New_York: first run, an unchanged second run, a run after changes, in both languages,
// and the placement of appointment starts around the clock changes.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/time.hpp"
#include "domains/notifications/notification_scan.hpp"
#include "domains/notifications/notifications.hpp"
#include "domains/notifications/notifications_commands.hpp"
#include "support/gateway_call.hpp"
#include "support/gateway_fixture.hpp"

namespace kalvoro::main {
namespace {

using Rows = std::vector<std::vector<std::string>>;
namespace notices = db::notifications;
namespace scan = db::notification_scan;

// The text must be a valid RFC 3339 time, since the parsed result is used without a check.
std::chrono::system_clock::time_point at(const char* rfc3339) { return parse_rfc3339(rfc3339)->time_point(); }

// Runs the commands as member u-1, in New York time whatever the machine's own zone, against a
// clock that moves only when a test sets it. Dates in the messages and the moments at which
// reminders fall due therefore come out the same on each run.
class NotificationCommands : public kalvoro::testing::GatewayFixture {
 protected:
  void SetUp() override {
    // The value is copied at once because the pointer from getenv may not survive the setenv that
    // follows.
    const char* tz = std::getenv("TZ");
    saved_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "America/New_York", 1);
    // Changing TZ alone is not relied on: the time code is told to read the zone again, and before
    // the gateway is built, so that what the base SetUp does already sees New York.
    reload_local_time_zone();
    GatewayFixture::SetUp();
    // A fatal failure in the base SetUp leaves only that function, so this one has to stop by
    // itself before signing in on a half-built gateway.
    if (HasFatalFailure()) return;
    sign_in("u-1");
  }
  void TearDown() override {
    // TZ belongs to the whole process, so leaving New York behind would change the outcome of
    // other tests in the same program. The reload below is needed again for the restored value to
    // take effect.
    if (saved_tz_) ::setenv("TZ", saved_tz_->c_str(), 1);
    else ::unsetenv("TZ");
    reload_local_time_zone();
  }
  void now(const char* rfc3339) { ctx->manual_clock()->set_wall(at(rfc3339)); }
  std::string ok(const std::string& name, const nlohmann::json& args) { return ok_text(name, args.dump()); }
  // Returns the answer as raw text, so the expectations also fix the names and the order of the
  // counters.
  std::string run(const std::string& language) {
    return ok("run_notification_scans", {{"userId", "u-1"}, {"language", language}});
  }
  // Writes the row directly, not through create_notification, so a test can choose the stamp and
  // start from read, dismissed or expired states. The entity is always "e-" plus the id, an empty
  // expires becomes NULL, and read_at stays NULL even for a notice written as read.
  void notice(const std::string& id, const std::string& created, int read = 0, int dismissed = 0,
              const std::string& user = "u-1", const std::string& type = "low_stock",
              const std::string& expires = "") {
    t.sql("INSERT INTO notifications (id, user_id, type, title, message, entity_id, is_read, is_dismissed, created_at, "
          "expires_at) VALUES ('" + id + "', '" + user + "', '" + type + "', 'T " + id + "', 'M', 'e-" + id + "', " +
          std::to_string(read) + ", " + std::to_string(dismissed) + ", '" + created + "', " +
          (expires.empty() ? std::string("NULL") : "'" + expires + "'") + ")");
  }
  // Keeps the order of the answer and puts each id in a row of its own, so the result compares
  // directly with query rows.
  Rows ids(const std::string& command, const nlohmann::json& args) {
    Rows out;
    for (const auto& n : ok_json(command, args.dump())) out.push_back({n["id"].get<std::string>()});
    return out;
  }

  // The worked practice: two patients, stock under its alert levels, two lots about to expire, an
  // invoice past due, a visit tomorrow with planned materials beyond the stock, a follow-up and a
  // recall falling due.
  void practice() {
    // The rows sit on both sides of each limit. Masks have 12 - 4 = 8 free, exactly their alert
    // level, which is enough for a notice, while gauze with no level and anesthetic with level 0
    // get none. An invoice due today is not yet overdue and a draft never counts. The lot expiring
    // in late June is too far off to be reported.
    t.sql(R"(
      INSERT INTO patients (id, first_name, last_name, phone) VALUES
        ('p-1', 'Ana', 'López', '+1 (555) 010-2030'), ('p-2', 'Bruno', 'Díaz', NULL);
      INSERT INTO inventory_items (id, name, unit, quantity_in_stock, reserved_quantity, min_stock_alert) VALUES
        ('i-gloves', 'Gloves', 'box', 3, 5, 10),
        ('i-masks', 'Masks', 'box', 12, 4, 8),
        ('i-gauze', 'Gauze', 'pack', 50, 0, NULL),
        ('i-anest', 'Anesthetic', 'cartridge', 2.5, 0, 0);
      INSERT INTO inventory_lots (id, item_id, lot_number, expiry_date, quantity) VALUES
        ('lot-today', 'i-gauze', 'G-7', '2026-03-07', 12.5),
        ('lot-past', 'i-gauze', 'G-6', '2026-03-06', 3),
        ('lot-later', 'i-gauze', 'G-9', '2026-06-30', 40);
      INSERT INTO invoices (id, invoice_number, patient_id, status, issue_date, due_date, total, amount_paid) VALUES
        ('inv-late', 'INV-0007', 'p-1', 'sent', '2026-02-01', '2026-03-06', 100, 40.5),
        ('inv-today', 'INV-0008', 'p-1', 'sent', '2026-02-01', '2026-03-07', 80, 0),
        ('inv-draft', 'INV-0009', 'p-2', 'draft', '2026-02-01', '2026-01-01', 80, 0);
      INSERT INTO appointments (id, patient_id, date, start_time, end_time, status, reminder_minutes_before) VALUES
        ('a-tomorrow', 'p-1', '2026-03-08', '10:00', '10:30', 'scheduled', NULL),
        ('a-later', 'p-2', '2026-03-08', '10:00', '10:30', 'confirmed', 30),
        ('a-off', 'p-2', '2026-03-09', '09:00', '09:30', 'scheduled', 0);
      INSERT INTO appointment_materials_planned (id, appointment_id, item_id, quantity_planned) VALUES
        ('m-1', 'a-tomorrow', 'i-anest', 3), ('m-2', 'a-later', 'i-anest', 3);
      INSERT INTO patient_followups (id, patient_id, reason, due_at) VALUES
        ('f-due', 'p-1', 'Call about results', '2026-03-08'),
        ('f-later', 'p-1', 'Check healing', '2026-03-09T09:00:00+00:00');
      INSERT INTO patient_recare (id, patient_id, recare_type, next_due_at) VALUES
        ('r-perio', 'p-2', 'perio_maintenance', '2026-03-01'),
        ('r-ortho', 'p-1', 'ortho', '2026-03-07 14:59:59'),
        ('r-future', 'p-1', 'exam', '2026-09-01');
    )");
  }
  // Sorted by type and entity because the notices' own ids are generated and would give no stable
  // order.
  Rows open_notices() {
    return t.rows("SELECT type, entity_id, title, message, priority, action_url, entity_type FROM notifications WHERE "
                  "is_dismissed = 0 ORDER BY type, entity_id");
  }

 private:
  std::optional<std::string> saved_tz_;
};

TEST_F(NotificationCommands, TheWorkedPracticeScannedThreeTimesInEnglish) {
  practice();
  now("2026-03-07T15:00:00Z");  // 10:00 in New York
  // Two visits come the next morning, but only the one without a lead of its own is reminded: it
  // gets a day, the other asks for 30 minutes. Both still count for materials, 3 + 3 = 6 against
  // 2.5, in a single notice for the item. The ortho recall fell due one second before the scan, at
  // 14:59:59.
  EXPECT_EQ(run("en"),
            R"({"low_stock_created":2,"overdue_invoices_created":1,"appointment_reminders_created":1,)"
            R"("followup_reminders_created":1,"inventory_shortfalls_created":1,"recare_reminders_created":2,)"
            R"("expiring_lots_created":2,"resolved_dismissed":0})");
  // Gloves have 3 - 5 = -2 free, shown as 0 and raised to high priority, while masks with 8 left
  // stay normal. A lot already past its date is high, one expiring today is normal. The 12.5 in
  // the lot and the 2.5 on hand print as 12 and 2, since halves round to the even number. Known
  // recall types get a label; "ortho" is shown as stored.
  EXPECT_EQ(open_notices(),
            (Rows{{"appointment_reminder", "a-tomorrow", "Upcoming: Ana López", "03/08/2026 at 10:00", "normal",
                   "/appointments", "appointment"},
                  {"expiring_lot", "lot-past", "Lot expired: Gauze G-6", "3 units, expires 03/06/2026.", "high",
                   "/inventory", "inventory_lot"},
                  {"expiring_lot", "lot-today", "Lot expiring: Gauze G-7", "12 units, expires 03/07/2026.", "normal",
                   "/inventory", "inventory_lot"},
                  {"followup_reminder", "f-due", "Follow-up: Ana López", "Call about results (due 03/08/2026)",
                   "normal", "/patients/p-1?tab=followups", "patient_followup"},
                  {"inventory_shortfall", "i-anest", "Not enough stock: Anesthetic",
                   "Upcoming appointments need 6 cartridge, only 2 on hand.", "high", "/inventory", "inventory_item"},
                  {"low_stock", "i-gloves", "Low stock: Gloves", "0 box available (threshold 10).", "high",
                   "/inventory", "inventory_item"},
                  {"low_stock", "i-masks", "Low stock: Masks", "8 box available (threshold 8).", "normal",
                   "/inventory", "inventory_item"},
                  {"overdue_invoice", "inv-late", "Overdue invoice INV-0007", "Balance 59.50 past due (due 03/06/2026).",
                   "normal", "/billing", "invoice"},
                  {"recare_reminder", "r-ortho", "Recall due: Ana López", "ortho (due 03/07/2026)", "normal",
                   "/odontogram?patient=p-1", "patient_recare"},
                  {"recare_reminder", "r-perio", "Recall due: Bruno Díaz", "Perio maintenance (due 03/01/2026)",
                   "normal", "/odontogram?patient=p-2", "patient_recare"}}));
  // DISTINCT folds the ten notices into one row, which proves that they share these values.
  // created_at is written with a UTC offset, not in New York time.
  EXPECT_EQ(t.rows("SELECT DISTINCT user_id, is_read, read_at, expires_at, metadata, created_at FROM notifications"),
            (Rows{{"u-1", "0", "<null>", "<null>", "<null>", "2026-03-07T15:00:00+00:00"}}));

  // Whole rows are compared, and the clock moves on ten minutes before the second scan, so a stamp
  // that was merely refreshed would also show up as a difference.
  const Rows first = t.rows("SELECT * FROM notifications ORDER BY id");
  now("2026-03-07T15:10:00Z");
  EXPECT_EQ(run("en"),
            R"({"low_stock_created":0,"overdue_invoices_created":0,"appointment_reminders_created":0,)"
            R"("followup_reminders_created":0,"inventory_shortfalls_created":0,"recare_reminders_created":0,)"
            R"("expiring_lots_created":0,"resolved_dismissed":0})");
  EXPECT_EQ(t.rows("SELECT * FROM notifications ORDER BY id"), first) << "an unchanged practice writes nothing";

  // The invoice is paid, the gloves lose their alert level, the visit is cancelled (taking its
  // planned materials with it), the masks are read but stay, and a new recall falls due.
  t.sql(R"(
    UPDATE invoices SET amount_paid = 100, status = 'paid' WHERE id = 'inv-late';
    UPDATE inventory_items SET min_stock_alert = 0 WHERE id = 'i-gloves';
    UPDATE appointments SET status = 'cancelled' WHERE id = 'a-tomorrow';
    UPDATE notifications SET is_read = 1, read_at = '2026-03-07T15:05:00+00:00' WHERE entity_id = 'i-masks';
    INSERT INTO patient_recare (id, patient_id, recare_type, next_due_at) VALUES ('r-exam', 'p-2', 'exam', '2026-03-02');
  )");
  now("2026-03-07T15:20:00Z");
  // Three causes have gone, so three notices are dismissed: the paid invoice, the gloves without
  // an alert level and the cancelled visit. The one created is the new exam recall.
  EXPECT_EQ(run("en"),
            R"({"low_stock_created":0,"overdue_invoices_created":0,"appointment_reminders_created":0,)"
            R"("followup_reminders_created":0,"inventory_shortfalls_created":0,"recare_reminders_created":1,)"
            R"("expiring_lots_created":0,"resolved_dismissed":3})");
  // A notice dismissed by the scan gets the scan's time in read_at while is_read stays 0. This
  // tells it apart from one the member dismissed, which keeps read_at empty.
  EXPECT_EQ(t.rows("SELECT entity_id, is_read, read_at FROM notifications WHERE is_dismissed = 1 ORDER BY entity_id"),
            (Rows{{"a-tomorrow", "0", "2026-03-07T15:20:00+00:00"},
                  {"i-gloves", "0", "2026-03-07T15:20:00+00:00"},
                  {"inv-late", "0", "2026-03-07T15:20:00+00:00"}}));
  EXPECT_EQ(t.rows("SELECT title, message FROM notifications WHERE entity_id = 'r-exam'"),
            (Rows{{"Recall due: Bruno Díaz", "Exam (due 03/02/2026)"}}));
  // The cancelled visit no longer needs its 3, but the other one does, and 3 is still more than
  // 2.5.
  EXPECT_EQ(t.rows("SELECT is_dismissed FROM notifications WHERE entity_id IN ('i-masks', 'i-anest') ORDER BY entity_id"),
            (Rows{{"0"}, {"0"}}))
      << "a read notice still blocks a new one; the other visit's materials still exceed the stock";
}

TEST_F(NotificationCommands, TheWorkedPracticeScannedThreeTimesInSpanish) {
  practice();
  now("2026-03-07T15:00:00Z");
  EXPECT_EQ(ok_json("run_notification_scans", R"({"userId":"u-1","language":"es"})")["expiring_lots_created"], 2);
  // Only the scan's own wording and date order change. What the practice typed stays as it is: the
  // follow-up's reason, the item names and the units such as box and cartridge.
  EXPECT_EQ(t.rows("SELECT entity_id, title, message FROM notifications ORDER BY type, entity_id"),
            (Rows{{"a-tomorrow", "Próxima cita: Ana López", "08/03/2026 a las 10:00"},
                  {"lot-past", "Lote vencido: Gauze G-6", "3 unidades, vence 06/03/2026."},
                  {"lot-today", "Lote por vencer: Gauze G-7", "12 unidades, vence 07/03/2026."},
                  {"f-due", "Seguimiento: Ana López", "Call about results (vence 08/03/2026)"},
                  {"i-anest", "Inventario insuficiente: Anesthetic",
                   "Las próximas citas necesitan 6 cartridge, solo hay 2."},
                  {"i-gloves", "Inventario bajo: Gloves", "0 box disponibles (umbral 10)."},
                  {"i-masks", "Inventario bajo: Masks", "8 box disponibles (umbral 8)."},
                  {"inv-late", "Factura vencida INV-0007", "Saldo 59.50 vencido (vencía 06/03/2026)."},
                  {"r-ortho", "Revisión pendiente: Ana López", "ortho (vencía 07/03/2026)"},
                  {"r-perio", "Revisión pendiente: Bruno Díaz", "Mantenimiento perio (vencía 01/03/2026)"}}));
  const Rows first = t.rows("SELECT * FROM notifications ORDER BY id");
  // The clock has not moved since the first scan, so this repeats it exactly and must find nothing
  // to do.
  EXPECT_EQ(run("es"),
            R"({"low_stock_created":0,"overdue_invoices_created":0,"appointment_reminders_created":0,)"
            R"("followup_reminders_created":0,"inventory_shortfalls_created":0,"recare_reminders_created":0,)"
            R"("expiring_lots_created":0,"resolved_dismissed":0})");
  EXPECT_EQ(t.rows("SELECT * FROM notifications ORDER BY id"), first);
  // The member dismisses the masks notice while the stock stays low: a new one is raised; the
  // follow-up is done.
  t.sql("UPDATE notifications SET is_dismissed = 1 WHERE entity_id = 'i-masks';"
        "UPDATE patient_followups SET completed_at = '2026-03-07T15:01:00+00:00' WHERE id = 'f-due'");
  // The masks are back because a dismissed notice no longer blocks a new one while the cause
  // lasts. The single resolved notice is the finished follow-up; the member's own dismissal is not
  // counted.
  EXPECT_EQ(run("es"),
            R"({"low_stock_created":1,"overdue_invoices_created":0,"appointment_reminders_created":0,)"
            R"("followup_reminders_created":0,"inventory_shortfalls_created":0,"recare_reminders_created":0,)"
            R"("expiring_lots_created":0,"resolved_dismissed":1})");
  // The dismissed row stays in the table beside its replacement, two rows with one of them
  // dismissed.
  EXPECT_EQ(t.rows("SELECT COUNT(*), SUM(is_dismissed) FROM notifications WHERE entity_id = 'i-masks'"),
            (Rows{{"2", "1"}}));
}

TEST_F(NotificationCommands, OnlyExactlyEsIsSpanish) {
  t.sql("INSERT INTO inventory_items (id, name, unit, quantity_in_stock, min_stock_alert) VALUES ('i', 'Wax', 'u', 1, 5)");
  // Neither upper case nor a regional tag is matched, and an empty language falls back to English
  // as well.
  for (const char* language : {"ES", "es-MX", "en", ""}) {
    run(language);
    EXPECT_EQ(t.rows("SELECT title FROM notifications"), (Rows{{"Low stock: Wax"}})) << language;
    // Cleared between languages because a notice left open would block a new one, and the next
    // pass would then only show the first one's text.
    t.sql("DELETE FROM notifications");
  }
  // Leaving the language out altogether is accepted and also gives English.
  ok_text("run_notification_scans", R"({"userId":"u-1"})");
  EXPECT_EQ(t.rows("SELECT title FROM notifications"), (Rows{{"Low stock: Wax"}}));
}

// A reminder is due from the visit's start less its lead, with the start read as New York time.
// Each case pins one side of a limit, often a single second apart.
TEST_F(NotificationCommands, AppointmentStartsArePlacedInLocalTimeAcrossClockChanges) {
  t.sql("INSERT INTO patients (id, first_name, last_name) VALUES ('p', 'Eva', 'Ruiz')");
  // minutes is text because it is placed into the SQL as written, which lets a case say NULL as
  // well as a number. The field now is the moment of the scan in UTC.
  struct Case {
    const char* name;
    const char* date;
    const char* start;
    const char* minutes;
    const char* now;
    bool due;
  } cases[] = {
      // 02:30 on 8 March 2026 does not exist in New York: it is moved to 03:30 EDT (07:30 UTC).
      {"skipped hour, just before", "2026-03-08", "02:30", "30", "2026-03-08T06:59:59Z", false},
      {"skipped hour, at the moment", "2026-03-08", "02:30", "30", "2026-03-08T07:00:00Z", true},
      {"skipped hour with seconds", "2026-03-08", "02:15:30", "1", "2026-03-08T07:14:29Z", false},
      // 01:30 on 1 November 2026 happens twice; the first (EDT, 05:30 UTC) counts.
      {"repeated hour, earlier instant", "2026-11-01", "01:30", "30", "2026-11-01T05:00:00Z", true},
      {"repeated hour, just before", "2026-11-01", "01:30", "30", "2026-11-01T04:59:59Z", false},
      {"a day ahead by default", "2026-03-10", "10:00", "NULL", "2026-03-09T14:00:00Z", true},
      {"a day ahead, a second early", "2026-03-10", "10:00", "NULL", "2026-03-09T13:59:59Z", false},
      {"negative lead is a day", "2026-03-10", "10:00", "-5", "2026-03-09T14:00:00Z", true},
      {"no reminder", "2026-03-10", "10:00", "0", "2026-03-10T15:00:00Z", false},
      {"unreadable start is midnight", "2026-03-10", "soon", "60", "2026-03-10T04:00:00Z", true},
      {"started earlier today, still reminded", "2026-03-10", "08:00", "30", "2026-03-10T20:00:00Z", true},
      {"eight days ahead is inside", "2026-03-18", "10:00", "20000", "2026-03-10T15:00:00Z", true},
      {"nine days ahead is outside", "2026-03-19", "10:00", "20000", "2026-03-10T15:00:00Z", false},
      {"a lead beyond any time", "2026-03-12", "10:00", "9223372036854775807", "2026-03-10T15:00:00Z", true},
      {"unreadable date", "2026-3-12", "10:00", "NULL", "2026-03-10T15:00:00Z", false},
  };
  // The start 02:15:30 moves to 03:15:30 EDT, or 07:15:30 UTC; a minute's lead makes it due at
  // 07:14:30, so 07:14:29 is too early. With 20000 minutes, almost 14 days, the lead has passed
  // for both far visits, so only the day limit decides: the 18th is eight days ahead and counts,
  // the 19th does not. The largest lead must come out as due and not wrap around.
  for (const auto& c : cases) {
    // Each case starts without notices, since an open reminder from the case before would stop the
    // next one from being counted.
    t.sql("DELETE FROM notifications; DELETE FROM appointments");
    t.sql(std::string("INSERT INTO appointments (id, patient_id, date, start_time, end_time, reminder_minutes_before) "
                      "VALUES ('a', 'p', '") + c.date + "', '" + c.start + "', '23:59', " + c.minutes + ")");
    now(c.now);
    auto r = ok_json("run_notification_scans", R"({"userId":"u-1","language":"en"})");
    EXPECT_EQ(r["appointment_reminders_created"], c.due ? 1 : 0) << c.name;
  }
}

TEST_F(NotificationCommands, AReminderNotYetDueOrMovedLaterIsResolved) {
  t.sql("INSERT INTO patients (id, first_name, last_name) VALUES ('p', 'Eva', 'Ruiz');"
        "INSERT INTO appointments (id, patient_id, date, start_time, end_time) VALUES ('a', 'p', '2026-03-10', "
        "'10:00', '10:30')");
  now("2026-03-09T15:00:00Z");
  // The visit is at 14:00 UTC on the 10th and has a day's lead by default, so its reminder has
  // been due for an hour.
  EXPECT_EQ(ok_json("run_notification_scans", R"({"userId":"u-1"})")["appointment_reminders_created"], 1);
  t.sql("UPDATE appointments SET date = '2026-03-12'");
  // On the 12th the visit is not due before 14:00 UTC on the 11th, so the open reminder is
  // dismissed. The clock has not moved; only the new date makes the difference.
  EXPECT_EQ(ok_json("run_notification_scans", R"({"userId":"u-1"})")["resolved_dismissed"], 1);
}

// A visit moved to another time that is also due: its reminder must name the new time, read or not,
// and come as a new notice the member sees; the old one is dismissed. A run in the other language
// alone moves nothing.
TEST_F(NotificationCommands, AVisitMovedToAnotherDueTimeGetsAFreshReminder) {
  t.sql("INSERT INTO patients (id, first_name, last_name) VALUES ('p', 'Eva', 'Ruiz');"
        "INSERT INTO appointments (id, patient_id, date, start_time, end_time) VALUES ('a', 'p', '2026-03-10', "
        "'09:00', '09:30')");
  now("2026-03-09T15:00:00Z");
  EXPECT_EQ(ok_json("run_notification_scans", R"({"userId":"u-1"})")["appointment_reminders_created"], 1);
  t.sql("UPDATE notifications SET is_read = 1, read_at = '2026-03-09T15:01:00+00:00'");
  // Changing the language counts neither as created nor as resolved, even though the reminder,
  // already read, is rewritten in Spanish here.
  EXPECT_EQ(run("es"),
            R"({"low_stock_created":0,"overdue_invoices_created":0,"appointment_reminders_created":0,)"
            R"("followup_reminders_created":0,"inventory_shortfalls_created":0,"recare_reminders_created":0,)"
            R"("expiring_lots_created":0,"resolved_dismissed":0})");
  // The new start, 14:00 in New York, is 18:00 UTC, three hours ahead and well inside the day's
  // lead. The visit thus stays due, and only its time differs.
  t.sql("UPDATE appointments SET date = '2026-03-09', start_time = '14:00'");
  EXPECT_EQ(run("es"),
            R"({"low_stock_created":0,"overdue_invoices_created":0,"appointment_reminders_created":1,)"
            R"("followup_reminders_created":0,"inventory_shortfalls_created":0,"recare_reminders_created":0,)"
            R"("expiring_lots_created":0,"resolved_dismissed":1})");
  // The old reminder has a Spanish text although it was raised in English, which shows that the
  // previous scan rewrote it. It stays read and dismissed, while its replacement starts unread
  // with the new time.
  EXPECT_EQ(t.rows("SELECT message, is_read, is_dismissed FROM notifications ORDER BY is_dismissed"),
            (Rows{{"09/03/2026 a las 14:00", "0", "0"}, {"10/03/2026 a las 09:00", "1", "1"}}));
  const Rows settled = t.rows("SELECT * FROM notifications ORDER BY id");
  run("es");
  EXPECT_EQ(t.rows("SELECT * FROM notifications ORDER BY id"), settled) << "an unmoved visit is reminded once";
}

// Switching language rewrites the open notices whose cause is unchanged in the new language, with
// its dates, keeping their read state; a notice whose figures have changed since stays as written.
TEST_F(NotificationCommands, OpenNoticesFollowTheMembersLanguage) {
  practice();
  now("2026-03-07T15:00:00Z");
  run("en");
  // Masks now have 11 - 4 = 7 free instead of 8, still below their level, so the notice keeps its
  // cause but its figures no longer match. The invoice notice is marked read to show that a
  // rewrite leaves that state alone.
  t.sql("UPDATE notifications SET is_read = 1 WHERE entity_id = 'inv-late';"
        "UPDATE inventory_items SET quantity_in_stock = 11 WHERE id = 'i-masks'");
  EXPECT_EQ(ok_json("run_notification_scans", R"({"userId":"u-1","language":"es"})")["resolved_dismissed"], 0);
  // The masks notice stays in English with its old 8, because a Spanish text would have to carry a
  // different figure. The invoice notice is translated and remains read.
  EXPECT_EQ(t.rows("SELECT entity_id, title, message, is_read FROM notifications WHERE entity_id IN "
                   "('a-tomorrow', 'inv-late', 'r-perio', 'i-masks') ORDER BY entity_id"),
            (Rows{{"a-tomorrow", "Próxima cita: Ana López", "08/03/2026 a las 10:00", "0"},
                  {"i-masks", "Low stock: Masks", "8 box available (threshold 8).", "0"},
                  {"inv-late", "Factura vencida INV-0007", "Saldo 59.50 vencido (vencía 06/03/2026).", "1"},
                  {"r-perio", "Revisión pendiente: Bruno Díaz", "Mantenimiento perio (vencía 01/03/2026)", "0"}}));
  // Ten is what the first scan raised, so the Spanish run rewrote rows in place and replaced none.
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM notifications"), (Rows{{"10"}})) << "nothing new was raised";
}

TEST_F(NotificationCommands, RestrictedMembersGetNoNoticesOfWhatTheyMayNotSee) {
  practice();
  now("2026-03-07T15:00:00Z");
  // The practice has no invoice inv-x, so this notice does not come from anything the scan could
  // find in the data.
  t.sql("INSERT INTO notifications (id, user_id, type, title, message, entity_id, created_at) VALUES "
        "('old', 'u-1', 'overdue_invoice', 'Overdue invoice X', 'M', 'inv-x', '2026-03-01T00:00:00+00:00')");
  // Stands in for a member with a single permission; it is asked by permission name and grants
  // only inventory:view.
  scan::Permits inventory_only = [](std::string_view p) { return p == "inventory:view"; };
  // The scan is called directly, not through the gateway, so that the test can hand in its own
  // permissions.
  auto r = scan::run_notification_scan(*ctx, t.db, "u-1", "en", inventory_only);
  ASSERT_TRUE(r.has_value()) << r.error();
  // The four counters are added together, as one zero shows that none of these kinds was raised.
  EXPECT_EQ(r->overdue_invoices_created + r->appointment_reminders_created + r->followup_reminders_created +
                r->recare_reminders_created,
            0);
  EXPECT_EQ(r->low_stock_created, 2);
  EXPECT_EQ(t.rows("SELECT DISTINCT type FROM notifications ORDER BY type"),
            (Rows{{"expiring_lot"}, {"inventory_shortfall"}, {"low_stock"}, {"overdue_invoice"}}))
      << "the billing notice it cannot see is left as it was";
}

TEST_F(NotificationCommands, AnotherMembersNoticesAreRefused) {
  // The notice belongs to u-2, while the session is signed in as u-1.
  notice("n-1", "2026-03-01T00:00:00+00:00", 0, 0, "u-2");
  const std::string refused = "These notifications belong to another member.";
  // Each of these commands names a member in its arguments, and a name other than the signed-in
  // member's is refused outright, for reading as well as for changing.
  for (const char* command : {"get_notifications", "get_unread_notifications", "get_notification_history",
                              "get_notification_count", "mark_all_notifications_read", "dismiss_all_notifications",
                              "run_notification_scans"}) {
    EXPECT_EQ(error(command, R"({"userId":"u-2"})"), refused) << command;
  }
  // These two take only the notice's id, so there is no member to compare. They answer null as for
  // a success and leave the row untouched.
  EXPECT_EQ(ok("mark_notification_read", {{"id", "n-1"}}), "null");
  EXPECT_EQ(ok("dismiss_notification", {{"id", "n-1"}}), "null");
  EXPECT_EQ(t.rows("SELECT is_read, is_dismissed, read_at FROM notifications"), (Rows{{"0", "0", "<null>"}}))
      << "an id of another member's notice changes nothing";
  // Once the session is cleared, even the member's own id is not enough, and a call that carries
  // only a notice id is turned away too.
  app->try_state<session_state::SessionState>()->clear_session_value();
  EXPECT_EQ(error("get_notifications", R"({"userId":"u-1"})"), "AUTH_REQUIRED");
  EXPECT_EQ(error("mark_notification_read", R"({"id":"n-1"})"), "AUTH_REQUIRED");
}

TEST_F(NotificationCommands, CreatedNoticesAreAnsweredAsStored) {
  now("2026-03-07T15:00:00.250Z");
  // Unlike the commands that read or change notices, this one accepts a member other than the
  // signed-in one: an assignment is addressed to the colleague who receives it. The empty title is
  // kept as given and the missing priority becomes normal.
  auto made = ok_json("create_notification",
                      R"({"input":{"user_id":"u-9","notification_type":"appointment_assignment","title":"",)"
                      R"("message":"Eva delegated an appointment to you","entity_type":"appointment","entity_id":"a",)"
                      R"("action_url":"/appointments","metadata":null}})");
  // The id is new on each run, so only its length, that of a written UUID, is checked before it is
  // replaced with a fixed value and the rest compared exactly. The quarter second of the clock has
  // to survive in created_at.
  EXPECT_EQ(made["id"].get<std::string>().size(), 36u);
  made["id"] = "x";
  EXPECT_EQ(made.dump(),
            R"({"id":"x","user_id":"u-9","notification_type":"appointment_assignment","title":"",)"
            R"("message":"Eva delegated an appointment to you","entity_type":"appointment","entity_id":"a",)"
            R"("action_url":"/appointments","is_read":0,"is_dismissed":0,"created_at":"2026-03-07T15:00:00.250+00:00",)"
            R"("read_at":null,"expires_at":null,"priority":"normal","metadata":null})");
  // The table calls the kind "type", while the command and its answer call it notification_type.
  EXPECT_EQ(t.rows("SELECT user_id, type, priority, created_at FROM notifications"),
            (Rows{{"u-9", "appointment_assignment", "normal", "2026-03-07T15:00:00.250+00:00"}}));
  // Without a notification_type the input is refused; the wording of the error is left open.
  EXPECT_NE(error("create_notification", R"({"input":{"user_id":"u-1","title":"t","message":"m"}})"), "");
}

TEST_F(NotificationCommands, ListsCountsAndStates) {
  now("2026-12-16T12:30:00Z");
  // a and b share a stamp so that the id has to settle their order. c is dismissed, and d, whose
  // expiry is written with a space and no offset, already counts as expired at 12:30 UTC. z
  // belongs to another member and must not show up in the lists of u-1.
  notice("a", "2026-12-10T00:00:00+00:00");
  notice("b", "2026-12-10T00:00:00+00:00", 1);
  notice("c", "2026-12-11T00:00:00+00:00", 0, 1);
  notice("d", "2026-12-12T00:00:00+00:00", 0, 0, "u-1", "low_stock", "2026-12-16 13:00:00");
  notice("e", "2026-12-12T00:00:00+00:00", 0, 0, "u-1", "low_stock", "2026-12-17T00:00:00+00:00");
  notice("z", "2026-12-13T00:00:00+00:00", 0, 0, "u-2");
  EXPECT_EQ(ids("get_notifications", {{"userId", "u-1"}}), (Rows{{"e"}, {"b"}, {"a"}}))
      << "newest first, the same moment by descending id; dismissed and expired left out";
  EXPECT_EQ(ids("get_unread_notifications", {{"userId", "u-1"}}), (Rows{{"e"}, {"a"}}));
  // The total covers e, b and a; b is read, which leaves two unread.
  EXPECT_EQ(ok("get_notification_count", {{"userId", "u-1"}}), R"({"total":3,"unread":2})");
  // The history, unlike the lists above, keeps the dismissed c and the expired d.
  EXPECT_EQ(ids("get_notification_history", {{"userId", "u-1"}}), (Rows{{"e"}, {"d"}, {"c"}, {"b"}, {"a"}}));
  // A limit below 1 is raised to 1, so neither 0 nor a negative number empties the answer or lifts
  // the limit.
  for (auto [limit, want] : {std::pair{0, 1}, {-4, 1}, {2, 2}}) {
    EXPECT_EQ(ids("get_notification_history", {{"userId", "u-1"}, {"limit", limit}}).size(), std::size_t(want)) << limit;
  }
  // An error reads as false here, so a failing query would break the first expectation below but
  // would pass the second.
  auto has = [&](const char* entity) {
    auto r = notices::has_active_notification(t.db, "u-1", "low_stock", entity);
    return r && *r;
  };
  EXPECT_TRUE(has("e-d")) << "an expired notice still blocks a new one";
  // c is dismissed, and dismissal, unlike expiry, makes room for a new notice about the same
  // thing.
  EXPECT_FALSE(has("e-c"));

  now("2026-12-16T12:31:00Z");
  // The minute between the steps makes it visible which command wrote which read_at.
  ok("mark_notification_read", {{"id", "b"}});
  ok("dismiss_notification", {{"id", "a"}});
  // Dismissing is not reading: a keeps is_read 0 and an empty read_at.
  EXPECT_EQ(t.rows("SELECT id, is_read, is_dismissed, read_at FROM notifications WHERE id IN ('a', 'b') ORDER BY id"),
            (Rows{{"a", "0", "1", "<null>"}, {"b", "1", "0", "2026-12-16T12:31:00+00:00"}}));
  now("2026-12-16T12:32:00Z");
  ok("mark_all_notifications_read", {{"userId", "u-1"}});
  // Marking all as read also reaches the dismissed a and c and the expired d, which the lists
  // hide. b keeps 12:31, the time at which it was first read.
  EXPECT_EQ(t.rows("SELECT id, read_at FROM notifications WHERE user_id = 'u-1' ORDER BY id"),
            (Rows{{"a", "2026-12-16T12:32:00+00:00"},
                  {"b", "2026-12-16T12:31:00+00:00"},
                  {"c", "2026-12-16T12:32:00+00:00"},
                  {"d", "2026-12-16T12:32:00+00:00"},
                  {"e", "2026-12-16T12:32:00+00:00"}}));
  // Only b and e are left to count, since a was dismissed above and d has expired.
  EXPECT_EQ(ok("get_notification_count", {{"userId", "u-1"}}), R"({"total":2,"unread":0})");
  ok("dismiss_all_notifications", {{"userId", "u-1"}});
  EXPECT_EQ(ok("get_notification_count", {{"userId", "u-1"}}), R"({"total":0,"unread":0})");
  // Dismissing all stops at the member's own notices, so z stays open.
  EXPECT_EQ(t.rows("SELECT is_dismissed FROM notifications WHERE id = 'z'"), (Rows{{"0"}}));
}

TEST_F(NotificationCommands, OldReadOrDismissedNoticesArePurged) {
  // Thirty days back from here is 1 March, 12:00 UTC. The notice stamped at 18:00 on that day is
  // newer than this and stays; the one from 28 February goes.
  now("2026-03-31T12:00:00Z");
  notice("read-31", "2026-02-28T11:00:00+00:00", 1);
  notice("read-29", "2026-03-02T12:00:00+00:00", 1);
  notice("read-cutoff-day", "2026-03-01T18:00:00+00:00", 1);
  // However old it is, a notice that is neither read nor dismissed is kept.
  notice("unread-old", "2026-01-01T00:00:00+00:00");
  notice("dismissed-old", "2026-01-01T00:00:00+00:00", 0, 1, "u-2");
  // Reading does not release an assignment for the purge, only dismissing does. The same kind of
  // notice below, read and dismissed, is removed.
  notice("assignment-waiting", "2026-01-01T00:00:00+00:00", 1, 0, "u-1", "appointment_assignment");
  notice("assignment-done", "2026-01-01T00:00:00+00:00", 1, 1, "u-1", "appointment_assignment");
  // Counted plainly, -30 days would put the limit in the future and sweep up recent read notices
  // as well.
  EXPECT_EQ(ok("cleanup_old_notifications", {{"daysOld", -30}}), "0") << "a negative age deletes nothing";
  // The three are read-31, dismissed-old and assignment-done. The second belongs to u-2, so the
  // purge is not limited to the signed-in member.
  EXPECT_EQ(ok("cleanup_old_notifications", {{"daysOld", 30}}), "3");
  EXPECT_EQ(t.rows("SELECT id FROM notifications ORDER BY id"),
            (Rows{{"assignment-waiting"}, {"read-29"}, {"read-cutoff-day"}, {"unread-old"}}));
}

TEST_F(NotificationCommands, TheBackgroundPassScansForTheSignedInMemberInTheirLanguage) {
  t.sql("INSERT INTO inventory_items (id, name, unit, quantity_in_stock, min_stock_alert) VALUES ('i', 'Wax', 'u', 1, 5)");
  now("2026-03-07T15:00:00Z");
  // The remembered language outlives a test (it is the process's); start from a known one.
  run("en");
  t.sql("DELETE FROM notifications");
  // The pass is built once and called three times. It looks up the member and the language on each
  // call, so the changes between the calls take effect without building it again.
  const auto pass = notification_scan_pass(app);
  pass();
  EXPECT_EQ(t.rows("SELECT user_id, title FROM notifications"), (Rows{{"u-1", "Low stock: Wax"}}));
  run("es");
  t.sql("INSERT INTO inventory_items (id, name, unit, quantity_in_stock, min_stock_alert) VALUES ('j', 'Yeso', 'kg', 0, 2)");
  // No language is passed in; the Spanish title comes from the page's last scan. Stock of 0 also
  // makes this notice high, where one left with stock would be normal.
  pass();
  EXPECT_EQ(t.rows("SELECT title, priority FROM notifications WHERE entity_id = 'j'"), (Rows{{"Inventario bajo: Yeso", "high"}}))
      << "the language the member's page last scanned in";
  app->try_state<session_state::SessionState>()->clear_session_value();
  // Emptied so that a scan run without a member would show: both items are still low and would
  // raise notices again.
  t.sql("DELETE FROM notifications");
  pass();
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM notifications"), (Rows{{"0"}})) << "nobody signed in, nothing scanned";
}

// Needs no gateway or database, since both helpers work on their arguments alone.
TEST(NotificationTexts, DisplayDatesAndQuantities) {
  // A real date in the first ten characters is reordered and the time is dropped. 30 February does
  // not exist, so its ten characters are shown as they are, and shorter text comes back unchanged.
  // In the last case the tenth byte is the first half of a two-byte letter, so cutting there would
  // leave broken UTF-8; the whole text is returned instead.
  struct Case {
    std::string text;
    std::string en, es;
  } cases[] = {
      {"2026-03-07", "03/07/2026", "07/03/2026"},
      {"2026-03-07T09:30:00Z", "03/07/2026", "07/03/2026"},
      {"2026-02-30T10:00", "2026-02-30", "2026-02-30"},
      {"", "", ""},
      {"2026-03-0", "2026-03-0", "2026-03-0"},
      {"2026-03-0\xC3\xA9xx", "2026-03-0\xC3\xA9xx", "2026-03-0\xC3\xA9xx"},
  };
  for (const auto& c : cases) {
    // The flag selects the Spanish order, day before month.
    EXPECT_EQ(notices::format_display_date(c.text, false), c.en) << c.text;
    EXPECT_EQ(notices::format_display_date(c.text, true), c.es) << c.text;
  }
  // Halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4. A small negative must not print
  // as "-0", and a million is written out in digits, without an exponent.
  for (auto [v, want] : {std::pair{2.5, "2"}, {3.5, "4"}, {0.4, "0"}, {-0.4, "0"}, {12.0, "12"}, {1e6 + 0.5, "1000000"}}) {
    EXPECT_EQ(scan::whole_quantity(v), want) << v;
  }
}

}  // namespace
}  // namespace kalvoro::main
