// Start-up and the write path under faults, on real SQLCipher files: schema steps cut short at any
// statement, two first starts minting the database key together (real keyring), transactions that
// SQLite ends inside a statement, file modes and links, and the write clock.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/app_context.hpp"
#include "core/ids.hpp"
#include "core/keyring.hpp"
#include "store/connect.hpp"
#include "database/encryption.hpp"
#include "database/migrations/runner.hpp"
#include "database/active_database.hpp"
#include "database/open.hpp"
#include "support/open_support.hpp"
#include "domains/patients/patients.hpp"
#include "support/query_rows.hpp"
#include "support/scoped_keyring.hpp"
#include "support/temp_dir.hpp"

// Runs the schema steps, the patient commands and the whole opening against temporary files,
// spoils one thing at a time and compares what is left with a known good state. SchemaFiles keeps
// the shape of one complete run as its reference; files cut short by hand or by a kill are
// migrated again and must match it. WriteFaults opens through AppContext and compares the rows of
// one patient before and after a command that fails. Tests that need a second process or a
// separate session run this same binary again, steered by environment variables, and those that
// share the session's real database key hold a RealKeyTurn.
extern char** environ;

namespace kalvoro::db {
namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::string>>;
using patients::UpdatePatientInput;
using patients::update_patient;
using patients::delete_patient;

// Only the exact value "1" turns these tests on. When the variable is unset or holds something
// else, the callers skip instead of failing, because they read and write a real keyring.
bool secret_service_available() {
  const char* enabled = std::getenv("KALVORO_TEST_SECRET_SERVICE");
  return enabled && std::string_view(enabled) == "1";
}

constexpr const char* kKeyText = "\"x'6A1F0C3D5E7B9A2C4E6F8091A2B3C4D5E6F708192A3B4C5D6E7F8091A2B3C4D'\"";

// The key must come first: SQLCipher needs it before a statement reads or writes the file.
// foreign_keys is a switch of the connection, not of the file, so each opening has to turn it on
// again, and expect_sound_after_restart checks that it is still on after the migration.
Connection open_keyed(const fs::path& file) {
  auto c = Connection::open(file.string());
  EXPECT_TRUE(c.has_value()) << c.error();
  // Process kills are the fault here, not power loss: the syncs only cost time.
  auto r = c->exec(std::string("PRAGMA key = ") + kKeyText + "; PRAGMA foreign_keys = ON; PRAGMA synchronous = OFF");
  EXPECT_TRUE(r.has_value()) << r.error();
  return std::move(*c);
}

Rows rows(Connection& db, std::string_view q) { return kalvoro::testing::query_rows(db, q); }
// A query without rows gives "<no row>" instead of an empty string, so a missing row cannot pass
// for a stored empty value in a comparison.
std::string first(Connection& db, std::string_view q) {
  auto r = rows(db, q);
  return r.empty() || r[0].empty() ? "<no row>" : r[0][0];
}

// Used where a test calls the entries of step_table() itself, without run_migrations around them.
migrations::StepContext step_context() { return {"feedfacefeedfacefeedfacefeedface", migrations::insert_sync_change}; }

Status migrate(Connection& db) { return migrations::run_migrations(db, nullptr, migrations::default_migration_hooks()); }

// The program's own tables (not SQLite's, nor the search index's shadow tables) and the indexes
// it declares (not those SQLite makes for keys).
constexpr std::string_view kTableCount =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' AND name NOT IN "
    "(SELECT m.name || s.suffix FROM sqlite_master m, (SELECT '_data' AS suffix UNION SELECT '_idx' UNION SELECT "
    "'_content' UNION SELECT '_docsize' UNION SELECT '_config') s WHERE m.sql LIKE 'CREATE VIRTUAL TABLE%')";
// SQLite stores NULL as the sql text of the indexes it makes for PRIMARY KEY and UNIQUE
// constraints, so this condition leaves those made by a CREATE INDEX statement.
constexpr std::string_view kIndexCount = "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL";

// What the program sees of a schema: tables, indexes, every table's columns, and the version.
struct Shape {
  // The values stay as the text SQLite returned, so the defaulted comparison is plain string
  // equality over the four of them. Two schemas with equal counts but one differing column are
  // still unequal.
  std::string tables, indexes, columns, version;
  bool operator==(const Shape&) const = default;
};
// The columns are listed as table.column, sorted by name, so their physical order does not count.
// A file whose columns were added in another order than in an uninterrupted run still compares
// equal; a missing or extra column does not.
Shape shape_of(Connection& db) {
  Shape s;
  s.tables = first(db, kTableCount);
  s.indexes = first(db, kIndexCount);
  for (auto& r : rows(db, "SELECT m.name || '.' || p.name FROM sqlite_master m, pragma_table_info(m.name) p "
                          "WHERE m.type = 'table' ORDER BY m.name, p.name"))
    s.columns += r[0] + "\n";
  s.version = first(db, "PRAGMA user_version");
  return s;
}
// The column list is left out to keep failure messages short. When two shapes print alike and
// still compare unequal, the difference is in the columns.
std::ostream& operator<<(std::ostream& o, const Shape& s) {
  return o << "tables=" << s.tables << " indexes=" << s.indexes << " version=" << s.version;
}

class SchemaFiles : public ::testing::Test {
 protected:
  // The reference is built once per process, at the first call, and shared by the tests of this
  // fixture. The temporary folder and its connection are gone before the lambda returns; the Shape
  // holds only strings, so nothing refers back to them.
  static const Shape& fresh() {
    static const Shape shape = [] {
      testing::MemoryTempDir d;
      auto db = open_keyed(d.path() / "ref.db");
      EXPECT_TRUE(migrate(db).has_value());
      return shape_of(db);
    }();
    return shape;
  }
  testing::MemoryTempDir dir;
};

// The two counts are pinned by hand, so a step that adds or drops a table or an index must change
// them here too. The other schema tests compare with fresh() and would not notice a table lost in
// the reference run itself.
TEST_F(SchemaFiles, AFreshStartHasTheFullSchema) {
  EXPECT_EQ(fresh().tables, "73");
  EXPECT_EQ(fresh().indexes, "125");
  EXPECT_EQ(fresh().version, std::to_string(migrations::kSchemaVersion));
}

// Files an earlier program left after being stopped inside a step: the step had committed some of
// its statements one by one. Every later start must finish them.
TEST_F(SchemaFiles, PartialStepsLeftByAnInterruptedStartAreCompleted) {
  struct Partial {
    const char* name;
    // The value 13 means that steps 1 to 12 run whole and the statements of the case then stand
    // for the part of step 13 that was reached.
    int before_step;  // steps before this one ran whole
    std::vector<const char*> statements;
  };
  const Partial cases[] = {
      {"patients batch stopped after two columns", 2,
       {"ALTER TABLE patients ADD COLUMN postal_code TEXT", "ALTER TABLE patients ADD COLUMN country TEXT DEFAULT 'AR'"}},
      {"sync columns stopped inside the first table", 13,
       {"ALTER TABLE patients ADD COLUMN sync_version INTEGER DEFAULT 1"}},
      {"sync columns stopped inside the third table", 13,
       {"ALTER TABLE patients ADD COLUMN sync_version INTEGER DEFAULT 1",
        "ALTER TABLE patients ADD COLUMN is_deleted INTEGER DEFAULT 0",
        "ALTER TABLE patients ADD COLUMN last_modified_device TEXT",
        "ALTER TABLE appointments ADD COLUMN sync_version INTEGER DEFAULT 1",
        "ALTER TABLE appointments ADD COLUMN is_deleted INTEGER DEFAULT 0",
        "ALTER TABLE appointments ADD COLUMN last_modified_device TEXT",
        "ALTER TABLE records ADD COLUMN sync_version INTEGER DEFAULT 1"}},
      {"assignment columns stopped after the first", 15, {"ALTER TABLE appointments ADD COLUMN assignment_status TEXT"}},
      {"assignment columns in place, indexes missing", 15,
       {"ALTER TABLE appointments ADD COLUMN assignment_status TEXT", "ALTER TABLE appointments ADD COLUMN assigned_by TEXT",
        "ALTER TABLE appointments ADD COLUMN assigned_at TEXT"}},
      {"assignment columns and one index", 15,
       {"ALTER TABLE appointments ADD COLUMN assignment_status TEXT", "ALTER TABLE appointments ADD COLUMN assigned_by TEXT",
        "ALTER TABLE appointments ADD COLUMN assigned_at TEXT",
        "CREATE INDEX IF NOT EXISTS idx_appointments_staff ON appointments(staff_id)"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = open_keyed(dir.path() / ("partial-" + std::to_string(n++) + ".db"));
    // Steps count from 1 and the table from 0, hence step - 1. For before_step 2 the loop runs
    // just step_table()[0]; the steps are called directly, so the file stops exactly there and the
    // runner does not carry on to the end.
    for (int step = 1; step < c.before_step; ++step) {
      auto r = migrations::step_table()[step - 1].run(db, step_context());
      ASSERT_TRUE(r.has_value()) << "step " << step << ": " << r.error();
    }
    // Each statement runs outside an explicit transaction and so commits by itself, which leaves
    // the file as a stopped process would have left it. The order matters: the cases list the
    // columns in the order in which they were added.
    for (const char* sql : c.statements) ASSERT_TRUE(db.exec(sql).has_value()) << sql;
    auto r = migrate(db);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(shape_of(db), fresh());
    // And the next start finds nothing left to do.
    ASSERT_TRUE(db.exec("PRAGMA user_version = 0").has_value());
    // SQLite refuses to add a column that already exists. With the version back at 0, success here
    // means that the run copes with columns, tables and indexes that are already in place, and the
    // comparison after it that nothing was added twice or lost.
    ASSERT_TRUE(migrate(db).has_value());
    EXPECT_EQ(shape_of(db), fresh());
  }
}

// A first start killed before any one statement of the schema steps: the next start completes
// the schema and the file is sound.
struct KillAt {
  long target = 0;      // the n-th statement (1-based), or 0
  const char* prefix;   // or the first statement whose text starts so
  // Counts up with each statement event and is never reset, so a KillAt serves one run.
  // start_killed takes its KillAt by value, which gives each child a count that starts at 0.
  long seen = 0;
};

// SQLite calls this as a statement begins to run, before its work is done, with the SQL text in x;
// for a trigger that starts, x is a comment naming it, and that counts as an event too. A kill at
// n therefore leaves the first n - 1 events behind it and the n-th undone.
int kill_trace(unsigned type, void* arg, void*, void* x) {
  auto* k = static_cast<KillAt*>(arg);
  if (type != SQLITE_TRACE_STMT) return 0;
  ++k->seen;
  const char* sql = static_cast<const char*>(x);
  // The prefix is compared byte by byte from the start of the text, so case and spacing must match
  // the migration's SQL. A target of 0 or a null prefix switches that condition off, and with both
  // off, as in statements_of_a_fresh_start, the function only counts.
  if ((k->target && k->seen == k->target) || (k->prefix && sql && std::strncmp(sql, k->prefix, std::strlen(k->prefix)) == 0))
    ::raise(SIGKILL);
  return 0;
}

long statements_of_a_fresh_start(const fs::path& file) {
  KillAt count{0, nullptr};
  auto db = open_keyed(file);
  sqlite3_trace_v2(db.handle(), SQLITE_TRACE_STMT, &kill_trace, &count);
  EXPECT_TRUE(migrate(db).has_value());
  // An empty event mask takes the callback off, so nothing that runs later is added to the count.
  sqlite3_trace_v2(db.handle(), 0, nullptr, nullptr);
  return count.seen;
}

// Runs the first start in a child killed at `at`; true when the kill happened.
bool start_killed(const fs::path& file, KillAt at) {
  // The connection is opened in the child, after the fork, because a SQLite connection must not be
  // carried across one. SIGKILL cannot be caught: no destructor and no rollback runs, and whatever
  // journal there is stays beside the file for the next opening to deal with.
  pid_t child = ::fork();
  if (child == 0) {
    auto db = open_keyed(file);
    sqlite3_trace_v2(db.handle(), SQLITE_TRACE_STMT, &kill_trace, &at);
    (void)migrate(db);
    ::_exit(0);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  // A child that got through the migration leaves with _exit(0), which gives false here. That
  // happens when the target lies past the last statement or no statement starts with the prefix,
  // so a migration whose SQL was reworded shows up as a failed expectation instead of a kill that
  // never took place.
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// The first opening after the kill. Reading the file lets SQLite undo an unfinished transaction
// from its journal, and migrate then goes on from what had been committed. ASSERT needs a function
// returning void and leaves only this one, so the caller's loop goes on with the next kill.
void expect_sound_after_restart(const fs::path& file, const Shape& fresh, const std::string& what) {
  auto db = open_keyed(file);
  auto r = migrate(db);
  ASSERT_TRUE(r.has_value()) << what << ": " << r.error();
  EXPECT_EQ(shape_of(db), fresh) << what;
  EXPECT_EQ(first(db, "PRAGMA integrity_check"), "ok") << what;
  EXPECT_EQ(first(db, "SELECT COUNT(*) FROM pragma_foreign_key_check"), "0") << what;
  // A migration that turns foreign keys off for a table rebuild must turn them on again, or the
  // connection would go on without enforcing them.
  EXPECT_EQ(first(db, "PRAGMA foreign_keys"), "1") << what;
}

// Fifty-six kills in all, in seven slices that run side by side.
class SchemaKills : public SchemaFiles, public ::testing::WithParamInterface<int> {};

TEST_P(SchemaKills, AFirstStartKilledAtAnyStatementIsCompletedByTheNext) {
  // Each of the seven instances counts for itself. The run must give the same number of statements
  // each time, since the kill points below are derived from it.
  const long total = statements_of_a_fresh_start(dir.path() / "count.db");
  // With more than 100 statements each of the fifty ranges below is at least two wide, so the
  // kills really are spread over the run.
  ASSERT_GT(total, 100);
  // Fifty kills spread over the whole run at random points, and the statements of the steps that
  // used to commit part-way.
  std::mt19937 rng(20261217);
  std::vector<KillAt> kills;
  for (int i = 0; i < 50; ++i) {
    // Cuts 1 to total into fifty neighbouring ranges and picks one point in each. For a total of
    // 1000, i = 0 gives 1 to 20, i = 1 gives 21 to 40 and i = 49 gives 981 to 1000. The max keeps
    // the upper bound from falling below the lower one, which the distribution does not allow.
    std::uniform_int_distribution<long> in_slice(1 + i * total / 50, std::max(1 + i * total / 50, (i + 1) * total / 50));
    kills.push_back({in_slice(rng), nullptr});
  }
  for (const char* prefix : {"ALTER TABLE patients ADD COLUMN id_type", "ALTER TABLE patients ADD COLUMN is_deleted",
                             "ALTER TABLE records ADD COLUMN last_modified_device",
                             "ALTER TABLE appointments ADD COLUMN assigned_by",
                             "CREATE INDEX IF NOT EXISTS idx_appointments_assignment", "PRAGMA user_version ="}) {
    // A target of 0 leaves the choice to the prefix, so the kill falls on the first statement that
    // starts with it, wherever that is in the run.
    kills.push_back({0, prefix});
  }
  int n = 0;
  // Deals the 56 kills out by remainder: instance 0 takes 0, 7, 14 up to 49 and instance 6 takes
  // 6, 13 up to 55, eight each. This works because the fixed seed gives each instance the same
  // list; with a random seed the slices would no longer be parts of one whole.
  for (std::size_t i = static_cast<std::size_t>(GetParam()); i < kills.size(); i += 7) {
    const KillAt& k = kills[i];
    const std::string what = k.prefix ? std::string("before \"") + k.prefix + "\"" : "at statement " + std::to_string(k.target);
    const fs::path file = dir.path() / ("kill-" + std::to_string(n++) + ".db");
    EXPECT_TRUE(start_killed(file, k)) << what;
    expect_sound_after_restart(file, fresh(), what);
    fs::remove(file);
  }
}

// The upper end of the range must equal the stride of the loop in the test. With fewer instances
// some kills would never run, with more some would run twice.
INSTANTIATE_TEST_SUITE_P(Slices, SchemaKills, ::testing::Range(0, 7));

// A movement whose item row was deleted outright used to stop the ledger rebuild at every start.
TEST_F(SchemaFiles, LedgerMovementsOfAVanishedItemKeepTheirHistory) {
  // Builds the old state by hand on a finished schema: the ledger table is replaced by one with
  // the earlier foreign key, and three movements point to items that do not exist. Foreign keys
  // have to be off while those rows go in, and the version goes back to 0 so that the next migrate
  // meets the table again.
  auto db = open_keyed(dir.path() / "ledger.db");
  ASSERT_TRUE(migrate(db).has_value());
  ASSERT_TRUE(db.exec(R"(
INSERT INTO inventory_items (id, name, quantity_in_stock) VALUES ('kept', 'Gloves', 10);
PRAGMA foreign_keys = OFF;
DROP TABLE inventory_transactions;
CREATE TABLE inventory_transactions (
  id TEXT PRIMARY KEY, item_id TEXT NOT NULL, transaction_type TEXT NOT NULL, quantity REAL NOT NULL,
  reference_type TEXT, reference_id TEXT, notes TEXT, created_at TEXT NOT NULL DEFAULT (datetime('now')),
  location_id TEXT, lot_id TEXT,
  FOREIGN KEY (item_id) REFERENCES inventory_items(id) ON DELETE CASCADE);
INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, notes, created_at) VALUES
  ('t1', 'kept', 'add', 3, 'n', '2024-01-02 00:00:00'),
  ('t2', 'gone-1', 'add', 5, 'from a peer', '2024-01-03 00:00:00'),
  ('t3', 'gone-1', 'use', 2, NULL, '2024-01-04 00:00:00'),
  ('t4', 'gone-2', 'add', 1, NULL, '2024-01-05 00:00:00');
PRAGMA foreign_keys = ON;
PRAGMA user_version = 0;)")
                  .has_value());
  // Taken after the set-up, so that whatever the insert of the kept item recorded is already in
  // the number and only the migration's own entries could change it.
  const auto changes_before = first(db, "SELECT COUNT(*) FROM sync_changelog");
  auto r = migrate(db);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(rows(db, "SELECT id, item_id, transaction_type, quantity FROM inventory_transactions ORDER BY id"),
            (Rows{{"t1", "kept", "add", "3.0"}, {"t2", "gone-1", "add", "5.0"}, {"t3", "gone-1", "use", "2.0"},
                  {"t4", "gone-2", "add", "1.0"}}));
  // One placeholder per vanished item, however many movements it has: gone-1 has two and gets one
  // row. The stock is 0 and not the 3 that adding 5 and using 2 would give, and the row is already
  // marked deleted.
  EXPECT_EQ(rows(db, "SELECT id, name, quantity_in_stock, is_deleted FROM inventory_items WHERE id LIKE 'gone-%' ORDER BY id"),
            (Rows{{"gone-1", "Unknown item", "0.0", "1"}, {"gone-2", "Unknown item", "0.0", "1"}}));
  // Schema repair, not a user's change: nothing to replicate, stamp or audit.
  EXPECT_EQ(first(db, "SELECT COUNT(*) FROM sync_changelog"), changes_before);
  EXPECT_EQ(first(db, "SELECT COUNT(*) FROM field_timestamps WHERE entity_id LIKE 'gone-%'"), "0");
  EXPECT_EQ(first(db, "SELECT COUNT(*) FROM audit_log WHERE entity_id LIKE 'gone-%'"), "0");
  EXPECT_EQ(first(db, "SELECT COUNT(*) FROM pragma_foreign_key_check"), "0");
}

// ---------------------------------------------------------------------------------------------
// The write path when SQLite ends the transaction inside a statement.

class WriteFaults : public ::testing::Test {
 protected:
  // Replaces ctx, so a test that needs the earlier context or its keyring must keep its own
  // pointer first. The pools and the active database belong to the fixture and outlive the test
  // body; tests that need a second opening to start from nothing use local ones instead.
  Result<PoolHandle> open_at(const fs::path& root) {
    ctx = AppContext::for_tests(root);
    return open_and_initialize_database(*ctx, active, pools, std::nullopt, OpeningServices{});
  }
  std::shared_ptr<AppContext> ctx;
  ActiveDatabase active;
  DatabasePool pools;
};

// The two kinds of RAISE matter here. ABORT undoes the failing statement and leaves the
// transaction open, so the command still has to roll back; ROLLBACK ends the whole transaction
// inside the statement, and a later statement would then run outside it and commit by itself.
struct Fault {
  const char* name;
  const char* trigger;  // installed before the command
  bool update;          // update_patient instead of the cascade delete
  const char* cause;    // the error must name it
};

// Written with plain SQL, not through the patient commands, so that the commands under test are
// the first to run on these rows. There are two visits so that a trigger can pick out one of them
// by its id.
void seed_patient(Connection& db) {
  auto r = db.exec(
      "INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'Ana', 'Ruiz');"
      "INSERT INTO appointments (id, patient_id, date, start_time, end_time) VALUES "
      "('a1', 'p1', '2026-12-20', '09:00', '09:30'), ('a2', 'p1', '2026-12-21', '10:00', '10:30');");
  ASSERT_TRUE(r.has_value()) << r.error();
}

// Everything the patient and its visits are, and everything written about them.
Rows trail(Connection& db) {
  // Rows that may hold NULL in is_deleted read as 0, and the visits are sorted, so two calls give
  // equal lists when nothing has changed. The version catches an edit that was made and then
  // undone by hand; the three counts catch a log, audit or stamp row that outlived its command.
  Rows out = rows(db, "SELECT id, COALESCE(is_deleted, 0), first_name, sync_version FROM patients WHERE id = 'p1'");
  for (auto& r : rows(db, "SELECT id, COALESCE(is_deleted, 0), sync_version FROM appointments ORDER BY id")) out.push_back(r);
  for (auto& r : rows(db, "SELECT 'log', COUNT(*) FROM sync_changelog WHERE entity_id IN ('p1', 'a1', 'a2')")) out.push_back(r);
  for (auto& r : rows(db, "SELECT 'audit', COUNT(*) FROM audit_log WHERE entity_id IN ('p1', 'a1', 'a2')")) out.push_back(r);
  for (auto& r : rows(db, "SELECT 'stamps', COUNT(*) FROM field_timestamps WHERE entity_id IN ('p1', 'a1', 'a2')"))
    out.push_back(r);
  return out;
}

// Brings the two result types down to one Status, so the callers look at success and the error
// text alone. The time passed in is fixed, which keeps the repeated command the same as the failed
// one.
Status run_command(const AppContext& ctx, const PoolHandle& pool, bool update) {
  if (update) {
    UpdatePatientInput in;
    in.first_name = std::string("Anabel");
    auto r = update_patient(ctx, pool, "p1", in, "2026-12-18T00:00:00Z");
    return r ? ok() : Status(fail(r.error()));
  }
  auto r = delete_patient(ctx, pool, "p1", "2026-12-18T00:00:00Z");
  return r ? ok() : Status(fail(r.error()));
}

TEST_F(WriteFaults, AFailedStatementFailsTheWholeCommandWithItsCause) {
  const Fault faults[] = {
      {"audit insert rolls back", "CREATE TRIGGER fault BEFORE INSERT ON audit_log BEGIN SELECT RAISE(ROLLBACK, 'audit refused'); END",
       false, "audit refused"},
      {"audit insert of a visit rolls back",
       "CREATE TRIGGER fault BEFORE INSERT ON audit_log WHEN NEW.entity_id = 'a2' BEGIN SELECT RAISE(ROLLBACK, 'audit refused'); END",
       false, "audit refused"},
      {"change-log insert fails",
       "CREATE TRIGGER fault BEFORE INSERT ON sync_changelog BEGIN SELECT RAISE(ABORT, 'change log refused'); END", false,
       "change log refused"},
      {"change-log insert of a visit rolls back",
       "CREATE TRIGGER fault BEFORE INSERT ON sync_changelog WHEN NEW.entity_id = 'a1' BEGIN SELECT RAISE(ROLLBACK, "
       "'change log refused'); END",
       false, "change log refused"},
      {"stamp insert fails", "CREATE TRIGGER fault BEFORE INSERT ON field_timestamps BEGIN SELECT RAISE(ABORT, 'stamp refused'); END",
       true, "stamp refused"},
      {"stamp insert rolls back",
       "CREATE TRIGGER fault BEFORE INSERT ON field_timestamps BEGIN SELECT RAISE(ROLLBACK, 'stamp refused'); END", true,
       "stamp refused"},
      {"audit insert after an edit rolls back",
       "CREATE TRIGGER fault BEFORE INSERT ON audit_log BEGIN SELECT RAISE(ROLLBACK, 'audit refused'); END", true,
       "audit refused"},
  };
  int n = 0;
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    testing::MemoryTempDir root;
    auto pool = open_at(root.path() / std::to_string(n++));
    ASSERT_TRUE(pool.has_value()) << pool.error();
    Rows before;
    {
      // The connection goes back to the pool at the end of this block, before the command asks for
      // one. The trigger is installed last, so neither the seeding nor the first trail can set it
      // off.
      auto conn = (*pool)->acquire();
      ASSERT_TRUE(conn.has_value());
      seed_patient(conn->get());
      before = trail(conn->get());
      ASSERT_TRUE(conn->get().exec(f.trigger).has_value());
    }
    auto r = run_command(*ctx, *pool, f.update);
    ASSERT_FALSE(r.has_value());
    // The message must carry the text of the trigger that refused. An error raised later, during
    // the clean-up, would hide the cause from the user.
    EXPECT_NE(r.error().find(f.cause), std::string::npos) << r.error();
    // After RAISE(ROLLBACK) there is no transaction left, and a further ROLLBACK makes SQLite
    // answer with this text. It must not take the place of the first error.
    EXPECT_EQ(r.error().find("no transaction is active"), std::string::npos) << r.error();
    auto conn = (*pool)->acquire();
    // Equality means that the patient, both visits and the three counts are where they were,
    // including the parts the command had written before the fault struck.
    EXPECT_EQ(trail(conn->get()), before);
    // Without the fault the same command goes through whole.
    ASSERT_TRUE(conn->get().exec("DROP TRIGGER fault").has_value());
    // Gives the connection back before the command runs again, as the block above did.
    conn = {};
    auto again = run_command(*ctx, *pool, f.update);
    EXPECT_TRUE(again.has_value()) << again.error();
    (*pool)->close();
  }
}

// A full disk: the command fails whole and says so.
TEST_F(WriteFaults, AFullDiskFailsTheCascadeDeleteWhole) {
  const fs::path mnt = fs::temp_directory_path() / ("kalvoro-full-" + std::to_string(::getpid()));
  fs::create_directories(mnt);
  // Mounting needs privileges that an ordinary test run often lacks, so a refusal skips the test.
  // The size has to hold a fresh database and the visits below, and still be small enough to fill
  // quickly.
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=24m,mode=0700") != 0) {
    fs::remove(mnt);
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  }
  // Declared before the pool handle, so it is destroyed after it, also when an ASSERT leaves
  // early. MNT_DETACH lets go of the mount even if the fixture, which outlives this guard, still
  // holds files open on it, and the error code keeps remove from throwing out of a destructor.
  struct Unmount {
    fs::path p;
    ~Unmount() {
      ::umount2(p.c_str(), MNT_DETACH);
      std::error_code ec;
      fs::remove(p, ec);
    }
  } unmount{mnt};
  auto pool = open_at(mnt);
  ASSERT_TRUE(pool.has_value()) << pool.error();
  Rows before;
  {
    auto conn = (*pool)->acquire();
    seed_patient(conn->get());
    // Many visits, so the delete has pages to write.
    ASSERT_TRUE(conn->get()
                    .exec("WITH RECURSIVE n(i) AS (SELECT 3 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
                          "INSERT INTO appointments (id, patient_id, date, start_time, end_time, notes) "
                          "SELECT 'v' || i, 'p1', '2026-12-22', '11:00', '11:30', hex(randomblob(400)) FROM n")
                    .has_value());
    // The recursion adds v3 to v400, which makes 398 visits and, with the two seeded ones, 400.
    // Each carries 800 hex characters of notes, about 318,000 bytes together, far more than the
    // 49,152 bytes the file system will have left when the delete starts to rewrite them.
    before = trail(conn->get());
  }
  {
    // Fill what is left of the file system.
    std::ofstream filler(mnt / "filler", std::ios::binary);
    // The loop goes on until a write fails. Each block is flushed at once, so the stream learns
    // that the disk is full instead of keeping data in its buffer, and the end of the scope closes
    // the file before it is measured and shortened.
    const std::string block(64 * 1024, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) filler.flush();
  }
  {
    // Leave a little room: enough to begin, not enough to finish.
    fs::resize_file(mnt / "filler", fs::file_size(mnt / "filler") - 48 * 1024);
  }
  auto r = run_command(*ctx, *pool, false);
  ASSERT_FALSE(r.has_value());
  // This is SQLite's own text for a full disk. Finding it shows that the command passed the first
  // failure on and did not replace it with a later one.
  EXPECT_NE(r.error().find("database or disk is full"), std::string::npos) << r.error();
  // Makes room again before the file is read, so that the comparison with the earlier trail does
  // not depend on space that is not there.
  fs::remove(mnt / "filler");
  auto conn = (*pool)->acquire();
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(trail(conn->get()), before);
  conn = {};
  (*pool)->close();
}

// ---------------------------------------------------------------------------------------------
// Files, links and modes.

TEST_F(WriteFaults, DatabaseFilesAndJournalsAreTheOwnersOnly) {
  testing::MemoryTempDir root;
  ::umask(022);
  auto pool = open_at(root.path());
  ASSERT_TRUE(pool.has_value()) << pool.error();
  const fs::path file = ctx->paths.data_dir / "personal.db";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Under the umask of 022 set above, a file created with the usual 0666 would come out as 0644.
  // Mode 0600 therefore has to come from the opening itself and not from the surroundings of the
  // test.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto conn = (*pool)->acquire();
  // The transaction is left open while the modes are read, because a rollback journal may be gone
  // once it ends. The insert is needed too: before the first write there may be no side file to
  // look at.
  auto tx = Transaction::begin(conn->get());
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(conn->get().exec("INSERT INTO settings (key, value) VALUES ('k', 'v')").has_value());
  int side_files = 0;
  for (const char* suffix : {"-journal", "-wal"}) {
    fs::path side = file;
    side += suffix;
    if (::stat(side.c_str(), &st) != 0) continue;
    ++side_files;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
  }
  // SQLite keeps one journal or the other, depending on the journal mode, so the loop must meet
  // exactly one. With none found, the mode check inside it would have passed without looking at a
  // file.
  EXPECT_EQ(side_files, 1);
  ASSERT_TRUE(tx->commit().has_value());
  conn = {};
  (*pool)->close();

  // A file an older program left readable by others is narrowed at the next opening.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  // A second pool and a second active database, so that this goes through a full opening and not
  // through something the first one left. The context is the same, and with it the keyring that
  // the first opening used.
  DatabasePool again;
  ActiveDatabase active2;
  auto reopened = open_and_initialize_database(*ctx, active2, again, std::nullopt, OpeningServices{});
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  (*reopened)->close();
}

TEST_F(WriteFaults, ALinkedDatabaseFileIsRefusedAndNeverFollowed) {
  struct Case {
    const char* name;
    bool target_exists;
  };
  for (const Case c : {Case{"dangling link", false}, Case{"link to a file", true}}) {
    SCOPED_TRACE(c.name);
    // The target lies in another folder than the data, so a write that followed the link would
    // land where the program has no business.
    testing::MemoryTempDir root, outside;
    ctx = AppContext::for_tests(root.path());
    fs::create_directories(ctx->paths.data_dir);
    const fs::path target = outside.path() / "elsewhere.db";
    if (c.target_exists) {
      auto db = open_keyed(target);
      ASSERT_TRUE(db.exec("CREATE TABLE t (x)").has_value());
    }
    fs::create_symlink(target, ctx->paths.data_dir / "personal.db");
    // Compared after the refusal, to show that the linked file was not written to. For the
    // dangling link the check is that the target still does not exist, since opening through such
    // a link could create it.
    const auto before = c.target_exists ? fs::file_size(target) : 0;
    ActiveDatabase a;
    DatabasePool p;
    auto r = open_and_initialize_database(*ctx, a, p, std::nullopt, OpeningServices{});
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("symbolic link"), std::string::npos) << r.error();
    EXPECT_EQ(fs::exists(target), c.target_exists);
    if (c.target_exists) {
      EXPECT_EQ(fs::file_size(target), before);
    }
    // The refusal must not clear the way by removing or replacing the link; it stays for the user
    // to deal with.
    EXPECT_TRUE(fs::is_symlink(ctx->paths.data_dir / "personal.db"));
  }
}

// ---------------------------------------------------------------------------------------------
// What a start that cannot open the database says.

class RefusingKeyring final : public crypto::Keyring {
 public:
  // The kind is Backend and not NotFound. NotFound would mean that no key has been stored yet,
  // which is the normal state of a first start, while this stands for a keyring that cannot
  // answer.
  crypto::KeyringResult<std::string> get(std::string_view, std::string_view) override { return refuse(); }
  crypto::KeyringResult<void> set(std::string_view, std::string_view, std::string_view) override {
    return std::unexpected(crypto::KeyringError{crypto::KeyringErrorKind::Backend, "no keyring daemon"});
  }
  crypto::KeyringResult<void> remove(std::string_view, std::string_view) override { return {}; }

 private:
  static crypto::KeyringResult<std::string> refuse() {
    return std::unexpected(crypto::KeyringError{crypto::KeyringErrorKind::Backend, "no keyring daemon"});
  }
};

TEST_F(WriteFaults, AFreshFolderWithoutAKeyringSpeaksOfNoExistingDatabase) {
  testing::MemoryTempDir root;
  ctx = AppContext::for_tests(root.path());
  ctx->keyring = std::make_shared<RefusingKeyring>();
  auto r = open_and_initialize_database(*ctx, active, pools, std::nullopt, OpeningServices{});
  ASSERT_FALSE(r.has_value());
  // The message names the keyring's own trouble and says that nothing was made yet. In an empty
  // folder, talk of an existing encrypted database would send the user looking for data that never
  // existed.
  EXPECT_NE(r.error().find("no keyring daemon"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("nothing has been created or encrypted yet"), std::string::npos) << r.error();
  EXPECT_EQ(r.error().find("existing encrypted"), std::string::npos) << r.error();
}

TEST_F(WriteFaults, ADamagedFileIsReportedAsDamagedWithItsBackup) {
  struct Damage {
    const char* name;
    std::function<void(const fs::path&)> apply;
  };
  // The first cut leaves 8 pages of 4096 bytes, 32,768 in all, so the size still looks regular.
  // The second takes off 1000 bytes, so the last page is incomplete. The third overwrites bytes
  // 200 to 499 and keeps the size; it spares the first 16 bytes, where SQLCipher keeps the salt.
  const Damage damages[] = {
      {"cut short at a page boundary", [](const fs::path& f) { fs::resize_file(f, 8 * 4096); }},
      {"cut short inside a page", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) - 1000); }},
      {"first page overwritten",
       [](const fs::path& f) {
         std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
         io.seekp(200);
         const std::string junk(300, '\x5a');
         io.write(junk.data(), static_cast<std::streamsize>(junk.size()));
       }},
  };
  for (const auto& d : damages) {
    SCOPED_TRACE(d.name);
    testing::MemoryTempDir root;
    {
      auto pool = open_at(root.path());
      ASSERT_TRUE(pool.has_value()) << pool.error();
      auto conn = (*pool)->acquire();
      seed_patient(conn->get());
      conn = {};
      (*pool)->close();
    }
    const fs::path file = ctx->paths.data_dir / "personal.db";
    const fs::path copy = ctx->paths.data_dir / "personal.pre-encryption-20261201101010.bak";
    {
      // A backup in the form the opening looks for: an unencrypted database with a patients table.
      // It lies beside the damaged file, and the error must give its path.
      auto plain = Connection::open(copy.string());
      ASSERT_TRUE(plain.has_value());
      ASSERT_TRUE(plain->exec("CREATE TABLE patients (id TEXT)").has_value());
    }
    d.apply(file);
    // Measured after the damage. The last check compares with it, so an opening that truncated,
    // extended or recreated the damaged file would be caught.
    const auto size = fs::file_size(file);
    ActiveDatabase a;
    DatabasePool p;
    auto r = open_and_initialize_database(*ctx, a, p, std::nullopt, OpeningServices{});
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("is damaged"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(copy.string()), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find("intact"), std::string::npos) << r.error();
    // A page that cannot be decrypted looks much the same whether the key is wrong or the bytes
    // are. The right key is in the keyring here, so the message must not put the blame on the key,
    // nor call the file intact.
    EXPECT_EQ(r.error().find("does not have"), std::string::npos) << r.error();
    EXPECT_EQ(fs::file_size(file), size);
  }
}

// Opens the personal database of `root` (or of `data_dir`) with the session's keyring, and closes it.
Status open_with_session_keyring(const fs::path& root, const fs::path& data_dir = {}) {
  // A new context, active database and pool for each call, so that nothing carries over from an
  // earlier opening but the files on disk and the key in the keyring. An empty data_dir keeps the
  // folder that the context derives from root.
  auto ctx = AppContext::for_tests(root);
  if (!data_dir.empty()) ctx->paths.data_dir = data_dir;
  ctx->keyring = crypto::make_secret_service_keyring();
  ActiveDatabase a;
  DatabasePool p;
  auto pool = open_and_initialize_database(*ctx, a, p, std::nullopt, OpeningServices{});
  if (!pool) return fail(pool.error());
  (*pool)->close();
  return ok();
}

// A locked keychain is trouble reading the key, never a key this device lacks. Locking the session's
// login collection would disturb the other tests, so the check runs again in a private session of
// its own, started here.
TEST(LockedKeychain, IsReportedAsUnreadableNotAsAForeignKey) {
  if (!secret_service_available()) GTEST_SKIP() << "needs a Secret Service: run under tests/support/with-keyring.sh";
  const char* child = std::getenv("KALVORO_LOCKED_KEYCHAIN_CHILD");
  // Without the variable this is the outer run: it starts the same test again in a private session
  // and takes that run's exit status as its result. The child finds the variable set and goes on
  // below. Its output is discarded, so the command in the failure message is there to be run by
  // hand.
  if (!child) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string command = "KALVORO_LOCKED_KEYCHAIN_CHILD=1 timeout 240 dbus-run-session -- bash '" KALVORO_SOURCE_DIR
                                "/tests/support/with-keyring.sh' '" + self +
                                "' --gtest_filter=LockedKeychain.IsReportedAsUnreadableNotAsAForeignKey > /dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return;
  }
  testing::MemoryTempDir root;
  {
    // The folder is opened once while the collection is unlocked, so a database and its key really
    // exist. Otherwise the later failure could come from a missing key and would say nothing about
    // a locked one.
    auto opened = open_with_session_keyring(root.path());
    ASSERT_TRUE(opened.has_value()) << opened.error();
  }
  ASSERT_EQ(std::system("timeout 20 gdbus call --session --dest org.freedesktop.secrets --object-path "
                        "/org/freedesktop/secrets --method org.freedesktop.Secret.Service.Lock "
                        "\"[objectpath '/org/freedesktop/secrets/collection/login']\" > /dev/null"),
            0);
  auto ctx = AppContext::for_tests(root.path());
  ctx->keyring = crypto::make_secret_service_keyring();  // a new store object: nothing cached
  ActiveDatabase a;
  DatabasePool p;
  auto r = open_and_initialize_database(*ctx, a, p, std::nullopt, OpeningServices{});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrorKind::KeyringUnavailable)) << r.error();
  EXPECT_NE(r.error().find("The system keyring is unavailable"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("locked"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("unlocked"), std::string::npos) << r.error();
  // The wording for a database whose key belongs to another device must not appear: the key is
  // there, and unlocking the keyring is enough to open the file.
  EXPECT_EQ(r.error().find("does not have"), std::string::npos) << r.error();
}

// Where the keyring cannot be had, every keyring call and the opening end within seconds, the
// opening says the system keyring is unavailable, and the folder stays as it was: a later start
// with a keyring opens it. Each case is a session of its own, started here, the way a fresh machine
// meets the program: no bus but a display (the bus is started on demand, and with it a keyring daemon
// without any keyring, whose dialog asks for a new one on a screen nobody watches), a bus whose
// keyring daemon is started on demand, a bus without any Secret Service, and a keyring daemon that
// has stopped answering.
TEST(KeyringUnreachable, Child) {
  const char* which = std::getenv("KALVORO_KEYRING_UNREACHABLE_CASE");
  if (!which) GTEST_SKIP() << "started by KeyringUnreachable.FailsWithinSecondsAndLeavesTheFolderAsItWas";
  const fs::path data = std::getenv("KALVORO_KEYRING_UNREACHABLE_DATA");
  // The text must match the name of the last case in the parent test letter for letter, as the
  // name itself is passed in the environment. If they drift apart, the daemon is not stopped and
  // the case tests something else.
  const bool stop_daemon = std::string_view(which) == "a keyring daemon that stopped answering";
  pid_t daemon = 0;
  if (stop_daemon) {
    FILE* owner = ::popen("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                          "--method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets",
                          "r");
    ASSERT_NE(owner, nullptr);
    char line[128] = {};
    ASSERT_NE(std::fgets(line, sizeof line, owner), nullptr);
    ::pclose(owner);
    // The bus answers with a line such as "(uint32 4242,)", from which 4242 is taken. A stopped
    // process keeps its name on the bus, so calls still reach it and simply get no reply, which is
    // the state wanted here.
    ASSERT_EQ(std::sscanf(line, "(uint32 %d,)", &daemon), 1) << line;
    ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
  }
  // Wakes the daemon however the test ends, also after a failed ASSERT, so that the session can
  // wind down. The check on the pid matters: kill with 0 would signal the whole process group of
  // the test.
  struct Resume {
    pid_t pid;
    ~Resume() {
      if (pid > 0) ::kill(pid, SIGCONT);
    }
  } resume{daemon};
  using Clock = std::chrono::steady_clock;
  constexpr auto kLimit = std::chrono::seconds(2);
  // The limit, the wind-down of a cancelled call, and room for a loaded machine.
  constexpr auto kBound = std::chrono::seconds(8);
  {
    auto keyring = crypto::make_secret_service_keyring(kLimit);
    struct Op {
      const char* name;
      std::function<crypto::KeyringResult<void>()> run;
    };
    // The value of a successful get is dropped, so that the three calls share one result type and
    // one loop. The account name is a probe of its own, so the database key is not touched.
    const Op ops[] = {
        {"get", [&]() -> crypto::KeyringResult<void> {
           auto r = keyring->get(crypto::kAppService, "unreachable-probe");
           if (!r) return std::unexpected(r.error());
           return {};
         }},
        {"set", [&] { return keyring->set(crypto::kAppService, "unreachable-probe", "v"); }},
        {"remove", [&] { return keyring->remove(crypto::kAppService, "unreachable-probe"); }},
    };
    for (const auto& op : ops) {
      SCOPED_TRACE(op.name);
      // A steady clock, so that a change of the system time cannot stretch or shrink the measured
      // span.
      const auto began = Clock::now();
      auto r = op.run();
      EXPECT_LT(Clock::now() - began, kBound);
      // Nothing is to be found in these sessions: a read answers "not there" or fails, a write fails.
      if (std::string_view(op.name) == "set") ASSERT_FALSE(r.has_value());
      // NotFound is a proper answer from a keyring that has nothing stored. Other failures have to
      // be of the Backend kind and carry a detail, because the opening builds its message for the
      // user on them.
      if (!r && r.error().kind != crypto::KeyringErrorKind::NotFound) {
        EXPECT_EQ(r.error().kind, crypto::KeyringErrorKind::Backend);
        EXPECT_FALSE(r.error().detail.empty());
        std::printf("%s: %s\n", op.name, r.error().text().c_str());
      }
    }
  }
  auto ctx = AppContext::for_tests(data.parent_path());
  ctx->paths.data_dir = data;
  ctx->keyring = crypto::make_secret_service_keyring(kLimit);
  ActiveDatabase a;
  DatabasePool p;
  const auto began = Clock::now();
  auto r = open_and_initialize_database(*ctx, a, p, std::nullopt, OpeningServices{});
  // The opening has the same bound as one keyring call. If it tried the keyring several times,
  // each with the full limit, it would soon go past it.
  EXPECT_LT(Clock::now() - began, kBound);
  ASSERT_FALSE(r.has_value());
  std::printf("opening: %s\n", r.error().c_str());
  EXPECT_TRUE(r.error().is(ErrorKind::KeyringUnavailable)) << r.error();
  EXPECT_NE(r.error().find("The system keyring is unavailable"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("nothing has been created or encrypted yet"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("KALVORO_KEYRING_MEMORY=1"), std::string::npos) << r.error();
  // No database file may be left behind. One encrypted under a key that could not be stored would
  // block the later start that the parent test makes on the same folder.
  EXPECT_FALSE(fs::exists(data / "personal.db"));
}

TEST(KeyringUnreachable, FailsWithinSecondsAndLeavesTheFolderAsItWas) {
  if (!secret_service_available()) GTEST_SKIP() << "needs a Secret Service: run under tests/support/with-keyring.sh";
  for (const char* tool : {"dbus-run-session", "xvfb-run", "gnome-keyring-daemon", "dbus-launch"}) {
    // The cases need these programs to build their sessions. A missing one skips the whole test,
    // since the shell's failure to start it would look like a failure of the opening.
    if (std::system(("command -v " + std::string(tool) + " > /dev/null").c_str()) != 0)
      GTEST_SKIP() << tool << " is not installed";
  }
  testing::TempDir tmp;
  // A session bus with no service to start on demand.
  const fs::path bare_bus = tmp.path() / "bare-bus.conf";
  // The configuration names no service directories, so the bus has nothing to start when a client
  // asks for the Secret Service, whatever is installed on the machine.
  std::ofstream(bare_bus)
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
         "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>"
         "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
         "<allow own=\"*\"/></policy></busconfig>\n";
  struct Case {
    const char* name;
    std::string launcher;
  };
  const std::string with_keyring = "bash '" KALVORO_SOURCE_DIR "/tests/support/with-keyring.sh'";
  const Case cases[] = {
      {"no bus, a display", "env -u DBUS_SESSION_BUS_ADDRESS xvfb-run -a"},
      {"a bus whose keyring daemon starts on demand, a display", "xvfb-run -a dbus-run-session --"},
      {"a bus whose keyring daemon starts on demand", "env -u DISPLAY dbus-run-session --"},
      {"a bus without a Secret Service", "env -u DISPLAY dbus-run-session --config-file='" + bare_bus.string() + "' --"},
      {"a keyring daemon that stopped answering", "env -u DISPLAY dbus-run-session -- " + with_keyring},
  };
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each session's own home and folders: a daemon started on demand keeps its keyrings there.
    const fs::path home = tmp.path() / ("home-" + std::to_string(index++));
    fs::create_directories(home / "run");
    // XDG_RUNTIME_DIR is expected to belong to its user alone, and programs that use it may refuse
    // a folder that others can enter.
    fs::permissions(home / "run", fs::perms::owner_all);
    const fs::path data = home / "data" / "com.talmerin.kalvoro";
    const fs::path out = home / "child.out";
    // The variables are set outside the launcher, so the bus and a daemon started on demand
    // inherit the private folders as well as the test. The timeout ends a session that hangs,
    // which then shows up as a status other than 0.
    const std::string command =
        "env HOME='" + home.string() + "' XDG_DATA_HOME='" + (home / "data").string() + "' XDG_RUNTIME_DIR='" +
        (home / "run").string() + "' XDG_CONFIG_HOME='" + (home / "config").string() +
        "' KALVORO_KEYRING_UNREACHABLE_CASE='" + c.name + "' KALVORO_KEYRING_UNREACHABLE_DATA='" + data.string() +
        "' timeout 120 " + c.launcher + " '" + self + "' --gtest_filter=KeyringUnreachable.Child > '" + out.string() +
        "' 2>&1";
    const int status = std::system(command.c_str());
    std::stringstream output;
    output << std::ifstream(out).rdbuf();
    EXPECT_EQ(status, 0) << command << "\n" << output.str();
    // The exit status is not enough: GoogleTest also ends with 0 when the test was skipped or the
    // filter matched nothing. The summary line shows that the child really ran and passed.
    EXPECT_NE(output.str().find("[  PASSED  ] 1 test"), std::string::npos) << output.str();
    EXPECT_FALSE(fs::exists(data / "personal.db"));
    // The next start, with a keyring, opens the same folder.
    testing::RealKeyTurn turn;
    // This opening uses the session's real keyring and its stored key, hence the turn taken above.
    // It gets the same home and data folder as the child, so leftovers of the failed start would
    // stand in its way.
    auto opened = open_with_session_keyring(home, data);
    ASSERT_TRUE(opened.has_value()) << opened.error();
  }
}

// ---------------------------------------------------------------------------------------------
// The write clock.

TEST_F(WriteFaults, StampsNeverGoBackBehindWhatTheDatabaseHolds) {
  testing::MemoryTempDir root;
  {
    // The first life of the program. The connection and the pool are closed at the end of it, so
    // that the second opening has to learn of the late stamp from the file and not from a clock
    // still in memory.
    auto pool = open_at(root.path());
    ASSERT_TRUE(pool.has_value()) << pool.error();
    auto conn = (*pool)->acquire();
    seed_patient(conn->get());
    // Written while the clock ran a century ahead.
    ASSERT_TRUE(conn->get()
                    .exec("INSERT INTO field_timestamps (entity_type, entity_id, field_name, updated_at, device_id) "
                          "VALUES ('patient', 'p1', 'first_name', '2126-03-01T10:00:00.000000004Z', 'dev')")
                    .has_value());
    conn = {};
    (*pool)->close();
  }
  // The clock is back in 2026; the next start of the program opens the same file.
  auto keyring = ctx->keyring;
  // A fresh context stands for the restarted program. It takes over the earlier keyring, because
  // the file can be opened only with the key that the first start stored there.
  ctx = AppContext::for_tests(root.path());
  ctx->keyring = keyring;
  auto pool = open_and_initialize_database(*ctx, active, pools, std::nullopt, OpeningServices{});
  ASSERT_TRUE(pool.has_value()) << pool.error();
  UpdatePatientInput in;
  in.first_name = std::string("Anabel");
  auto updated = update_patient(*ctx, *pool, "p1", in, "2026-12-18T00:00:00Z");
  ASSERT_TRUE(updated.has_value()) << updated.error();
  auto conn = (*pool)->acquire();
  const std::string stamp =
      first(conn->get(), "SELECT updated_at FROM field_timestamps WHERE entity_id = 'p1' AND field_name = 'first_name'");
  // Text comparison is enough, because the stamps are ISO times in UTC of equal width and so sort
  // by time. The edit is made with a 2026 time, yet its stamp must come after the stored one, or
  // the older value would count as the newer.
  EXPECT_GT(stamp, std::string("2126-03-01T10:00:00.000000004Z"));
  // The new stamp moves just past the stored one and stays in its year; it does not jump far
  // ahead.
  EXPECT_EQ(stamp.substr(0, 4), "2126");
  conn = {};
  (*pool)->close();
}

TEST(WallClock, InstantsPastTheRangeAreHeldAtItsEdgeInsteadOfWrapping) {
  using namespace std::chrono;
  // 2263-01-01 and 3000-01-01: past what 64-bit nanoseconds can count.
  for (std::int64_t sec : {9'300'000'000LL, 32'503'680'000LL}) {
    // Signed 64-bit nanoseconds end at about 9,223,372,036 seconds, in April 2262. Multiplied out
    // without a check, 9,300,000,000 seconds would wrap to a negative count, a date around the
    // year 1680.
    const auto t = wall_from_timespec(sec, 5);
    // Held within April 2262 (9'214'646'400 is 2262-01-01), never wrapped back.
    EXPECT_GE(duration_cast<seconds>(t.time_since_epoch()).count(), 9'214'646'400LL) << sec;
    EXPECT_GE(t, wall_from_timespec(9'214'646'400LL, 0)) << sec;
  }
  // An instant within the range must pass through exactly: 1,797,000,000 seconds and 123,456,789
  // nanoseconds give one count with the same digits side by side.
  const auto now = wall_from_timespec(1'797'000'000, 123'456'789);
  EXPECT_EQ(duration_cast<nanoseconds>(now.time_since_epoch()).count(), 1'797'000'000'123'456'789LL);
  // A write clock fed such an instant keeps counting forward.
  auto manual = std::make_shared<ManualClock>(wall_from_timespec(9'300'000'000LL, 0));
  // The manual clock is not moved between the two calls, so the second stamp can be later only
  // because WriteClock itself counts on. That has to work even though the time is already held at
  // the edge.
  WriteClock clock(manual);
  const std::string a = clock.next_write_stamp();
  const std::string b = clock.next_write_stamp();
  EXPECT_EQ(a.substr(0, 4), "2262");
  EXPECT_LT(a, b);
}

// ---------------------------------------------------------------------------------------------
// Two first starts on one empty data folder, with the real keyring.

using kalvoro::testing::RealKeyTurn;

// One of the two processes below: waits for the start signal, opens the folder's personal database
// as a start of the program does, and writes one row. Exit 0 only once the row is written.
TEST(FirstStart, DISABLED_OpenAndWriteAsAChildProcess) {
  // Both variables come from spawn_child. The test carries the DISABLED_ prefix so that an
  // ordinary run passes over it; waiting for a start signal that nobody gives would never end.
  const char* root = std::getenv("KALVORO_FIRST_START_ROOT");
  const char* who = std::getenv("KALVORO_FIRST_START_WHO");
  if (!root || !who) GTEST_SKIP() << "started by TwoProcessesOnAnEmptyFolderShareTheKeyInTheKeyring";
  const fs::path go = fs::path(root) / "go";
  while (!fs::exists(go)) ::usleep(200);
  auto ctx = AppContext::for_tests(root);
  ctx->keyring = crypto::make_secret_service_keyring();
  ActiveDatabase a;
  DatabasePool p;
  auto pool = open_and_initialize_database(*ctx, a, p, std::nullopt, OpeningServices{});
  // Each failure has its own exit code: 2 for the opening, 3 for the connection and 4 for the
  // write. _Exit leaves at once, without GoogleTest's report or its exit code, so the parent sees
  // exactly these values.
  if (!pool) {
    std::fprintf(stderr, "start %s: %s\n", who, pool.error().c_str());
    std::_Exit(2);
  }
  auto conn = (*pool)->acquire();
  if (!conn) std::_Exit(3);
  // Each child writes a key of its own, writer-0 or writer-1, so the two rows cannot collide and
  // the parent can count them.
  auto w = conn->get().execute("INSERT INTO settings (key, value) VALUES (?, 'written')", std::string("writer-") + who);
  if (!w) std::fprintf(stderr, "write %s: %s\n", who, w.error().c_str());
  // The connection and the pool are closed by hand, since _Exit runs no destructors.
  conn = {};
  (*pool)->close();
  std::_Exit(w ? 0 : 4);
}

// Starts a new image of this binary instead of forking, so the child has none of the parent's
// memory, threads or keyring connection and behaves like a separate start. It inherits the
// environment, and with it the address of the session bus, plus two variables of its own. A
// disabled test needs the extra flag besides the filter.
pid_t spawn_child(const fs::path& root, int who) {
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=FirstStart.DISABLED_OpenAndWriteAsAChildProcess";
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("KALVORO_FIRST_START_ROOT=" + root.string());
  env.push_back("KALVORO_FIRST_START_WHO=" + std::to_string(who));
  std::vector<char*> envp;
  // The pointers refer to the strings in env, so they are taken after the last push_back: a vector
  // that grows moves its strings and would leave earlier pointers dangling.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  return pid;
}

// Twenty runs in all, in four slices; the slices take turns with the real key.
class FirstStartPairs : public ::testing::TestWithParam<int> {};

TEST_P(FirstStartPairs, TwoProcessesOnAnEmptyFolderShareTheKeyInTheKeyring) {
  if (!secret_service_available()) GTEST_SKIP() << "needs a Secret Service: run under tests/support/with-keyring.sh";
  RealKeyTurn turn;
  auto keyring = crypto::make_secret_service_keyring();
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    // With the stored key gone, both children find none and have to mint one at the same time,
    // which is the race this test is about.
    ASSERT_TRUE(crypto::keyring_delete(*keyring, crypto::kAppService, kDatabaseKeyAccount).has_value());
    testing::MemoryTempDir root;
    // Both processes are started before the signal file is written. They poll for it every 200
    // microseconds, so the difference in their start-up times does not decide the race.
    pid_t children[2] = {spawn_child(root.path(), 0), spawn_child(root.path(), 1)};
    { std::ofstream(root.path() / "go") << "go"; }  // both start together
    // Counts the children that reported their row as written. The later comparison uses this
    // number and not a fixed 2, so it checks the promise itself: a row that was acknowledged must
    // be in the file.
    int acknowledged = 0;
    for (pid_t child : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++acknowledged;
    }
    auto stored = crypto::keyring_get_bytes(*keyring, crypto::kAppService, kDatabaseKeyAccount);
    ASSERT_TRUE(stored.has_value());
    // Must come before the copy below, because std::copy does not check whether the destination
    // has room for what it is given.
    ASSERT_EQ(stored->size(), 32u);
    DatabaseKey key;
    std::copy(stored->begin(), stored->end(), key.begin());
    // Opens the file with the key as the keyring now holds it. Had each child minted its own and
    // the file been encrypted with the one that was then overwritten, this would fail, and so
    // would the next start of the program.
    auto c = open_connection(ConnectOptions{root.path() / "data" / "personal.db", OpenMode::ReadOnly, key_text(key)});
    ASSERT_TRUE(c.has_value()) << c.error();
    EXPECT_EQ(first(*c, "SELECT COUNT(*) FROM settings WHERE key LIKE 'writer-%'"), std::to_string(acknowledged));
    EXPECT_EQ(first(*c, "PRAGMA user_version"), std::to_string(migrations::kSchemaVersion));
  }
  (void)crypto::keyring_delete(*keyring, crypto::kAppService, kDatabaseKeyAccount);
}

// Four instances of five runs make the twenty. They share one key entry in the keyring, so each
// holds its RealKeyTurn until its last run has ended and the entry is deleted.
INSTANTIATE_TEST_SUITE_P(Slices, FirstStartPairs, ::testing::Range(0, 4));

}  // namespace
}  // namespace kalvoro::db
