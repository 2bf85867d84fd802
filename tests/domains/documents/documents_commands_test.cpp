// The document commands through the gateway with JSON arguments, on a real migrated database and a
// real attachment store: upload as base64 or byte arrays, the paged lists, details, the download,
// deletes that reclaim, legacy rows and their files, and the size limit checked before decoding.
#include <fstream>

#include <gtest/gtest.h>

#include "core/codec.hpp"
#include "core/json.hpp"
#include "database/attachments.hpp"
#include "domains/documents/documents.hpp"
#include "sync/write_path.hpp"
#include "gateway/picked_paths.hpp"
#include "support/gateway_call.hpp"
#include "support/gateway_fixture.hpp"

namespace kalvoro::main {
namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::string>>;

std::string b64(std::string_view text) { return base64_encode(text); }

// Each test starts from a signed-in owner, patients p1 and p2 and the document indexes. It then
// talks to the module through gateway commands with JSON text, and uses plain SQL only to arrange
// rows or to look at what a command left behind.
class DocumentCommands : public kalvoro::testing::GatewayFixture {
 protected:
  void SetUp() override {
    // Comes before the base fixture sets anything up, so that this test does not start from what
    // an earlier one in the same process left remembered.
    db::forget_attachment_splits_for_tests();
    GatewayFixture::SetUp();
    // A fatal assertion in the base SetUp returns only from that function. Without this check the
    // lines below would go on with an app that may not have been built.
    if (HasFatalFailure()) return;
    sign_in_owner();
    // Documents that name a patient need the patient's row first, because an upload for an unknown
    // patient fails at the insert.
    t.sql("INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'Ana', 'Ruiz'), ('p2', 'Luis', 'Paz')");
    // What the opening installs beside the schema.
    ASSERT_TRUE(db::documents::install_document_indexes(*app->try_state<db::DatabasePool>()->take()).has_value());
  }

  // Builds the request by joining text, so nothing is escaped: a quote or backslash in the name
  // would break the JSON. `extra` lands right after the closing quote of file_data and must
  // therefore begin with a comma, as in `,"patient_id":"p1"`. Returns the row that the command
  // answers.
  Json upload(const std::string& name, std::string_view bytes, const std::string& extra = "") {
    return ok_json("upload_document", R"({"input":{"original_filename":")" + name + R"(","file_data":")" + b64(bytes) +
                                          "\"" + extra + "}}");
  }
  // Counts the rows of the attachment store, which has its own pool beside the organization
  // database. That makes it possible to tell a document row that is gone from bytes that are gone.
  // A fatal ASSERT cannot be used here, since it needs a function returning void.
  std::int64_t stored_rows() {
    auto pool = app->try_state<db::DatabasePool>()->take();
    auto store = db::open_attachment_store(*ctx, *pool);
    EXPECT_TRUE(store.has_value()) << store.error();
    auto conn = (*store)->pool()->acquire();
    auto v = conn->get().query_value("SELECT COUNT(*) FROM attachments");
    return std::get<std::int64_t>(**v);
  }
  // The download answers a JSON array of numbers, one for each byte, which is turned back into
  // text here for comparing.
  std::string bytes_of(const Json& answer) {
    std::string out;
    for (const auto& b : answer) out += static_cast<char>(b.get<int>());
    return out;
  }
};

TEST_F(DocumentCommands, UploadAnswersTheRowAndRecordsTheWriteOnce) {
  auto doc = upload("Lab results (2024).pdf", "%PDF-1.7 cholesterol",
                    R"(,"patient_id":"p1","category":"lab_results","description":"Fasting")");
  const std::string id = doc["id"].get<std::string>();
  // The stored name is the id, an underscore, the original name without its spaces, parentheses
  // and dot, and then the extension again: "Lab results (2024).pdf" becomes "Labresults2024pdf"
  // plus ".pdf".
  EXPECT_EQ(doc["filename"], id + "_Labresults2024pdf.pdf");
  EXPECT_EQ(doc["file_type"], "pdf");
  // "%PDF-1.7" is 8 bytes, the blank 1 and "cholesterol" 11, so 20. The size is that of the
  // decoded bytes, not of the base64 text.
  EXPECT_EQ(doc["file_size"], 20);
  // The request named no MIME type and none is made up. The file type "pdf" above came from the
  // extension alone.
  EXPECT_EQ(doc["mime_type"], nullptr);
  EXPECT_EQ(doc["category"], "lab_results");
  EXPECT_EQ(doc["sha256"].get<std::string>().size(), 64u);
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  // Compares the order of the keys as well as their names. The list is not alphabetical, so it
  // also depends on Json keeping the order of insertion.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "patient_id", "record_id", "appointment_id", "filename",
                                            "original_filename", "file_type", "file_size", "mime_type", "category",
                                            "description", "uploaded_at", "attachment_id", "sha256"}));
  // A finished upload leaves the row at version 2, not 1. The update and delete tests count on
  // from there.
  EXPECT_EQ(t.rows("SELECT sync_version, last_modified_device FROM documents"), (Rows{{"2", ctx->device_id}}));
  // These compare the whole table, so a second changelog or audit row for the same upload would
  // fail here.
  EXPECT_EQ(t.rows("SELECT entity_type, entity_id, operation FROM sync_changelog"), (Rows{{"document", id, "create"}}));
  EXPECT_EQ(t.rows("SELECT action, entity_type FROM audit_log"), (Rows{{"mutate", "document"}}));

  EXPECT_EQ(bytes_of(ok_json("get_document_data", R"({"id":")" + id + R"("})")), "%PDF-1.7 cholesterol");
  EXPECT_EQ(ok_json("get_document", R"({"id":")" + id + R"("})"), doc);

  // Byte arrays are still understood; values outside 0..255 are refused before anything starts.
  auto arr = ok_json("upload_document", R"({"input":{"original_filename":"a.txt","file_data":[104,105]}})");
  // 104 and 105 are the bytes of "hi". The type comes from the .txt extension.
  EXPECT_EQ(arr["file_type"], "text");
  // The message has to quote the offending number, 256, the first value that no longer fits a
  // byte.
  EXPECT_NE(error("upload_document", R"({"input":{"original_filename":"a.txt","file_data":[104,256]}})").find("256"),
            std::string::npos);
  EXPECT_NE(error("upload_document", R"({"input":{"original_filename":"a.txt","file_data":"abc"}})").find("base64"),
            std::string::npos);
  // The data is valid base64 for "hi", so the missing name is the only thing left to complain
  // about.
  EXPECT_NE(error("upload_document", R"({"input":{"file_data":"aGk="}})").find("original_filename"), std::string::npos);
  EXPECT_EQ(error("upload_document", R"({"input":{"original_filename":"e.pdf","file_data":""}})"),
            "The selected file is empty, so there is nothing to store.");
}

// The search reads file names and descriptions with case and accents aside in every script, as the
// patient search reads names.
TEST_F(DocumentCommands, SearchFoldsCaseAndAccentsBeyondAscii) {
  upload("ÁLVAREZ informe.pdf", "a");
  upload("rx.png", "b", R"(,"description":"Ñandú, panorámica")");
  upload("ΣΟΦΊΑ.pdf", "c");
  upload("ИВАНОВ.txt", "d");
  upload("plain.txt", "e");
  // Returns the original names of the matching documents in the order of the page. The limit of 24
  // is well above the five uploads, so an absent name means no match and not a second page.
  // Building the request with Json and dump() takes care of escaping the search text.
  const auto found = [&](const std::string& search) {
    std::vector<std::string> names;
    const Json page = ok_json("get_documents", Json{{"search", search}, {"page", {{"offset", 0}, {"limit", 24}}}}.dump());
    for (const auto& d : page["documents"]) names.push_back(d["original_filename"].get<std::string>());
    return names;
  };
  // Both sides are folded: "ALVAREZ" finds "ÁLVAREZ", and "NANDU" finds "Ñandú" in a description.
  // The folded text must still occur in one piece, so "ñu" finds nothing, although "Ñandú"
  // contains both letters.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"álvarez", {"ÁLVAREZ informe.pdf"}}, {"ALVAREZ", {"ÁLVAREZ informe.pdf"}}, {"ñandú", {"rx.png"}},
      {"NANDU", {"rx.png"}},                {"PANORÁMICA", {"rx.png"}},          {"σοφία", {"ΣΟΦΊΑ.pdf"}},
      {"иванов", {"ИВАНОВ.txt"}},           {"ñu", {}},                          {"PLAIN", {"plain.txt"}},
  };
  for (const auto& [search, names] : cases) EXPECT_EQ(found(search), names) << search;
}

TEST_F(DocumentCommands, OverTheLimitIsRefusedFromTheSizeOfTheText) {
  // 104,857,601 bytes as base64: the text is never decoded, only measured.
  const std::size_t n = 104'857'601;
  // Here n % 3 is 2, so pad is 1.
  const std::size_t pad = (3 - n % 3) % 3;
  // Base64 writes four characters for each group of three bytes, the last group rounded up:
  // 34,952,534 groups give 139,810,136 characters. Those stand for 104,857,602 bytes before the
  // padding is taken off.
  std::string text((n + 2) / 3 * 4, 'A');
  // The single '=' brings the measured size down to 104,857,601, one byte over the limit. A
  // measure that ignored padding would report 104,857,602 and miss the message expected below.
  for (std::size_t i = 0; i < pad; ++i) text[text.size() - 1 - i] = '=';
  const std::string args = R"({"input":{"original_filename":"big.pdf","file_data":")" + text + "\"}}";
  // args already holds a copy of the text. clear() alone would keep the capacity, so
  // shrink_to_fit() asks for the 140 MB to be given back before the call.
  text.clear();
  text.shrink_to_fit();
  auto r = kalvoro::testing::call(*gateway, "upload_document", args);  // not echoed: 140 MB of text
  ASSERT_FALSE(r.has_value()) << "a file over the limit was stored";
  EXPECT_EQ(r.error(), "Document is too large: 104857601 bytes (limit 104857600 bytes)");
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM documents"), (Rows{{"0"}}));
}

TEST_F(DocumentCommands, PagedListsNewestFirstWithFilters) {
  // Documents 1 and 3 go to p2 and the others to p1. Documents 0 to 2 are "imaging" and the last
  // two "general". Only scan-4 has "Panoramic" in its description. The counts further down follow
  // from this.
  for (int i = 0; i < 5; ++i) {
    upload("scan-" + std::to_string(i) + ".png", "image " + std::to_string(i),
           std::string(R"(,"patient_id":")") + (i % 2 ? "p2" : "p1") + R"(","category":")" + (i < 3 ? "imaging" : "general") +
               R"(","description":")" + (i == 4 ? "Panoramic" : "") + "\"");
    // Uploads made in quick succession could share a time, which would leave the order to the ids.
    // Fixed days make scan-4 the newest and scan-0 the oldest.
    t.sql("UPDATE documents SET uploaded_at = '2024-05-0" + std::to_string(i + 1) + " 10:00:00' WHERE original_filename = 'scan-" +
          std::to_string(i) + ".png'");
  }
  // Without a page the answer is a bare array. With one it is an object holding "documents" and
  // "total".
  auto all = ok_json("get_documents");
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0]["original_filename"], "scan-4.png");

  // Offset 1 skips scan-4, so the page holds scan-3 and scan-2, while the total still counts all
  // five matches.
  auto page = ok_json("get_documents", R"({"page":{"offset":1,"limit":2}})");
  EXPECT_EQ(page["total"], 5);
  ASSERT_EQ(page["documents"].size(), 2u);
  EXPECT_EQ(page["documents"][0]["original_filename"], "scan-3.png");

  EXPECT_EQ(ok_json("get_documents", R"({"category":"imaging","page":{"offset":0,"limit":24}})")["total"], 3);
  // The first search matches only through the description of scan-4, the second only through a
  // file name. Both are in another case than the stored text.
  EXPECT_EQ(ok_json("get_documents", R"({"search":"PANORAMIC","page":{"offset":0,"limit":24}})")["total"], 1);
  EXPECT_EQ(ok_json("get_documents", R"({"search":"SCAN-1","page":{"offset":0,"limit":24}})")["total"], 1);
  EXPECT_EQ(ok_json("get_documents_by_patient", R"({"patientId":"p2"})").size(), 2u);
  // Categories are compared exactly, unlike the search text: "Imaging" finds none of the three
  // "imaging" documents.
  EXPECT_EQ(ok_json("get_documents_by_category", R"({"category":"Imaging"})").size(), 0u);
  EXPECT_EQ(ok_json("get_documents_by_category", R"({"category":"imaging"})").size(), 3u);
  EXPECT_NE(error("get_documents", R"({"page":{"offset":0,"limit":0}})"), "");

  // The page's order is served by an index, not a sort of the table (the page's statement keeps the
  // removals' index, which its total counts on, out of the page's plan).
  auto plan = t.rows("EXPLAIN QUERY PLAN SELECT id FROM documents WHERE (+is_deleted = 0 OR +is_deleted IS NULL) "
                     "ORDER BY uploaded_at DESC, id DESC LIMIT 24");
  std::string text;
  // The last column of each plan row is SQLite's readable detail. It says "USE TEMP B-TREE FOR
  // ORDER BY" when the rows have to be sorted apart from an index. The unary plus in the statement
  // keeps SQLite from using an index on is_deleted for that condition.
  for (const auto& r : plan) text += r.back() + "\n";
  EXPECT_EQ(text.find("TEMP B-TREE"), std::string::npos) << text;
}

TEST_F(DocumentCommands, UpdateKeepsReplacesOrClearsAndAlwaysBumps) {
  auto doc = upload("a.pdf", "%PDF a", R"(,"category":"general","description":"First")");
  const std::string id = doc["id"].get<std::string>();
  auto same = ok_json("update_document", R"({"id":")" + id + R"("})");
  EXPECT_EQ(same["category"], "general");
  EXPECT_EQ(same["description"], "First");
  // The update carried nothing but the id and still moved the version from 2 to 3.
  EXPECT_EQ(t.rows("SELECT sync_version FROM documents"), (Rows{{"3"}}));

  auto changed = ok_json("update_document", R"({"id":")" + id + R"(","category":"","description":""})");
  EXPECT_EQ(changed["category"], "");
  EXPECT_EQ(changed["description"], nullptr);
  // A null category counts as not sent, so the value left by the previous update stays, while the
  // description is replaced.
  auto kept = ok_json("update_document", R"({"id":")" + id + R"(","category":null,"description":"Second"})");
  EXPECT_EQ(kept["category"], "");
  EXPECT_EQ(kept["description"], "Second");
  EXPECT_EQ(error("update_document", R"({"id":"nope"})"), "Document not found");
}

TEST_F(DocumentCommands, DeleteReclaimsOnlyWhatNothingElseNeeds) {
  auto a = upload("a.pdf", "%PDF shared");
  auto b = upload("b.pdf", "%PDF shared");
  // Equal content is stored once, so two document rows point at the same attachment and the store
  // holds one row.
  EXPECT_EQ(a["attachment_id"], b["attachment_id"]);
  EXPECT_EQ(stored_rows(), 1);
  EXPECT_EQ(ok_text("delete_document", R"({"id":")" + a["id"].get<std::string>() + R"("})"), "true");
  // Document b still refers to the bytes, so deleting a must leave them.
  EXPECT_EQ(stored_rows(), 1);
  // Deleting again bumps the version once more.
  EXPECT_EQ(ok_text("delete_document", R"({"id":")" + a["id"].get<std::string>() + R"("})"), "true");
  // Upload leaves version 2, the first delete makes it 3 and the second 4. The row itself stays,
  // marked as deleted.
  EXPECT_EQ(t.rows("SELECT sync_version, is_deleted FROM documents WHERE id = '" + a["id"].get<std::string>() + "'"),
            (Rows{{"4", "1"}}));
  EXPECT_EQ(ok_text("delete_document", R"({"id":")" + b["id"].get<std::string>() + R"("})"), "true");
  // With b gone no live row refers to the bytes, and this delete takes them out of the store.
  EXPECT_EQ(stored_rows(), 0);
  // Deleting an id that was never there also answers true, so a caller can repeat a delete without
  // handling an error.
  EXPECT_EQ(ok_text("delete_document", R"({"id":"no-such-document"})"), "true");
  EXPECT_EQ(error("get_document_data", R"({"id":")" + b["id"].get<std::string>() + R"("})"), "Document not found");
}

TEST_F(DocumentCommands, LegacyRowsReadTheirFilesSafelyOrSayWhy) {
  const fs::path folder = ctx->paths.data_dir / "documents";
  fs::create_directories(folder);
  {
    // Each stream is a temporary that closes at the end of its statement, so the contents are on
    // disk before a command reads them.
    std::ofstream(folder / "old.pdf", std::ios::binary) << "%PDF legacy";
    std::ofstream(folder / "empty.pdf", std::ios::binary);
    std::ofstream(t.dir() / "secret.txt", std::ios::binary) << "outside";
  }
  // The link has a harmless name and passes the name rule. It has to be stopped when the file is
  // opened, not when the name is looked at.
  fs::create_symlink(t.dir() / "secret.txt", folder / "link.pdf");
  // A row without an attachment id is read from the documents folder by its filename. "later" has
  // an id the store does not hold, which gives a different answer from a missing file. The names
  // of con, colon, dot and up each break a different part of the name rule.
  t.sql("INSERT INTO documents (id, filename, original_filename, file_type, file_size, attachment_id) VALUES "
        "('old', 'old.pdf', 'old.pdf', 'pdf', 11, NULL), ('gone', 'gone.pdf', 'gone.pdf', 'pdf', 1, NULL), "
        "('later', 'later.pdf', 'later.pdf', 'pdf', 1, 'not-here-yet'), ('con', 'CON.pdf', 'CON.pdf', 'pdf', 1, NULL), "
        "('colon', 'a:b.pdf', 'a.pdf', 'pdf', 1, NULL), ('dot', 'x.pdf.', 'x.pdf', 'pdf', 1, NULL), "
        "('empty', 'empty.pdf', 'empty.pdf', 'pdf', 0, NULL), ('link', 'link.pdf', 'link.pdf', 'pdf', 1, NULL), "
        "('up', '../secret.txt', 's.txt', 'text', 1, NULL)");
  auto data = [&](const std::string& id) { return error("get_document_data", R"({"id":")" + id + R"("})"); };
  EXPECT_EQ(bytes_of(ok_json("get_document_data", R"({"id":"old"})")), "%PDF legacy");
  EXPECT_EQ(data("gone"), "Failed to read file: the stored document file is missing.");
  EXPECT_EQ(data("later"), "This document's contents are not on this device yet.");
  // CON.pdf, a:b.pdf and "x.pdf." were never written to the folder, yet the answer is not that the
  // file is missing: the name is judged before the disk is touched.
  for (const char* id : {"con", "colon", "dot", "up"})
    EXPECT_EQ(data(id), "Document has an unsafe stored filename; refusing to read.") << id;
  EXPECT_EQ(data("empty"), "This document was stored with no contents, so there is nothing to open.");
  // Only the beginning of the message is fixed. The reason after it is left open.
  EXPECT_TRUE(data("link").starts_with("Failed to read file: ")) << data("link");

  // Deleting the legacy row removes its file; the file outside the folder is never touched.
  EXPECT_EQ(ok_text("delete_document", R"({"id":"old"})"), "true");
  EXPECT_FALSE(fs::exists(folder / "old.pdf"));
  // The row with the unsafe name can still be deleted. Its name is just not followed to a file.
  EXPECT_EQ(ok_text("delete_document", R"({"id":"up"})"), "true");
  EXPECT_TRUE(fs::exists(t.dir() / "secret.txt"));
}

TEST_F(DocumentCommands, SavingGoesOnlyToAPathFromTheSaveDialog) {
  auto doc = upload("scan.png", "PNG image bytes");
  const std::string id = doc["id"].get<std::string>();
  const fs::path target = t.dir() / "saved.png";
  const std::string args = R"({"id":")" + id + R"(","path":")" + target.string() + R"("})";
  // No picked paths have been handed to the app yet, so even a writable absolute path is refused.
  EXPECT_EQ(error("save_document_to_path", args), "This file was not chosen in a file dialog.");
  auto picked = std::make_shared<PickedPaths>();
  // Records the exact target for writing, as a save dialog would. The same arguments that failed
  // above succeed once the app manages this object.
  picked->record(target, PickedFor::Writing);
  app->manage(picked);
  ok_text("save_document_to_path", args);
  std::ifstream in(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "PNG image bytes");
  // Having one path picked does not open the command to others: a path that was not recorded gets
  // the same refusal.
  EXPECT_EQ(error("save_document_to_path", R"({"id":")" + id + R"(","path":"relative.png"})"),
            "This file was not chosen in a file dialog.");
}

}  // namespace
}  // namespace kalvoro::main
