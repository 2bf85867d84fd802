// The backup commands through the gateway on a real encrypted database: a backup into the backups
// folder with its manifest, the listing, deleting with the name check, and staging a restore.
#include <fstream>

#include <gtest/gtest.h>

#include "core/codec.hpp"
#include "db/backup.hpp"
#include "db/encryption.hpp"
#include "support/gateway_call.hpp"
#include "support/gateway_fixture.hpp"

namespace kalvoro::main {
namespace {

namespace fs = std::filesystem;

class BackupCommands : public kalvoro::testing::GatewayFixture {
 protected:
  void SetUp() override {
    GatewayFixture::SetUp();
    if (HasFatalFailure()) return;
    t.sql("INSERT OR REPLACE INTO org_member_mirror (qv_user_id, email, display_name, role, status, last_synced_at) "
          "VALUES ('u-owner', 'o@clinic.test', 'O', 'owner', 'active', 'x')");
    sign_in("u-owner");
    // This device's key is the one the test database is encrypted with.
    std::string hex(kalvoro::testing::TempDatabase::kKeyText);
    hex = hex.substr(3, 64);
    db::DatabaseKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    ASSERT_TRUE(db::store_recovered_database_key(*ctx, key));
    app->manage(std::make_shared<db::ActiveDatabase>());
  }
};

TEST_F(BackupCommands, ABackupIsListedRestoredAndDeleted) {
  const auto dir = fs::path(ok_json("get_backup_directory").get<std::string>());
  EXPECT_EQ(dir, ctx->paths.data_dir / "backups");
  EXPECT_EQ(ok_json("list_backups"), Json::array());

  auto made = ok_json("create_backup");
  ASSERT_TRUE(made.is_object());
  const auto name = made["filename"].get<std::string>();
  EXPECT_EQ(made["success"], true);
  EXPECT_EQ(made["path"], (dir / name).string());
  EXPECT_EQ(made["size_bytes"].get<std::uint64_t>(), fs::file_size(dir / name));
  auto manifest = db::read_manifest_beside(dir / name);
  ASSERT_TRUE(manifest && *manifest);
  EXPECT_EQ((*manifest)->sha256, *db::sha256_file(dir / name));

  // Only database files are listed, newest first.
  std::ofstream(dir / "b.DB") << "x";
  auto listed = ok_json("list_backups");
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["filename"], name);
  EXPECT_EQ(listed[0]["size_formatted"], db::format_byte_size(fs::file_size(dir / name)));
  EXPECT_EQ(listed[0]["created_at"].get<std::string>().size(), 19u);

  EXPECT_TRUE(ok_text("integrity_check_active_db") == "true");

  auto staged = ok_json("restore_backup", R"({"filename":")" + name + R"(","acknowledgeUnverified":false})");
  EXPECT_EQ(staged["success"], true);
  EXPECT_EQ(staged["requires_restart"], true);
  EXPECT_EQ(staged["message"], "Restore prepared from " + name + ". Please restart the application to complete the restore.");
  EXPECT_TRUE(fs::exists(ctx->paths.data_dir / "pending_restore.txt"));

  EXPECT_EQ(error("delete_backup", R"({"filename":"../x.db"})"),
            "Invalid filename: must not contain path separators or traversal: ../x.db");
  EXPECT_EQ(error("delete_backup", R"({"filename":"gone.db"})"), "Backup file not found: gone.db");
  EXPECT_EQ(ok_text("delete_backup", R"({"filename":")" + name + R"("})"), "true");
  EXPECT_FALSE(fs::exists(dir / name));
  EXPECT_FALSE(fs::exists(db::manifest_path_for(dir / name)));
}

}  // namespace
}  // namespace kalvoro::main
