// Documents on a real organization database and a real attachment store: the name rules, the file
// types, which stored bytes are still referenced, the tombstone test, and uploads that fail after
// their bytes were stored.
#include "domains/documents/documents.hpp"

#include <gtest/gtest.h>

#include "core/app_context.hpp"
#include "store/connect.hpp"
#include "support/db_test_support.hpp"
#include "database/legacy_documents.hpp"
#include "database/active_database.hpp"
#include "database/open.hpp"
#include "support/open_support.hpp"

namespace kalvoro::db::documents {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using testing::query_int;

Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(DocumentNames, SafeAndUnsafeStoredNames) {
  // Lengths of 255 pass and 256 fail. Reserved device names are refused in any case and with any
  // ending, judged by the part before the first dot: "com9.tar.gz" fails, while "com10.txt" and
  // "console.txt" are ordinary names. The name with a NUL inside is given its length of 8, because
  // a plain literal would stop at the NUL.
  const std::vector<std::pair<std::string, bool>> cases{
      {"0f8c-report_1.pdf", true},
      {"scan 2.PDF", true},
      {"informe médico.pdf", true},
      {std::string(255, 'a'), true},
      {"", false},
      {"..", false},
      {"...", false},
      {".", false},
      {"a/b.pdf", false},
      {"a\\b.pdf", false},
      {"c:x.pdf", false},
      {"what?.pdf", false},
      {"a|b", false},
      {"a*b", false},
      {"a<b", false},
      {"a>b", false},
      {"say\"hi\"", false},
      {"name.", false},
      {"name ", false},
      {"lpt1.txt", false},
      {"Con", false},
      {"com9.tar.gz", false},
      {"CON.pdf", false},
      {"conin$.log", false},
      {"CONOUT$", false},
      {"com10.txt", true},
      {"console.txt", true},
      {"tab\there", false},
      {std::string("nul\0byte", 8), false},
      {"x..y", false},
      {std::string(256, 'a'), false},
  };
  for (const auto& [name, safe] : cases) EXPECT_EQ(is_safe_document_file_name(name), safe) << name;
}

TEST(DocumentNames, ExtensionsAndFileTypes) {
  // Each case holds the name, the MIME type, the expected extension and the expected file type.
  // The extension is lower-cased, stripped of other characters ("ab-c_d" gives "abcd") and cut to
  // ten. A name without a dot is used whole, and one ending in a dot gives "bin". A known
  // extension wins over the MIME type, so Scan.JPG stays an image though sent as application/pdf.
  // The MIME type decides for data.bin.
  const std::vector<std::tuple<std::string, std::optional<std::string>, std::string, std::string>> cases{
      {"photo.JPEG", std::nullopt, "jpeg", "image"},
      {"scan", std::string("image/png"), "scan", "image"},
      {"data.bin", std::string("application/pdf"), "bin", "pdf"},
      {"data.csv", std::nullopt, "csv", "other"},
      {"x.TIFF", std::nullopt, "tiff", "image"},
      {"letter.DOCX", std::nullopt, "docx", "document"},
      {"notes.md", std::string("text/markdown"), "md", "other"},
      {"archive.tar.gz", std::nullopt, "gz", "other"},
      {"README", std::nullopt, "readme", "other"},
      {"trailing.", std::nullopt, "bin", "other"},
      {"x.ab-c_d", std::nullopt, "abcd", "other"},
      {"", std::nullopt, "bin", "other"},
      {"budget.XLSX", std::nullopt, "xlsx", "spreadsheet"},
      {"memo.rtf", std::nullopt, "rtf", "text"},
      {"head.dcm", std::nullopt, "dcm", "dicom"},
      {"long.abcdefghijklmnop", std::nullopt, "abcdefghij", "other"},
      {"Scan.JPG", std::string("application/pdf"), "jpg", "image"},
  };
  for (const auto& [name, mime, ext, type] : cases) {
    EXPECT_EQ(sanitize_file_extension(name), ext) << name;
    // Uses the expected extension and not the computed one, so a mistake in one function does not
    // show up as a failure of the other.
    EXPECT_EQ(document_file_type(ext, mime), type) << name;
  }
}

TEST(DocumentNames, StoredNamesKeepLettersDigitsDashAndUnderscore) {
  const std::string id = "0b6f3c1e-2f1d-4c8e-9a55-7d3e1b2c4a10";
  // The dot of the original name is dropped like other punctuation, so its "pdf" stays in the
  // middle part and the extension is added once more.
  EXPECT_EQ(stored_document_file_name(id, "Lab results (2024).pdf", "pdf"), id + "_Labresults2024pdf.pdf");
  EXPECT_EQ(stored_document_file_name(id, "", "bin"), id + "_.bin");
  // Without dots and slashes nothing of the path is left but letters, and the result cannot lead
  // out of the folder.
  EXPECT_EQ(stored_document_file_name(id, "../../etc/passwd", "passwd"), id + "_etcpasswd.passwd");
  // Letters are not limited to ASCII: í and ñ stay, along with the dash and the underscore.
  EXPECT_EQ(stored_document_file_name(id, "Radiografía_ñ-1.png", "png"), id + "_Radiografía_ñ-1png.png");
  const std::string many(80, 'x');
  // The part taken from the original name is cut to 50 characters, so 80 become 50.
  EXPECT_EQ(stored_document_file_name(id, many, "bin"), id + "_" + std::string(50, 'x') + ".bin");
  // Fifty four-byte letters still give a name the rule accepts.
  std::string wide;
  for (int i = 0; i < 60; ++i) wide += "\xF0\x9D\x90\x80";  // MATHEMATICAL BOLD CAPITAL A
  const std::string stored = stored_document_file_name(id, wide, "abcdefghij");
  // 36 for the id, 1 for the underscore, 50 letters of four bytes, 1 for the dot and 10 for the
  // extension make 248 bytes. The cut counts letters and not bytes, and the longest result still
  // fits the limit of 255.
  EXPECT_EQ(stored.size(), 36u + 1 + 200 + 1 + 10);
  EXPECT_TRUE(is_safe_document_file_name(stored));
}

// Calls the module's functions directly, without gateway or sign-in, on a database opened in a
// temporary directory. Tests can thus pass their own ids and sizes and make an upload fail at a
// chosen step.
class DocumentStore : public ::testing::Test {
 protected:
  void SetUp() override {
    forget_attachment_splits_for_tests();
    auto opened = open_and_initialize_database(*ctx, active, pools, std::string("clinic"));
    ASSERT_TRUE(opened.has_value()) << opened.error();
    pool = *opened;
    // Installed by hand, since the opening above is given no services that might do it.
    ASSERT_TRUE(install_document_indexes(pool).has_value());
    sql("INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'Ana', 'Ruiz')");
  }
  void TearDown() override {
    // googletest runs TearDown even when SetUp failed, and then there may be no pool to close.
    // Closing it here comes before the members below are destroyed.
    if (pool) pool->close();
  }
  void sql(const std::string& text) {
    auto conn = pool->acquire();
    ASSERT_TRUE(conn->get().exec(text).has_value()) << text;
  }
  std::int64_t count(const std::string& q) {
    auto conn = pool->acquire();
    return query_int(conn->get(), q);
  }
  // Looks into the attachment store's own database, which a transaction on the organization
  // database does not cover.
  std::int64_t stored_rows() {
    auto store = open_attachment_store(*ctx, pool);
    EXPECT_TRUE(store.has_value());
    auto conn = (*store)->pool()->acquire();
    return query_int(conn->get(), "SELECT COUNT(*) FROM attachments");
  }
  // Uploads for patient p1 unless told otherwise, with ids doc-1, doc-2 and so on. A failed upload
  // uses up its number too, so a later one never reuses an id. The size is handed over apart from
  // the bytes, which the size limit test relies on. `fault` is asked at named steps of the upload
  // and can make it fail there.
  Result<Document> upload(const std::string& name, const Bytes& bytes, const UploadFault& fault = {},
                          std::optional<std::string> patient = std::string("p1")) {
    UploadInput in;
    in.patient_id = std::move(patient);
    in.original_filename = name;
    in.category = "lab_results";
    return upload_document(*ctx, pool, in, static_cast<std::int64_t>(bytes.size()), bytes,
                           "doc-" + std::to_string(++next_id), fault);
  }

  // The order of these members matters: ctx is built from dir.path(), and since members are
  // destroyed in reverse, the directory outlives the context and the pools.
  testing::MemoryTempDir dir;
  std::shared_ptr<AppContext> ctx = AppContext::for_tests(dir.path());
  ActiveDatabase active;
  DatabasePool pools;
  PoolHandle pool;
  int next_id = 0;
};

TEST_F(DocumentStore, SameContentTwiceSharesTheBytesUntilTheLastDocumentGoes) {
  auto a = upload("a.pdf", bytes_of("%PDF same"));
  auto b = upload("b.pdf", bytes_of("%PDF same"));
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();
  // The two documents stay separate rows with separate stored names. Only the attachment behind
  // them is shared.
  EXPECT_NE(a->id, b->id);
  EXPECT_NE(a->filename, b->filename);
  EXPECT_EQ(a->attachment_id, b->attachment_id);
  EXPECT_EQ(a->sha256, b->sha256);
  EXPECT_EQ(stored_rows(), 1);
  EXPECT_EQ(count("SELECT sync_version FROM documents WHERE id = '" + a->id + "'"), 2);

  ASSERT_TRUE(delete_document(*ctx, pool, a->id).has_value());
  EXPECT_EQ(stored_rows(), 1);
  // The remaining document must still be readable, not merely leave a row in the store.
  EXPECT_EQ(*document_data(*ctx, pool, b->id), bytes_of("%PDF same"));
  ASSERT_TRUE(delete_document(*ctx, pool, b->id).has_value());
  EXPECT_EQ(stored_rows(), 0);
  // A deleted row keeps its attachment id: now a tombstone.
  EXPECT_EQ(is_attachment_tombstoned(pool, *b->attachment_id), Result<bool>(true));
}

TEST_F(DocumentStore, ALiveDentalImageKeepsTheBytesOfADeletedDocument) {
  auto doc = upload("x-ray.png", bytes_of("PNG bytes"));
  ASSERT_TRUE(doc.has_value()) << doc.error();
  const std::string att = *doc->attachment_id;
  // Gives the bytes a second owner of another kind, so deleting the document must not reclaim
  // them.
  sql("INSERT INTO dental_images (id, patient_id, image_type, attachment_id) VALUES ('img1', 'p1', 'xray', '" + att +
      "')");
  ASSERT_TRUE(delete_document(*ctx, pool, doc->id).has_value());
  EXPECT_EQ(stored_rows(), 1);
  EXPECT_TRUE(count_clinical_attachment_references(pool, att));
  // One live reference is enough to keep an id from being a tombstone, though a deleted document
  // names it as well.
  EXPECT_EQ(is_attachment_tombstoned(pool, att), Result<bool>(false));

  // Marks the image as deleted directly in SQL, so no command gets to reclaim the bytes. Now only
  // deleted rows name the attachment.
  sql("UPDATE dental_images SET is_deleted = 1 WHERE id = 'img1'");
  EXPECT_FALSE(count_clinical_attachment_references(pool, att));
  EXPECT_EQ(is_attachment_tombstoned(pool, att), Result<bool>(true));
  // A chat message counts for the general count, never for the tombstone.
  sql("INSERT INTO chat_messages (id, room_id, sender_user_id, kind, sent_at, attachment_id) VALUES ('m1', 'r1', 'u', "
      "'file', 'now', '" + att + "')");
  EXPECT_TRUE(count_attachment_references(pool, att));
  EXPECT_FALSE(count_clinical_attachment_references(pool, att));
  EXPECT_EQ(is_attachment_tombstoned(pool, att), Result<bool>(true));

  // Empty and NULL ids are never tombstones.
  EXPECT_EQ(is_attachment_tombstoned(pool, ""), Result<bool>(false));
  auto conn = pool->acquire();
  // The predicate is SQL text built around the expression it is given, here the literal NULL. It
  // has to come out as 0, a plain no.
  EXPECT_EQ(query_int(conn->get(), "SELECT " + attachment_tombstone_predicate("NULL")), 0);
}

TEST_F(DocumentStore, AnUnreachableDatabaseCountsAsReferenced) {
  // A second pool on the same database, closed at once, stands in for one that cannot be reached.
  // The fixture's own pool stays usable.
  auto closed = *Pool::open(pool->connect_options(), active_pool_options());
  closed->close();
  // When the count cannot be made, the answer is yes. A wrong yes only keeps bytes that could have
  // gone, while a wrong no could remove bytes a document still needs.
  EXPECT_TRUE(count_attachment_references(closed, "anything"));
  EXPECT_TRUE(count_clinical_attachment_references(closed, "anything"));
}

TEST_F(DocumentStore, AFailureAfterTheBytesAreStoredLeavesNothingBehind) {
  // The three places where an upload can fail after its bytes are in the store: at the row itself,
  // at the records that go with it, and at the commit.
  for (std::string_view step : {"insert", "bookkeeping", "commit"}) {
    // The step's name is part of the content, so every round brings bytes the store has not seen
    // before.
    auto failed = upload("late.pdf", bytes_of(std::string("%PDF fresh ") + std::string(step)),
                         [&](std::string_view at) -> Status {
                           if (at == step) return fail(std::string("injected at ") + std::string(at));
                           return ok();
                         });
    ASSERT_FALSE(failed.has_value()) << step;
    EXPECT_NE(failed.error().find("injected at " + std::string(step)), std::string::npos) << failed.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), 0) << step;
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_changelog WHERE entity_type = 'document'"), 0) << step;
    // Rolling back the organization database does not undo the store, so the failed upload has to
    // take its new bytes out again itself.
    EXPECT_EQ(stored_rows(), 0) << step;
  }
  // A patient that does not exist fails the insert the same way.
  auto orphan = upload("orphan.pdf", bytes_of("%PDF orphan"), {}, std::string("nobody"));
  ASSERT_FALSE(orphan.has_value());
  // The patient "nobody" has no row, so the database refuses the document.
  EXPECT_TRUE(orphan.error().starts_with("Database error: ")) << orphan.error();
  EXPECT_EQ(stored_rows(), 0);

  // Bytes that were stored before the failed upload stay.
  auto kept = upload("kept.pdf", bytes_of("%PDF kept"));
  ASSERT_TRUE(kept.has_value());
  // The same content as the kept document, failing at the last step. Cleaning up after it must
  // notice that the attachment was there already and is still in use.
  auto again = upload("kept-again.pdf", bytes_of("%PDF kept"), [](std::string_view at) -> Status {
    return at == "commit" ? fail(std::string("boom")) : ok();
  });
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(stored_rows(), 1);
  EXPECT_EQ(*document_data(*ctx, pool, kept->id), bytes_of("%PDF kept"));
}

TEST_F(DocumentStore, TheSizeLimitIsExactlyOneHundredMebibytes) {
  // Exactly 104,857,600 bytes, the largest size that is accepted.
  Bytes big(static_cast<std::size_t>(kMaxDocumentBytes), 0x5A);
  big.front() = '%';
  auto stored = upload("big.pdf", big);
  ASSERT_TRUE(stored.has_value()) << stored.error();
  EXPECT_EQ(stored->file_size, kMaxDocumentBytes);
  auto back = document_data(*ctx, pool, stored->id);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(*back == big);
  big.clear();
  back->clear();

  // One byte more is refused from its size alone: nothing is handed over or stored.
  UploadInput in;
  in.original_filename = "bigger.pdf";
  // Passes a size one over the limit together with no bytes at all. The refusal names that size,
  // so it can only come from the number handed over.
  auto refused = upload_document(*ctx, pool, in, kMaxDocumentBytes + 1, {}, "doc-big");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Document is too large: 104857601 bytes (limit 104857600 bytes)");
  EXPECT_EQ(stored_rows(), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), 1);
}

}  // namespace
}  // namespace kalvoro::db::documents
