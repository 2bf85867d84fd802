// Moving plaintext document files of older versions into the attachment store.
#include "domains/documents/legacy_sweep.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "app/commands/database.hpp"
#include "core/app_context.hpp"
#include "core/hash.hpp"
#include "database/legacy_documents.hpp"
#include "support/db_test_support.hpp"
#include "database/open.hpp"
#include "support/open_support.hpp"

namespace kalvoro::db::documents {
namespace {

namespace fs = std::filesystem;
using testing::query_int;

// The stream closes on return, so the sweep finds the whole text on disk.
void write_file(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Runs the sweep on a real database and real files, but with an attachment store in memory, which
// tests can fill, inspect or make fail. A test puts files in the folder, adds rows that name them,
// sweeps, and then compares the counts, the links and what is left on disk.
class LegacySweep : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_and_initialize_database(*ctx, active, pools, std::nullopt);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    pool = *opened;
  }
  // Only names the path. Tests create the folder themselves, because its absence is a case of its
  // own.
  fs::path folder() const { return ctx->paths.data_dir / "documents"; }

  // Adds a document row as an older version would have left it. An empty attachment is stored as
  // NULL, meaning not linked yet. Each row gets an upload time one second after the row before it,
  // so their order is certain.
  void row(const std::string& id, const std::string& filename, const std::string& attachment = "", int deleted = 0) {
    auto conn = pool->acquire();
    ASSERT_TRUE(conn->get()
                    .execute("INSERT INTO documents (id, filename, original_filename, file_type, file_size, mime_type, "
                             "attachment_id, is_deleted, uploaded_at) VALUES (?, ?, ?, 'pdf', 1, 'application/pdf', ?, ?, "
                             "datetime('now', '+' || ? || ' seconds'))",
                             id, filename, filename, attachment.empty() ? std::optional<std::string>() : attachment,
                             deleted, ++uploaded)
                    .has_value());
  }
  // Gives "attachment|sha256" with an empty part for a NULL, so "|" means the row is not linked.
  // "?" means that the query failed or gave no value.
  std::string link_of(const std::string& id) {
    auto conn = pool->acquire();
    auto v = conn->get().query_value("SELECT COALESCE(attachment_id, '') || '|' || COALESCE(sha256, '') FROM documents WHERE id = ?", id);
    return v && *v ? std::get<std::string>(**v) : "?";
  }
  // Captures what the sweep prints to stderr and hands it over when asked. The counts are, in
  // order, documents moved, files removed and rows skipped.
  LegacySweepCounts sweep(std::string* err = nullptr) {
    ::testing::internal::CaptureStderr();
    auto counts = sweep_legacy_documents(*ctx, pool, memory_attachment_service(store));
    std::string text = ::testing::internal::GetCapturedStderr();
    if (err) *err = text;
    return counts;
  }

  testing::MemoryTempDir dir;
  std::shared_ptr<AppContext> ctx = AppContext::for_tests(dir.path());
  ActiveDatabase active;
  DatabasePool pools;
  PoolHandle pool;
  // Shared with the service that is built from it for each sweep, so a test can change its flags
  // or read by_id between sweeps.
  std::shared_ptr<testing::MemoryAttachments> store = std::make_shared<testing::MemoryAttachments>();
  int uploaded = 0;
};

TEST(DocumentFileNames, OnlyPlainNamesInsideTheFolderAreSafe) {
  for (std::string_view good : {"scan.pdf", "a", "informe 2024.pdf", "x.y.z"}) EXPECT_TRUE(is_safe_document_file_name(good)) << good;
  // Single dots inside a name are fine, as in "x.y.z" above, but two in a row are not, nor is a
  // dot or blank at the end.
  for (std::string_view bad : {"", "../x", "a/b", "a\\b", "..", ".", "x..pdf", "CON", "nul.txt", "com1", "LPT9.pdf",
                               "ends-with-blank ", "ends-with-dot."})
    EXPECT_FALSE(is_safe_document_file_name(bad)) << bad;
  EXPECT_FALSE(is_safe_document_file_name(std::string(256, 'a')));
  EXPECT_TRUE(is_safe_document_file_name(std::string(255, 'a')));
}

TEST_F(LegacySweep, NoFolderOrAnEmptyOneEndsQuietly) {
  std::string err;
  EXPECT_EQ(sweep(&err), LegacySweepCounts{});
  EXPECT_EQ(err, "");
  fs::create_directories(folder());
  EXPECT_EQ(sweep(&err), LegacySweepCounts{});
  // An empty folder is removed, but that counts as nothing done and prints nothing.
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_EQ(err, "");
}

TEST_F(LegacySweep, AnUnlinkedFileIsStoredLinkedVerifiedAndDeleted) {
  fs::create_directories(folder());
  write_file(folder() / "a.pdf", "AAAA");
  row("d1", "a.pdf");
  std::string err;
  EXPECT_EQ(sweep(&err), (LegacySweepCounts{1, 1, 0}));
  const std::string digest = sha256_hex("AAAA");
  // The attachment id is "att-" and the first 16 hex digits of the content's SHA-256. The row's
  // sha256 column gets all 64.
  EXPECT_EQ(link_of("d1"), "att-" + digest.substr(0, 16) + "|" + digest);
  // The file was the last one in the folder, so the folder goes with it.
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_NE(err.find("[documents] moved 1 legacy document(s) into the encrypted store, removed 1 plaintext file(s), skipped 0\n"),
            std::string::npos)
      << err;
}

TEST_F(LegacySweep, RowsSharingAFileAndRowsLinkedEarlier) {
  fs::create_directories(folder());
  write_file(folder() / "shared.pdf", "SHARED");
  write_file(folder() / "linked.pdf", "LINKED");
  // The store already holds the same bytes under the id that d3 names, as after a sweep that
  // linked the row but did not get to remove the file.
  store->by_id["att-old"] = bytes_of("LINKED");
  row("d1", "shared.pdf");
  row("d2", "shared.pdf");
  row("d3", "linked.pdf", "att-old");
  // Moved counts rows and removed counts files: d1 and d2 are two moves from one file, while d3
  // adds no move but its file is the second one removed.
  EXPECT_EQ(sweep(), (LegacySweepCounts{2, 2, 0}));
  EXPECT_EQ(link_of("d1"), link_of("d2"));
  // A row that was linked before keeps its id, and its empty sha256 is not filled in.
  EXPECT_EQ(link_of("d3"), "att-old|");
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(LegacySweep, FilesStayWhenTheyCannotBeVerifiedOrAreNotSafeToRead) {
  fs::create_directories(folder());
  write_file(folder() / "differs.pdf", "ON DISK");
  // The store's copy differs from the file on disk, so deleting the file could lose the only copy
  // of its contents.
  store->by_id["att-other"] = bytes_of("IN STORE");
  row("d1", "differs.pdf", "att-other");
  write_file(dir.path() / "secret.txt", "outside");
  row("d2", "../secret.txt");
  // The link's name passes the name rule, so the sweep has to notice by itself that it is not a
  // regular file.
  ASSERT_EQ(::symlink((dir.path() / "secret.txt").c_str(), (folder() / "link.pdf").c_str()), 0);
  row("d3", "link.pdf");
  row("d4", "missing.pdf");
  write_file(folder() / "deleted.pdf", "gone row");
  row("d5", "deleted.pdf", "", 1);

  std::string err;
  // Only three of the five rows count as skipped, and nothing was moved or removed.
  EXPECT_EQ(sweep(&err), (LegacySweepCounts{0, 0, 3}));
  EXPECT_EQ(err, "");  // only skipped rows: no summary
  EXPECT_TRUE(fs::exists(folder() / "differs.pdf"));
  EXPECT_TRUE(fs::exists(folder() / "deleted.pdf"));
  EXPECT_TRUE(fs::is_symlink(folder() / "link.pdf"));
  EXPECT_TRUE(fs::exists(dir.path() / "secret.txt"));
  EXPECT_EQ(link_of("d3"), "|");
  // Nothing was added to the store beside att-other, so the text of secret.txt was not taken in
  // through the path or the link.
  EXPECT_TRUE(store->by_id.size() == 1);
}

TEST_F(LegacySweep, AStoreThatFailsLeavesEverything) {
  fs::create_directories(folder());
  write_file(folder() / "a.pdf", "AAAA");
  row("d1", "a.pdf");
  store->fail_store = true;
  // The file is still the only copy, so it must survive a store that refuses it.
  EXPECT_EQ(sweep(), (LegacySweepCounts{0, 0, 1}));
  EXPECT_TRUE(fs::exists(folder() / "a.pdf"));

  // A stored copy that reads back different is linked but its file stays.
  store->fail_store = false;
  store->corrupt_reads = true;
  // The one row counts twice, as moved because it was linked and as skipped because its file could
  // not be verified.
  EXPECT_EQ(sweep(), (LegacySweepCounts{1, 0, 1}));
  EXPECT_TRUE(fs::exists(folder() / "a.pdf"));

  std::string err;
  // A service with no store behind it. The sweep helper would supply the one in memory, so the
  // function is called directly. It reports the failure on stderr and returns zero counts.
  AttachmentStoreService none;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(sweep_legacy_documents(*ctx, pool, none), LegacySweepCounts{});
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[init] legacy document sweep failed: the attachment store is not available\n");
}

TEST_F(LegacySweep, TheOpeningSweepsBeforePublishing) {
  fs::create_directories(folder());
  write_file(folder() / "a.pdf", "AAAA");
  row("d1", "a.pdf");
  // The program's opening runs the documents module's sweep.
  OpeningServices services;
  // Takes just the sweep from the program's own services and pairs it with the store in memory, so
  // this also covers that the program hooks the sweep up.
  services.sweep_legacy_documents = main::program_opening_services().sweep_legacy_documents;
  services.attachments = memory_attachment_service(store);
  ::testing::internal::CaptureStderr();
  auto reopened = open_and_initialize_database(*ctx, active, pools, std::nullopt, services);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reopened.has_value());
  // The sweep is finished by the time the opening returns, so whoever gets the pool no longer
  // finds plaintext files for this row.
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_EQ(store->by_id.size(), 1u);
}

}  // namespace
}  // namespace kalvoro::db::documents
