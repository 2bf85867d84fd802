// Schema migrations on real database files: the runner's contract (events, version, capture
// triggers, failures), the resulting schema against a reviewed golden dump, repeat runs, and
// legacy layouts that must reach the same shape without losing rows.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/app_context.hpp"
#include "core/events.hpp"
#include "core/hash.hpp"
#include "db/connect.hpp"
#include "db/migrations/runner.hpp"
#include "db/pool.hpp"
#include "db/sqlite.hpp"

namespace fs = std::filesystem;
using namespace kalvoro;
using namespace kalvoro::db;
using namespace kalvoro::db::migrations;

namespace {

// How far the runner currently goes: the number of built steps.
int built_steps() {
  // Counting stops at the first step without a function, so a step behind a gap is not counted.
  int n = 0;
  for (const auto& s : step_table()) {
    if (!s.run) break;
    ++n;
  }
  return n;
}

// With all steps built the file is stamped with the schema version, which lies one above the last
// step: 98 steps give 99. With fewer, the stamp is the number of built steps, so 46 of them give
// 46.
std::int64_t expected_version() { return built_steps() == kLastStep ? kSchemaVersion : built_steps(); }

// Fixture that gives each test its own directory, a sink that records events and an application
// context wired to that sink. Tests of repairs share one pattern: migrated() builds a current
// file, replace_table() or plain SQL puts older shapes and rows into it, and rerun() sends it
// through the steps again.
class Migrations : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kalvoro-mig-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a directory left by a run that was killed may still be there; its
    // database files would make a fresh test start from a migrated file.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    sink_ = std::make_shared<RecordingEventSink>();
    app_.events = sink_;
    // A fixed id, because a migration step writes it into the sync_changelog rows it queues, and
    // the test on withdrawn invoices compares that column.
    app_.device_id = "feedfacefeedfacefeedfacefeedface";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Uses EXPECT rather than ASSERT because the fatal form needs a function that returns void. A
  // second call with the same name opens the same file.
  Connection open(const std::string& name = "test.db") {
    auto c = Connection::open((dir_ / name).string());
    EXPECT_TRUE(c.has_value()) << c.error();
    // SQLite keeps enforcement per connection and leaves it off by default, so without this line
    // the cascades and refusals that the tests look for would not happen.
    EXPECT_TRUE(c->exec("PRAGMA foreign_keys = ON").has_value());
    // Durability is not under test here; without the syncs the suite runs several times faster.
    EXPECT_TRUE(c->exec("PRAGMA synchronous = OFF").has_value());
    return std::move(*c);
  }

  static void sql(Connection& db, std::string_view text) {
    auto r = db.exec(text);
    ASSERT_TRUE(r.has_value()) << r.error() << "\n" << text;
  }

  // Returns -999999, a number no test expects, on an error, an empty result, a null or a value
  // that SQLite did not return as an integer. A REAL such as 2.0 therefore has to be read through
  // text().
  static std::int64_t integer(Connection& db, std::string_view text) {
    auto v = db.query_value(text);
    EXPECT_TRUE(v.has_value()) << v.error();
    if (!v || !*v || !std::holds_alternative<std::int64_t>(**v)) return -999999;
    return std::get<std::int64_t>(**v);
  }

  // First column of the first row as SQLite renders it as text.
  static std::string text(Connection& db, std::string_view q) {
    // A missing row gets its own marker, different from the one rows() writes for a null column,
    // so a failed comparison shows which of the two happened.
    auto r = rows(db, q);
    if (r.empty()) return "<no row>";
    return r[0][0];
  }

  // Reads every column as text, which lets one nested vector of strings be compared with a whole
  // result. SQLite renders a REAL with its decimal point, so expected values read 2.0 or 0.0 for
  // such columns and plain 2 for integers.
  static std::vector<std::vector<std::string>> rows(Connection& db, std::string_view q) {
    std::vector<std::vector<std::string>> out;
    auto st = db.prepare(q);
    EXPECT_TRUE(st.has_value()) << st.error() << "\n" << q;
    if (!st) return out;
    for (;;) {
      auto r = st->step();
      EXPECT_TRUE(r.has_value()) << r.error();
      if (!r || !*r) break;
      std::vector<std::string> row;
      for (int i = 0; i < st->column_count(); ++i) row.push_back(st->is_null(i) ? "<null>" : st->text(i));
      out.push_back(std::move(row));
    }
    return out;
  }

  Connection migrated(const std::string& name = "test.db") {
    auto db = open(name);
    auto r = migrate(db);
    EXPECT_TRUE(r.has_value()) << r.error();
    return db;
  }

  // Runs every step again over rows a test put in place, as at the next start of an older file.
  void rerun(Connection& db) {
    // A file stamped 99 runs no steps at all, so the stamp has to go back to 0 first. Rows and
    // tables stay, which means each step must cope with finding its own work already done.
    sql(db, "PRAGMA user_version = 0");
    auto r = migrate(db);
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_EQ(integer(db, "PRAGMA user_version"), 99);
  }

  // Puts `create` (a CREATE TABLE <table> text in an older shape) and `rows` in place of `table`,
  // with enforcement off so that the rows of other tables stay as they are.
  void replace_table(Connection& db, const std::string& table, const std::string& create, const std::string& rows) {
    // With enforcement on, SQLite empties a table before dropping it, and that would cascade into
    // the tables that refer to it. Switching it off also lets a test insert rows whose parents do
    // not exist, such as a notification for an unknown user.
    sql(db, "PRAGMA foreign_keys = OFF");
    sql(db, "DROP TABLE " + table);
    sql(db, create);
    if (!rows.empty()) sql(db, rows);
    sql(db, "PRAGMA foreign_keys = ON");
  }

  Status migrate(Connection& db, bool with_app = true) {
    return run_migrations(db, with_app ? &app_ : nullptr, default_migration_hooks());
  }

  std::vector<std::string> table_names(Connection& db) {
    std::vector<std::string> out;
    for (auto& r : rows(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) out.push_back(r[0]);
    return out;
  }

  // sqlite_master plus the columns of every table: what the golden file holds.
  std::string schema_dump(Connection& db) {
    std::ostringstream out;
    // Automatic indexes have no SQL of their own and appear with the null marker, so the dump also
    // shows the indexes behind primary keys and UNIQUE rules.
    for (auto& r : rows(db, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name")) {
      out << r[0] << " " << r[1] << " ON " << r[2] << "\n" << r[3] << "\n";
      if (r[0] == "table") {
        for (auto& c : rows(db, "SELECT cid, name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + r[1] +
                                    "') ORDER BY cid")) {
          out << "  column " << c[0] << " " << c[1] << " " << c[2] << " notnull=" << c[3] << " default=" << c[4]
              << " pk=" << c[5] << "\n";
        }
      }
      out << "\n";
    }
    return out.str();
  }

  // What a table looks like to the program, independent of how its CREATE text was written:
  // columns in order, indexes with their columns, foreign keys.
  std::string shape(Connection& db) {
    std::ostringstream out;
    for (const auto& t : table_names(db)) {
      out << "table " << t << "\n";
      for (auto& c : rows(db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + t +
                                  "') ORDER BY cid")) {
        out << "  " << c[0] << " " << c[1] << " " << c[2] << " " << c[3] << " " << c[4] << "\n";
      }
      for (auto& i : rows(db, "SELECT name, \"unique\", origin FROM pragma_index_list('" + t + "') ORDER BY name")) {
        // Origin c marks an index made by CREATE INDEX, whose name counts. Those behind UNIQUE
        // rules and primary keys have generated names, so only their origin is printed, as (u) or
        // (pk).
        out << "  index " << (i[2] == "c" ? i[0] : "(" + i[2] + ")") << " unique=" << i[1] << ":";
        for (auto& c : rows(db, "SELECT name FROM pragma_index_info('" + i[0] + "') ORDER BY seqno")) out << " " << c[0];
        out << "\n";
      }
      for (auto& f : rows(db, "SELECT \"table\", \"from\", \"to\", on_delete FROM pragma_foreign_key_list('" + t +
                                  "') ORDER BY \"from\"")) {
        out << "  fk " << f[1] << " -> " << f[0] << "(" << f[2] << ") " << f[3] << "\n";
      }
    }
    for (auto& r : rows(db, "SELECT name, tbl_name FROM sqlite_master WHERE type = 'trigger' ORDER BY name")) {
      out << "trigger " << r[0] << " on " << r[1] << "\n";
    }
    return out.str();
  }

  std::vector<RecordingEventSink::Event> events() { return sink_->events(); }

  fs::path dir_;
  std::shared_ptr<RecordingEventSink> sink_;
  AppContext app_;
};

// Steps are identified by number, since a name is not unique: 98 steps carry 97 names, with
// Material provenance at index 66 and again at 87, which are steps 67 and 88.
TEST(MigrationStepTable, NumbersNamesAndTheSharedName) {
  const auto& table = step_table();
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].number, static_cast<int>(i) + 1);
    EXPECT_FALSE(table[i].name.empty());
    names.insert(table[i].name);
  }
  EXPECT_EQ(table.size(), 98u);
  EXPECT_EQ(names.size(), 97u);
  EXPECT_EQ(table[66].name, "Material provenance");
  EXPECT_EQ(table[87].name, "Material provenance");
  EXPECT_EQ(table[0].name, "Core tables");
  EXPECT_EQ(table[97].name, "Visit completion identity");
  // Built steps form one unbroken run from step 1.
  bool gap = false;
  // The first step without a function raises the flag, and any built step after it fails the test.
  // built_steps() relies on this, as it would otherwise count short.
  for (const auto& s : table) {
    if (!s.run) gap = true;
    else EXPECT_FALSE(gap) << "step " << s.number << " follows a missing step";
  }
  EXPECT_GE(built_steps(), 46);
}

// Progress counts from 1, while total stays at the full 98 even if fewer steps were built.
TEST_F(Migrations, FreshDatabaseEmitsOneEventPerStepAndRecordsTheVersion) {
  auto db = open();
  ASSERT_TRUE(migrate(db).has_value());
  auto ev = events();
  ASSERT_EQ(static_cast<int>(ev.size()), built_steps());
  for (std::size_t i = 0; i < ev.size(); ++i) {
    EXPECT_EQ(ev[i].name, "db://migration-progress");
    // Comparing dumps of an ordered object also fixes the order of the keys: current, total, name.
    EXPECT_EQ(ev[i].payload.dump(),
              nlohmann::ordered_json({{"current", i + 1}, {"total", 98}, {"name", step_table()[i].name}}).dump());
  }
  EXPECT_EQ(integer(db, "PRAGMA user_version"), expected_version());
}

TEST_F(Migrations, WithoutAnApplicationHandleTheSameWorkIsDoneSilently) {
  auto a = open("a.db");
  auto b = open("b.db");
  ASSERT_TRUE(migrate(a, false).has_value());
  // Must come before the second run, which does fill the shared sink.
  EXPECT_TRUE(events().empty());
  ASSERT_TRUE(migrate(b, true).has_value());
  EXPECT_EQ(schema_dump(a), schema_dump(b));
  EXPECT_EQ(integer(a, "PRAGMA user_version"), integer(b, "PRAGMA user_version"));
}

TEST_F(Migrations, ResultingSchemaMatchesTheGoldenDump) {
  auto db = open();
  ASSERT_TRUE(migrate(db).has_value());
  const std::string dump = schema_dump(db);
  const fs::path golden = fs::path(KALVORO_SOURCE_DIR) / "tests/data/migrations_schema.txt";
  // With the variable set, the file is rewritten first and then compared with itself, so such a
  // run records a new reference and passes whatever the schema is.
  if (std::getenv("KALVORO_UPDATE_GOLDEN")) {
    std::ofstream(golden, std::ios::binary) << dump;
  }
  // Binary mode on both sides keeps line endings untranslated, so the comparison is byte for byte.
  std::ifstream in(golden, std::ios::binary);
  ASSERT_TRUE(in.good()) << "missing " << golden << " (run with KALVORO_UPDATE_GOLDEN=1 once and review it)";
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(dump, want.str());
}

// Besides an unchanged schema, a repeat run must respect what users changed: the edited backup
// settings and role colour stay, because seeding adds rows that are absent and leaves existing
// ones alone.
TEST_F(Migrations, RunningAgainChangesNothing) {
  auto db = open();
  ASSERT_TRUE(migrate(db).has_value());
  sql(db, R"(INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'Ana', 'Ruiz');
UPDATE backup_settings SET enabled = 1, retention_count = 3;
UPDATE roles SET color = '#000000' WHERE id = 'role-admin';
DELETE FROM inventory_categories WHERE id = 'cat-tools';)");
  const std::string before = schema_dump(db);
  const auto patients = rows(db, "SELECT * FROM patients");
  // Any version at or below the last step runs every step again.
  for (int version : {0, -5, 46, 98}) {
    // SQLite stores this number as a signed integer, so -5 is a valid stamp and is treated like 0.
    sql(db, "PRAGMA user_version = " + std::to_string(version));
    ASSERT_TRUE(migrate(db).has_value()) << version;
    EXPECT_EQ(schema_dump(db), before) << version;
    EXPECT_EQ(rows(db, "SELECT * FROM patients"), patients);
    EXPECT_EQ(integer(db, "PRAGMA user_version"), expected_version());
  }
  EXPECT_EQ(rows(db, "SELECT enabled, retention_count FROM backup_settings"),
            (std::vector<std::vector<std::string>>{{"1", "3"}}));
  EXPECT_EQ(text(db, "SELECT color FROM roles WHERE id = 'role-admin'"), "#000000");
  // A deleted seed row comes back, the others stay single.
  EXPECT_EQ(integer(db, "SELECT COUNT(*) FROM inventory_categories"), 5);
  EXPECT_EQ(integer(db, "SELECT COUNT(*) FROM roles"), 4);
}

// From 99 upwards no step runs: an empty file stays empty, and a higher stamp, such as 4000, is
// not lowered. Installing the capture triggers still happens once per start, while dropping them
// belongs to the step run and is skipped.
TEST_F(Migrations, CurrentOrNewerVersionRunsNoStepButReinstallsCapture) {
  for (int version : {99, 100, 4000}) {
    auto db = open("v" + std::to_string(version) + ".db");
    sql(db, "PRAGMA user_version = " + std::to_string(version));
    int installs = 0, drops = 0;
    MigrationHooks hooks{[&](Connection&) { ++drops; return ok(); },
                              [&](Connection&) { ++installs; return ok(); }, insert_sync_change};
    ASSERT_TRUE(run_migrations(db, &app_, hooks).has_value());
    EXPECT_EQ(installs, 1);
    EXPECT_EQ(drops, 0);
    EXPECT_EQ(integer(db, "PRAGMA user_version"), version);
    EXPECT_EQ(integer(db, "SELECT COUNT(*) FROM sqlite_master"), 0);
  }
  EXPECT_TRUE(events().empty());
}

// The install hook is used as a probe: it counts the capture triggers present when it is called
// and then creates one itself. Since two such triggers existed before the run, a count of 0 means
// they were removed first.
TEST_F(Migrations, CaptureTriggersAreDroppedBeforeTheStepsAndInstalledAfter) {
  auto db = open();
  ASSERT_TRUE(migrate(db).has_value());
  sql(db, R"(CREATE TRIGGER sync_capture_patients_update AFTER UPDATE ON patients BEGIN SELECT 1; END;
CREATE TRIGGER sync_capture_staff_insert AFTER INSERT ON staff BEGIN SELECT 1; END;
CREATE TRIGGER keep_me AFTER INSERT ON staff BEGIN SELECT 1; END;)");
  sql(db, "PRAGMA user_version = 0");
  std::vector<std::int64_t> capture_during_steps;
  MigrationHooks hooks{drop_sync_capture_triggers, [&](Connection& c) {
                              capture_during_steps.push_back(integer(
                                  c, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'sync_capture_%'"));
                              return c.exec("CREATE TRIGGER sync_capture_patients_update AFTER UPDATE ON patients "
                                            "BEGIN SELECT 1; END");
                            },
                        insert_sync_change};
  ASSERT_TRUE(run_migrations(db, &app_, hooks).has_value());
  EXPECT_EQ(capture_during_steps, std::vector<std::int64_t>{0});
  // Removal goes by the sync_capture_ name prefix: keep_me sits on the same table as
  // sync_capture_staff_insert and survives, while the latter is gone because the hook did not
  // recreate it.
  EXPECT_EQ(rows(db, "SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name"),
            (std::vector<std::vector<std::string>>{{"keep_me"}, {"sync_capture_patients_update"}}));
}

// A failed run is started over as a whole rather than resumed, so the version stays at 7 even
// though 39 steps had succeeded. The capture triggers are dropped by then and the install hook is
// not reached, which leaves the file without them until a run succeeds.
TEST_F(Migrations, FailingStepKeepsTheVersionAndLeavesNoCaptureTriggers) {
  auto db = open();
  // A view in the place of a table of step 40: its CREATE TABLE IF NOT EXISTS passes, its index
  // cannot be built.
  sql(db, R"(CREATE TABLE t (x);
CREATE VIEW dental_conditions AS SELECT 1 AS patient_id;
CREATE TRIGGER sync_capture_t AFTER INSERT ON t BEGIN SELECT 1; END;
PRAGMA user_version = 7;)");
  int installs = 0;
  MigrationHooks hooks{drop_sync_capture_triggers, [&](Connection&) { ++installs; return ok(); }, insert_sync_change};
  auto r = run_migrations(db, &app_, hooks);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("views may not be indexed"), std::string::npos) << r.error();
  auto ev = events();
  // The event goes out before its step runs, so the failing step 40 is the last one announced.
  ASSERT_EQ(ev.size(), 40u);
  EXPECT_EQ(ev.back().payload["current"], 40);
  EXPECT_EQ(ev.back().payload["name"], "Dental odontogram");
  EXPECT_EQ(integer(db, "PRAGMA user_version"), 7);
  EXPECT_EQ(integer(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'sync_capture_%'"), 0);
  EXPECT_EQ(installs, 0);
  // Once the obstacle is gone, the next run finishes from step 1.
  sql(db, "DROP VIEW dental_conditions");
  ASSERT_TRUE(run_migrations(db, &app_, hooks).has_value());
  EXPECT_EQ(integer(db, "PRAGMA user_version"), expected_version());
}

TEST_F(Migrations, EncryptedPoolMigratesAndReopensOnlyWithItsKey) {
  const std::string key = "x'" + std::string(64, 'b') + "'";
  ConnectOptions options{dir_ / "pool.db", OpenMode::ReadWriteCreate, std::nullopt};
  options = set_key_pragma(options, "\"" + key + "\"");
  {
    auto pool = Pool::open(options, active_pool_options());
    ASSERT_TRUE(pool.has_value()) << pool.error();
    auto r = run_migrations(*pool, &app_, default_migration_hooks());
    ASSERT_TRUE(r.has_value()) << r.error();
    (*pool)->close();
  }
  EXPECT_EQ(events().size(), 98u);
  auto keyed = open_connection(options);
  ASSERT_TRUE(keyed.has_value());
  EXPECT_EQ(integer(*keyed, "PRAGMA user_version"), 99);
  // Opening without a key still succeeds, because SQLite does not read the file until a statement
  // needs it. The missing key shows only at the first query, which is why the open is asserted to
  // work and the query to fail.
  options.key_text.reset();
  auto plain = open_connection(options);
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->query_value("SELECT COUNT(*) FROM sqlite_master").has_value());
}

TEST_F(Migrations, EncryptedFileMigratesAndReopensWithItsKey) {
  const std::string key = "PRAGMA key = \"x'" + std::string(64, 'a') + "'\"";
  {
    auto db = Connection::open((dir_ / "enc.db").string());
    ASSERT_TRUE(db.has_value());
    sql(*db, key);
    sql(*db, "PRAGMA foreign_keys = ON; PRAGMA synchronous = OFF");
    ASSERT_TRUE(migrate(*db).has_value());
  }
  auto plain = Connection::open((dir_ / "enc.db").string());
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->query_value("SELECT COUNT(*) FROM sqlite_master").has_value());
  auto db = Connection::open((dir_ / "enc.db").string());
  sql(*db, key);
  EXPECT_EQ(integer(*db, "PRAGMA user_version"), expected_version());
  EXPECT_EQ(integer(*db, "SELECT COUNT(*) FROM backup_settings"), 1);
}

// Tables as the first program versions created them.
#define OLD_PATIENTS_COLUMNS \
  "id TEXT PRIMARY KEY, first_name TEXT NOT NULL, last_name TEXT NOT NULL, email TEXT, phone TEXT, " \
  "date_of_birth TEXT, gender TEXT, address TEXT, city TEXT, notes TEXT, " \
  "created_at TEXT NOT NULL DEFAULT (datetime('now')), updated_at TEXT NOT NULL DEFAULT (datetime('now'))"
// A complete statement with its semicolon, while the patients macro above holds just the column
// list so that a test can append columns before closing the bracket. Both are macros because
// adjacent string literals are joined at compile time, which lets them sit inside a constexpr
// text.
#define OLD_SERVICES                                                                                           \
  "CREATE TABLE services (id TEXT PRIMARY KEY, name TEXT NOT NULL, description TEXT, category TEXT, "        \
  "default_duration INTEGER DEFAULT 30, base_price REAL NOT NULL DEFAULT 0, is_active INTEGER DEFAULT 1, "   \
  "created_at TEXT NOT NULL DEFAULT (datetime('now')), updated_at TEXT NOT NULL DEFAULT (datetime('now')));"

// A database as an early program version left it: the older appointments layout, branding with
// an integer id, service materials with their one-row-per-pair rule, patients without the
// second batch of columns, and child rows that point at appointments.
constexpr std::string_view kLegacy = "CREATE TABLE patients (" OLD_PATIENTS_COLUMNS ");" R"(
INSERT INTO patients (id, first_name, last_name, created_at, updated_at)
  VALUES ('p1', 'Ana', 'Ruiz', '2023-01-01 10:00:00', '2023-01-01 10:00:00'),
         ('p2', 'Luis', 'Soto', '2023-01-02 10:00:00', '2023-01-02 10:00:00');
CREATE TABLE appointments (
  id TEXT PRIMARY KEY, patient_id TEXT NOT NULL, title TEXT, description TEXT,
  start_time TEXT NOT NULL, end_time TEXT, status TEXT NOT NULL DEFAULT 'scheduled',
  created_at TEXT NOT NULL, updated_at TEXT NOT NULL,
  FOREIGN KEY (patient_id) REFERENCES patients(id) ON DELETE CASCADE);
INSERT INTO appointments VALUES
  ('a1', 'p1', 'checkup', 'bring x-rays', '2024-03-05 14:30:00', '2024-03-05 15:00:00', 'completed', '2024-03-01 09:00:00', '2024-03-02 09:00:00'),
  ('a2', 'p2', NULL, NULL, '2024-03-06', NULL, 'scheduled', '2024-03-01 09:00:00', '2024-03-01 09:00:00');
CREATE TABLE invoices (
  id TEXT PRIMARY KEY, invoice_number TEXT NOT NULL UNIQUE, patient_id TEXT NOT NULL, appointment_id TEXT,
  status TEXT NOT NULL DEFAULT 'draft', issue_date TEXT NOT NULL, due_date TEXT,
  subtotal REAL NOT NULL DEFAULT 0, tax_rate REAL DEFAULT 0, tax_amount REAL DEFAULT 0,
  discount_amount REAL DEFAULT 0, total REAL NOT NULL DEFAULT 0, amount_paid REAL DEFAULT 0, notes TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')), updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  FOREIGN KEY (patient_id) REFERENCES patients(id) ON DELETE CASCADE,
  FOREIGN KEY (appointment_id) REFERENCES appointments(id) ON DELETE SET NULL);
INSERT INTO invoices (id, invoice_number, patient_id, appointment_id, issue_date, total)
  VALUES ('i1', 'F-0001', 'p1', 'a1', '2024-03-05', 120.5);
CREATE TABLE branding (
  id INTEGER PRIMARY KEY DEFAULT 1, practice_name TEXT, tagline TEXT, logo_path TEXT,
  primary_color TEXT, secondary_color TEXT DEFAULT '#004499', address TEXT, phone TEXT, email TEXT,
  website TEXT, tax_id TEXT, invoice_footer TEXT, updated_at TEXT NOT NULL DEFAULT (datetime('now')));
INSERT INTO branding (id, practice_name, primary_color, secondary_color, tax_id, updated_at)
  VALUES (1, NULL, NULL, '#112233', 'T-99', '2023-05-05 05:05:05');
CREATE TABLE field_timestamps (
  entity_type TEXT NOT NULL, entity_id TEXT NOT NULL, field_name TEXT NOT NULL, updated_at TEXT NOT NULL,
  device_id TEXT NOT NULL, PRIMARY KEY (entity_type, entity_id, field_name));
CREATE INDEX idx_field_ts_entity ON field_timestamps(entity_type, entity_id);
CREATE INDEX idx_field_ts_device ON field_timestamps(device_id);
INSERT INTO field_timestamps VALUES ('branding', '1', 'tax_id', '2023-05-05T05:05:05Z', 'dev');
)" OLD_SERVICES R"(
INSERT INTO services (id, name) VALUES ('s1', 'Cleaning');
CREATE TABLE inventory_categories (id TEXT PRIMARY KEY, name TEXT NOT NULL, description TEXT,
  color TEXT DEFAULT '#6B7280', is_active INTEGER DEFAULT 1,
  created_at TEXT NOT NULL DEFAULT (datetime('now')), updated_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE inventory_items (
  id TEXT PRIMARY KEY, category_id TEXT, name TEXT NOT NULL, description TEXT, sku TEXT,
  unit TEXT NOT NULL DEFAULT 'unit', quantity_in_stock REAL NOT NULL DEFAULT 0, min_stock_alert REAL DEFAULT 10,
  cost_per_unit REAL NOT NULL DEFAULT 0, supplier TEXT, is_active INTEGER DEFAULT 1,
  created_at TEXT NOT NULL DEFAULT (datetime('now')), updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  FOREIGN KEY (category_id) REFERENCES inventory_categories(id) ON DELETE SET NULL);
INSERT INTO inventory_items (id, name, quantity_in_stock) VALUES ('m1', 'Gloves', 40), ('m2', 'Gauze', 7);
CREATE TABLE service_materials (
  id TEXT PRIMARY KEY, service_id TEXT NOT NULL, item_id TEXT NOT NULL, quantity_needed REAL NOT NULL DEFAULT 1,
  notes TEXT, created_at TEXT NOT NULL DEFAULT (datetime('now')),
  FOREIGN KEY (service_id) REFERENCES services(id) ON DELETE CASCADE,
  FOREIGN KEY (item_id) REFERENCES inventory_items(id) ON DELETE CASCADE,
  unique (service_id, item_id));
INSERT INTO service_materials (id, service_id, item_id, quantity_needed, created_at)
  VALUES ('sm1', 's1', 'm1', 2, '2023-02-02 02:02:02'), ('sm2', 's1', 'm2', 1.5, '2023-02-03 02:02:02');
)";

// Two databases are migrated, one empty and one holding kLegacy, and must end with the same shape.
// Values are converted on the way: the start 2024-03-05 14:30:00 of a1 splits into date 2024-03-05
// and time 14:30, its title becomes the type and its description the notes. a2 has a start without
// a time, no end and no title, and gets 09:00, 10:00 and consultation.
TEST_F(Migrations, LegacyLayoutsReachTheFreshShapeAndKeepTheirRows) {
  auto fresh = open("fresh.db");
  ASSERT_TRUE(migrate(fresh).has_value());
  auto db = open("legacy.db");
  sql(db, kLegacy);
  auto r = migrate(db);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(shape(db), shape(fresh));
  EXPECT_EQ(integer(db, "PRAGMA user_version"), expected_version());
  EXPECT_EQ(integer(db, "PRAGMA foreign_keys"), 1);
  EXPECT_TRUE(rows(db, "PRAGMA foreign_key_check").empty());

  // Appointments converted field by field.
  EXPECT_EQ(rows(db, "SELECT id, patient_id, date, start_time, end_time, status, appointment_type, notes, "
                     "service_id, service_fee, created_at, updated_at FROM appointments ORDER BY id"),
            (std::vector<std::vector<std::string>>{
                {"a1", "p1", "2024-03-05", "14:30", "15:00", "completed", "checkup", "bring x-rays", "<null>", "0.0",
                 "2024-03-01 09:00:00", "2024-03-02 09:00:00"},
                {"a2", "p2", "2024-03-06", "09:00", "10:00", "scheduled", "consultation", "<null>", "<null>", "0.0",
                 "2024-03-01 09:00:00", "2024-03-01 09:00:00"}}));
  // The invoice still points at its appointment, and its foreign key at the live table.
  EXPECT_EQ(text(db, "SELECT appointment_id FROM invoices WHERE id = 'i1'"), "a1");
  // When SQLite renames a table it also rewrites the references in other tables, so a conversion
  // that renames appointments away can leave the invoices key pointing at appointments_old. The
  // key is therefore read from the schema and not only tried.
  EXPECT_EQ(text(db, "SELECT \"table\" FROM pragma_foreign_key_list('invoices') WHERE \"from\" = 'appointment_id'"),
            "appointments");
  EXPECT_EQ(integer(db, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('appointments_old', 'appointments_new')"), 0);
  // The delete exercises ON DELETE SET NULL through the converted tables. It comes after the
  // comparison of the appointment rows because it removes one of them.
  sql(db, "DELETE FROM appointments WHERE id = 'a1'");
  EXPECT_EQ(text(db, "SELECT appointment_id FROM invoices WHERE id = 'i1'"), "<null>");

  // Patients kept, with the new columns' defaults.
  EXPECT_EQ(rows(db, "SELECT id, first_name, country, is_active, sync_version, is_deleted, is_sample FROM patients ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"p1", "Ana", "AR", "1", "1", "0", "0"},
                                                   {"p2", "Luis", "AR", "1", "1", "0", "0"}}));

  // Branding became the singleton and its replication stamps followed it.
  EXPECT_EQ(rows(db, "SELECT id, practice_name, primary_color, secondary_color, tax_id, updated_at FROM branding"),
            (std::vector<std::vector<std::string>>{
                {"singleton", "My Practice", "#0066CC", "#112233", "T-99", "2023-05-05 05:05:05"}}));
  // The legacy stamp was filed under id 1. Left there, it would belong to no row, since the
  // branding row is now called singleton.
  EXPECT_EQ(text(db, "SELECT entity_id FROM field_timestamps WHERE entity_type = 'branding'"), "singleton");

  // Service materials rebuilt without the pair rule, every row kept.
  EXPECT_EQ(rows(db, "SELECT id, service_id, item_id, quantity_needed, created_at, updated_at FROM service_materials ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"sm1", "s1", "m1", "2.0", "2023-02-02 02:02:02", "2023-02-02 02:02:02"},
                                                   {"sm2", "s1", "m2", "1.5", "2023-02-03 02:02:02", "2023-02-03 02:02:02"}}));
  // Service s1 already has item m1 through sm1, so this insert would fail if the old UNIQUE pair
  // rule were still in place.
  sql(db, "INSERT INTO service_materials (id, service_id, item_id) VALUES ('sm3', 's1', 'm1')");
  EXPECT_EQ(integer(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'service_materials' AND upper(sql) LIKE '%UNIQUE%'"), 0);

  // And a second run over the converted database changes nothing.
  const std::string before = schema_dump(db);
  ASSERT_TRUE(migrate(db).has_value());
  EXPECT_EQ(schema_dump(db), before);
}

// There is no appointments table at the start, just appointments_old. The run has to create the
// new table, move the row over with its times cut from 08:15:00 to 08:15, and remove the old name.
TEST_F(Migrations, InterruptedOldConversionIsFinished) {
  auto db = open();
  // An older program renamed the table away and stopped.
  sql(db, "CREATE TABLE patients (" OLD_PATIENTS_COLUMNS ");" R"(
INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'Ana', 'Ruiz');
CREATE TABLE appointments_old (id TEXT PRIMARY KEY, patient_id TEXT NOT NULL, title TEXT, description TEXT,
  start_time TEXT NOT NULL, end_time TEXT, status TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
INSERT INTO appointments_old VALUES ('a1', 'p1', 'x', 'y', '2024-01-02 08:15:00', '2024-01-02 08:45:00', 'scheduled', 'c', 'u');)");
  ASSERT_TRUE(migrate(db).has_value());
  EXPECT_EQ(rows(db, "SELECT id, date, start_time, end_time, appointment_type, notes FROM appointments"),
            (std::vector<std::vector<std::string>>{{"a1", "2024-01-02", "08:15", "08:45", "x", "y"}}));
  EXPECT_EQ(integer(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'appointments_old'"), 0);
}

// The presence of postal_code decides for the whole batch: when it is there, the step takes the
// batch as done and blood_type stays absent. A table that has only country still gets the others,
// so each column is checked before it is added, as adding one twice is an error in SQLite.
TEST_F(Migrations, PatientsMissingOnlySomeSecondBatchColumns) {
  struct Case {
    const char* extra;      // columns the legacy table already has
    const char* probe;      // column to look at afterwards
    std::int64_t present;   // whether it exists after step 2
  };
  // With postal_code present nothing is added; with only country present the rest still comes.
  const Case cases[] = {
      {", postal_code TEXT, id_type TEXT, id_number TEXT", "blood_type", 0},
      {", country TEXT", "blood_type", 1},
      {", country TEXT", "postal_code", 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto db = open("p" + std::to_string(n++) + ".db");
    sql(db, std::string("CREATE TABLE patients (" OLD_PATIENTS_COLUMNS) + c.extra + ")");
    auto r = migrate(db);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(integer(db, std::string("SELECT COUNT(*) FROM pragma_table_info('patients') WHERE name = '") + c.probe + "'"),
              c.present)
        << c.extra << " / " << c.probe;
  }
}

// Seeding yields to rows that are already there, whether they hold the seed's id, as cat-tools
// does, or its unique name, as custom-admin does with admin. Those rows keep their own values, so
// cat-tools retains its name and the table's default colour.
TEST_F(Migrations, SeedRowsAndDefaults) {
  auto db = open();
  sql(db, R"(CREATE TABLE inventory_categories (id TEXT PRIMARY KEY, name TEXT NOT NULL, description TEXT,
  color TEXT DEFAULT '#6B7280', is_active INTEGER DEFAULT 1,
  created_at TEXT NOT NULL DEFAULT (datetime('now')), updated_at TEXT NOT NULL DEFAULT (datetime('now')));
INSERT INTO inventory_categories (id, name) VALUES ('cat-tools', 'My tools');
CREATE TABLE roles (id TEXT PRIMARY KEY, name TEXT NOT NULL UNIQUE, description TEXT,
  permissions TEXT NOT NULL DEFAULT '[]', color TEXT DEFAULT '#6B7280', is_system INTEGER DEFAULT 0,
  is_active INTEGER DEFAULT 1, created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')));
INSERT INTO roles (id, name) VALUES ('custom-admin', 'admin');)");
  ASSERT_TRUE(migrate(db).has_value());
  EXPECT_EQ(rows(db, "SELECT id, name, color FROM inventory_categories ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"cat-anesthesia", "Anesthesia", "#F59E0B"},
                                                   {"cat-consumables", "Consumables", "#10B981"},
                                                   {"cat-equipment", "Equipment", "#8B5CF6"},
                                                   {"cat-medications", "Medications", "#3B82F6"},
                                                   {"cat-tools", "My tools", "#6B7280"}}));
  // The name "admin" is taken, so the built-in admin row is skipped without an error.
  EXPECT_EQ(rows(db, "SELECT id, permissions, is_system FROM roles ORDER BY id"),
            (std::vector<std::vector<std::string>>{
                {"custom-admin", "[]", "0"},
                {"role-manager",
                 R"(["patients:all","appointments:all","records:all","inventory:all","services:all","billing:all","reports:read","staff:all","documents:all"])",
                 "1"},
                {"role-readonly",
                 R"(["patients:read","appointments:read","records:read","inventory:read","services:read","billing:read","documents:read"])",
                 "1"},
                {"role-user",
                 R"(["patients:read","patients:write","appointments:all","records:read","records:write","inventory:read","services:read","billing:read","documents:read"])",
                 "1"}}));
  EXPECT_EQ(rows(db, "SELECT id, enabled, destination_path, schedule_kind, schedule_hour, schedule_minute, "
                     "retention_count FROM backup_settings"),
            (std::vector<std::vector<std::string>>{{"singleton", "0", "", "daily", "2", "0", "7"}}));
  sql(db, "INSERT INTO patients (id, first_name, last_name) VALUES ('p', 'a', 'b')");
  sql(db, "INSERT INTO appointments (id, patient_id, date, start_time, end_time) VALUES ('a', 'p', 'd', 's', 'e')");
  EXPECT_EQ(text(db, "SELECT country FROM patients"), "AR");
  EXPECT_EQ(text(db, "SELECT status || '/' || appointment_type FROM appointments"), "scheduled/consultation");
  // The reservation trigger of an intermediate step is gone after a full run.
  EXPECT_EQ(integer(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'"), 0);
  EXPECT_EQ(integer(db, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('treatment_plans', 'prescriptions', "
                        "'medications', 'treatment_plan_materials')"),
            0);
}

// One line is made per appointment that names a service: a1 and a2 get one, a3 has no service and
// gets none. A null fee becomes 0.0, and added_at is taken from the appointment's created_at, so
// the line is as old as the appointment and not as the migration.
TEST_F(Migrations, ServiceLinesAreBackfilledFromAppointments) {
  auto db = open();
  sql(db, "CREATE TABLE patients (" OLD_PATIENTS_COLUMNS ");" OLD_SERVICES R"(
INSERT INTO patients (id, first_name, last_name) VALUES ('p', 'a', 'b');
CREATE TABLE appointments (id TEXT PRIMARY KEY, patient_id TEXT NOT NULL, date TEXT NOT NULL,
  start_time TEXT NOT NULL, end_time TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'scheduled',
  appointment_type TEXT NOT NULL DEFAULT 'consultation', service_id TEXT, service_fee REAL DEFAULT 0,
  notes TEXT, cancellation_reason TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
INSERT INTO services (id, name) VALUES ('svc-1', 'x'), ('svc-2', 'y');
INSERT INTO appointments (id, patient_id, date, start_time, end_time, service_id, service_fee, created_at, updated_at) VALUES
  ('a1', 'p', 'd', 's', 'e', 'svc-1', NULL, '2024-01-01 01:00:00', 'u'),
  ('a2', 'p', 'd', 's', 'e', 'svc-2', 30, '2024-01-02 01:00:00', 'u'),
  ('a3', 'p', 'd', 's', 'e', NULL, 10, 'c', 'u'),
  ('a4', 'p', 'd', 's', 'e', '', 10, 'c', 'u');)");
  auto r = migrate(db);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(rows(db, "SELECT appointment_id, service_id, service_fee, order_index, added_at, added_by, "
                     "length(id), id = lower(id) FROM appointment_services ORDER BY appointment_id"),
            (std::vector<std::vector<std::string>>{{"a1", "svc-1", "0.0", "0", "2024-01-01 01:00:00", "<null>", "32", "1"},
                                                   {"a2", "svc-2", "30.0", "0", "2024-01-02 01:00:00", "<null>", "32", "1"}}));
  EXPECT_EQ(integer(db, "SELECT COUNT(DISTINCT id) FROM appointment_services"), 2);
}

// The columns read by this step exist only in a migrated file, so the first run creates them, the
// rows go in afterwards and a second run from version 0 does the conversion.
TEST_F(Migrations, TypedPatientIdentifiersFromLegacyColumns) {
  auto db = open();
  ASSERT_TRUE(migrate(db).has_value());
  struct Case {
    const char* id;
    std::optional<std::string> type, number, identifiers, expect;
  };
  // A row gets a one-element JSON array when it has a number that is not blank and no list yet.
  // The type is trimmed and a blank or missing one becomes OTHER, while the value is copied as it
  // stands: p2 keeps the spaces around 123, and p4 has RFC without its spaces and the quote in its
  // number escaped. p8 already has a list, and even one without entries is left alone.
  const std::vector<Case> cases = {
      {"p1", "DNI", "123", std::nullopt, R"([{"type":"DNI","value":"123"}])"},
      {"p2", "   ", " 123 ", std::nullopt, R"([{"type":"OTHER","value":" 123 "}])"},
      {"p3", std::nullopt, "9", "", R"([{"type":"OTHER","value":"9"}])"},
      {"p4", " RFC ", "A\"B", std::nullopt, R"([{"type":"RFC","value":"A\"B"}])"},
      {"p5", "DNI", std::nullopt, std::nullopt, std::nullopt},
      {"p6", "DNI", "", std::nullopt, std::nullopt},
      {"p7", "DNI", "   ", std::nullopt, std::nullopt},
      {"p8", "DNI", "555", "[]", "[]"},
  };
  for (const auto& c : cases) {
    auto r = db.execute("INSERT INTO patients (id, first_name, last_name, id_type, id_number, identifiers) VALUES (?, 'a', 'b', ?, ?, ?)",
                        c.id, c.type, c.number, c.identifiers);
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  sql(db, "PRAGMA user_version = 0");
  ASSERT_TRUE(migrate(db).has_value());
  for (const auto& c : cases) {
    EXPECT_EQ(text(db, std::string("SELECT identifiers FROM patients WHERE id = '") + c.id + "'"),
              c.expect.value_or("<null>"))
        << c.id;
    EXPECT_EQ(text(db, std::string("SELECT id_number FROM patients WHERE id = '") + c.id + "'"),
              c.number.value_or("<null>"));
  }
}

// The deletes run from refused ones to wide ones. The patient goes last, since that delete takes
// the dental item and the perio rows with it and the earlier checks would have nothing left to
// read.
TEST_F(Migrations, ForeignKeyActionsOfTheNewTables) {
  auto db = open();
  ASSERT_TRUE(migrate(db).has_value());
  sql(db, R"(INSERT INTO patients (id, first_name, last_name) VALUES ('p', 'a', 'b');
INSERT INTO appointments (id, patient_id, date, start_time, end_time) VALUES ('a', 'p', 'd', 's', 'e');
INSERT INTO inventory_items (id, name) VALUES ('m1', 'x'), ('m2', 'y');
INSERT INTO services (id, name) VALUES ('s', 'x');
INSERT INTO service_materials (id, service_id, item_id) VALUES ('sm', 's', 'm1');
INSERT INTO appointment_materials_used (id, appointment_id, item_id) VALUES ('u', 'a', 'm1');
INSERT INTO treatment_plan_templates (id, name) VALUES ('t', 'x');
INSERT INTO treatment_template_materials (id, template_id, inventory_item_id, planned_quantity) VALUES ('tm', 't', 'm2', 1);
INSERT INTO appointment_treatment_plans (id, appointment_id, template_id) VALUES ('atp', 'a', 't');
INSERT INTO dental_procedures (id, name) VALUES ('dp', 'x');
INSERT INTO dental_treatment_items (id, patient_id, procedure_id, appointment_id) VALUES ('dti', 'p', 'dp', 'a');
INSERT INTO perio_exams (id, patient_id) VALUES ('pe', 'p');
INSERT INTO perio_measurements (id, perio_exam_id, tooth_fdi, site) VALUES ('pm', 'pe', 11, 'MB');)");
  EXPECT_FALSE(db.exec("DELETE FROM treatment_plan_templates WHERE id = 't'").has_value());  // RESTRICT
  EXPECT_FALSE(db.exec("DELETE FROM inventory_items WHERE id = 'm2'").has_value());          // RESTRICT
  // Unlike m2, this item can go: the service's material row is deleted with it, while the record
  // of use stays and loses only its item id.
  sql(db, "DELETE FROM inventory_items WHERE id = 'm1'");
  EXPECT_EQ(integer(db, "SELECT COUNT(*) FROM service_materials"), 0);
  EXPECT_EQ(text(db, "SELECT item_id FROM appointment_materials_used"), "<null>");
  sql(db, "DELETE FROM dental_procedures");
  EXPECT_EQ(text(db, "SELECT procedure_id FROM dental_treatment_items"), "<null>");
  sql(db, "DELETE FROM appointments");
  EXPECT_EQ(integer(db, "SELECT COUNT(*) FROM appointment_treatment_plans"), 0);
  EXPECT_EQ(text(db, "SELECT appointment_id FROM dental_treatment_items"), "<null>");
  sql(db, "DELETE FROM patients");
  // Measurements hang on the exam and the exam on the patient, so a sum of 0 covers a cascade over
  // two levels.
  EXPECT_EQ(integer(db, "SELECT (SELECT COUNT(*) FROM dental_treatment_items) + (SELECT COUNT(*) FROM perio_measurements)"), 0);
}

// rebuild_table() builds the replacement under the table's name plus _new before it takes the old
// one's place, so a leftover stock_new from an interrupted run has to be dropped first.
TEST_F(Migrations, RebuildTableDropsLeftoversAndClampsWhileCopying) {
  auto db = open();
  sql(db, R"(CREATE TABLE stock (id TEXT PRIMARY KEY, quantity REAL);
INSERT INTO stock VALUES ('a', -3), ('b', 2.5);
CREATE TABLE stock_new (junk TEXT);
INSERT INTO stock_new VALUES ('left over');)");
  // The fields are the table, its new definition, the target columns, the expressions that fill
  // them and the statements run afterwards. The third and fourth pair up by position: quantity is
  // filled from MAX(0, quantity), which turns -3 into 0 so that the row passes the new CHECK
  // instead of failing the copy.
  std::vector<TableRebuild> rebuilds{{"stock",
                                      "CREATE TABLE stock (id TEXT PRIMARY KEY, quantity REAL NOT NULL CHECK (quantity >= 0))",
                                      "id, quantity",
                                      "id, MAX(0, quantity)",
                                      {"CREATE INDEX IF NOT EXISTS idx_stock_q ON stock(quantity)"}}};
  ASSERT_TRUE(rebuild_table(db, rebuilds).has_value());
  EXPECT_EQ(rows(db, "SELECT id, quantity FROM stock ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"a", "0.0"}, {"b", "2.5"}}));
  EXPECT_NE(text(db, "SELECT sql FROM sqlite_master WHERE name = 'stock'").find("CHECK (quantity >= 0)"), std::string::npos);
  // Two names are searched and one may be found: the index. A count of 2 would mean that stock_new
  // is still there.
  EXPECT_EQ(integer(db, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('stock_new', 'idx_stock_q')"), 1);
  // The first failing statement stops the routine with its error.
  std::vector<TableRebuild> bad{{"stock", "CREATE TABLE stock (id TEXT)", "id, nope", "id, nope", {}}};
  EXPECT_FALSE(rebuild_table(db, bad).has_value());
  // The column nope does not exist, so the copy cannot work, and the failed rebuild must leave the
  // old table with both rows.
  EXPECT_EQ(integer(db, "SELECT COUNT(*) FROM stock"), 2);
}

// SQLite has no ADD COLUMN IF NOT EXISTS, so the function has to look for the column first; a
// second call must leave the stored SQL as it is.
TEST_F(Migrations, TaxRoundingColumnIsAddedOnce) {
  auto db = open();
  sql(db, "CREATE TABLE invoices (id TEXT)");
  ASSERT_TRUE(ensure_tax_rounding_column(db, "invoices").has_value());
  const auto after_first = rows(db, "SELECT sql FROM sqlite_master");
  ASSERT_TRUE(ensure_tax_rounding_column(db, "invoices").has_value());
  EXPECT_EQ(rows(db, "SELECT sql FROM sqlite_master"), after_first);
  EXPECT_EQ(text(db, "SELECT type FROM pragma_table_info('invoices') WHERE name = 'tax_rounding'"), "TEXT");
  EXPECT_FALSE(ensure_tax_rounding_column(db, "missing_table").has_value());
}


TEST_F(Migrations, FullScheduleReachesTheCurrentSchema) {
  auto db = open();
  ASSERT_TRUE(migrate(db).has_value());
  EXPECT_EQ(built_steps(), 98);
  EXPECT_EQ(integer(db, "PRAGMA user_version"), 99);
  auto ev = events();
  ASSERT_EQ(ev.size(), 98u);
  EXPECT_EQ(ev.back().payload["current"], 98);
  EXPECT_EQ(ev[66].payload["name"], "Material provenance");
  EXPECT_EQ(ev[87].payload["name"], "Material provenance");
  // Internal tables and the shadow tables of the text index are left out. The underscore in the
  // LIKE pattern asks for at least one more character, so a table named chat_messages_fts itself
  // would be counted.
  EXPECT_EQ(integer(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                        "AND name NOT LIKE 'chat_messages_fts_%'"),
            73);
  // Indexes that SQLite creates by itself for primary keys and UNIQUE rules have no SQL text and
  // are not counted.
  EXPECT_EQ(integer(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"), 125);
  // Stored definitions carry the texts that later runs look for.
  for (const auto& [table, needle] : std::vector<std::pair<std::string, std::string>>{
           {"inventory_transactions", "CHECK (transaction_type IN"},
           {"inventory_transactions", "CHECK (quantity >= 0)"},
           {"inventory_items", "CHECK (quantity_in_stock >= 0)"},
           {"inventory_lots", "CHECK (quantity >= 0)"},
           {"inventory_stock", "CHECK (quantity >= 0)"},
           {"appointment_material_sources", "CHECK (quantity >= 0)"},
           {"appointment_materials_planned", "CHECK (quantity_planned >= 0)"},
           {"appointment_materials_used", "CHECK (quantity_used >= 0)"}}) {
    EXPECT_NE(text(db, "SELECT sql FROM sqlite_master WHERE name = '" + table + "'").find(needle), std::string::npos)
        << table << " lacks " << needle;
  }
  // Selecting the result of LIKE rather than counting matches makes a missing table fail here,
  // since text() would return its marker for an empty result.
  EXPECT_EQ(text(db, "SELECT upper(sql) LIKE '%FOREIGN KEY%' FROM sqlite_master WHERE name = 'notifications'"), "0");
  EXPECT_EQ(text(db, "SELECT upper(sql) LIKE '%UNIQUE%' FROM sqlite_master WHERE name = 'service_materials'"), "0");
}

// The lot and the location are inserted first so that t1 has valid references to keep. t2 names
// ids that exist nowhere and loses both.
TEST_F(Migrations, LedgerRowsAreRepairedWhileTheLedgerIsRebuilt) {
  auto db = migrated();
  sql(db, R"(INSERT INTO inventory_items (id, name, quantity_in_stock) VALUES ('m1', 'Gloves', 10);
INSERT INTO inventory_locations (id, name) VALUES ('loc1', 'Shelf');
INSERT INTO inventory_lots (id, item_id, lot_number, quantity) VALUES ('lot1', 'm1', 'L-1', 3);)");
  // The ledger as it was before it had checks, holding rows a peer could deliver.
  replace_table(db, "inventory_transactions", R"(CREATE TABLE inventory_transactions (
  id TEXT PRIMARY KEY, item_id TEXT NOT NULL, transaction_type TEXT NOT NULL, quantity REAL NOT NULL,
  reference_type TEXT, reference_id TEXT, notes TEXT, created_at TEXT NOT NULL DEFAULT (datetime('now')),
  location_id TEXT, lot_id TEXT,
  FOREIGN KEY (item_id) REFERENCES inventory_items(id) ON DELETE CASCADE))",
                R"(INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, notes, created_at, location_id, lot_id) VALUES
  ('t1', 'm1', 'transfer', -5, NULL, '2024-01-01 00:00:00', 'loc1', 'lot1'),
  ('t2', 'm1', 'add', 3, 'n', '2024-01-02 00:00:00', 'gone', 'gone'),
  ('t3', 'm1', 'weird', 1, 'old note', '2024-01-03 00:00:00', NULL, NULL),
  ('t4', 'm1', 'use', -2, '', '2024-01-04 00:00:00', NULL, NULL))");
  rerun(db);
  // No row is dropped: an unrecognised type becomes unknown and its original word is added to the
  // notes, alone for t1 and after the existing text for t3. Negative quantities become 0, so t1
  // goes from -5 to 0.0, and updated_at is filled from created_at.
  EXPECT_EQ(rows(db, "SELECT id, transaction_type, quantity, notes, location_id, lot_id, updated_at, sync_version, "
                     "applied_quantity FROM inventory_transactions ORDER BY id"),
            (std::vector<std::vector<std::string>>{
                {"t1", "unknown", "0.0", "[unrecognised movement type: transfer]", "loc1", "lot1", "2024-01-01 00:00:00", "1", "<null>"},
                {"t2", "add", "3.0", "n", "<null>", "<null>", "2024-01-02 00:00:00", "1", "<null>"},
                {"t3", "unknown", "1.0", "old note [unrecognised movement type: weird]", "<null>", "<null>", "2024-01-03 00:00:00", "1", "<null>"},
                {"t4", "use", "0.0", "", "<null>", "<null>", "2024-01-04 00:00:00", "1", "<null>"}}));
  EXPECT_FALSE(db.exec("INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity) VALUES ('x', 'm1', 'add', -1)").has_value());
  EXPECT_FALSE(db.exec("INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity) VALUES ('x', 'm1', 'teleport', 1)").has_value());
  // Indexes vanish with the dropped table, so the rebuild must create all seven again.
  EXPECT_EQ(integer(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = 'inventory_transactions' AND sql IS NOT NULL"), 7);
}

// Items are the parent of stock, lots, movements and material rows. Rebuilding them means dropping
// the parent table, and with enforcement on that would delete children by cascade, so the child
// rows are counted afterwards.
TEST_F(Migrations, NegativeStockIsRaisedAndEveryReferencingRowKept) {
  auto db = migrated();
  sql(db, R"(INSERT INTO inventory_locations (id, name) VALUES ('loc1', 'Shelf');
INSERT INTO services (id, name) VALUES ('s1', 'Cleaning');
INSERT INTO patients (id, first_name, last_name) VALUES ('p', 'a', 'b');
INSERT INTO appointments (id, patient_id, date, start_time, end_time) VALUES ('a', 'p', 'd', 's', 'e');)");
  replace_table(db, "inventory_items", R"(CREATE TABLE inventory_items (
  id TEXT PRIMARY KEY, category_id TEXT, name TEXT NOT NULL, description TEXT, sku TEXT,
  unit TEXT NOT NULL DEFAULT 'unit', quantity_in_stock REAL NOT NULL DEFAULT 0, min_stock_alert REAL DEFAULT 10,
  cost_per_unit REAL NOT NULL DEFAULT 0, supplier TEXT, is_active INTEGER DEFAULT 1,
  created_at TEXT NOT NULL DEFAULT (datetime('now')), updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  reserved_quantity REAL NOT NULL DEFAULT 0,
  FOREIGN KEY (category_id) REFERENCES inventory_categories(id) ON DELETE SET NULL))",
                "INSERT INTO inventory_items (id, name, quantity_in_stock, reserved_quantity) VALUES ('m1', 'Gloves', -2, -1), ('m2', 'Gauze', 7, 2)");
  // The children go in after the table was replaced, since enforcement is on again and m1 has to
  // exist for them.
  sql(db, R"(INSERT INTO inventory_stock (id, item_id, location_id, quantity) VALUES ('st1', 'm1', 'loc1', 4);
INSERT INTO inventory_lots (id, item_id, location_id, lot_number, quantity) VALUES ('lot1', 'm1', 'loc1', 'L', 4);
INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, lot_id) VALUES ('t1', 'm1', 'add', 4, 'lot1');
INSERT INTO service_materials (id, service_id, item_id) VALUES ('sm1', 's1', 'm1');
INSERT INTO appointment_materials_planned (id, appointment_id, item_id, quantity_planned) VALUES ('pl1', 'a', 'm1', 1);)");
  rerun(db);
  // Both negative numbers of m1 rise to 0 and the amounts of m2 are untouched. The reserved amount
  // is clamped here and not recomputed: m1 has a plan for 1 and still shows 0.0.
  EXPECT_EQ(rows(db, "SELECT id, quantity_in_stock, reserved_quantity, tracks_lots, sync_version FROM inventory_items ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"m1", "0.0", "0.0", "0", "1"}, {"m2", "7.0", "2.0", "0", "1"}}));
  EXPECT_EQ(integer(db, "SELECT (SELECT COUNT(*) FROM inventory_stock WHERE item_id = 'm1') + (SELECT COUNT(*) FROM "
                        "inventory_lots WHERE item_id = 'm1') + (SELECT COUNT(*) FROM inventory_transactions WHERE "
                        "item_id = 'm1' AND lot_id = 'lot1') + (SELECT COUNT(*) FROM service_materials WHERE item_id = "
                        "'m1') + (SELECT COUNT(*) FROM appointment_materials_planned WHERE item_id = 'm1')"),
            5);
  EXPECT_EQ(integer(db, "PRAGMA foreign_keys"), 1);
  EXPECT_TRUE(rows(db, "PRAGMA foreign_key_check").empty());
  EXPECT_FALSE(db.exec("UPDATE inventory_items SET quantity_in_stock = -1 WHERE id = 'm2'").has_value());
  // The rebuilt parent still cascades to its children.
  sql(db, "DELETE FROM inventory_items WHERE id = 'm1'");
  EXPECT_EQ(integer(db, "SELECT COUNT(*) FROM inventory_stock"), 0);
}

TEST_F(Migrations, WithdrawnInvoicesTheirRatesAndTheirRowCoverage) {
  auto db = migrated();
  sql(db, R"(INSERT INTO patients (id, first_name, last_name) VALUES ('p', 'a', 'b');
INSERT INTO invoices (id, invoice_number, patient_id, issue_date, status, is_deleted, subtotal, total, amount_paid, sync_version) VALUES
  ('i1', 'F1', 'p', 'd', 'paid', 1, 100, 100, 100, 4),
  ('i2', 'F2', 'p', 'd', 'draft', 1, 50, 50, 0, 1),
  ('i3', 'F3', 'p', 'd', 'cancelled', 0, 10, 10, 0, 1);
INSERT INTO payments (id, invoice_id, amount, payment_date) VALUES ('pay1', 'i1', 100, 'd');
INSERT INTO invoice_items (id, invoice_id, description, quantity, unit_price, total) VALUES ('l1', 'i1', 'x', 1, 100, 100);
INSERT INTO invoices (id, invoice_number, patient_id, issue_date, subtotal, discount_amount, tax_amount, tax_rate, tax_base, total) VALUES
  ('i4', 'F4', 'p', 'd', 100, 20, 16, NULL, 'post_discount', 96),
  ('i5', 'F5', 'p', 'd', 100, 20, 16, 0, NULL, 96),
  ('i6', 'F6', 'p', 'd', 0, 0, 5, NULL, NULL, 5);
DELETE FROM sync_changelog;)");
  rerun(db);
  // An invoice flagged as deleted gets withdrawal 2 and a merely cancelled one gets 1, and all
  // three end as cancelled. i1 has a payment, so its deleted flag is taken back; i2 has none and
  // remains deleted.
  EXPECT_EQ(rows(db, "SELECT id, withdrawal, is_deleted, status FROM invoices WHERE id IN ('i1', 'i2', 'i3') ORDER BY id"),
            (std::vector<std::vector<std::string>>{
                {"i1", "2", "0", "cancelled"}, {"i2", "2", "1", "cancelled"}, {"i3", "1", "0", "cancelled"}}));
  // Only the invoice whose deleted flag was taken back gets an entry, with the row's own sync
  // version 4 and the device id from the context. The changelog was emptied before the run so that
  // older entries cannot be mistaken for it.
  EXPECT_EQ(rows(db, "SELECT entity_type, entity_id, operation, data, sync_version, device_id, is_synced, length(id) FROM sync_changelog"),
            (std::vector<std::vector<std::string>>{
                {"invoice", "i1", "update", "{}", "4", "feedfacefeedfacefeedfacefeedface", "0", "36"}}));
  // The rate is worked out from the amounts. i4 taxes the discounted sum, so 16 / (100 - 20) is 20
  // percent; i5 has no tax base and uses the full subtotal, so 16 / 100 is 16 percent, even though
  // its stored rate was 0. i6 has a subtotal of 0 and nothing to divide by, so its rate stays
  // null.
  EXPECT_EQ(rows(db, "SELECT id, tax_rate FROM invoices WHERE id IN ('i4', 'i5', 'i6') ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"i4", "20.0"}, {"i5", "16.0"}, {"i6", "<null>"}}));
  // Old invoices are judged once against their rows: i1's line and payment account for it.
  EXPECT_EQ(text(db, "SELECT lines_complete || '/' || payments_complete FROM legacy_invoice_rows WHERE invoice_id = 'i1'"), "1/1");
  // i2 has a subtotal of 50 and no line, so its lines are incomplete, while nothing was paid and
  // no payment is needed to explain that.
  EXPECT_EQ(text(db, "SELECT lines_complete || '/' || payments_complete FROM legacy_invoice_rows WHERE invoice_id = 'i2'"), "0/1");
  EXPECT_EQ(integer(db, "SELECT COUNT(*) FROM legacy_invoice_rows"), 6);
  // Nothing more happens on the next run.
  rerun(db);
  EXPECT_EQ(integer(db, "SELECT COUNT(*) FROM sync_changelog"), 1);
}

// A delivery is a ledger row that refers to the order, and it counts only while it is not deleted
// itself: d1 is deleted, so po1 is treated as never delivered.
TEST_F(Migrations, PurchaseOrderStatesFollowWithdrawalAndDeliveries) {
  auto db = migrated();
  sql(db, R"(INSERT INTO inventory_items (id, name) VALUES ('m1', 'x');
INSERT INTO purchase_orders (id, status, is_deleted) VALUES
  ('po1', 'ordered', 1), ('po2', 'ordered', 0), ('po3', 'ordered', 1), ('po4', 'cancelled', 0), ('po5', 'draft', 0);
INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, reference_type, reference_id, is_deleted) VALUES
  ('d1', 'm1', 'add', 1, 'purchase_order', 'po1', 1),
  ('d2', 'm1', 'add', 1, 'purchase_order', 'po2', 0),
  ('d3', 'm1', 'add', 1, 'purchase_order', 'po3', 0);)");
  rerun(db);
  // A live delivery has two effects: it moves po2 from ordered to received, and it takes the
  // deleted flag off po3, which still ends as cancelled. Withdrawal is 2 for orders flagged as
  // deleted, 1 for po4, which was just cancelled, and 0 for the rest.
  EXPECT_EQ(rows(db, "SELECT id, withdrawal, is_deleted, status FROM purchase_orders ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"po1", "2", "1", "cancelled"},
                                                   {"po2", "0", "0", "received"},
                                                   {"po3", "2", "0", "cancelled"},
                                                   {"po4", "1", "0", "cancelled"},
                                                   {"po5", "0", "0", "draft"}}));
}

// The new id is built from the appointment and the provider, cal-a1-google for x1, so devices that
// hold the same link arrive at the same id. An id already in that form, like cal-a2-microsoft, is
// left alone.
TEST_F(Migrations, CalendarLinkIdsAreRewrittenWithTheirReferences) {
  auto db = migrated();
  sql(db, R"(INSERT INTO calendar_sync_links (id, appointment_id, provider) VALUES
  ('x1', 'a1', 'google'), ('cal-a2-microsoft', 'a2', 'microsoft');
INSERT INTO field_timestamps (entity_type, entity_id, field_name, updated_at, device_id) VALUES
  ('calendar_sync_link', 'x1', 'etag', 't', 'd'), ('calendar_sync_link', 'cal-a2-microsoft', 'etag', 't', 'd'),
  ('appointment', 'x1', 'notes', 't', 'd');
INSERT INTO sync_changelog (id, entity_type, entity_id, operation, data, sync_version, device_id) VALUES
  ('c1', 'calendar_sync_link', 'x1', 'update', '{}', 1, 'd');)");
  rerun(db);
  EXPECT_EQ(rows(db, "SELECT id FROM calendar_sync_links ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"cal-a1-google"}, {"cal-a2-microsoft"}}));
  // The appointment that happens to be called x1 keeps its stamp, so the rewrite must match on the
  // entity type and not on the id alone.
  EXPECT_EQ(rows(db, "SELECT entity_type, entity_id FROM field_timestamps ORDER BY entity_type, entity_id"),
            (std::vector<std::vector<std::string>>{{"appointment", "x1"},
                                                   {"calendar_sync_link", "cal-a1-google"},
                                                   {"calendar_sync_link", "cal-a2-microsoft"}}));
  EXPECT_EQ(text(db, "SELECT entity_id FROM sync_changelog WHERE id = 'c1'"), "cal-a1-google");
}

// The setup undoes what the step created and then puts a table under the name of one of its
// indexes, which makes that CREATE INDEX fail. The indexes are dropped before the columns because
// SQLite refuses to drop a column that an index uses.
TEST_F(Migrations, VisitCompletionStepIsAllOrNothing) {
  auto db = migrated();
  sql(db, R"(DROP INDEX idx_apt_materials_used_completion;
DROP INDEX idx_inv_trans_ref_completion;
DROP INDEX idx_visit_completions_apt;
DROP INDEX idx_visit_completion_lines_apt;
DROP TABLE visit_completions;
DROP TABLE visit_completion_lines;
ALTER TABLE appointment_materials_used DROP COLUMN completion_id;
ALTER TABLE inventory_transactions DROP COLUMN completion_id;
CREATE TABLE idx_inv_trans_ref_completion (x);
PRAGMA user_version = 0;)");
  auto r = migrate(db);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("idx_inv_trans_ref_completion"), std::string::npos) << r.error();
  EXPECT_EQ(integer(db, "PRAGMA user_version"), 0);
  // No column, table or index of the step may remain, including those made before the failing
  // statement: the step is undone as a whole.
  EXPECT_EQ(integer(db, "SELECT COUNT(*) FROM pragma_table_info('appointment_materials_used') WHERE name = 'completion_id'"), 0);
  EXPECT_EQ(integer(db, "SELECT COUNT(*) FROM pragma_table_info('inventory_transactions') WHERE name = 'completion_id'"), 0);
  EXPECT_EQ(integer(db, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('visit_completions', 'visit_completion_lines', "
                        "'idx_visit_completions_apt', 'idx_visit_completion_lines_apt', 'idx_apt_materials_used_completion')"),
            0);
  sql(db, "DROP TABLE idx_inv_trans_ref_completion");
  rerun(db);
  // Two tables and four indexes. The condition on sql leaves out the automatic indexes, whose
  // names contain the table name and would match the pattern.
  EXPECT_EQ(integer(db, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%completion%' AND sql IS NOT NULL"), 6);
}

// Duplicate keys would make the unique index impossible to build and so fail each run. The index
// is dropped first because the duplicates could not be inserted while it exists.
TEST_F(Migrations, DuplicatePaymentKeysNoLongerBlockTheStart) {
  auto db = migrated();
  sql(db, R"(DROP INDEX idx_payments_idempotency;
INSERT INTO patients (id, first_name, last_name) VALUES ('p', 'a', 'b');
INSERT INTO invoices (id, invoice_number, patient_id, issue_date) VALUES ('i', 'F', 'p', 'd');
INSERT INTO payments (id, invoice_id, amount, payment_date, idempotency_key, created_at) VALUES
  ('late', 'i', 1, 'd', 'k', '2024-01-03 00:00:00'),
  ('first', 'i', 1, 'd', 'k', '2024-01-01 00:00:00'),
  ('same-time-b', 'i', 1, 'd', 'k2', '2024-01-05 00:00:00'),
  ('same-time-a', 'i', 1, 'd', 'k2', '2024-01-05 00:00:00'),
  ('plain1', 'i', 1, 'd', NULL, '2024-01-01 00:00:00'),
  ('plain2', 'i', 1, 'd', NULL, '2024-01-01 00:00:00'),
  ('single', 'i', 1, 'd', 'k3', '2024-01-09 00:00:00');)");
  rerun(db);
  // One payment per key keeps it, the one created first: first wins over late although it was
  // inserted second. On equal times the row inserted earlier keeps the key, here same-time-b,
  // whose id sorts after same-time-a. Payments without a key are unaffected, as a unique index
  // accepts many nulls.
  EXPECT_EQ(rows(db, "SELECT id, idempotency_key FROM payments ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"first", "k"},
                                                   {"late", "<null>"},
                                                   {"plain1", "<null>"},
                                                   {"plain2", "<null>"},
                                                   {"same-time-a", "<null>"},
                                                   {"same-time-b", "k2"},
                                                   {"single", "k3"}}));
  EXPECT_EQ(integer(db, "SELECT COUNT(*) FROM payments"), 7);
  EXPECT_EQ(integer(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_payments_idempotency'"), 1);
  EXPECT_FALSE(db.exec("INSERT INTO payments (id, invoice_id, amount, payment_date, idempotency_key) VALUES ('z', 'i', 1, 'd', 'k')").has_value());
}

// A plan's quantity is the sum of its sources. Clamping s1 from -3 to 0 changes that sum, so the
// plan and the item's reserved amount have to be worked out again.
TEST_F(Migrations, NegativeProvenanceIsClampedAndItsPlanRederived) {
  auto db = migrated();
  sql(db, R"(INSERT INTO patients (id, first_name, last_name) VALUES ('p', 'a', 'b');
INSERT INTO appointments (id, patient_id, date, start_time, end_time) VALUES ('a', 'p', 'd', 's', 'e');
INSERT INTO inventory_items (id, name, quantity_in_stock) VALUES ('m1', 'x', 10);
INSERT INTO appointment_materials_planned (id, appointment_id, item_id, quantity_planned) VALUES ('pl1', 'a', 'm1', 1);)");
  replace_table(db, "appointment_material_sources", R"(CREATE TABLE appointment_material_sources (
  id TEXT PRIMARY KEY, appointment_id TEXT NOT NULL, planned_id TEXT NOT NULL, item_id TEXT NOT NULL,
  source_kind TEXT NOT NULL, source_id TEXT NOT NULL, quantity REAL NOT NULL DEFAULT 0,
  sync_version INTEGER NOT NULL DEFAULT 1, is_deleted INTEGER NOT NULL DEFAULT 0, last_modified_device TEXT,
  is_sample INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))))",
                R"(INSERT INTO appointment_material_sources (id, appointment_id, planned_id, item_id, source_kind, source_id, quantity) VALUES
  ('s1', 'a', 'pl1', 'm1', 'service', 'svc-line', -3), ('s2', 'a', 'pl1', 'm1', 'service', 'svc-line-2', 4))");
  rerun(db);
  EXPECT_EQ(rows(db, "SELECT id, quantity FROM appointment_material_sources ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"s1", "0.0"}, {"s2", "4.0"}}));
  // 0 + 4 gives 4.0. Summing before the clamp would give -3 + 4 = 1, which is also the quantity
  // the plan started with, so the order of the two operations shows in this value.
  EXPECT_EQ(text(db, "SELECT quantity_planned FROM appointment_materials_planned WHERE id = 'pl1'"), "4.0");
  EXPECT_EQ(text(db, "SELECT reserved_quantity FROM inventory_items WHERE id = 'm1'"), "4.0");
}

TEST_F(Migrations, OldDeliveriesAreLinkedToTheirSingleMatchingOrder) {
  auto db = migrated();
  sql(db, R"(INSERT INTO inventory_items (id, name) VALUES ('m1', 'x'), ('m2', 'y'), ('m3', 'z');
INSERT INTO purchase_orders (id, vendor, status, lines) VALUES
  ('po-acme', 'Acme', 'received', '[{"item_id":"m1"}]'),
  ('po-b1', 'Beta', 'received', '[{"item_id":"m2"}]'),
  ('po-b2', 'Beta', 'received', '[{"item_id":"m2"}]'),
  ('po-none', NULL, 'received', '[{"item_id":"m3"}]');
INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, notes) VALUES
  ('t1', 'm1', 'add', 1, 'Received PO (Acme)'),
  ('t2', 'm2', 'add', 1, 'Received PO (Beta)'),
  ('t3', 'm3', 'add', 1, 'Received PO'),
  ('t4', 'm1', 'add', 1, 'Received PO (Other)'),
  ('t5', 'm1', 'use', 1, 'Received PO (Acme)');)");
  rerun(db);
  // t1 finds po-acme alone. t2 fits both Beta orders and is left unlinked instead of guessed at.
  // t3 names no vendor and matches the order without one, t4 names a vendor with no order, and t5
  // is a use and not a delivery.
  EXPECT_EQ(rows(db, "SELECT id, reference_type, reference_id FROM inventory_transactions ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"t1", "purchase_order", "po-acme"},
                                                   {"t2", "<null>", "<null>"},
                                                   {"t3", "purchase_order", "po-none"},
                                                   {"t4", "<null>", "<null>"},
                                                   {"t5", "<null>", "<null>"}}));
}

// New columns are filled from older ones, and a filled value takes over the time and device of the
// field it came from. With a fresh stamp, a value derived on this device would look like a newer
// edit than the one it was derived from.
TEST_F(Migrations, BackfilledColumnsGetTheStampsOfTheirSources) {
  auto db = migrated();
  sql(db, R"(INSERT INTO patients (id, first_name, last_name) VALUES ('p', 'a', 'b');
INSERT INTO appointments (id, patient_id, date, start_time, end_time, staff_id, assignment_status, reminded_at) VALUES
  ('a1', 'p', '2024-05-01', '10:00', '11:00', 's1', 'accepted', 'r'),
  ('a2', 'p', '2024-05-01', '10:00', '11:00', 's2', 'pending', NULL),
  ('a3', 'p', '2024-05-01', '10:00', '11:00', 's3', 'declined', NULL);
INSERT INTO patient_recare (id, patient_id, recare_type, reminded_at) VALUES ('r1', 'p', 'cleaning', 'r');
INSERT INTO field_timestamps (entity_type, entity_id, field_name, updated_at, device_id) VALUES
  ('appointment', 'a1', 'assignment_status', 'T1', 'D1'),
  ('appointment', 'a1', 'reminded_at', 'T2', 'D2'),
  ('patient_recare', 'r1', 'reminded_at', 'T3', 'D3');)");
  rerun(db);
  // The acceptance is filled for accepted and declined alike, so a1 and a3 get their staff id and
  // the pending a2 gets none. reminded_for joins date and start time, and only where a reminder
  // was recorded.
  EXPECT_EQ(rows(db, "SELECT id, accepted_by_staff_id, reminded_for FROM appointments ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"a1", "s1", "2024-05-01 10:00"}, {"a2", "<null>", "<null>"}, {"a3", "s3", "<null>"}}));
  EXPECT_EQ(text(db, "SELECT reminded_for FROM patient_recare"), "");
  // a3 got a value but has no row here, because its assignment_status had no stamp to copy. The
  // hash is taken over the value as JSON text, so s1 is hashed with its quotes.
  EXPECT_EQ(rows(db, "SELECT entity_id, field_name, updated_at, device_id, value_hash FROM field_timestamps WHERE "
                     "field_name IN ('accepted_by_staff_id', 'reminded_for') ORDER BY entity_id, field_name"),
            (std::vector<std::vector<std::string>>{
                {"a1", "accepted_by_staff_id", "T1", "D1", kalvoro::sha256_hex("\"s1\"")},
                {"a1", "reminded_for", "T2", "D2", kalvoro::sha256_hex("\"2024-05-01 10:00\"")},
                {"r1", "reminded_for", "T3", "D3", kalvoro::sha256_hex("\"\"")}}));
}

// A line booked as another expense is not stock use, so u1 loses its item and no longer counts
// against the plan.
TEST_F(Migrations, OtherExpenseLinesLoseTheirItemAndReservationsFollow) {
  auto db = migrated();
  sql(db, R"(INSERT INTO patients (id, first_name, last_name) VALUES ('p', 'a', 'b');
INSERT INTO appointments (id, patient_id, date, start_time, end_time) VALUES ('a', 'p', 'd', 's', 'e');
INSERT INTO inventory_items (id, name, reserved_quantity) VALUES ('m1', 'x', 9);
INSERT INTO appointment_materials_planned (id, appointment_id, item_id, quantity_planned) VALUES ('pl', 'a', 'm1', 3);
INSERT INTO appointment_materials_used (id, appointment_id, item_id, quantity_used, is_other_expense) VALUES
  ('u1', 'a', 'm1', 1, 1), ('u2', 'a', 'm1', 1, 0);)");
  rerun(db);
  EXPECT_EQ(rows(db, "SELECT id, item_id FROM appointment_materials_used ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"u1", "<null>"}, {"u2", "m1"}}));
  // 3 planned less the 1 used by u2 leaves 2. Counting u1 as well would give 1, and the 9 set at
  // the start would survive if nothing were recomputed.
  EXPECT_EQ(text(db, "SELECT reserved_quantity FROM inventory_items"), "2.0");
}

// The row belongs to a user id that is not in users, which replace_table() can insert because
// enforcement is off at that moment. The key is written in lower case, so the step has to
// recognise it in that spelling too.
TEST_F(Migrations, NotificationsLoseTheirUsersKeyButNotTheirRows) {
  auto db = migrated();
  replace_table(db, "notifications", R"(CREATE TABLE notifications (
  id TEXT PRIMARY KEY, user_id TEXT NOT NULL, type TEXT NOT NULL, title TEXT NOT NULL, message TEXT NOT NULL,
  entity_type TEXT, entity_id TEXT, action_url TEXT, is_read INTEGER DEFAULT 0, is_dismissed INTEGER DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')), read_at TEXT, expires_at TEXT, priority TEXT DEFAULT 'normal',
  metadata TEXT, foreign key (user_id) references users(id) on delete cascade))",
                "INSERT INTO notifications (id, user_id, type, title, message, is_read, created_at) VALUES ('n1', 'member-without-user', 't', 'T', 'M', 1, 'c')");
  rerun(db);
  EXPECT_EQ(rows(db, "SELECT id, user_id, type, title, message, is_read, created_at, priority FROM notifications"),
            (std::vector<std::vector<std::string>>{{"n1", "member-without-user", "t", "T", "M", "1", "c", "normal"}}));
  EXPECT_EQ(integer(db, "SELECT COUNT(*) FROM pragma_foreign_key_list('notifications')"), 0);
  EXPECT_EQ(integer(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = 'notifications' AND sql IS NOT NULL"), 5);
}

// The three stock tables are rebuilt as one unit. A view under the temporary name of one of them
// makes the unit fail, and the test checks that nothing of the other two rebuilds is left behind.
TEST_F(Migrations, FailedStockRebuildLeavesTheOldTablesAndEnforcementOn) {
  auto db = migrated();
  replace_table(db, "inventory_items", R"(CREATE TABLE inventory_items (
  id TEXT PRIMARY KEY, category_id TEXT, name TEXT NOT NULL, description TEXT, sku TEXT,
  unit TEXT NOT NULL DEFAULT 'unit', quantity_in_stock REAL NOT NULL DEFAULT 0, min_stock_alert REAL DEFAULT 10,
  cost_per_unit REAL NOT NULL DEFAULT 0, supplier TEXT, is_active INTEGER DEFAULT 1,
  created_at TEXT NOT NULL DEFAULT (datetime('now')), updated_at TEXT NOT NULL DEFAULT (datetime('now'))))",
                "INSERT INTO inventory_items (id, name, quantity_in_stock) VALUES ('m1', 'Gloves', -2)");
  // The last of the three rebuilds cannot clear its leftover name.
  sql(db, "CREATE VIEW inventory_stock_new AS SELECT 1; PRAGMA user_version = 0");
  auto r = migrate(db);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("inventory_stock_new"), std::string::npos) << r.error();
  // A connection that kept enforcement off after the failure would silently accept orphaned rows
  // from then on, so the error path must restore it.
  EXPECT_EQ(integer(db, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(integer(db, "PRAGMA user_version"), 0);
  // The old definition without checks is still there, together with the -2 that the rebuild would
  // have raised to 0.
  EXPECT_EQ(text(db, "SELECT sql LIKE '%CHECK%' FROM sqlite_master WHERE name = 'inventory_items'"), "0");
  EXPECT_EQ(text(db, "SELECT quantity_in_stock FROM inventory_items"), "-2.0");
  EXPECT_EQ(integer(db, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('inventory_items_new', 'inventory_lots_new')"), 0);
  sql(db, "DROP VIEW inventory_stock_new");
  rerun(db);
  EXPECT_EQ(text(db, "SELECT quantity_in_stock FROM inventory_items"), "0.0");
}

}  // namespace
