// Snapshot files on real folders and databases: the file's name, folder and modes, two exports in
// one second, the organization check in its order, what a file that cannot be read or parsed is
// told, an import into another device, and a writer killed during the write leaving the previous
// file as it was (a child process stopped by the operating system mid-write).

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "replication/snapshot_files.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/modules.hpp"
#include "support/lan_device.hpp"
#include "support/temp_dir.hpp"

namespace kalvoro::local_sync {
namespace {

// Binary mode keeps the bytes as they are on disk, so the length can be compared with total_size;
// a file that cannot be opened reads as the empty text.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The mask keeps the permission bits and drops the file type; when stat fails, the failure is
// recorded and the zeroed struct gives 0.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Whatever is in the folder is listed, so a leftover from a write would count as well; the result
// is sorted because directory iteration has no fixed order.
std::vector<std::filesystem::path> files_in(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// The device under test lives in folder a with org-1 open; tests that need a second device build
// one in b and lend it the same bridges.
class SnapshotFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    d.host->bridges = &main::program_modules().bridges();
    d.open_database("org-1");
  }
  void sql(const std::string& text) {
    auto conn = d.pool->acquire();
    ASSERT_TRUE(conn.has_value()) << conn.error();
    auto r = (*conn)->exec(text);
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  std::filesystem::path folder() const { return d.context->paths.data_dir / "snapshots"; }
  Result<SnapshotSummary> export_now(testing::LanDevice& dev, const std::string& org = "org-1") {
    return dev.run(local_sync_export_snapshot(dev.host, "dev-a", org));
  }

  testing::TempDir dir;
  // Declared after dir because its path is taken from it, which also means the device is destroyed
  // first, while dir still exists.
  testing::LanDevice d{dir.path() / "a"};
};

TEST_F(SnapshotFiles, TwoExportsInOneSecondLeaveOneFileHoldingTheSecondInAPrivateFolder) {
  // 15:45:02.100 plus the 800 ms added below is 15:45:02.900, and the file name stops at whole
  // seconds, so both exports ask for the same name.
  d.context->manual_clock()->set_wall(std::chrono::sys_days{std::chrono::year{2024} / 1 / 31} + std::chrono::hours{15} +
                                      std::chrono::minutes{45} + std::chrono::seconds{2} +
                                      std::chrono::milliseconds{100});
  auto first = export_now(d);
  ASSERT_TRUE(first.has_value()) << first.error();
  sql("INSERT INTO settings (key, value, updated_at) VALUES ('k', 'v', 'x')");
  sql("INSERT INTO patients (id, first_name, last_name, created_at, updated_at) VALUES ('p-1', 'Ana', 'Ruiz', 'x', 'x')");
  d.context->manual_clock()->advance(std::chrono::milliseconds{800});
  auto second = export_now(d);
  ASSERT_TRUE(second.has_value()) << second.error();

  const auto files = files_in(folder());
  // A single file, with p-1 in its text although that row was inserted between the exports, shows
  // that the second export replaced the first rather than being refused or given another name.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename(), "snapshot_20240131_154502.json");
  const std::string content = read_file(files[0]);
  EXPECT_EQ(content.size(), second->total_size);
  EXPECT_NE(content.find("p-1"), std::string::npos) << "the second export's content";
  EXPECT_EQ(second->organization_id, "org-1");
  EXPECT_EQ(second->created_by_device, "dev-a");
  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_EQ(mode_of(files[0]), 0600u);
}

TEST_F(SnapshotFiles, TheOrganizationCheckComesInItsOrder) {
  struct Case {
    std::optional<std::string> open;
    std::string snapshot;
    std::string expected;  // empty: passes
  };
  // With no organization open, a snapshot that names one is refused and one that names none
  // passes. With one open, the names must match to the letter, so the empty name and ORG-B are
  // both refused against org-b.
  const Case cases[] = {
      {std::nullopt, "", ""},
      {std::nullopt, "org-a", std::string(kNoOrganizationForSnapshot)},
      {"org-b", "org-a", "Snapshot organization mismatch (expected org-b, got org-a)"},
      {"org-b", "", "Snapshot organization mismatch (expected org-b, got )"},
      {"org-b", "ORG-B", "Snapshot organization mismatch (expected org-b, got ORG-B)"},
      {"org-b", "org-b", ""},
  };
  for (const auto& c : cases) {
    auto r = check_snapshot_organization(c.open, c.snapshot);
    EXPECT_EQ(r ? std::string() : std::string(r.error()), c.expected) << c.open.value_or("(none)") << " " << c.snapshot;
  }
}

TEST_F(SnapshotFiles, AnImportIsRefusedBeforeAnythingChangesWhenTheFileCannotBeTaken) {
  std::filesystem::create_directories(dir.path() / "in");
  const auto bad_utf8 = dir.path() / "in" / "latin1.json";
  // The byte e9 followed by a quote is not valid UTF-8, and this is expected to be told as a
  // failure to read the file, not as an invalid payload.
  std::ofstream(bad_utf8, std::ios::binary) << "{\"metadata\": \"Jos\xe9\"}";
  const auto not_snapshot = dir.path() / "in" / "other.json";
  // Valid JSON without metadata or entities, so it gets past the reading and fails on the
  // document's shape.
  std::ofstream(not_snapshot, std::ios::binary) << "{\"hello\": 1}";
  // A whole frame whose last row the rules refuse: found while the rows are laid, and undone.
  const auto bad_row = dir.path() / "in" / "bad_row.json";
  // The first row is good and the second gives its id twice; the organization is this device's
  // own, so the refusal cannot come from the organization check.
  std::ofstream(bad_row, std::ios::binary)
      << R"({"metadata":{"created_at":"2026-12-19T10:00:00+00:00","created_by_device":"d","organization_id":"org-1",)"
      << R"("entity_counts":{},"total_size":0,"checksum":""},"entities":{"patients":[)"
      << R"({"id":"p-9","data":{"id":"p-9","first_name":"A","last_name":"B"},"field_timestamps":{},"created_at":"","updated_at":""},)"
      << R"({"id":"p-10","id":"p-10","data":{"id":"p-10"},"field_timestamps":{},"created_at":"","updated_at":""}]}})";
  // A snapshot of another practice.
  testing::LanDevice other{dir.path() / "b"};
  other.host->bridges = d.host->bridges;
  other.open_database("org-2");
  auto exported = export_now(other, "org-2");
  ASSERT_TRUE(exported.has_value()) << exported.error();
  const auto foreign = files_in(other.context->paths.data_dir / "snapshots").at(0);

  struct Case {
    std::filesystem::path path;
    std::string starts_with;
  };
  const Case cases[] = {
      {dir.path() / "in" / "missing.json", "Failed to read snapshot file: "},
      {bad_utf8, "Failed to read snapshot file: "},
      {not_snapshot, "Invalid snapshot payload: "},
      {bad_row, "Invalid snapshot payload: "},
      {foreign, "Snapshot organization mismatch (expected org-1, got org-2)"},
  };
  for (const auto& c : cases) {
    auto r = d.run(local_sync_import_snapshot(d.host, c.path.string()));
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_TRUE(r.error().starts_with(c.starts_with)) << r.error();
  }
  auto conn = d.pool->acquire();
  ASSERT_TRUE(conn.has_value()) << conn.error();
  auto laid = (*conn)->query_value("SELECT COUNT(*) FROM patients WHERE id = 'p-9'");
  ASSERT_TRUE(laid && *laid);
  EXPECT_EQ(std::get<std::int64_t>(**laid), 0) << "the row before the refused one is undone";
}

TEST_F(SnapshotFiles, AFileExportedOnOneDeviceImportsOnAnotherOfThePractice) {
  sql("INSERT INTO patients (id, first_name, last_name, created_at, updated_at) VALUES ('p-1', 'Ana', 'Ruiz', 'x', 'x')");
  auto exported = export_now(d);
  ASSERT_TRUE(exported.has_value()) << exported.error();
  testing::LanDevice other{dir.path() / "b"};
  other.host->bridges = d.host->bridges;
  other.open_database("org-1");
  auto imported = other.run(local_sync_import_snapshot(other.host, files_in(folder()).at(0).string()));
  ASSERT_TRUE(imported.has_value()) << imported.error();
  EXPECT_EQ(imported->organization_id, "org-1");
  // The import reports when the snapshot was made, as the file states it, not when it was taken
  // in.
  EXPECT_EQ(imported->created_at, exported->created_at);
  auto conn = other.pool->acquire();
  auto name = (*conn)->query_value("SELECT first_name FROM patients WHERE id = 'p-1'");
  ASSERT_TRUE(name && *name);
  EXPECT_EQ(std::get<std::string>(**name), "Ana");
}

// The child writes 4 MiB under a limit of 1 MiB, so the write cannot finish. A writer that emptied
// the existing file and wrote into it would leave it damaged here; the old text surviving shows
// that the new one does not go straight into the named file.
TEST(SnapshotFileWrite, AWriterKilledDuringTheWriteLeavesThePreviousFile) {
  testing::TempDir dir;
  const auto folder = dir.path() / "snapshots";
  ASSERT_TRUE(write_snapshot_file(folder, "snapshot_1.json", "{\"previous\":true}").has_value());
  const std::string big(4 << 20, 'x');
  // The limit is set in a forked child because going over it ends the process; the test process
  // keeps its own limits and goes on to look at the file.
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // The operating system stops the child once the new file passes 1 MiB, in the middle of its write.
    struct rlimit limit {1 << 20, 1 << 20};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    (void)write_snapshot_file(folder, "snapshot_1.json", big);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Had the write returned in any way, the child would have left through _exit(0) and this would
  // fail, so the checks below cannot pass on a write that was not cut off.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child was to be killed mid-write, status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  EXPECT_EQ(read_file(folder / "snapshot_1.json"), "{\"previous\":true}");
  EXPECT_EQ(mode_of(folder / "snapshot_1.json"), 0600u);
}

}  // namespace
}  // namespace kalvoro::local_sync
