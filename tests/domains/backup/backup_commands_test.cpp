// The backup commands through the gateway on a real encrypted database: a backup into the backups
// folder with its manifest, the listing, deleting with the name check, and staging a restore.
#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "core/codec.hpp"
#include "domains/backup/backup.hpp"
#include "database/backup_run_lock.hpp"
#include "domains/backup/backup_scheduler.hpp"
#include "database/encryption.hpp"
#include "gateway/picked_paths.hpp"
#include "support/gateway_call.hpp"
#include "support/gateway_fixture.hpp"

namespace kalvoro::main {
namespace {

namespace fs = std::filesystem;

// Tests in this class run commands as a signed-in owner, with the active database, the picked
// paths and the run lock managed by the app. The test keeps its own pointers to the last two, so
// it can record a pick or hold the lock from outside, as a dialog or a running backup would.
class BackupCommands : public kalvoro::testing::GatewayFixture {
 protected:
  void SetUp() override {
    GatewayFixture::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so without this check
    // the sign-in would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    sign_in_owner();
    // This device's key is the one the test database is encrypted with.
    std::string hex(kalvoro::testing::TempDatabase::kKeyText);
    // Skips the first three characters of the key text and keeps the next 64. The loop below turns
    // two hex digits into one byte: for i = 5 it reads digits 10 and 11.
    hex = hex.substr(3, 64);
    db::DatabaseKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    ASSERT_TRUE(db::store_recovered_database_key(*ctx, key));
    app->manage(std::make_shared<db::ActiveDatabase>());
    app->manage(picked);
    app->manage(lock);
  }

  // A folder outside the program's own, as a folder dialog would hand it over (or not).
  fs::path outside(const std::string& name, bool pick) {
    // The folder is created whether or not it is picked, so a later refusal can't be put down to a
    // missing folder.
    const auto p = t.dir() / name;
    fs::create_directories(p);
    if (pick) picked->record(p);
    return p;
  }
  // Dumping through Json adds the surrounding quotes and escapes backslashes and quotes in the
  // path, so callers splice the result into their JSON without quotes of their own.
  static std::string q(const fs::path& p) { return Json(p.string()).dump(); }
  // The weekday and the day of the month are left out, which a daily schedule allows; the saved
  // weekday then reads back as null.
  std::string settings_with(const fs::path& dest, int retention = 7) {
    return R"({"input":{"enabled":true,"destination_path":)" + q(dest) +
           R"(,"schedule_kind":"daily","schedule_hour":2,"schedule_minute":0,"retention_count":)" +
           std::to_string(retention) + "}}";
  }

  std::shared_ptr<PickedPaths> picked = std::make_shared<PickedPaths>();
  std::shared_ptr<db::BackupRunLock> lock = std::make_shared<db::BackupRunLock>();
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
  // Two layers to check: the outer one says whether the read worked, the inner one whether there
  // was a manifest. Both must hold before the digest below is read.
  auto manifest = db::read_manifest_beside(dir / name);
  ASSERT_TRUE(manifest && *manifest);
  EXPECT_EQ((*manifest)->sha256, *db::sha256_file(dir / name));
  // The page's progress dialog follows the steps of this operation only.
  std::vector<std::string> phases;
  for (const auto& e : ctx->recorded_events()->events()) {
    if (e.name != "backup://progress") continue;
    EXPECT_EQ(e.payload["op"], "create") << e.payload.dump();
    phases.push_back(e.payload["phase"].get<std::string>());
  }
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(phases.front(), "Preparing");
  // The position of the first phase is fixed, while the manifest step may come anywhere in the
  // sequence.
  EXPECT_NE(std::find(phases.begin(), phases.end(), "Writing manifest"), phases.end());

  // Only database files are listed, newest first.
  std::ofstream(dir / "b.DB") << "x";
  // The file b.DB does not count here, so one entry remains. The listing by path in the next test
  // does return a file ending in .DB.
  auto listed = ok_json("list_backups");
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["filename"], name);
  EXPECT_EQ(listed[0]["size_formatted"], db::format_byte_size(fs::file_size(dir / name)));
  // Checks the length and not the value, since the time is not fixed in this test. A stamp such as
  // 2026-03-10 15:00:00 has 19 characters.
  EXPECT_EQ(listed[0]["created_at"].get<std::string>().size(), 19u);

  EXPECT_TRUE(ok_text("integrity_check_active_db") == "true");

  // The backup still has the manifest that create_backup wrote beside it, and staging goes through
  // with acknowledgeUnverified left false.
  auto staged = ok_json("restore_backup", R"({"filename":")" + name + R"(","acknowledgeUnverified":false})");
  EXPECT_EQ(staged["success"], true);
  EXPECT_EQ(staged["requires_restart"], true);
  EXPECT_EQ(staged["message"], "Restore prepared from " + name + ". Please restart the application to complete the restore.");
  // Staging leaves this marker in the data folder for the restart. The backup itself stays where
  // it is, which the delete further down relies on.
  EXPECT_TRUE(fs::exists(ctx->paths.data_dir / "pending_restore.txt"));

  // The name is judged before the disk is consulted: this one gets the message about separators,
  // not the one about a missing file.
  EXPECT_EQ(error("delete_backup", R"({"filename":"../x.db"})"),
            "Invalid filename: must not contain path separators or traversal: ../x.db");
  EXPECT_EQ(error("delete_backup", R"({"filename":"gone.db"})"), "Backup file not found: gone.db");
  EXPECT_EQ(ok_text("delete_backup", R"({"filename":")" + name + R"("})"), "true");
  EXPECT_FALSE(fs::exists(dir / name));
  // Deleting a backup takes its manifest along, so no orphan is left in the folder.
  EXPECT_FALSE(fs::exists(db::manifest_path_for(dir / name)));
}

TEST_F(BackupCommands, SettingsTakeOnlyAPickedDestinationAndBackUpNowRecordsTheRun) {
  auto fresh = ok_json("get_backup_settings");
  EXPECT_EQ(fresh["enabled"], false);
  EXPECT_EQ(fresh["schedule_kind"], "daily");
  EXPECT_TRUE(fresh["last_backup_result"].is_null());
  EXPECT_EQ(error("run_backup_now"), "Choose a backup destination folder first.");

  const auto typed = outside("typed", false);
  // The folder exists and the settings are otherwise valid, so the missing pick alone causes the
  // refusal.
  EXPECT_EQ(error("set_backup_settings", settings_with(typed)), std::string(kNotPickedMessage));
  EXPECT_EQ(error("set_backup_settings", R"({"input":{"enabled":true,"destination_path":"relative/dir","schedule_kind":"daily","schedule_hour":2,"schedule_minute":0,"retention_count":7}})"),
            std::string(kNotPickedMessage));
  // The path /x was not picked either, yet the answer names the schedule kind: the rules for the
  // values are applied before the check of the pick.
  EXPECT_EQ(error("set_backup_settings", R"({"input":{"enabled":true,"destination_path":"/x","schedule_kind":"Daily","schedule_hour":2,"schedule_minute":0,"retention_count":7}})"),
            "Invalid schedule_kind: Daily");
  EXPECT_TRUE(error("set_backup_settings", R"({"input":{"enabled":true}})").find("missing field `destination_path`") !=
              std::string::npos);

  const auto nas = outside("nas", true);
  auto saved = ok_json("set_backup_settings", settings_with(nas));
  EXPECT_EQ(saved["destination_path"], nas.string());
  EXPECT_TRUE(saved["schedule_day_of_week"].is_null());
  // The saved destination may be saved again in a later run, when the dialog's pick is forgotten.
  picked = std::make_shared<PickedPaths>();
  // Managing the new object replaces the one the commands look up. Reassigning the pointer alone
  // would change the test's view and leave the old picks in force.
  app->manage(picked);
  EXPECT_EQ(ok_json("set_backup_settings", settings_with(nas, 8))["retention_count"], 8);

  {
    // The inner scope gives the lock back at its end; otherwise run_backup_now below would be
    // refused as well.
    auto held = lock->try_acquire();
    ASSERT_TRUE(held);
    EXPECT_EQ(error("run_backup_now"), std::string(db::kBackupAlreadyRunning));
  }
  auto run = ok_json("run_backup_now");
  const auto name = run["filename"].get<std::string>();
  EXPECT_TRUE(name.starts_with("kalvoro_backup_")) << name;
  EXPECT_EQ(run["path"], (nas / name).string());
  EXPECT_EQ(run["sha256"], *db::sha256_file(nas / name));
  // This is the first backup in the folder and the retention is 8, so there is nothing to remove.
  EXPECT_EQ(run["pruned"], 0);
  auto after = ok_json("get_backup_settings");
  EXPECT_EQ(after["last_backup_result"], "success");
  EXPECT_EQ(after["last_backup_path"], (nas / name).string());

  // The saved destination is listed, checked and verified without a dialog.
  std::ofstream(nas / "kalvoro_backup_20200101_000000.DB") << "not a database";
  std::ofstream(nas / "imported_backup_20200101_000000.db") << "x";
  auto listed = ok_json("list_backups_at_path", R"({"path":)" + q(nas) + "}");
  // Two entries, because the imported_backup_ file is left out. The .DB file is listed although it
  // holds no database: listing does not vouch for the content, which the integrity check below
  // does.
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  EXPECT_EQ(listed[0]["filename"], name);
  EXPECT_EQ(listed[0]["has_manifest"], true);
  EXPECT_EQ(listed[1]["filename"], "kalvoro_backup_20200101_000000.DB");
  EXPECT_EQ(listed[1]["has_manifest"], false);
  EXPECT_EQ(ok_text("integrity_check_at_path", R"({"path":)" + q(nas / name) + "}"), "true");
  EXPECT_TRUE(error("integrity_check_at_path", R"({"path":)" + q(nas / "kalvoro_backup_20200101_000000.DB") + "}")
                  .starts_with("Failed to open backup for verification: "));
  auto verified = ok_json("verify_backup_at_path", R"({"path":)" + q(nas / name) + "}");
  EXPECT_EQ(verified["matches"], true);
  EXPECT_EQ(verified["manifest_found"], true);
  // A backup without a manifest is an answer and not an error: there is no expected digest, so
  // matches is false too.
  auto unverified = ok_json("verify_backup_at_path", R"({"path":)" + q(nas / "kalvoro_backup_20200101_000000.DB") + "}");
  EXPECT_EQ(unverified["manifest_found"], false);
  EXPECT_EQ(unverified["matches"], false);
  EXPECT_TRUE(unverified["expected_sha256"].is_null());

  // Anything else the page names is refused before it is touched.
  const auto other = outside("other", false);
  std::ofstream(other / "kalvoro_backup_20200101_000000.db") << "x";
  // The fourth path begins with the saved folder but leads out of it through "..", so comparing
  // the leading text of paths would let it through. The files under the unpicked folder exist and
  // carry a proper backup name, so neither of these can be the reason for refusal.
  for (const auto& [cmd, path] : std::vector<std::pair<std::string, fs::path>>{
           {"list_backups_at_path", other},
           {"verify_backup_at_path", other / "kalvoro_backup_20200101_000000.db"},
           {"integrity_check_at_path", other / "kalvoro_backup_20200101_000000.db"},
           {"list_backups_at_path", nas / ".." / "other"},
           {"verify_backup_at_path", fs::path("/etc/passwd")},
       }) {
    EXPECT_EQ(error(cmd, R"({"path":)" + q(path) + "}"), std::string(kNotPickedMessage)) << cmd << " " << path;
  }
  // An unplugged destination has no backups rather than being refused.
  const auto usb = outside("usb-stick", true);
  // The folder was picked, so it becomes the saved destination in place of the earlier one. It
  // must be saved before it is removed, to stand for a drive that was unplugged later.
  ok_json("set_backup_settings", settings_with(usb));
  fs::remove_all(usb);
  EXPECT_EQ(ok_json("list_backups_at_path", R"({"path":)" + q(usb) + "}"), Json::array());
  // Listing treats the missing folder as empty, but a backup can't: it fails, and the next line
  // shows that the failure is recorded.
  EXPECT_TRUE(error("run_backup_now").starts_with("Destination folder does not exist: "));
  EXPECT_EQ(ok_json("get_backup_settings")["last_backup_result"], "destination_unavailable");
  // Going back to a folder that is no longer the saved one needs the dialog again.
  EXPECT_EQ(error("set_backup_settings", settings_with(nas)), std::string(kNotPickedMessage));
  // The pick of this folder went into the object that was replaced above, so the new one has to be
  // told again.
  picked->record(nas);
  ok_json("set_backup_settings", settings_with(nas));

  // The link lies inside the saved folder while its target was not picked. Access has to be judged
  // by where a path leads, for the folder itself and for a file reached through it.
  fs::create_symlink(other, nas / "link");
  EXPECT_EQ(error("list_backups_at_path", R"({"path":)" + q(nas / "link") + "}"), std::string(kNotPickedMessage));
  EXPECT_EQ(error("verify_backup_at_path", R"({"path":)" + q(nas / "link" / "kalvoro_backup_20200101_000000.db") + "}"),
            std::string(kNotPickedMessage));
}

TEST_F(BackupCommands, ExportImportAndRestoreFromAPickedPath) {
  // Export: the folder of the file a save dialog chose.
  const auto usb = outside("usb", false);
  // Picking a file for writing opens its parent folder as an export destination. The picked file
  // need not exist, and the export chooses its own file name.
  picked->record(usb / "kalvoro_backup.db", PickedFor::Writing);
  auto exported = ok_json("export_backup", R"({"destinationPath":)" + q(usb) + "}");
  const auto name = exported["filename"].get<std::string>();
  EXPECT_TRUE(fs::exists(usb / name));
  EXPECT_TRUE(fs::exists(db::manifest_path_for(usb / name)));
  EXPECT_EQ(error("export_backup", R"({"destinationPath":)" + q(outside("elsewhere", false)) + "}"), std::string(kNotPickedMessage));
  // The pick covers a folder that does not exist, so the request passes the pick check and fails
  // in the export itself, with a different message.
  picked->record(t.dir() / "gone" / "x.db", PickedFor::Writing);
  EXPECT_TRUE(error("export_backup", R"({"destinationPath":)" + q(t.dir() / "gone") + "}").starts_with("Failed to export backup: "));

  // Import: only a file an open dialog chose, and only a database.
  std::ofstream(usb / "notes.db") << "plain text";
  // The earlier pick for writing in the same folder does not allow reading another file there.
  EXPECT_EQ(error("import_backup", R"({"sourcePath":)" + q(usb / "notes.db") + "}"), std::string(kNotPickedMessage));
  picked->record(usb / "notes.db");
  // With the pick recorded, the content is what refuses the file.
  EXPECT_EQ(error("import_backup", R"({"sourcePath":)" + q(usb / "notes.db") + "}"), "Invalid SQLite database file");
  picked->record(usb / name);
  auto imported = ok_json("import_backup", R"({"sourcePath":)" + q(usb / name) + "}");
  EXPECT_TRUE(imported["filename"].get<std::string>().starts_with("imported_backup_"));
  const auto dir = fs::path(ok_json("get_backup_directory").get<std::string>());
  EXPECT_TRUE(fs::exists(db::manifest_path_for(dir / imported["filename"].get<std::string>())));

  // Restore from a path: refusals first, then a staged restore.
  EXPECT_EQ(error("restore_backup_from_path", R"({"path":)" + q(usb / "notes.db") + R"(,"acknowledgeUnverified":false})"),
            "Selected file is not a valid SQLite database");
  // The unaltered manifest is kept so that both altered ones start from it and differ in one field
  // each.
  auto manifest = *db::read_manifest_beside(usb / name);
  auto newer = *manifest;
  const auto current = db::current_backup_schema_version();
  // One above the supported version is the smallest value that must be refused. The digest is left
  // as it was, so the version alone decides.
  newer.schema_version = current + 1;
  std::ofstream(db::manifest_path_for(usb / name), std::ios::trunc) << db::manifest_text(newer);
  EXPECT_EQ(error("restore_backup_from_path", R"({"path":)" + q(usb / name) + R"(,"acknowledgeUnverified":false})"),
            "Cannot restore: this backup was made with Kalvoro schema v" + std::to_string(current + 1) +
                " (this app supports up to v" + std::to_string(current) + "). Update Kalvoro first, then retry the restore.");
  auto upper = *manifest;
  // Upper-case hex digits stand for the same digest, so the restore must still be staged. Starting
  // from the original manifest also puts the supported schema version back.
  std::transform(upper.sha256.begin(), upper.sha256.end(), upper.sha256.begin(), ::toupper);
  std::ofstream(db::manifest_path_for(usb / name), std::ios::trunc) << db::manifest_text(upper);
  auto staged = ok_json("restore_backup_from_path", R"({"path":)" + q(usb / name) + R"(,"acknowledgeUnverified":false})");
  EXPECT_EQ(staged["success"], true);
  EXPECT_EQ(staged["requires_restart"], true);
  EXPECT_TRUE(fs::exists(ctx->paths.data_dir / "pending_restore.txt"));
}
}  // namespace
}  // namespace kalvoro::main
