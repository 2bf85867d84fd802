// Opening the active database on real encrypted files: creation, refusal of a newer schema, what is
// published and when, the chores, and the escrow rules for plaintext copies.
#include "database/open.hpp"

#include <algorithm>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "app/commands/database.hpp"
#include "core/app_context.hpp"
#include "core/hash.hpp"
#include "core/ids.hpp"
#include "core/time.hpp"
#include "database/opening_progress.hpp"
#include "support/db_test_support.hpp"
#include "database/encryption.hpp"
#include "database/migrations/runner.hpp"
#include "support/open_support.hpp"

namespace kalvoro::db {
namespace {

namespace fs = std::filesystem;
using testing::query_int;

void write_file(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

class Opening : public ::testing::Test {
 protected:
  Result<PoolHandle> open(const std::optional<std::string>& org, const OpeningServices& services = {}) {
    return open_and_initialize_database(*ctx, active, pools, org, services);
  }
  fs::path data() const { return ctx->paths.data_dir; }

  // A keyed connection of this device to `file`.
  Connection connect(const fs::path& file) {
    auto key = load_or_create_database_key(*ctx);
    EXPECT_TRUE(key.has_value());
    auto c = open_connection(ConnectOptions{file, OpenMode::ReadWriteCreate, *key});
    EXPECT_TRUE(c.has_value()) << c.error();
    return std::move(*c);
  }

  testing::MemoryTempDir dir;
  std::shared_ptr<AppContext> ctx = AppContext::for_tests(dir.path());
  ActiveDatabase active;
  DatabasePool pools;
};

TEST_F(Opening, AFirstLaunchCreatesTheEncryptedPersonalDatabaseAtTheCurrentSchema) {
  EXPECT_FALSE(pools.take().has_value());
  auto pool = open(std::nullopt);
  ASSERT_TRUE(pool.has_value()) << pool.error();

  const fs::path file = data() / "personal.db";
  EXPECT_TRUE(is_nonempty_file(file));
  EXPECT_FALSE(is_plaintext_sqlite(file));
  auto conn = connect(file);
  EXPECT_EQ(query_int(conn, "PRAGMA user_version"), migrations::kSchemaVersion);
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM chat_rooms"), 0);
  EXPECT_GT(query_int(conn, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'sync_capture_%'"), 50);

  EXPECT_EQ(active.get(), (DatabaseInfo{std::nullopt, file.string()}));
  auto published = pools.take();
  ASSERT_TRUE(published.has_value());
  EXPECT_EQ(*published, *pool);
  // The page saw the migration run, as a phase of the opening.
  auto events = ctx->recorded_events()->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().name, "db://opening-progress");
  EXPECT_EQ(events.front().payload["phase"], "upgrading");
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto& e) { return e.name == "db://migration-progress"; }));
}

TEST_F(Opening, AFileOfANewerSchemaIsRefusedUntouchedAndTheActiveDatabaseStays) {
  ASSERT_TRUE(open(std::nullopt).has_value());
  const auto before = active.get();
  {
    auto conn = connect(data() / "future.db");
    ASSERT_TRUE(conn.exec("CREATE TABLE only_in_the_future (x); PRAGMA user_version = 101").has_value());
  }
  auto refused = open("future");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "Database file was created by a newer Kalvoro version (schema v101, this app supports v99). Update Kalvoro "
            "or restore from a compatible backup.");
  EXPECT_EQ(active.get(), before);
  auto still = pools.take();
  ASSERT_TRUE(still.has_value());
  EXPECT_TRUE((*still)->acquire().has_value());

  auto conn = connect(data() / "future.db");
  EXPECT_EQ(query_int(conn, "PRAGMA user_version"), 101);
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"), 1);
}

// The schema version a file holds and what opening it gives. The earlier build wrote 100 for this
// program's schema plus the inventory structures that opening now makes; its mark is its movement
// guard under the name it gave it, which no later opening leaves in a file. Such a file is put back
// at 99 and opens (the guard then under this build's name); any other file above 99 is refused
// untouched, also one that this program opened before and a newer one raised to 100.
TEST_F(Opening, TheSchemaVersionDecidesWhetherAFileOpens) {
  ASSERT_TRUE(open(std::nullopt, main::program_opening_services()).has_value());
  // The guard as the earlier build's step made it.
  constexpr std::string_view kEarlierGuard =
      "CREATE TRIGGER inventory_movements_append_only BEFORE UPDATE OF item_id, transaction_type, quantity, created_at "
      "ON inventory_transactions WHEN OLD.item_id IS NOT NEW.item_id OR OLD.transaction_type IS NOT "
      "NEW.transaction_type OR OLD.quantity IS NOT NEW.quantity OR OLD.created_at IS NOT NEW.created_at BEGIN "
      "SELECT RAISE(ABORT, 'A stock movement cannot be changed; void it and record a new one.'); END";
  const auto newer = [](int v) {
    return fmt::format("Database file was created by a newer Kalvoro version (schema v{}, this app supports v99). "
                       "Update Kalvoro or restore from a compatible backup.",
                       v);
  };
  struct Case {
    const char* org;
    std::int64_t version;
    bool earlier_guard;  // the earlier build's guard in place of this build's
    std::int64_t after;
    std::string error;  // empty when it opens
  };
  const Case cases[] = {
      {"at99", 99, false, 99, ""},
      {"earlier", 100, true, 99, ""},
      {"raised-after-this-build", 100, false, 100, newer(100)},
      {"later", 101, true, 101, newer(101)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.org);
    const fs::path file = data() / (std::string(c.org) + ".db");
    {
      // A migrated file with this program's inventory structures, then set to the case's version.
      ASSERT_TRUE(open(std::string(c.org), main::program_opening_services()).has_value());
      auto conn = connect(file);
      EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'inventory_movements_append_only'"), 0)
          << "an opening never leaves the earlier build's mark";
      if (c.earlier_guard) {
        ASSERT_TRUE(conn.exec("DROP TRIGGER inventory_movements_never_rewritten").has_value());
        ASSERT_TRUE(conn.exec(kEarlierGuard).has_value());
      }
      ASSERT_TRUE(conn.exec("PRAGMA user_version = " + std::to_string(c.version)).has_value());
    }
    ASSERT_TRUE(open(std::nullopt).has_value());
    auto opened = open(std::string(c.org), main::program_opening_services());
    if (!c.error.empty()) {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error(), c.error);
    } else {
      ASSERT_TRUE(opened.has_value()) << opened.error();
      (*opened)->close();
    }
    auto conn = connect(file);
    EXPECT_EQ(query_int(conn, "PRAGMA user_version"), c.after);
    const auto guards = [&](std::string_view name) {
      return query_int(conn, fmt::format("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name = '{}'", name));
    };
    // A refused file is left as it was; an opened one holds this build's guard alone.
    const bool earlier_left = !c.error.empty() && c.earlier_guard;
    EXPECT_EQ(guards("inventory_movements_append_only"), earlier_left ? 1 : 0);
    EXPECT_EQ(guards("inventory_movements_never_rewritten"), earlier_left ? 0 : 1);
  }
}

// The inventory structures are made at opening, outside the numbered steps, and a lot expiry that is
// no date moves into the note without counting as a member's edit.
TEST_F(Opening, InventoryStructuresAreMadeAtOpening) {
  ASSERT_TRUE(open(std::nullopt).has_value());
  const fs::path file = data() / "personal.db";
  {
    auto conn = connect(file);
    EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('idx_inventory_items_list', "
                              "'idx_inventory_items_category_list', 'idx_inv_trans_item_history', "
                              "'inventory_movements_never_rewritten')"),
              0);
    ASSERT_TRUE(conn.exec("INSERT INTO inventory_items (id, name, unit, quantity_in_stock, cost_per_unit, created_at, "
                          "updated_at) VALUES ('i1', 'Gauze', 'box', 1, 0, 'x', 'x'); INSERT INTO inventory_lots (id, "
                          "item_id, lot_number, expiry_date, quantity, created_at, updated_at) VALUES ('l1', 'i1', "
                          "'A', 'next spring', 1, 'x', 'x'), ('l2', 'i1', 'B', '2027-02-01', 1, 'x', 'x')")
                    .has_value());
  }
  ASSERT_TRUE(open(std::nullopt, main::program_opening_services()).has_value());
  auto conn = connect(file);
  EXPECT_EQ(query_int(conn, "PRAGMA user_version"), 99);
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('idx_inventory_items_list', "
                            "'idx_inventory_items_category_list', 'idx_inv_trans_item_history', "
                            "'inventory_movements_never_rewritten')"),
            4);
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM inventory_lots WHERE id = 'l1' AND expiry_date IS NULL AND note = "
                            "'[expiry as entered: next spring]'"),
            1);
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM inventory_lots WHERE id = 'l2' AND expiry_date = '2027-02-01'"), 1);
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM sync_field_capture"), 0);
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM field_timestamps WHERE entity_id = 'l1'"), 0);
}

// The write clock starts after the newest stamp the file ever held, read from a kept row: raised by
// every later stamp, never lowered, stamps of another form ignored, and rebuilt from the stamps
// themselves when the row or its triggers went missing. A stamp more than a day ahead of the clock
// does not start it (every write would carry it and be refused elsewhere).
TEST_F(Opening, TheWriteClockStartsAfterTheNewestKeptStamp) {
  ASSERT_TRUE(open(std::nullopt).has_value());
  const fs::path file = data() / "personal.db";
  // Hours after the test clock's time.
  const std::int64_t now = AppContext::for_tests(dir.path())->clock->wall_millis();
  const auto stamp = [&](int hours) { return format_write_stamp(now + hours * 3'600'000LL, 8, now); };
  const auto insert = [&](Connection& conn, std::string_view id, std::string_view at) {
    ASSERT_TRUE(conn.execute("INSERT INTO field_timestamps (entity_type, entity_id, field_name, updated_at, device_id) "
                             "VALUES ('patient', ?, 'phone', ?, 'dev')",
                             id, at)
                    .has_value());
  };
  struct Case {
    const char* what;
    std::function<void(Connection&)> change;
    int expect_hours;  // -1: the clock is not started from a stamp
  };
  const std::vector<Case> cases = {
      {"a stamp ahead raises it", [&](Connection& c) { insert(c, "p1", stamp(20)); }, 20},
      {"a later stamp of another form is ignored", [&](Connection& c) { insert(c, "p2", "9999-garbage"); }, 20},
      {"lowering the stamp keeps the newest ever held",
       [&](Connection& c) { ASSERT_TRUE(c.exec("UPDATE field_timestamps SET updated_at = '2001-01-01T00:00:00Z'").has_value()); },
       20},
      {"an update to a later stamp raises it",
       [&](Connection& c) {
         ASSERT_TRUE(c.execute("UPDATE field_timestamps SET updated_at = ? WHERE entity_id = 'p1'", stamp(21)).has_value());
       },
       21},
      {"a file without the kept row (an older build's) gets it from the stamps",
       [&](Connection& c) {
         ASSERT_TRUE(c.exec("DROP TRIGGER newest_field_stamp_insert; DROP TRIGGER newest_field_stamp_update; "
                            "DROP TABLE newest_field_stamp")
                         .has_value());
         insert(c, "p3", stamp(22));
       },
       22},
      {"a dropped trigger is put back",
       [&](Connection& c) {
         ASSERT_TRUE(c.exec("DROP TRIGGER newest_field_stamp_insert").has_value());
         insert(c, "p4", stamp(23));
       },
       23},
      {"a stamp more than a day ahead does not start it", [&](Connection& c) { insert(c, "p5", stamp(25)); }, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      auto conn = connect(file);
      c.change(conn);
    }
    auto ctx2 = AppContext::for_tests(dir.path());
    ctx2->keyring = ctx->keyring;
    ActiveDatabase active2;
    DatabasePool pools2;
    ASSERT_TRUE(open_and_initialize_database(*ctx2, active2, pools2, std::nullopt, {}).has_value());
    if (c.expect_hours < 0)
      EXPECT_LE(ctx2->write_clock->state().last_millis, now);
    else
      EXPECT_EQ(ctx2->write_clock->state().last_millis, now + c.expect_hours * 3'600'000LL);
    auto conn = connect(file);
    EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM sqlite_master WHERE tbl_name = 'field_timestamps' AND name LIKE "
                              "'newest_field_stamp_%'"),
              2);
    (*pools2.take())->close();
  }
}

TEST_F(Opening, AnOrganizationGetsItsOwnFileAndOneChatRoomAndTheReplacedPoolCloses) {
  auto personal = open(std::nullopt);
  ASSERT_TRUE(personal.has_value());
  auto first = open("org_A");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(active.get(), (DatabaseInfo{"org_A", (data() / "org_A.db").string()}));

  // The personal pool was replaced: it hands out nothing new.
  while (!(*personal)->is_closed()) std::this_thread::yield();
  EXPECT_FALSE((*personal)->acquire().has_value());

  // The room is the chat module's chore, run through the program's opening services.
  ASSERT_TRUE(open("org_A", main::program_opening_services()).has_value());
  auto conn = connect(data() / "org_A.db");
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM chat_rooms"), 1);
  auto room = conn.query_value("SELECT id || '|' || kind || '|' || COALESCE(title, 'null') FROM chat_rooms");
  ASSERT_TRUE(room.has_value() && *room);
  EXPECT_EQ(std::get<std::string>(**room), sha256_hex("chat:org:org_A") + "|org|null");
}

TEST_F(Opening, UnsafeOrganizationIdsAreRefusedBeforeAnyFileIsMade) {
  for (const std::string& id : std::vector<std::string>{"../escape", "a/b", std::string("nul\0x", 5), "personal", "attachments", ""}) {
    SCOPED_TRACE(id);
    auto r = open(id);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("Invalid organization id")) << r.error();
  }
  EXPECT_FALSE(fs::exists(dir.path() / "escape.db"));
  EXPECT_TRUE(fs::is_empty(data()));
  EXPECT_FALSE(active.get().has_value());
}

TEST_F(Opening, ChoresOnlyPrintTheirFailures) {
  OpeningServices services;
  std::vector<std::string> ran;
  services.seed_system_record_templates = [&](const PoolHandle&) -> Status {
    ran.push_back("templates");
    return fail(std::string("templates table is locked"));
  };
  services.install_derived_indexes = [&](const PoolHandle&, const OpeningServices::DerivedProgress&) -> Status {
    ran.push_back("indexes");
    return ok();
  };
  services.ensure_org_room = [&](const PoolHandle&, std::string_view org) -> Status {
    ran.push_back("room " + std::string(org));
    return fail(std::string("rooms table is locked"));
  };
  services.sweep_legacy_documents = [&](const AppContext&, const PoolHandle&, const AttachmentStoreService&) {
    ran.push_back("sweep");
  };
  ::testing::internal::CaptureStderr();
  auto pool = open("org_B", services);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(pool.has_value()) << pool.error();
  EXPECT_EQ(ran, (std::vector<std::string>{"templates", "indexes", "room org_B", "sweep"}));
  EXPECT_NE(err.find("[init] ensure_default_templates failed: templates table is locked\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[init] ensure_org_room failed: rooms table is locked\n"), std::string::npos) << err;

  // The personal database has no organization room to make.
  ran.clear();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(open(std::nullopt, services).has_value());
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ran, (std::vector<std::string>{"templates", "indexes", "sweep"}));
}

// A long first start tells the page each phase of its opening in order, with how far it has come:
// the in-place encryption of the plaintext file, the schema steps, each derived structure. Every
// report marks the opening's last progress, from which the start-up limit counts.
TEST_F(Opening, ALongOpeningTellsEachPhaseAndMarksItsProgress) {
  {
    auto plain = Connection::open((data() / "personal.db").string());
    ASSERT_TRUE(plain.has_value());
    ASSERT_TRUE(plain->exec("CREATE TABLE old_notes (id INTEGER PRIMARY KEY, body TEXT); WITH RECURSIVE n(i) AS (SELECT "
                            "1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) INSERT INTO old_notes (body) SELECT "
                            "printf('%.200c', 'x') FROM n")
                    .has_value());
  }
  const auto plaintext_bytes = fs::file_size(data() / "personal.db");
  EXPECT_FALSE(last_opening_progress(*ctx).has_value());
  OpeningServices services;
  services.install_derived_indexes = [](const PoolHandle& pool, const OpeningServices::DerivedProgress& progress) -> Status {
    for (std::size_t i = 1; i <= 3; ++i) {
      progress(i, 3, "structure " + std::to_string(i));
      ASSIGN_OR_RETURN(auto c, pool->acquire());
      RETURN_IF_ERROR(c->exec(fmt::format("CREATE INDEX IF NOT EXISTS derived_{} ON old_notes(body)", i)));
    }
    return ok();
  };
  ASSERT_TRUE(open(std::nullopt, services).has_value());
  std::vector<std::string> phases;
  std::uint64_t encrypted = 0, encrypting_total = 0;
  for (const auto& e : ctx->recorded_events()->events()) {
    if (e.name != "db://opening-progress") continue;
    const std::string phase = e.payload["phase"];
    if (phases.empty() || phases.back() != phase) phases.push_back(phase);
    if (phase == "encrypting") {
      EXPECT_GE(e.payload["current"].get<std::uint64_t>(), encrypted) << "the encryption only moves forward";
      encrypted = e.payload["current"];
      encrypting_total = e.payload["total"];
    }
    if (phase == "indexing") {
      EXPECT_EQ(e.payload["name"], "structure " + std::to_string(e.payload["current"].get<int>()));
    }
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"encrypting", "upgrading", "indexing"}));
  // The copy kept beside the plaintext file is written first, then the encrypted file: the
  // encryption's progress counts both from its first report on.
  EXPECT_EQ(encrypting_total, 2 * plaintext_bytes);
  EXPECT_EQ(encrypted, encrypting_total) << "the last report is the whole of both";
  EXPECT_TRUE(last_opening_progress(*ctx).has_value());
}

// A step that goes on for long (a structure over every row of a large practice) tells nothing new,
// but while it is alive its last report is told again every two seconds, so that the page, which
// offers a way out after a while without news, sees the opening still moving.
TEST_F(Opening, AStepThatGoesOnTellsItsLastReportAgain) {
  auto* clock = ctx->manual_clock();
  auto told = [&] {
    std::vector<std::string> out;
    for (const auto& e : ctx->recorded_events()->events())
      if (e.name == "db://opening-progress")
        out.push_back(fmt::format("{} {}/{} {}", e.payload["phase"].get<std::string>(), e.payload["current"].get<int>(),
                                  e.payload["total"].get<int>(), e.payload["name"].get<std::string>()));
    return out;
  };
  mark_opening_alive(ctx.get());
  clock->advance(std::chrono::seconds(5));
  mark_opening_alive(ctx.get());
  EXPECT_TRUE(told().empty()) << "nothing was reported: nothing to tell again";

  report_opening_progress(ctx.get(), kPhaseIndexing, 4, 9, "appointment search index");
  clock->advance(std::chrono::milliseconds(1900));
  mark_opening_alive(ctx.get());
  EXPECT_EQ(told().size(), 1u) << "within two seconds of a report";
  clock->advance(std::chrono::milliseconds(200));
  mark_opening_alive(ctx.get());
  mark_opening_alive(ctx.get());
  clock->advance(std::chrono::seconds(1));
  mark_opening_alive(ctx.get());
  EXPECT_EQ(told(), std::vector<std::string>(2, "indexing 4/9 appointment search index"));
  clock->advance(std::chrono::seconds(1));
  mark_opening_alive(ctx.get());
  EXPECT_EQ(told().size(), 3u);
  EXPECT_EQ(last_opening_progress(*ctx), clock->monotonic()) << "each sign of life marks the moment";

  // A new report is what is told again from then on.
  report_opening_progress(ctx.get(), kPhaseIndexing, 5, 9, "patient search");
  clock->advance(std::chrono::seconds(3));
  mark_opening_alive(ctx.get());
  EXPECT_EQ(told().back(), "indexing 5/9 patient search");
  EXPECT_EQ(told().size(), 5u);

  // Once an opening has ended, nothing of it is told again.
  ASSERT_TRUE(open(std::nullopt).has_value());
  const auto after_opening = told().size();
  clock->advance(std::chrono::seconds(3));
  mark_opening_alive(ctx.get());
  EXPECT_EQ(told().size(), after_opening);
}

TEST_F(Opening, AFailedMigrationPublishesNothing) {
  ASSERT_TRUE(open(std::nullopt).has_value());
  OpeningServices services;
  services.migration_hooks.install = [](Connection&) -> Status { return fail(std::string("trigger install failed")); };
  auto r = open("org_C", services);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "trigger install failed");
  EXPECT_EQ(active.get()->organization_id, std::nullopt);
}

// Escrow: the plaintext copies left by the in-place encryption go only once a recovery blob exists,
// only for a database that was already there, and never while the keys are throw-away.
class Escrow : public Opening {
 protected:
  void SetUp() override {
    ctx->keyring = std::make_shared<testing::PersistentTestKeyring>();
    // An earlier launch created the database.
    ActiveDatabase a;
    DatabasePool p;
    ASSERT_TRUE(open_and_initialize_database(*ctx, a, p, std::nullopt).has_value());
    p.take().value()->close();
    fs::create_directories(data() / "org_X");
    write_file(data() / "org_X" / "attachments.db", "x");
    for (auto f : {data() / "personal.pre-encryption-20240101000000.bak",
                   data() / "orphan.pre-encryption-20240101000000.bak",
                   data() / "org_X" / "attachments.pre-encryption-20240101000000.bak"})
      write_file(f, "plaintext");
  }
  std::vector<std::string> left() {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(data()))
      if (e.path().extension() == ".bak") out.push_back(fs::relative(e.path(), data()).string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(Escrow, CopiesBesideTheirDatabaseGoOnceABlobIsPresent) {
  EXPECT_EQ(left().size(), 3u);  // no blob yet
  ASSERT_TRUE(open(std::nullopt).has_value());
  EXPECT_EQ(left().size(), 3u);

  write_file(data() / "db-key-recovery.json", R"({"v":1})");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(open(std::nullopt).has_value());
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(left(), std::vector<std::string>{"orphan.pre-encryption-20240101000000.bak"});
  EXPECT_NE(out.find("[encryption] removed plaintext pre-encryption backup personal.pre-encryption-20240101000000.bak "
                     "(escrow recovery blob present)\n"),
            std::string::npos)
      << out;
}

TEST_F(Escrow, AnUnreadableBlobOrANewDatabaseKeepsEveryCopy) {
  write_file(data() / "db-key-recovery.json", "not json");
  ASSERT_TRUE(open(std::nullopt).has_value());
  EXPECT_EQ(left().size(), 3u);

  // With a readable blob, an opening that creates its database deletes nothing either.
  write_file(data() / "db-key-recovery.json", R"({"v":1})");
  ASSERT_TRUE(open("fresh").has_value());
  EXPECT_EQ(left().size(), 3u);
}

TEST_F(Escrow, TheBlobIsRefreshedKeepingAnExistingOneOnlyForANewDatabase) {
  OpeningServices services;
  std::vector<bool> keep_flags;
  services.escrow.device_recovery_key = [](const AppContext&) { return std::optional<std::string>("RK-1"); };
  services.escrow.write_recovery_blob = [&](const fs::path& d, const DatabaseKey& key, std::string_view rk,
                                            bool keep) -> Status {
    EXPECT_EQ(d, data());
    EXPECT_EQ(key, read_database_key(*ctx).value());
    EXPECT_EQ(rk, "RK-1");
    keep_flags.push_back(keep);
    return fail(std::string("disk full"));
  };
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(open(std::nullopt, services).has_value());
  ASSERT_TRUE(open("brand_new", services).has_value());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(keep_flags, (std::vector<bool>{false, true}));
  EXPECT_NE(err.find("[db] recovery-blob refresh failed (non-fatal): disk full\n"), std::string::npos) << err;

  // No recovery key, or an empty one: nothing is written.
  services.escrow.device_recovery_key = [](const AppContext&) { return std::optional<std::string>(""); };
  ASSERT_TRUE(open(std::nullopt, services).has_value());
  EXPECT_EQ(keep_flags.size(), 2u);
}

TEST_F(Escrow, AThrowAwayKeyringNeitherEscrowsNorPurges) {
  // A fresh process-local store: a new organization's file is made under a throw-away key.
  ctx->keyring = crypto::make_memory_keyring();
  OpeningServices services;
  int writes = 0;
  services.escrow.device_recovery_key = [](const AppContext&) { return std::optional<std::string>("RK-1"); };
  services.escrow.write_recovery_blob = [&](const fs::path&, const DatabaseKey&, std::string_view, bool) -> Status {
    ++writes;
    return ok();
  };
  write_file(data() / "db-key-recovery.json", R"({"v":1})");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(open("scratch", services).has_value());
  auto again = open("scratch", services);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(writes, 0);
  EXPECT_EQ(left().size(), 3u);
  EXPECT_NE(err.find("[db] in-memory keyring in use"), std::string::npos) << err;
}

}  // namespace
}  // namespace kalvoro::db
