// The attachment store on real SQLCipher files: its schema and versions, equal bytes kept once per
// organization, shared rows of older files split among the organizations that name them, reads of
// shared rows only for ids the organization's own database names, and deletes.
#include "database/attachments.hpp"

#include <fstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/commands/database.hpp"
#include "core/app_context.hpp"
#include "core/hash.hpp"
#include "store/connect.hpp"
#include "support/db_test_support.hpp"
#include "domains/documents/documents.hpp"
#include "database/active_database.hpp"
#include "database/open.hpp"
#include "support/open_support.hpp"

namespace kalvoro::db {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using testing::query_int;

// Turns text into file contents for the store, without a closing zero byte, so sizes and digests
// are those of the text itself.
Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Gives a test its own data directory and three ways in: org() opens an organization's database,
// store_of() opens the attachment file on behalf of that organization, and raw() looks into the
// same file past the store to check its rows. All organizations share the one attachments.db,
// which is why the tests open it for several of them.
class AttachmentStoreTest : public ::testing::Test {
 protected:
  // The split of shared rows is remembered for the whole process. Without this, a test could find
  // the split marked as done by an earlier one and skip it.
  void SetUp() override { forget_attachment_splits_for_tests(); }
  void TearDown() override {
    // Runs before the members are destroyed, so the pools are closed while their directory still
    // exists.
    for (auto& p : opened) p->close();
  }

  // A migrated organization database, as the program opens it.
  PoolHandle org(const std::string& id) {
    ActiveDatabase active;
    DatabasePool pools;
    auto pool = open_and_initialize_database(*ctx, active, pools, id);
    EXPECT_TRUE(pool.has_value()) << pool.error();
    // The handle is kept as well as returned, so that TearDown can close it; the two locals above
    // end with this function.
    opened.push_back(*pool);
    return *pool;
  }
  std::unique_ptr<SqlAttachmentStore> store_of(const PoolHandle& clinical) {
    auto s = open_attachment_store(*ctx, clinical);
    EXPECT_TRUE(s.has_value()) << s.error();
    // Null after a failure, so a test that goes on to use the store asserts on it first.
    return s ? std::move(*s) : nullptr;
  }
  // A keyed connection to the store file itself.
  Connection raw() {
    // The mode creates the file when it is missing. LegacySplit needs that to lay down an old file
    // before any store has been opened.
    auto options = sqlite_connect_options(*ctx, connection_url(file(), OpenMode::ReadWriteCreate));
    EXPECT_TRUE(options.has_value());
    auto c = open_connection(*options);
    EXPECT_TRUE(c.has_value()) << c.error();
    return std::move(*c);
  }
  fs::path file() const { return ctx->paths.data_dir / "attachments.db"; }
  // Adds a document row that names an attachment. Such rows decide which organization gets a
  // shared attachment, and a row marked as deleted counts as well.
  void refer(const PoolHandle& clinical, const std::string& doc, const std::string& attachment, int deleted = 0) {
    auto conn = clinical->acquire();
    ASSERT_TRUE(conn->get()
                    .execute("INSERT INTO documents (id, filename, original_filename, file_type, file_size, "
                             "attachment_id, is_deleted) VALUES (?, ?, 'a.pdf', 'pdf', 1, ?, ?)",
                             doc, doc + ".pdf", attachment, deleted)
                    .has_value());
  }

  // The order matters: the context is built from the directory's path, and members are destroyed
  // in reverse, so the handles and the context go before the directory does.
  testing::MemoryTempDir dir;
  std::shared_ptr<AppContext> ctx = AppContext::for_tests(dir.path());
  std::vector<PoolHandle> opened;
};

TEST(AttachmentOrgIds, FromDatabaseFileNames) {
  // Only an exact lower-case ".db" at the end is taken off, so "a.b.db" gives "a.b" and "abc.DB"
  // gives nothing. The attachment file lies in the same directory but is no organization, and an
  // empty id is refused.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"abc.db", "abc"},       {"personal.db", "personal"}, {"attachments.db", std::nullopt}, {".db", std::nullopt},
      {"abc", std::nullopt},   {"abc.DB", std::nullopt},    {"a.b.db", "a.b"},                {"db", std::nullopt},
      {"x.db.bak", std::nullopt}};
  for (const auto& [name, want] : cases) EXPECT_EQ(org_id_from_database_file_name(name), want) << name;
}

TEST_F(AttachmentStoreTest, ANewFileIsEncryptedWithBothTablesAndVersionTwo) {
  auto clinical = org("clinic-a");
  ::umask(022);  // what a member's session usually has: an unguarded file would come out 0644
  auto store = store_of(clinical);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->org_id(), "clinic-a");
  store.reset();
  EXPECT_FALSE(is_plaintext_sqlite(file()));
  // Compares all permission bits, so a right left over for the group or for others fails as well
  // as a missing one for the owner.
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto c = raw();
  EXPECT_EQ(query_int(c, "PRAGMA user_version"), 2);
  // Two tables and one index, hence 3. The shared table exists in a new file too, although nothing
  // is ever put in it there.
  EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('attachments', 'attachments_shared', "
                         "'idx_attachments_scope_sha')"),
            3);
  // A second open takes the fast path and changes nothing.
  ASSERT_TRUE(store_of(clinical));
  EXPECT_EQ(query_int(c, "PRAGMA user_version"), 2);

  // With the personal database open, the organization is "personal".
  auto personal = open_and_initialize_database(*ctx, *std::make_unique<ActiveDatabase>(),
                                               *std::make_unique<DatabasePool>(), std::nullopt);
  ASSERT_TRUE(personal.has_value());
  opened.push_back(*personal);
  // Opened without an id, the personal database still gets a fixed organization name, so its
  // attachments are kept apart like those of the others.
  EXPECT_EQ(store_of(*personal)->org_id(), "personal");
}

TEST_F(AttachmentStoreTest, EqualBytesAreKeptOncePerOrganization) {
  auto a = org("clinic-a");
  auto b = org("clinic-b");
  auto sa = store_of(a);
  auto sb = store_of(b);
  const Bytes pdf = bytes_of("%PDF-1.7 lab results");

  auto first = sa->store(pdf, std::string("application/pdf"));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_FALSE(first->existed);
  EXPECT_EQ(first->sha256, sha256_hex_bytes(pdf));
  EXPECT_EQ(first->size, pdf.size());
  EXPECT_EQ(first->id.size(), 36u);

  // Another MIME type does not make another attachment: the match is on the bytes. The row keeps
  // the type given first, which the query for 'application/pdf' below checks.
  auto again = sa->store(pdf, std::string("text/plain"));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->existed);
  EXPECT_EQ(again->id, first->id);

  // The same bytes from another organization get their own row and id. Sharing the row would let
  // one organization's delete take the file from the other.
  auto other = sb->store(pdf, std::nullopt);
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->existed);
  EXPECT_NE(other->id, first->id);

  auto c = raw();
  // Three calls to store() but two rows, one for each organization.
  EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM attachments"), 2);
  EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM attachments WHERE org_id = 'clinic-a' AND mime_type = 'application/pdf'"), 1);

  // Each organization reads only its own rows.
  EXPECT_EQ(*sa->read(first->id), std::optional<Bytes>(pdf));
  // An id of another organization reads as a success without a value, just like an id that does
  // not exist.
  EXPECT_EQ(*sb->read(first->id), std::optional<Bytes>());
  ASSERT_TRUE(sa->remove(first->id).has_value());
  EXPECT_EQ(*sa->read(first->id), std::optional<Bytes>());
  EXPECT_EQ(*sb->read(other->id), std::optional<Bytes>(pdf));
}

// An older file: one `attachments` table without organizations, and three organization databases,
// one of which this device cannot read.
class LegacySplit : public AttachmentStoreTest {
 protected:
  // Builds the old layout in the order the split needs: first the organization databases with
  // their references, then the attachment file. Both clinics name shared-1, clinic-b names
  // shared-2 through a deleted document, and nobody names shared-3. The store is first opened in
  // the tests, so the split happens there.
  void SetUp() override {
    AttachmentStoreTest::SetUp();
    a = org("clinic-a");
    b = org("clinic-b");
    refer(a, "d1", "shared-1");
    refer(b, "d2", "shared-1");
    refer(b, "d3", "shared-2", /*deleted=*/1);
    // The connection has the key, so this is an old file that is already encrypted; the plaintext
    // case has its own test.
    auto c = raw();
    ASSERT_TRUE(c.exec("CREATE TABLE attachments (id TEXT PRIMARY KEY, sha256 TEXT NOT NULL, mime_type TEXT, "
                       "byte_size INTEGER NOT NULL, data BLOB NOT NULL, created_at TEXT NOT NULL DEFAULT "
                       "(datetime('now')));"
                       "INSERT INTO attachments (id, sha256, byte_size, data) VALUES ('shared-1', 'h1', 3, X'010203'), "
                       "('shared-2', 'h2', 1, X'04'), ('shared-3', 'h3', 1, X'05');")
                    .has_value());
  }
  // Opens the store with both output streams captured, because the split reports on them while the
  // store is being opened. It returns stdout and leaves stderr in last_stderr; the store goes out
  // through the parameter so that it stays open for the checks.
  std::string stdout_of_split(const PoolHandle& clinical, std::unique_ptr<SqlAttachmentStore>& out) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    out = store_of(clinical);
    std::string err = ::testing::internal::GetCapturedStderr();
    last_stderr = err;
    return ::testing::internal::GetCapturedStdout();
  }
  PoolHandle a, b;
  std::string last_stderr;
};

TEST_F(LegacySplit, EveryDatabaseReadableAssignsAndFinishes) {
  std::unique_ptr<SqlAttachmentStore> sa;
  // shared-1 goes to both clinics and shared-2 to clinic-b: two attachments, three copies.
  // shared-3 has no taker and stays shared.
  const std::string out = stdout_of_split(a, sa);
  EXPECT_EQ(out, "[attachments] split the shared attachments by organization: 2 assigned as 3 copies, 1 kept shared, "
                 "0 unreadable database(s)\n");
  auto c = raw();
  // Version 2 says that all databases could be read, not that the shared table is empty: shared-3
  // is still in it.
  EXPECT_EQ(query_int(c, "PRAGMA user_version"), 2);
  // Both copies keep the old id, so that existing document rows still find them. An id is
  // therefore unique only together with its organization.
  EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM attachments WHERE id = 'shared-1'"), 2);
  EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM attachments WHERE id = 'shared-2' AND org_id = 'clinic-b'"), 1);
  EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM attachments_shared"), 1);  // shared-3: nobody names it
  EXPECT_EQ(*sa->read("shared-1"), std::optional<Bytes>(Bytes{1, 2, 3}));
  // Nobody names shared-3, so no organization reads it; once split, a delete removes it.
  EXPECT_EQ(*sa->read("shared-3"), std::optional<Bytes>());
  ASSERT_TRUE(sa->remove("shared-3").has_value());
  EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM attachments_shared"), 0);

  // Once per process: a second open neither splits nor prints.
  std::unique_ptr<SqlAttachmentStore> sb;
  EXPECT_EQ(stdout_of_split(b, sb), "");
}

TEST_F(LegacySplit, AnUnreadableDatabaseKeepsRowsSharedAndTheVersionAtOne) {
  {
    // The name looks like an organization database, but the content is not one, so the split
    // cannot tell which attachments clinic-z would name.
    std::ofstream junk(ctx->paths.data_dir / "clinic-z.db", std::ios::binary);
    junk << std::string(4096, 'z');
  }
  std::unique_ptr<SqlAttachmentStore> sa;
  const std::string out = stdout_of_split(a, sa);
  // The same three copies are made, yet all three rows also stay shared, because the unreadable
  // database might name any of them.
  EXPECT_EQ(out, "[attachments] split the shared attachments by organization: 2 assigned as 3 copies, 3 kept shared, "
                 "1 unreadable database(s)\n");
  EXPECT_NE(last_stderr.find("[attachments] could not read clinic-z.db to assign shared attachments; they stay shared "
                             "for it: "),
            std::string::npos)
      << last_stderr;
  auto c = raw();
  // Version 1 marks the new tables with an unfinished split, so that a later start tries again.
  EXPECT_EQ(query_int(c, "PRAGMA user_version"), 1);
  EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM attachments_shared"), 3);
  EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM attachments"), 3);

  // While the split is unfinished a shared row is never deleted; clinic-a names shared-1 and reads
  // its own copy, and a shared row it names through a deleted document is still readable.
  refer(a, "d9", "shared-3", 1);
  // clinic-a has no copy of its own, so the read falls back to the shared row, which it may see
  // only because its own database now names it.
  EXPECT_EQ(*sa->read("shared-3"), std::optional<Bytes>(Bytes{5}));
  // The call reports success although the row stays: another organization may still need the
  // bytes.
  ASSERT_TRUE(sa->remove("shared-3").has_value());
  EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM attachments_shared WHERE id = 'shared-3'"), 1);

  // The next start, with the unreadable file gone, finishes the split.
  fs::remove(ctx->paths.data_dir / "clinic-z.db");
  // Makes this process behave like a newly started one; otherwise the next open would not try the
  // split again.
  forget_attachment_splits_for_tests();
  sa.reset();
  const std::string again = stdout_of_split(a, sa);
  EXPECT_EQ(query_int(c, "PRAGMA user_version"), 2) << again;
  // No row stays shared this time. All databases can be read, and shared-3 now has a taker, since
  // clinic-a names it through d9.
  EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM attachments_shared"), 0);
}

TEST_F(AttachmentStoreTest, APlaintextStoreFileIsEncryptedInPlaceBeforeUse) {
  auto clinical = org("clinic-a");
  {
    // Opened without a key, so the file is written as plaintext. The block closes the connection
    // before the store has to replace the file.
    auto c = Connection::open(file().string());
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE(c->exec("CREATE TABLE attachments (id TEXT PRIMARY KEY, sha256 TEXT NOT NULL, mime_type TEXT, "
                        "byte_size INTEGER NOT NULL, data BLOB NOT NULL, created_at TEXT NOT NULL DEFAULT "
                        "(datetime('now')))")
                    .has_value());
  }
  // Makes sure of the starting point; if the file were encrypted already, the check after the open
  // would prove nothing.
  ASSERT_TRUE(is_plaintext_sqlite(file()));
  auto store = store_of(clinical);
  ASSERT_TRUE(store);
  EXPECT_FALSE(is_plaintext_sqlite(file()));
  auto c = raw();
  EXPECT_EQ(query_int(c, "PRAGMA user_version"), 2);  // the legacy table was empty
}

TEST_F(AttachmentStoreTest, TheOpeningSweepMovesLegacyFilesIntoTheRealStore) {
  auto clinical = org("clinic-a");
  const fs::path folder = ctx->paths.data_dir / "documents";
  fs::create_directories(folder);
  {
    std::ofstream f(folder / "scan.pdf", std::ios::binary);
    // 13 bytes, the same as the file_size in the row below.
    f << "%PDF old scan";
  }
  {
    // The row names the file but has no attachment_id yet, which is how a document from before the
    // attachment store looks.
    auto conn = clinical->acquire();
    ASSERT_TRUE(conn->get()
                    .execute("INSERT INTO documents (id, filename, original_filename, file_type, file_size) VALUES "
                             "('d1', 'scan.pdf', 'scan.pdf', 'pdf', 13)")
                    .has_value());
  }
  OpeningServices services;
  // Takes the program's own sweep and real attachment store but sets no other service, so the test
  // covers how these two work together.
  services.sweep_legacy_documents = main::program_opening_services().sweep_legacy_documents;
  services.attachments = documents::attachment_store_service();
  ActiveDatabase active;
  DatabasePool pools;
  ::testing::internal::CaptureStderr();
  // Opens the same organization again with a fresh active database and pool set, so that the
  // opening steps, and with them the sweep, run again, now with the services.
  auto reopened = open_and_initialize_database(*ctx, active, pools, std::string("clinic-a"), services);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  opened.push_back(*reopened);
  EXPECT_NE(err.find("moved 1 legacy document(s)"), std::string::npos) << err;
  // The folder goes too once its only file has been moved.
  EXPECT_FALSE(fs::exists(folder));
  auto conn = (*reopened)->acquire();
  auto id = conn->get().query_value("SELECT attachment_id FROM documents WHERE id = 'd1'");
  // The first test says that the query ran, the second that it gave a value; both are needed
  // before the id is read below.
  ASSERT_TRUE(id && *id);
  auto store = store_of(*reopened);
  // Reads through the id the sweep wrote into the row, so the document row and the stored bytes
  // are checked together.
  EXPECT_EQ(*store->read(std::get<std::string>(**id)), std::optional<Bytes>(bytes_of("%PDF old scan")));
}

}  // namespace
}  // namespace kalvoro::db
