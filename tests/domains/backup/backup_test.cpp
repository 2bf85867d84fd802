// Backups on real SQLCipher files: names and the manifest, writing a destination backup with its
// attachments companion, retention, staging a restore and applying it while the database is closed,
// and kills at every step of writing and applying.
#include "domains/backup/backup.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>

#include <gtest/gtest.h>

#include "core/app_context.hpp"
#include "core/clock.hpp"
#include "core/events.hpp"
#include "core/hash.hpp"
#include "database/attachments.hpp"
#include "store/connect.hpp"
#include "support/db_test_support.hpp"
#include "database/encryption.hpp"
#include "database/migrations/runner.hpp"
#include "database/active_database.hpp"
#include "database/open.hpp"

namespace kalvoro::db {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void write_all(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

TEST(BackupNames, FileNamesAreCheckedInOrder) {
  struct Case {
    std::string name;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"kalvoro_backup_20250102_030405.db", ""},
      {"OLD.DB", ""},
      {"", "Invalid filename: empty"},
      {"..db", "Invalid filename: must not contain path separators or traversal: ..db"},
      {"a/b.db", "Invalid filename: must not contain path separators or traversal: a/b.db"},
      {"a\\b.db", "Invalid filename: must not contain path separators or traversal: a\\b.db"},
      {std::string("a\0b.db", 6), "Invalid filename: must not contain path separators or traversal: " + std::string("a\0b.db", 6)},
      {"backup.sqlite", "Invalid filename: must end with .db extension"},
  };
  for (const auto& c : cases) {
    auto r = validate_backup_filename(c.name);
    if (c.error.empty()) EXPECT_TRUE(r.has_value()) << c.name;
    else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(BackupNames, SizesTimesAndPathsBesideABackup) {
  const std::vector<std::pair<std::uint64_t, std::string>> sizes = {
      {0, "0 bytes"}, {1023, "1023 bytes"}, {1024, "1.00 KB"}, {1536, "1.50 KB"},
      {1048576, "1.00 MB"}, {1073741824, "1.00 GB"}, {5ULL * 1073741824, "5.00 GB"}};
  for (const auto& [n, text] : sizes) EXPECT_EQ(format_byte_size(n), text) << n;

  const auto t = std::chrono::sys_days{std::chrono::year{2025} / 1 / 2} + 3h + 4min + 5s;
  EXPECT_EQ(format_backup_timestamp(t), "20250102_030405");
  EXPECT_EQ(format_backup_created_at(t), "2025-01-02T03:04:05+00:00");
  EXPECT_EQ(format_backup_created_at(t + 120ms), "2025-01-02T03:04:05.120+00:00");
  EXPECT_EQ(format_backup_created_at(t + 120us), "2025-01-02T03:04:05.000120+00:00");
  EXPECT_EQ(format_backup_created_at(t + 7ns), "2025-01-02T03:04:05.000000007+00:00");

  EXPECT_EQ(manifest_path_for("/b/kalvoro_backup_20250102_030405.db"),
            fs::path("/b/kalvoro_backup_20250102_030405.db.manifest.json"));
  EXPECT_EQ(companion_path_for("/b/x.db"), fs::path("/b/x.db.attachments"));
  EXPECT_EQ(manifest_path_for("/b/"), fs::path("/b/backup.manifest.json"));
  EXPECT_EQ(companion_path_for("/b/"), fs::path("/b/backup.db.attachments"));
}

TEST(BackupManifestText, GoldenTextAndReadingBack) {
  BackupManifest m{"kalvoro_backup_20250102_030405.db", "2025-01-02T03:04:05+00:00", 4096, std::string(64, 'a'),
                   "personal.db", "1.0.22", 99, std::nullopt, std::nullopt};
  const std::string golden =
      "{\n"
      "  \"filename\": \"kalvoro_backup_20250102_030405.db\",\n"
      "  \"created_at\": \"2025-01-02T03:04:05+00:00\",\n"
      "  \"size_bytes\": 4096,\n"
      "  \"sha256\": \"" + std::string(64, 'a') + "\",\n"
      "  \"source_db\": \"personal.db\",\n"
      "  \"app_version\": \"1.0.22\",\n"
      "  \"schema_version\": 99\n"
      "}";
  EXPECT_EQ(manifest_text(m), golden);
  auto back = parse_manifest(golden);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, m);

  m.attachments_filename = "kalvoro_backup_20250102_030405.db.attachments";
  m.attachments_sha256 = std::string(64, 'b');
  const auto with = manifest_text(m);
  EXPECT_TRUE(with.ends_with("\"schema_version\": 99,\n  \"attachments_filename\": "
                             "\"kalvoro_backup_20250102_030405.db.attachments\",\n  \"attachments_sha256\": \"" +
                             std::string(64, 'b') + "\"\n}"))
      << with;
  EXPECT_EQ(*parse_manifest(with), m);
}

TEST(BackupManifestText, ReaderRefusesWhatIsNotAManifest) {
  const std::string base =
      R"("filename":"a.db","created_at":"x","size_bytes":1,"sha256":"s","source_db":"personal.db","app_version":"1","schema_version":99)";
  struct Case {
    std::string text;
    std::string error_part;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"{" + base + "}", ""},
      {"{" + base + R"(,"anything":[1,2],"attachments_filename":null,"attachments_sha256":null})", ""},
      {R"({"filename":"a.db","created_at":"x","size_bytes":1,"source_db":"p","app_version":"1","schema_version":99})",
       "missing field `sha256`"},
      {"{" + base + R"(,"sha256":"t"})", "duplicate field `sha256`"},
      {"{" + base + "} x", "parse error"},
      {"[1]", "expected struct BackupManifest"},
      {"{" + base.substr(0, base.size() - 2) + "-1}", "schema_version"},
  };
  for (const auto& c : cases) {
    auto r = parse_manifest(c.text);
    if (c.error_part.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_FALSE(r->attachments_filename);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
  }
}

TEST(BackupHashing, FilesHashInAStream) {
  testing::TempDir dir;
  write_all(dir / "empty", "");
  EXPECT_EQ(*sha256_file(dir / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Around and across the reads the digest is taken in.
  for (const std::size_t size : {std::size_t{200'000}, std::size_t{1} << 20, (std::size_t{1} << 20) + 1,
                                 3 * (std::size_t{1} << 20) + 17}) {
    std::string big(size, 'q');
    for (std::size_t i = 0; i < size; i += 4093) big[i] = static_cast<char>(i % 251);
    write_all(dir / "big", big);
    EXPECT_EQ(*sha256_file(dir / "big"), sha256_hex(big)) << size;
  }
  auto missing = sha256_file(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to open file for hashing: "));
}

class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    forget_attachment_splits_for_tests();
    open_db();
    sql("CREATE TABLE IF NOT EXISTS backup_probe (id INTEGER PRIMARY KEY, name TEXT)");
    sql("INSERT INTO backup_probe (name) VALUES ('Ana')");
  }
  void TearDown() override { close_db(); }

  void open_db() {
    auto pool = open_and_initialize_database(*ctx, active, pools, std::nullopt);
    ASSERT_TRUE(pool) << pool.error();
    live = *pool;
  }
  void close_db() {
    store.reset();
    if (live) live->close();
    live.reset();
  }
  void sql(const std::string& text) {
    auto c = live->acquire();
    ASSERT_TRUE(c) << c.error();
    auto r = (*c)->exec(text);
    ASSERT_TRUE(r) << r.error();
  }
  std::string name_in_db() {
    auto c = live->acquire();
    auto v = (*c)->query_value("SELECT name FROM backup_probe WHERE id = 1");
    return v && *v ? std::get<std::string>(**v) : "<none>";
  }
  std::string store_attachment(std::string_view bytes) {
    if (!store) {
      auto s = open_attachment_store(*ctx, live);
      EXPECT_TRUE(s) << s.error();
      store = std::move(*s);
    }
    std::vector<std::uint8_t> b(bytes.begin(), bytes.end());
    auto stored = store->store(b, std::string("text/plain"));
    EXPECT_TRUE(stored) << stored.error();
    return stored->id;
  }
  void tick(std::chrono::seconds s = 1s) {
    auto* clock = ctx->manual_clock();
    clock->set_wall(clock->wall() + s);
  }
  Result<DestinationBackup> backup_to(const fs::path& folder, std::uint32_t retention = 10,
                                      const BackupFaultHook& hook = {}) {
    return write_destination_backup(*ctx, live, folder, "personal.db", retention, ctx.get(),
                                     current_backup_schema_version(), true, hook);
  }
  // A backup in the backups folder, as the page lists them.
  std::string backup_in_folder() {
    auto dir = backups_dir(*ctx);
    EXPECT_TRUE(dir);
    auto b = backup_to(*dir);
    EXPECT_TRUE(b) << b.error();
    tick();
    return b->filename;
  }
  // As at the next start: the database closed, the restore applied, the database opened.
  Result<std::optional<RestoreOutcome>> restart(const BackupFaultHook& hook = {}) {
    close_db();
    auto applied = apply_pending_restore_files(*ctx, hook);
    open_db();
    return applied;
  }

  // A fresh destination folder beside the data folder.
  struct Folder {
    fs::path p;
    const fs::path& path() const { return p; }
  };
  Folder folder() {
    const auto p = ctx->paths.data_dir.parent_path() / ("dest-" + std::to_string(++folders_made));
    fs::remove_all(p);
    fs::create_directories(p);
    return {p};
  }

  int folders_made = 0;
  testing::TempDir root;
  std::shared_ptr<AppContext> ctx = AppContext::for_tests(root.path());
  ActiveDatabase active;
  DatabasePool pools;
  PoolHandle live;
  std::unique_ptr<SqlAttachmentStore> store;
};

TEST_F(BackupTest, ADestinationBackupIsAWholeEncryptedCopyWithItsManifestAndCompanion) {
  store_attachment("x-ray bytes");
  const Folder dest = folder();
  auto b = backup_to(dest.path());
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->filename, "kalvoro_backup_" + format_backup_timestamp(ctx->clock->wall()) + ".db");
  EXPECT_EQ(b->pruned, 0u);
  const fs::path file = dest.path() / b->filename;
  EXPECT_EQ(b->path, file.string());
  EXPECT_FALSE(is_plaintext_sqlite(file));

  auto m = read_manifest_beside(file);
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->filename, b->filename);
  EXPECT_EQ((*m)->sha256, *sha256_file(file));
  EXPECT_EQ((*m)->sha256, b->sha256);
  EXPECT_EQ((*m)->size_bytes, fs::file_size(file));
  EXPECT_EQ((*m)->source_db, "personal.db");
  EXPECT_EQ((*m)->schema_version, current_backup_schema_version());
  EXPECT_EQ((*m)->created_at, b->created_at);
  ASSERT_TRUE((*m)->attachments_filename) << read_all(manifest_path_for(file));
  EXPECT_EQ(*(*m)->attachments_filename, b->filename + ".attachments");
  EXPECT_EQ(*(*m)->attachments_sha256, *sha256_file(companion_path_for(file)));

  // Only the three files remain: no probe, no temporary file.
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dest.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{b->filename, b->filename + ".attachments", b->filename + ".manifest.json"}));

  // The copy opens with this device's key and carries the schema version and the data.
  auto copy = open_backup_database(*ctx, file);
  ASSERT_TRUE(copy) << copy.error();
  {
    auto c = (*copy)->acquire();
    EXPECT_EQ(std::get<std::int64_t>(**(*c)->query_value("PRAGMA user_version")), migrations::kSchemaVersion);
    EXPECT_EQ(std::get<std::string>(**(*c)->query_value("SELECT name FROM backup_probe")), "Ana");
  }
  (*copy)->close();
  auto opened_plain = open_connection(ConnectOptions{file, OpenMode::ReadOnly, std::nullopt});
  ASSERT_TRUE(opened_plain);
  EXPECT_FALSE(opened_plain->query_value("SELECT count(*) FROM sqlite_master"));

  // Progress in the order of the steps.
  std::vector<std::string> phases;
  for (const auto& e : ctx->recorded_events()->events())
    if (e.name == "backup://progress") phases.push_back(e.payload["op"].get<std::string>() + ":" + e.payload["phase"].get<std::string>());
  EXPECT_EQ(phases, (std::vector<std::string>{"backup:Validating destination", "backup:Verifying source integrity",
                                              "backup:Vacuuming to destination", "backup:Computing checksum",
                                              "backup:Backing up imaging", "backup:Writing manifest",
                                              "backup:Finalizing backup", "backup:Pruning old backups"}));
}

TEST_F(BackupTest, BadDestinationsAndASecondBackupInTheSameSecondLeaveTheFirstWhole) {
  const Folder dest = folder();
  auto missing = backup_to(dest.path() / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Destination folder does not exist: " + (dest.path() / "nope").string());
  write_all(dest.path() / "file", "x");
  auto not_folder = backup_to(dest.path() / "file");
  ASSERT_FALSE(not_folder);
  EXPECT_TRUE(not_folder.error().starts_with("Destination is not a folder: "));

  // The companion is there exactly when the device has an attachment store.
  const bool had_store = fs::exists(ctx->paths.data_dir / "attachments.db");
  auto first = backup_to(dest.path());
  ASSERT_TRUE(first) << first.error();
  auto m = read_manifest_beside(first->path);
  EXPECT_EQ((*m)->attachments_filename.has_value(), had_store);
  EXPECT_EQ(fs::exists(companion_path_for(first->path)), had_store);
  const auto digest = first->sha256;
  auto second = backup_to(dest.path());
  ASSERT_FALSE(second);
  if (had_store)
    EXPECT_EQ(second.error(), "attachments companion backup failed: An attachments companion already exists at " +
                                  companion_path_for(first->path).string());
  else
    EXPECT_EQ(second.error(), "A backup with this timestamp already exists: " + first->path);

  store_attachment("scan");
  auto third = backup_to(dest.path());
  ASSERT_FALSE(third);
  EXPECT_NE(third.error().find(first->path), std::string::npos) << third.error();
  EXPECT_EQ(*sha256_file(first->path), digest);
  EXPECT_EQ(read_manifest_beside(first->path)->value().sha256, digest);
  std::size_t files = 0;
  for (auto& e : fs::directory_iterator(dest.path())) files += e.path().filename().string().ends_with(".tmp");
  EXPECT_EQ(files, 0u);
}

// Before a backup its folder loses what killed runs left: temporary files no running backup holds, at
// once; companions and manifests without their backup once an hour old; the files of other programs
// never.
TEST_F(BackupTest, LeftoversOfKilledRunsAreSweptBeforeABackup) {
  const Folder dest = folder();
  const auto now = fs::file_time_type::clock::now();
  const std::vector<std::tuple<std::string, std::chrono::minutes, bool>> files = {
      {"kalvoro_backup_20250101_000000.db.0123.tmp", 120min, false},
      {"kalvoro_backup_20250101_000001.db.4567.tmp", 10min, false},
      {"kalvoro_backup_20250101_000002.db.manifest.json", 120min, false},  // no backup beside it
      {"kalvoro_backup_20250101_000003.db.attachments", 120min, false},
      {"kalvoro_backup_20250101_000004.db.manifest.json", 10min, true},  // its backup may still arrive
      {"imported_backup_20250101_000000.db.0123.tmp", 120min, false},
      {"holiday-photos.tmp", 120min, true},  // not the program's
      {"kalvoro_backup_20250101_000005.db.89ab.tmp", 1min, true},  // held by a running backup below
  };
  for (const auto& [name, age, stays] : files) {
    write_all(dest.path() / name, "x");
    fs::last_write_time(dest.path() / name, now - age);
  }
  const int held = ::open((dest.path() / "kalvoro_backup_20250101_000005.db.89ab.tmp").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  ASSERT_TRUE(backup_to(dest.path()));
  for (const auto& [name, age, stays] : files) EXPECT_EQ(fs::exists(dest.path() / name), stays) << name;
  ::close(held);
}

TEST_F(BackupTest, RetentionKeepsTheNewestOwnBackupsAndNeverTouchesCopies) {
  const Folder dest = folder();
  std::vector<std::string> made;
  for (int i = 0; i < 5; ++i) {
    auto b = write_destination_backup(*ctx, live, dest.path(), "personal.db", 10, nullptr, 99, false);
    ASSERT_TRUE(b) << b.error();
    made.push_back(b->path);
    fs::last_write_time(b->path, fs::file_time_type::clock::now() - std::chrono::hours(10 - i));
    write_all(companion_path_for(b->path), "c");
    tick();
  }
  // Copies of other kinds and another database's backup share the folder.
  for (const char* other : {"imported_backup_20200101_000000.db", "pre_restore_20200101_000000.db"}) {
    write_all(dest.path() / other, "x");
    fs::last_write_time(dest.path() / other, fs::file_time_type::clock::now() - std::chrono::hours(100));
  }
  fs::copy_file(made[0], dest.path() / "kalvoro_backup_20000101_000000.db");
  write_all(dest.path() / "kalvoro_backup_20000101_000000.db.manifest.json",
            manifest_text({"kalvoro_backup_20000101_000000.db", "x", 1, "s", "org-b.db", "1", 99, {}, {}}));
  fs::last_write_time(dest.path() / "kalvoro_backup_20000101_000000.db",
                      fs::file_time_type::clock::now() - std::chrono::hours(100));

  auto zero = prune_old_backups(dest.path(), 0, "personal.db");
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), "retention must be >= 1");

  auto pruned = prune_old_backups(dest.path(), 3, "personal.db");
  ASSERT_TRUE(pruned) << pruned.error();
  EXPECT_EQ(*pruned, 2u);
  for (int i = 0; i < 5; ++i) {
    const bool kept = i >= 2;
    EXPECT_EQ(fs::exists(made[i]), kept) << i;
    EXPECT_EQ(fs::exists(manifest_path_for(made[i])), kept) << i;
    EXPECT_EQ(fs::exists(companion_path_for(made[i])), kept) << i;
  }
  EXPECT_TRUE(fs::exists(dest.path() / "imported_backup_20200101_000000.db"));
  EXPECT_TRUE(fs::exists(dest.path() / "pre_restore_20200101_000000.db"));
  EXPECT_TRUE(fs::exists(dest.path() / "kalvoro_backup_20000101_000000.db"));
}

TEST_F(BackupTest, ARestoreIsStagedWithASafetyCopyAndAppliedAtTheNextStart) {
  const auto kept = store_attachment("panoramic");
  const auto name = backup_in_folder();
  sql("UPDATE backup_probe SET name = 'Changed' WHERE id = 1");
  ASSERT_TRUE(store->remove(kept));
  const auto later = store_attachment("later scan");

  auto staged = stage_restore(*ctx, active, pools, name, false);
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(*staged, "Restore prepared from " + name + ". Please restart the application to complete the restore.");
  const auto dir = *backups_dir(*ctx);
  EXPECT_EQ(read_all(ctx->paths.data_dir / "pending_restore.txt"), (dir / name).string() + "\npersonal.db\n");
  const auto safety = dir / ("pre_restore_" + format_backup_timestamp(ctx->clock->wall()) + ".db");
  ASSERT_TRUE(fs::exists(safety));
  EXPECT_EQ(read_manifest_beside(safety)->value().sha256, *sha256_file(safety));
  EXPECT_EQ(name_in_db(), "Changed");  // nothing changes before the restart

  auto applied = restart();
  ASSERT_TRUE(applied) << applied.error();
  ASSERT_TRUE(*applied);
  EXPECT_EQ((*applied)->warning_code, "");
  EXPECT_EQ(name_in_db(), "Ana");
  EXPECT_FALSE(fs::exists(ctx->paths.data_dir / "pending_restore.txt"));
  EXPECT_FALSE(fs::exists(ctx->paths.data_dir / "personal.restoring"));
  // The companion gave back the removed attachment; the later one stays.
  auto s = open_attachment_store(*ctx, live);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->get()->read(kept).value().has_value());
  EXPECT_TRUE(s->get()->read(later).value().has_value());
  s->reset();

  // The safety copy takes the user back.
  tick();
  ASSERT_TRUE(stage_restore(*ctx, active, pools, safety.filename().string(), false));
  ASSERT_TRUE(restart());
  EXPECT_EQ(name_in_db(), "Changed");
  // Nothing staged: nothing happens.
  EXPECT_FALSE(restart().value().has_value());
}

TEST_F(BackupTest, BackupsThatCannotBeTrustedAreRefusedBeforeAnythingChanges) {
  const auto name = backup_in_folder();
  const auto dir = *backups_dir(*ctx);
  const auto file = dir / name;
  const auto marker = ctx->paths.data_dir / "pending_restore.txt";
  const auto good_manifest = read_all(manifest_path_for(file));
  auto manifest = *parse_manifest(good_manifest);

  struct Case {
    std::string what;
    std::function<void()> arrange;
    std::string error_start;
    bool acknowledge = false;
  };
  const std::vector<Case> cases = {
      {"newer schema", [&] { auto m = manifest; m.schema_version = 101; write_all(manifest_path_for(file), manifest_text(m)); },
       "Cannot restore: this backup was made with Kalvoro schema v101 (this app supports up to v99)."},
      {"modified", [&] { auto m = manifest; m.sha256 = std::string(64, '0'); write_all(manifest_path_for(file), manifest_text(m)); },
       "Backup integrity check failed. Expected SHA-256 0000"},
      {"other organization", [&] { auto m = manifest; m.source_db = "org-7.db"; write_all(manifest_path_for(file), manifest_text(m)); },
       "Cannot restore: backup was made from organization 'org-7.db', but the active organization is 'personal.db'."},
      {"not a backup", [&] { write_all(manifest_path_for(file), "{}"); }, "Failed to parse manifest: missing field `filename`"},
      {"traversal", [&] {}, "Invalid filename: must not contain path separators or traversal"},
      {"missing", [&] {}, "Backup file not found: "},
  };
  for (const auto& c : cases) {
    write_all(manifest_path_for(file), good_manifest);
    c.arrange();
    const std::string asked = c.what == "traversal" ? "../" + name : c.what == "missing" ? "kalvoro_backup_1.db" : name;
    auto r = stage_restore(*ctx, active, pools, asked, c.acknowledge);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << c.what << ": " << r.error();
    EXPECT_FALSE(fs::exists(marker)) << c.what;
  }

  // A manifest that stops being one after staging is refused at the start as not a manifest, by its
  // kind, and said with when it was read.
  write_all(manifest_path_for(file), good_manifest);
  ASSERT_TRUE(stage_restore(*ctx, active, pools, name, false));
  write_all(manifest_path_for(file), "{}");
  auto unparsed = restart();
  ASSERT_FALSE(unparsed);
  EXPECT_EQ(unparsed.error().kind(), ErrorKind::Invalid);
  EXPECT_TRUE(unparsed.error().starts_with("Failed to parse manifest at restore time: missing field `filename`"))
      << unparsed.error();
  EXPECT_FALSE(fs::exists(marker));
  write_all(manifest_path_for(file), good_manifest);

  // A file that is not this device's encrypted database is refused too, manifest or not.
  write_all(dir / "kalvoro_backup_foreign.db", std::string(8192, 'z'));
  auto foreign = stage_restore(*ctx, active, pools, "kalvoro_backup_foreign.db", true);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().starts_with("Cannot restore: the backup cannot be opened")) << foreign.error();

  // Tampered with after staging: refused at the start, the marker dropped, the data untouched.
  write_all(manifest_path_for(file), good_manifest);
  ASSERT_TRUE(stage_restore(*ctx, active, pools, name, false));
  sql("UPDATE backup_probe SET name = 'Live' WHERE id = 1");
  {
    // The byte is turned over, not set: a set byte that was already there would change nothing.
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(5000);
    const char was = static_cast<char>(f.get());
    f.seekp(5000);
    f.put(static_cast<char>(~was));
  }
  auto applied = restart();
  ASSERT_FALSE(applied);
  EXPECT_TRUE(applied.error().starts_with("Pending restore aborted: backup SHA-256 mismatch.")) << applied.error();
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(name_in_db(), "Live");

  // A marker naming a slot outside the data folder is refused.
  write_all(marker, file.string() + "\n../elsewhere.db\n");
  auto bad_slot = restart();
  ASSERT_FALSE(bad_slot);
  EXPECT_EQ(bad_slot.error(), "Invalid restore target filename in marker: ../elsewhere.db");
  EXPECT_FALSE(fs::exists(marker));
}

// Manifests say 99. The earlier build said 100 in its manifests and files for what this program
// reads as 99; such a backup (its file holds that build's movement guard) still restores and opens,
// and a file at 100 without the guard is refused.
TEST_F(BackupTest, BackupsOfTheEarlierBuildAtSchema100StillRestore) {
  {
    const auto name = backup_in_folder();
    auto m = read_manifest_beside(*backups_dir(*ctx) / name);
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((*m)->schema_version, 99u);
  }
  for (const bool marked : {true, false}) {
    SCOPED_TRACE(marked ? "marked" : "unmarked");
    sql("DROP TRIGGER IF EXISTS inventory_movements_append_only");
    if (marked)
      sql("CREATE TRIGGER inventory_movements_append_only BEFORE UPDATE OF quantity ON inventory_transactions BEGIN "
          "SELECT RAISE(ABORT, 'no'); END");
    sql("UPDATE backup_probe SET name = 'Then' WHERE id = 1");
    sql("PRAGMA user_version = 100");
    const auto name = backup_in_folder();
    const auto file = *backups_dir(*ctx) / name;
    auto manifest = *parse_manifest(read_all(manifest_path_for(file)));
    manifest.schema_version = 100;
    write_all(manifest_path_for(file), manifest_text(manifest));
    sql("PRAGMA user_version = 99");
    sql("UPDATE backup_probe SET name = 'Now' WHERE id = 1");

    auto staged = stage_restore(*ctx, active, pools, name, false);
    if (!marked) {
      ASSERT_FALSE(staged);
      EXPECT_EQ(staged.error(), "Cannot restore: this backup was made with Kalvoro schema v100 (this app supports up "
                                "to v99). Update Kalvoro first, then retry the restore.");
      continue;
    }
    ASSERT_TRUE(staged) << staged.error();
    auto applied = restart();
    ASSERT_TRUE(applied) << applied.error();
    ASSERT_TRUE(*applied);
    EXPECT_EQ(name_in_db(), "Then");
    auto c = live->acquire();
    ASSERT_TRUE(c);
    EXPECT_EQ(std::get<std::int64_t>(*(*c)->query_value("PRAGMA user_version").value()), 99);
  }
}

TEST_F(BackupTest, AnOrganizationAsksBeforeRestoringABackupWithoutProvenance) {
  close_db();
  auto pool = open_and_initialize_database(*ctx, active, pools, std::string("org-1"));
  ASSERT_TRUE(pool) << pool.error();
  live = *pool;
  sql("CREATE TABLE IF NOT EXISTS backup_probe (id INTEGER PRIMARY KEY, name TEXT)");
  const auto dir = *backups_dir(*ctx);
  ASSERT_TRUE(write_backup_file(*ctx, live, dir / "old_format.db"));
  auto refused = stage_restore(*ctx, active, pools, "old_format.db", false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("RESTORE_UNVERIFIED_PROVENANCE: ")) << refused.error();
  auto staged = stage_restore(*ctx, active, pools, "old_format.db", true);
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_TRUE(read_all(ctx->paths.data_dir / "pending_restore.txt").ends_with("\norg-1.db\n"));
}

// A kill at any point of writing a backup leaves the folder with either no backup or a whole one
// whose manifest verifies it, and the live database as it was.
// What one connection of the live file says its journal is.
std::string journal_mode_of(const AppContext& ctx, const fs::path& file) {
  auto key = load_or_create_database_key(ctx);
  auto conn = open_connection(ConnectOptions{file, OpenMode::ReadOnly, *key});
  if (!conn) return conn.error();
  auto mode = conn->query_value("PRAGMA journal_mode");
  return mode && *mode ? std::get<std::string>(**mode) : "?";
}

TEST_F(BackupTest, TheLiveFilesKeepAWriteAheadLogWhileBackupsStandAlone) {
  store_attachment("bitewing");
  EXPECT_EQ(journal_mode_of(*ctx, ctx->paths.data_dir / "personal.db"), "wal");
  EXPECT_EQ(journal_mode_of(*ctx, ctx->paths.data_dir / "attachments.db"), "wal");
  const Folder dest = folder();
  auto b = backup_to(dest.path());
  ASSERT_TRUE(b) << b.error();
  // A backup and its companion are whole files of their own: no log beside them, none expected.
  for (const fs::path& copy : {dest.path() / b->filename, companion_path_for(dest.path() / b->filename)}) {
    EXPECT_NE(journal_mode_of(*ctx, copy), "wal") << copy;
    EXPECT_FALSE(fs::exists(copy.string() + "-wal")) << copy;
  }
}

// A backup that stands in the middle of its copy (its read of the live file open) while the front
// desk goes on: every read answers and a write is saved before the backup ends.
TEST_F(BackupTest, ABackupHeldInItsCopyStopsNeitherReadsNorWrites) {
  for (int i = 0; i < 200; ++i) sql("INSERT INTO backup_probe (name) VALUES ('patient " + std::to_string(i) + "')");
  std::mutex m;
  std::condition_variable cv;
  bool held = false, released = false;
  const Folder dest = folder();
  auto backup = std::async(std::launch::async, [&] {
    return backup_to(dest.path(), 10, [&](std::string_view point) {
      if (point != "exporting") return;
      std::unique_lock lock(m);
      held = true;
      cv.notify_all();
      // Held until the test lets go, never longer than a minute.
      cv.wait_for(lock, 60s, [&] { return released; });
      held = false;
    });
  });
  auto let_go = [&] {
    std::lock_guard lock(m);
    released = true;
    cv.notify_all();
  };
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return held; })) << "the backup never reached its copy";
  }
  // The write: its own connection of the pool, as a command's.
  std::atomic<bool> saved_while_held{false};
  auto write = std::async(std::launch::async, [&]() -> Status {
    auto c = live->acquire();
    if (!c) return fail(c.error());
    ASSIGN_OR_RETURN(auto tx, Transaction::begin(c->get()));
    RETURN_IF_ERROR((*c)->exec("INSERT INTO backup_probe (name) VALUES ('booked during the backup')"));
    RETURN_IF_ERROR(tx.commit());
    std::lock_guard lock(m);
    saved_while_held = held;
    return ok();
  });
  for (int i = 0; i < 3; ++i) {
    auto c = live->acquire();
    ASSERT_TRUE(c) << c.error();
    auto n = (*c)->query_value("SELECT COUNT(*) FROM backup_probe WHERE name LIKE 'patient%'");
    if (!n) let_go();
    ASSERT_TRUE(n) << "read " << i << " while the backup copies: " << n.error();
    EXPECT_EQ(std::get<std::int64_t>(**n), 200);
  }
  const bool finished = write.wait_for(30s) == std::future_status::ready;
  let_go();
  ASSERT_TRUE(finished) << "the write waited for the backup";
  auto written = write.get();
  ASSERT_TRUE(written) << written.error();
  EXPECT_TRUE(saved_while_held);
  auto b = backup.get();
  ASSERT_TRUE(b) << b.error();

  // The backup is the file as it stood when its copy began; the live file has the write.
  auto copy = open_backup_database(*ctx, dest.path() / b->filename);
  ASSERT_TRUE(copy) << copy.error();
  {
    auto c = (*copy)->acquire();
    EXPECT_EQ(std::get<std::int64_t>(**(*c)->query_value("SELECT COUNT(*) FROM backup_probe")), 201);
  }
  (*copy)->close();
  auto c = live->acquire();
  EXPECT_EQ(std::get<std::int64_t>(**(*c)->query_value("SELECT COUNT(*) FROM backup_probe")), 202);
}

// A database copied in from outside with changes still in its write-ahead log: the copy carries them.
TEST_F(BackupTest, AFileWithAPendingLogIsFoldedBeforeItIsCopied) {
  const fs::path outside = ctx->paths.data_dir.parent_path() / "outside.db";
  auto key = load_or_create_database_key(*ctx);
  auto writer = open_connection(ConnectOptions{outside, OpenMode::ReadWriteCreate, *key});
  ASSERT_TRUE(writer) << writer.error();
  ASSERT_TRUE(use_write_ahead_log(*writer));
  ASSERT_TRUE(writer->exec("PRAGMA wal_autocheckpoint = 0; CREATE TABLE t (x); INSERT INTO t VALUES (1), (2), (3)"));
  ASSERT_TRUE(has_write_ahead_log(outside));
  // The writer still open, as another program's would be: its log is folded in, not lost.
  ASSERT_TRUE(fold_log_before_copy(*ctx, outside));
  EXPECT_FALSE(has_write_ahead_log(outside));
  const fs::path copied = ctx->paths.data_dir.parent_path() / "copied.db";
  ASSERT_TRUE(copy_file_private(outside, copied));
  writer->close();
  auto read = open_connection(ConnectOptions{copied, OpenMode::ReadOnly, *key});
  ASSERT_TRUE(read);
  auto n = read->query_value("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(std::get<std::int64_t>(**n), 3);
}

TEST_F(BackupTest, AKillAtAnyPointOfABackupLeavesNoHalfBackup) {
  store_attachment("film");
  for (const char* point : {"exported", "companion_written", "manifest_written", "companion_renamed",
                            "manifest_renamed", "backup_renamed"}) {
    const Folder dest = folder();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      (void)backup_to(dest.path(), 10, [&](std::string_view at) {
        if (at == point) ::raise(SIGKILL);
      });
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << point;

    for (auto& e : fs::directory_iterator(dest.path())) {
      const auto name = e.path().filename().string();
      if (!name.ends_with(".db")) continue;
      auto m = read_manifest_beside(e.path());
      ASSERT_TRUE(m && *m) << point << ": " << name;
      EXPECT_EQ((*m)->sha256, *sha256_file(e.path())) << point;
      EXPECT_EQ(*(*m)->attachments_sha256, *sha256_file(companion_path_for(e.path()))) << point;
    }
    EXPECT_TRUE(check_database_integrity(live)) << point;
    EXPECT_EQ(name_in_db(), "Ana");
    // The next run still works (a new second, so it does not meet a whole backup of the killed run).
    tick();
    auto again = backup_to(dest.path());
    ASSERT_TRUE(again) << point << ": " << again.error();
  }
}

// A backup killed in the backups folder leaves its temporary copies behind; the sweep every start runs
// removes them at once, whatever their age, but never those of a backup still running (here, one this
// test holds as a running backup holds it). The folder is the member's alone, and so are the files.
TEST_F(BackupTest, TemporaryFilesOfKilledBackupsGoAtTheNextStart) {
  store_attachment("film");
  const auto dir = *backups_dir(*ctx);
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  auto leftovers = [&] {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().ends_with(".tmp")) out.push_back(e.path().filename().string());
    return out;
  };
  for (const char* point : {"exported", "companion_written", "manifest_written", "companion_renamed"}) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      (void)backup_to(dir, 0, [&](std::string_view at) {
        if (at == point) ::raise(SIGKILL);
      });
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << point;
    EXPECT_FALSE(leftovers().empty()) << point;
    tick();
  }
  // A running backup's temporary file: made as a run makes it, and held.
  const auto running = dir / "kalvoro_backup_20990101_000000.db.0123456789abcdef.tmp";
  const int held = ::open(running.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  EXPECT_GT(sweep_backup_leftovers(dir), 0u);
  EXPECT_EQ(leftovers(), std::vector<std::string>{running.filename().string()});
  ::close(held);
  EXPECT_EQ(sweep_backup_leftovers(dir), 1u);
  EXPECT_TRUE(leftovers().empty());

  // What a whole backup leaves is private.
  tick();
  auto made = backup_to(dir, 0);
  ASSERT_TRUE(made) << made.error();
  for (const auto& f : {fs::path(made->path), manifest_path_for(made->path), companion_path_for(made->path)})
    EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << f;
}

// A kill at any point of applying a restore leaves a database that opens, passes its integrity check
// and holds either the old or the restored content; the next start finishes the job.
TEST_F(BackupTest, AKillAtAnyPointOfApplyingARestoreLeavesOneWholeDatabase) {
  store_attachment("cephalometric");
  const auto name = backup_in_folder();
  for (const char* point : {"staged", "prepared", "side_files_settled", "installed", "merged"}) {
    sql("UPDATE backup_probe SET name = 'Changed' WHERE id = 1");
    ASSERT_TRUE(stage_restore(*ctx, active, pools, name, false));
    tick();
    close_db();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      (void)apply_pending_restore_files(*ctx, [&](std::string_view at) {
        if (at == point) ::raise(SIGKILL);
      });
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << point;

    open_db();
    EXPECT_TRUE(check_database_integrity(live)) << point;
    const auto seen = name_in_db();
    EXPECT_TRUE(seen == "Changed" || seen == "Ana") << point << ": " << seen;
    // The marker is still there, so the next start applies the restore.
    auto applied = restart();
    ASSERT_TRUE(applied) << point << ": " << applied.error();
    ASSERT_TRUE(*applied) << point;
    EXPECT_EQ(name_in_db(), "Ana") << point;
    EXPECT_TRUE(check_database_integrity(live)) << point;
  }
}

}  // namespace
}  // namespace kalvoro::db
