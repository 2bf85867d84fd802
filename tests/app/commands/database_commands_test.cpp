// The organization switch and the database information commands through the gateway, on real files.
#include "app/commands/database.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/app_context.hpp"
#include "database/backup_run_lock.hpp"
#include "database/encryption.hpp"
#include "database/active_database.hpp"
#include "support/open_support.hpp"
#include "domains/patients/patients.hpp"
#include "database/startup_state.hpp"
#include "gateway/common.hpp"
#include "app/commands/register_all.hpp"
#include "session_state.hpp"
#include "support/gateway_call.hpp"

namespace kalvoro::main {
namespace {

using kalvoro::testing::call;
namespace fs = std::filesystem;

// The tests share one path: a command goes through the gateway, the switch replaces the active
// pool in the app's state, and the helpers then look at that pool directly. No database is open
// until a test makes its first switch.
class DatabaseCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    app->manage(ctx);
    // These calls put into the app the states that the tests later fetch with try_state, so they
    // belong in SetUp before any command is called.
    manage_access_state(*app);
    manage_database_state(*app);
    gateway = std::make_unique<CommandGateway>(app, runtime, make_command_registry());
  }

  Result<std::string> sw(const std::string& args) { return call(*gateway, "switch_organization_database", args); }

  // Runs SQL on whatever pool is active now.
  Status sql(const std::string& text) {
    // The pool is fetched anew on each call and not kept, so the statement lands in the file of
    // the latest switch. A stored pool would go on writing to the previous organization's
    // database.
    auto pool = app->try_state<db::DatabasePool>()->take();
    if (!pool) return fail(pool.error());
    auto conn = (*pool)->acquire();
    if (!conn) return fail(conn.error());
    return conn->get().exec(text);
  }
  std::vector<std::string> patient_names() {
    std::vector<std::string> out;
    auto pool = app->try_state<db::DatabasePool>()->take();
    auto conn = (*pool)->acquire();
    // A failed step ends the loop just as the last row does, so an empty list can also mean that
    // the read failed.
    auto st = conn->get().prepare("SELECT first_name FROM patients ORDER BY first_name");
    while (st->step().value_or(false)) out.push_back(st->text(0));
    return out;
  }

  // The directory is declared first and so destroyed last, after the gateway, the app and the
  // context that use files in it.
  testing::MemoryTempDir dir;
  std::shared_ptr<AppContext> ctx = AppContext::for_tests(dir.path());
  std::shared_ptr<AppHandle> app = std::make_shared<AppHandle>();
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(RuntimeOptions{4, 4});
  std::unique_ptr<CommandGateway> gateway;
};

TEST_F(DatabaseCommands, SwitchingAToBToAKeepsEachFilesOwnRows) {
  // Before the first switch there is no active database, and the answer is null, not an error.
  EXPECT_EQ(call(*gateway, "get_current_database_info"), Result<std::string>("null"));
  // Without an organizationId the switch goes to personal.db; an explicit null, tried at the end
  // of this test, does the same.
  EXPECT_EQ(sw("{}"), Result<std::string>(R"("Switched to database: personal.db")"));
  EXPECT_EQ(call(*gateway, "get_current_database_info"),
            Result<std::string>(R"({"organization_id":null,"db_path":")" + (ctx->paths.data_dir / "personal.db").string() + R"("})"));

  ASSERT_EQ(sw(R"({"organizationId":"A"})"), Result<std::string>(R"("Switched to database: A.db")"));
  ASSERT_TRUE(sql("INSERT INTO patients (id, first_name, last_name) VALUES ('pa', 'Ana', 'A')").has_value());
  ASSERT_EQ(sw(R"({"organizationId":"B"})"), Result<std::string>(R"("Switched to database: B.db")"));
  // Ana was written to A.db, so an empty list here shows that B has a file of its own. On the way
  // back to A she must be there again and Bruno must not.
  EXPECT_TRUE(patient_names().empty());
  ASSERT_TRUE(sql("INSERT INTO patients (id, first_name, last_name) VALUES ('pb', 'Bruno', 'B')").has_value());
  ASSERT_EQ(sw(R"({"organizationId":"A"})"), Result<std::string>(R"("Switched to database: A.db")"));
  EXPECT_EQ(patient_names(), std::vector<std::string>{"Ana"});
  EXPECT_EQ(call(*gateway, "get_current_database_info"),
            Result<std::string>(R"({"organization_id":"A","db_path":")" + (ctx->paths.data_dir / "A.db").string() + R"("})"));
  // The header of B.db is checked on disk while A is active: the file must not be readable as an
  // ordinary SQLite database.
  EXPECT_FALSE(db::is_plaintext_sqlite(ctx->paths.data_dir / "B.db"));

  EXPECT_EQ(sw(R"({"organizationId":null})"), Result<std::string>(R"("Switched to database: personal.db")"));
  EXPECT_TRUE(patient_names().empty());
}

TEST_F(DatabaseCommands, AnOpenedDatabaseHoldsTheBuiltInTemplatesAndTheNotesListIndexes) {
  ASSERT_EQ(sw(R"({"organizationId":"A"})"), Result<std::string>(R"("Switched to database: A.db")"));
  auto pool = app->try_state<db::DatabasePool>()->take();
  auto conn = (*pool)->acquire();
  auto count = [&](const std::string& q) {
    auto st = conn->get().prepare(q);
    // A failed query gives -1, which keeps it from passing for the expected count of 0 further
    // down.
    return st->step().value_or(false) ? st->int64(0) : -1;
  };
  // The number follows the built-in templates, so adding or removing one means changing it here.
  EXPECT_EQ(count("SELECT COUNT(*) FROM record_templates WHERE is_system = 1"), 27);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN ('idx_records_created_order', "
                  "'idx_records_patient_created', 'idx_records_template_created')"),
            3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'idx_staff_name'"), 1)
      << "the staff lists' name order";
  // Filling in the built-in templates must not leave field timestamps behind, as edits made by a
  // user might.
  EXPECT_EQ(count("SELECT COUNT(*) FROM field_timestamps"), 0);
}

TEST_F(DatabaseCommands, AnOpenedDatabaseHoldsThePatientSearchIndexAndRebuildsItWhenMissing) {
  ASSERT_EQ(sw(R"({"organizationId":"A"})"), Result<std::string>(R"("Switched to database: A.db")"));
  // Six objects belong to the search: the table, its three triggers and two indexes on patients.
  // Dropping the table and one trigger below leaves four, so a later count of six means both were
  // made again.
  auto objects = [&] {
    auto pool = app->try_state<db::DatabasePool>()->take();
    auto conn = (*pool)->acquire();
    auto st = conn->get().prepare(
        "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('patient_search', 'patient_search_insert', "
        "'patient_search_update', 'patient_search_delete', 'idx_patients_live_name', 'idx_patients_archived_changed')");
    return st->step().value_or(false) ? st->int64(0) : -1;
  };
  auto version = [&] {
    auto pool = app->try_state<db::DatabasePool>()->take();
    auto conn = (*pool)->acquire();
    auto st = conn->get().prepare("PRAGMA user_version");
    return st->step().value_or(false) ? st->int64(0) : -1;
  };
  EXPECT_EQ(objects(), 6);
  const auto schema_version = version();
  // The patient is added while the triggers still exist, and the index is dropped afterwards.
  // Finding her at the end therefore requires that the rebuild reads the existing patients and
  // does not just create an empty table.
  ASSERT_TRUE(sql("INSERT INTO patients (id, first_name, last_name) VALUES ('pa', 'Elena', 'ÁLVAREZ')").has_value());
  // Gone while another database was open: the next opening rebuilds it from the register.
  ASSERT_TRUE(sql("DROP TABLE patient_search; DROP TRIGGER patient_search_insert").has_value());
  // The detour through B makes the return to A a fresh opening, which is when missing objects are
  // restored.
  ASSERT_TRUE(sw(R"({"organizationId":"B"})").has_value());
  ASSERT_TRUE(sw(R"({"organizationId":"A"})").has_value());
  EXPECT_EQ(objects(), 6);
  // The repair leaves user_version as it was, so it does not count as a schema change.
  EXPECT_EQ(version(), schema_version);
  auto pool = app->try_state<db::DatabasePool>()->take();
  auto conn = (*pool)->acquire();
  // The name is stored as "ÁLVAREZ" and searched as "álvarez", so matching has to ignore case for
  // accented letters too, which SQLite's built-in LIKE does not do.
  auto found = db::patients::list_patients(conn->get(), db::patients::PatientList::Active, std::string("álvarez"));
  ASSERT_TRUE(found.has_value()) << found.error();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().id, "pa");
}

TEST_F(DatabaseCommands, AFailedSwitchLeavesThePreviousDatabaseServing) {
  ASSERT_TRUE(sw(R"({"organizationId":"A"})").has_value());
  ASSERT_TRUE(sql("INSERT INTO patients (id, first_name, last_name) VALUES ('pa', 'Ana', 'A')").has_value());
  // Another device's file, and a file of a newer program.
  {
    // This file is created under a key other than this device's, so the switch cannot read it and
    // reports it as corrupt. Both connections are closed at the end of the block, before the
    // switches try the files.
    auto c = db::open_connection(db::ConnectOptions{ctx->paths.data_dir / "foreign.db", db::OpenMode::ReadWriteCreate,
                                                    std::string("\"x'") + std::string(64, 'a') + "'\""});
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE(c->exec("CREATE TABLE t (x)").has_value());
    auto key = db::load_or_create_database_key(*ctx);
    // This one uses the device's own key, so it opens and its version can be read: 120 is above
    // the supported 99, which gives "too_new" and not "corrupt".
    auto n = db::open_connection(db::ConnectOptions{ctx->paths.data_dir / "newer.db", db::OpenMode::ReadWriteCreate, *key});
    ASSERT_TRUE(n.has_value());
    ASSERT_TRUE(n->exec("CREATE TABLE t (x); PRAGMA user_version = 120").has_value());
  }
  struct Case {
    std::string args;
    std::string starts_with;
    std::string kind;  // what the page decides by, kept through the command's own wrap
  };
  // The first three fail inside the command and carry its "Failed to switch database" prefix,
  // while the number 7 already fails as an argument, before the command's own work, and so has a
  // different text and the general kind "failed".
  for (const Case& c : std::vector<Case>{
           {R"({"organizationId":"foreign"})", "Failed to switch database: Database at ", "corrupt"},
           {R"({"organizationId":"newer"})",
            "Failed to switch database: Database file was created by a newer Kalvoro version (schema v120, this app "
            "supports v99). Update Kalvoro or restore from a compatible backup.",
            "too_new"},
           {R"({"organizationId":"../etc/passwd"})", "Failed to switch database: Invalid organization id", "invalid"},
           {R"({"organizationId":7})", "invalid args `organizationId` for command `switch_organization_database`",
            "failed"},
       }) {
    SCOPED_TRACE(c.args);
    auto r = sw(c.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with(c.starts_with)) << r.error();
    EXPECT_EQ(kind_name(r.error().kind()), c.kind);
    // Each failure is followed by a look at both halves of the state, the pool through the
    // patient's name and the description through the command, since a switch that replaced only
    // one of them would leave them disagreeing.
    EXPECT_EQ(patient_names(), std::vector<std::string>{"Ana"});
    auto info = call(*gateway, "get_current_database_info");
    ASSERT_TRUE(info.has_value());
    EXPECT_NE(info->find(R"("organization_id":"A")"), std::string::npos);
  }
}

TEST_F(DatabaseCommands, ConcurrentSwitchesNeverLeaveTheDescriptionAndThePoolApart) {
  // Make the files first so that the race is about publication rather than creation.
  for (auto org : {"A", "B", "C"}) ASSERT_TRUE(sw(std::string(R"({"organizationId":")") + org + "\"}").has_value());
  std::vector<std::future<Result<std::string>>> calls;
  for (int i = 0; i < 12; ++i) {
    // The index runs through A, B and C in turn, so the twelve calls ask for each organization
    // four times.
    std::string org = std::string(1, "ABC"[i % 3]);
    // org is captured by value because the loop variable is gone by the time the thread may read
    // it; this stays valid since every future is waited for below.
    calls.push_back(std::async(std::launch::async, [this, org] { return sw(R"({"organizationId":")" + org + "\"}"); }));
  }
  // get() waits for each call, so the state is read only once no switch is running.
  for (auto& f : calls) EXPECT_TRUE(f.get().has_value());
  auto info = app->try_state<db::ActiveDatabase>()->get();
  auto pool = app->try_state<db::DatabasePool>()->take();
  ASSERT_TRUE(info && pool);
  // Which organization ends up active depends on timing and is not checked. The rule is that the
  // described path and the path the pool really uses name the same file.
  EXPECT_EQ(fs::path(info->db_path), (*pool)->connect_options().path);
}

TEST_F(DatabaseCommands, StartUpStateCommandsAnswerWhatTheStartLeft) {
  EXPECT_EQ(call(*gateway, "get_startup_error"), Result<std::string>("null"));
  EXPECT_EQ(call(*gateway, "get_startup_warning"), Result<std::string>("null"));
  // The kind travels beside the text, so the page can tell a database that is too new from other
  // failures without reading the message.
  app->try_state<db::StartupErrorState>()->set("Failed to initialize database: boom", ErrorKind::TooNew);
  app->try_state<db::StartupWarningState>()->set({"restore_imaging_missing", std::nullopt});
  EXPECT_EQ(call(*gateway, "get_startup_error"),
            Result<std::string>(R"({"error":"Failed to initialize database: boom","kind":"too_new"})"));
  EXPECT_EQ(call(*gateway, "get_startup_warning"),
            Result<std::string>(R"({"code":"restore_imaging_missing","detail":null})"));
  EXPECT_EQ(call(*gateway, "dismiss_startup_warning"), Result<std::string>("null"));
  // Dismissing a warning that is already gone succeeds as well, so a repeated call does no harm.
  EXPECT_EQ(call(*gateway, "dismiss_startup_warning"), Result<std::string>("null"));
  EXPECT_EQ(call(*gateway, "get_startup_warning"), Result<std::string>("null"));
}

}  // namespace
}  // namespace kalvoro::main

namespace kalvoro::main {
namespace {

TEST_F(DatabaseCommands, MaintenanceAndSampleDataThroughTheGate) {
  ASSERT_TRUE(sw(R"({"organizationId":"clinic"})").has_value());
  // Nobody signed in: the settings commands are refused, the read of the flag is not.
  EXPECT_FALSE(call(*gateway, "create_sample_data").has_value());
  EXPECT_FALSE(call(*gateway, "get_database_health").has_value());
  EXPECT_EQ(call(*gateway, "has_sample_data"), Result<std::string>("false"));

  // From here on the settings commands are let through. The ticket is drawn and used in one go,
  // with nothing in between that could draw a later one.
  gateway->access()->store_result(gateway->access()->draw_ticket(), std::nullopt, nullptr);
  auto health = call(*gateway, "get_database_health");
  ASSERT_TRUE(health.has_value()) << health.error();
  // The totals are those of the complete schema, so a new table or index changes 73 or 125 and
  // this line with it.
  EXPECT_TRUE(health->starts_with(R"({"is_healthy":true,"total_tables":73,"missing_tables":[],"total_indexes":125,)")) << *health;
  ASSERT_TRUE(sql("DROP INDEX idx_appointments_date").has_value());
  // A missing index is reported inside the answer, and the call itself still succeeds; only the
  // fields tell that something is wrong.
  health = call(*gateway, "get_database_health");
  ASSERT_TRUE(health.has_value());
  EXPECT_NE(health->find(R"("missing_indexes":["idx_appointments_date"])"), std::string::npos) << *health;
  EXPECT_NE(health->find(R"("error_message":"0 missing tables, 1 missing indexes")"), std::string::npos) << *health;

  EXPECT_EQ(call(*gateway, "run_integrity_check"), Result<std::string>(R"("ok")"));
  EXPECT_EQ(call(*gateway, "optimize_database"), Result<std::string>(R"("Database optimized successfully")"));
  {
    // The lock is held just for this block. While it is, optimizing answers with an error at once
    // and does not wait; leaving the block frees it for what follows.
    auto backup = app->try_state<db::BackupRunLock>()->acquire();
    EXPECT_EQ(call(*gateway, "optimize_database"),
              Result<std::string>(fail(std::string("A backup is currently running. Wait for it to finish, then retry optimize."))));
  }

  auto created = call(*gateway, "create_sample_data");
  ASSERT_TRUE(created.has_value()) << created.error();
  // The counts in this text must agree with the tables: the statistics below find the same 5
  // patients and 165 appointments.
  EXPECT_EQ(*created, R"("Se crearon los datos de muestra: 5 pacientes, 165 citas, 28 servicios, 100 artículos de inventario, 3 planes de tratamiento.")");
  EXPECT_EQ(call(*gateway, "has_sample_data"), Result<std::string>("true"));
  auto stats = call(*gateway, "get_table_statistics");
  ASSERT_TRUE(stats.has_value());
  EXPECT_TRUE(stats->starts_with(R"([{"name":"patients","row_count":5},{"name":"appointments","row_count":165},)")) << *stats;
  // Sample data is already there, so a second creation is refused and does not double the rows.
  EXPECT_FALSE(call(*gateway, "create_sample_data").has_value());
  EXPECT_EQ(call(*gateway, "clear_sample_data"), Result<std::string>(R"("Se eliminaron los datos de muestra")"));
  EXPECT_EQ(call(*gateway, "has_sample_data"), Result<std::string>("false"));
}

}  // namespace
}  // namespace kalvoro::main

namespace kalvoro::main {
namespace {

TEST_F(DatabaseCommands, TheMembersAccessFollowsTheOrganizationSwitchedTo) {
  // The session holds "u-1", the same id the member rows below carry in both databases, so the
  // same person is looked up after each switch.
  app->try_state<session_state::SessionState>()->set_session_value("u-1");
  struct Org {
    std::string id;
    std::string permissions;
  };
  // Both files get the same member, staff entry and role, tied together by the id, the email and
  // the role name "nurse". Only the role's permissions differ, so a different outcome can come
  // only from the database that is active. The ids can repeat because each organization has its
  // own file.
  for (const Org& org : std::vector<Org>{{"A", R"(["settings:manage"])"}, {"B", R"(["patients:view"])"}}) {
    ASSERT_TRUE(sw(R"({"organizationId":")" + org.id + "\"}").has_value());
    ASSERT_TRUE(sql("INSERT INTO org_member_mirror (qv_user_id, email, display_name, role, status, last_synced_at) "
                    "VALUES ('u-1', 'ana@clinic.test', 'Ana', 'member', 'active', 'x');"
                    "INSERT INTO staff (id, first_name, last_name, email, role) VALUES ('s1', 'Ana', 'R', "
                    "'ana@clinic.test', 'nurse');"
                    "INSERT INTO roles (id, name, permissions, is_active) VALUES ('r1', 'nurse', '" +
                    org.permissions + "', 1)")
                    .has_value());
  }
  // The rows were written after the switches in the loop, so each organization is switched to
  // again; this time its member and role are already there when the access is worked out.
  ASSERT_TRUE(sw(R"({"organizationId":"A"})").has_value());
  EXPECT_TRUE(call(*gateway, "run_integrity_check").has_value());
  ASSERT_TRUE(sw(R"({"organizationId":"B"})").has_value());
  EXPECT_FALSE(call(*gateway, "run_integrity_check").has_value());
  // A failed switch changes nothing in the member's access.
  EXPECT_FALSE(sw(R"({"organizationId":"a/b"})").has_value());
  // The refused id "a/b" leaves B active, so the member must still be without the settings
  // permission there.
  EXPECT_FALSE(call(*gateway, "run_integrity_check").has_value());
  ASSERT_TRUE(sw(R"({"organizationId":"A"})").has_value());
  // Returning to A gives the permission back, so the refusal in B is not carried over.
  EXPECT_TRUE(call(*gateway, "run_integrity_check").has_value());
}

}  // namespace
}  // namespace kalvoro::main
