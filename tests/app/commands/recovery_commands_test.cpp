// The start-up failure screen's commands through the gateway, on real database files in the data
// folder: whether recovery data is kept, which plaintext copy would be used, and the restore.
#include <gtest/gtest.h>

#include <fstream>

#include "core/json.hpp"
#include "store/connect.hpp"
#include "database/encryption.hpp"
#include "database/key_escrow.hpp"
#include "database/active_database.hpp"
#include "support/gateway_call.hpp"
#include "support/gateway_fixture.hpp"

namespace kalvoro::main {
namespace {

namespace fs = std::filesystem;
using kalvoro::testing::call;

const std::string kLostKey = "\"x'" + std::string(64, 'b') + "'\"";

class RecoveryCommands : public kalvoro::testing::GatewayFixture {
 protected:
  void SetUp() override {
    GatewayFixture::SetUp();
    dir = ctx->paths.data_dir;
    db = dir / "personal.db";
  }

  static void make_database(const fs::path& p, int rows, std::optional<std::string> key) {
    auto c = db::open_connection(db::ConnectOptions{p, db::OpenMode::ReadWriteCreate, key});
    ASSERT_TRUE(c) << c.error();
    ASSERT_TRUE(c->exec("CREATE TABLE patients(id INTEGER PRIMARY KEY, name TEXT)"));
    for (int i = 0; i < rows; ++i) ASSERT_TRUE(c->execute("INSERT INTO patients(name) VALUES (?)", "n" + std::to_string(i)));
  }

  static std::int64_t rows_in(const fs::path& p, std::optional<std::string> key) {
    auto c = db::open_connection(db::ConnectOptions{p, db::OpenMode::ReadOnly, key});
    if (!c) return -1;
    auto v = c->query_value("SELECT count(*) FROM patients");
    if (!v || !*v) return -1;
    return std::get<std::int64_t>(**v);
  }

  fs::path copy_at(std::string_view stamp) { return dir / ("personal.pre-encryption-" + std::string(stamp) + ".bak"); }

  Json ok(const std::string& name, const std::string& args = "{}") { return ok_json(name, args); }

  static std::string restore_args(const fs::path& p) { return Json{{"backupPath", p.string()}}.dump(); }

  fs::path dir, db;
};

TEST_F(RecoveryCommands, RecoveryDataIsThereWhenItsFileCanBeLookedAt) {
  EXPECT_EQ(ok("has_database_recovery"), Json(false));
  // Its content is not judged here: the recovery itself reads it.
  std::ofstream(dir / "db-key-recovery.json") << "not json";
  EXPECT_EQ(ok("has_database_recovery"), Json(true));
  fs::remove(dir / "db-key-recovery.json");
  fs::create_directory(dir / "db-key-recovery.json");
  EXPECT_EQ(ok("has_database_recovery"), Json(true));
}

TEST_F(RecoveryCommands, TheNewestPlaintextCopyIsOffered) {
  EXPECT_EQ(ok("find_database_backup"), Json(nullptr));

  make_database(copy_at("20240115090000"), 2, std::nullopt);
  Json one = ok("find_database_backup");
  EXPECT_EQ(one.dump(), Json({{"path", copy_at("20240115090000").string()},
                              {"taken_at", "20240115090000"},
                              {"size_bytes", fs::file_size(copy_at("20240115090000"))}})
                            .dump());

  make_database(copy_at("20240320090000"), 5, std::nullopt);
  // Later names that are no plaintext database, or belong to another database, are passed over.
  make_database(copy_at("20250101000000"), 1, kLostKey);
  make_database(dir / "personal2.pre-encryption-20260101000000.bak", 1, std::nullopt);
  make_database(dir / "clinic.pre-encryption-20260101000000.bak", 1, std::nullopt);
  Json latest = ok("find_database_backup");
  EXPECT_EQ(latest["path"], copy_at("20240320090000").string());
  EXPECT_EQ(latest["taken_at"], "20240320090000");
}

TEST_F(RecoveryCommands, TheRestoreReplacesTheUnopenableDatabase) {
  make_database(db, 30, kLostKey);
  make_database(copy_at("20240115090000"), 2, std::nullopt);
  make_database(copy_at("20240320090000"), 5, std::nullopt);

  // Anything but the newest copy, exactly as find_database_backup names it, is refused.
  EXPECT_EQ(error("restore_database_backup", restore_args(copy_at("20240115090000"))), db::kNotTheNewestBackup);
  EXPECT_EQ(error("restore_database_backup", restore_args(dir / ".." / "data" / copy_at("20240320090000").filename())),
            db::kNotTheNewestBackup);
  EXPECT_EQ(error("restore_database_backup", "{}"),
            "invalid args `backupPath` for command `restore_database_backup`: command restore_database_backup "
            "missing required key backupPath");
  EXPECT_EQ(rows_in(db, kLostKey), 30);

  Json offered = ok("find_database_backup");
  EXPECT_EQ(ok("restore_database_backup", Json{{"backupPath", offered["path"]}}.dump()), Json("20240320090000"));
  EXPECT_EQ(rows_in(db, std::nullopt), 5);
  EXPECT_EQ(rows_in(dir / "personal.unopenable-20231114221320.db", kLostKey), 30);
  EXPECT_EQ(rows_in(copy_at("20240320090000"), std::nullopt), 5);
}

TEST_F(RecoveryCommands, NothingToRestoreAndAnOpenDatabaseAreRefused) {
  EXPECT_EQ(error("restore_database_backup", restore_args(copy_at("20240320090000"))), db::kNoRestorableBackup);

  // The personal database opened at start: it works, and is not replaced under its connections.
  make_database(db, 4, std::nullopt);
  make_database(copy_at("20240320090000"), 5, std::nullopt);
  auto active = std::make_shared<db::ActiveDatabase>();
  active->set(db::DatabaseInfo{std::nullopt, db.string()});
  app->manage(active);
  EXPECT_EQ(error("restore_database_backup", restore_args(copy_at("20240320090000"))), db::kDatabaseStillOpen);
  EXPECT_EQ(rows_in(db, std::nullopt), 4);
}

}  // namespace
}  // namespace kalvoro::main
