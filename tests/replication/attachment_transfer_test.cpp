// Attachment transfer on real SQLCipher files: what a device lists as missing, how a peer cuts a
// file into chunks, what one connection takes (only what it asked for, within its caps), and the
// digest the receiver trusts before anything reaches its store.
#include "replication/attachment_transfer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include "core/app_context.hpp"
#include "core/hash.hpp"
#include "database/active_database.hpp"
#include "database/open.hpp"
#include "store/connect.hpp"
#include "support/db_test_support.hpp"
#include "support/open_support.hpp"
#include "support/query_rows.hpp"

namespace kalvoro::local_sync {
namespace {

// Repeatable bytes that vary with position: with salt 7 they begin 7, 38, 69, wrapping at 256.
// Another salt or length gives other content and so another digest; n = 0 gives an empty file.
Bytes stream_of(std::size_t n, std::uint8_t salt = 7) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + salt);
  return b;
}

std::string upper(std::string s) {
  // The cast to unsigned char is required, as toupper is undefined for negative values.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The default digest is a plain word that matches no bytes. The inbox tests get by with it because
// take() completes a transfer without comparing digests; that happens in
// `store_received_attachment`.
AttachmentChunkPayload chunk(std::string id, std::uint32_t index, std::uint32_t total, const Bytes& bytes,
                             std::string sha = "declared") {
  return {std::move(id), std::move(sha), std::nullopt, index, total, base64_encode(bytes)};
}

using O = AttachmentInbox::Outcome;

TEST(AttachmentInbox, TakesOnlyWhatItAskedForWithinItsCaps) {
  const Bytes ten = stream_of(10);
  {
    AttachmentInbox inbox;
    // A chunk nobody asked for leaves no trace: no transfer is opened for it.
    EXPECT_EQ(inbox.take(chunk("never-asked", 0, 1, ten)).outcome, O::NotAsked);
    EXPECT_EQ(inbox.unfinished(), 0u);
    inbox.asked("a");
    EXPECT_EQ(inbox.take(chunk("a", 0, 4097, ten)).outcome, O::Refused) << "a first chunk announcing 4,097";
    // The refusal also dropped the request, so even a well-formed chunk is turned away until
    // asked() is called again.
    EXPECT_EQ(inbox.take(chunk("a", 0, 1, ten)).outcome, O::NotAsked) << "a refused transfer is asked for afresh";
    inbox.asked("a");
    // The last index may come first. The ten bytes counted below are those received, not the size
    // announced.
    EXPECT_EQ(inbox.take(chunk("a", 4095, 4096, ten)).outcome, O::Partial) << "4,096 is accepted, in any order";
    EXPECT_TRUE(inbox.receiving("a"));
    EXPECT_EQ(inbox.unfinished_bytes(), 10u);
    inbox.not_found("a");
    EXPECT_FALSE(inbox.receiving("a"));
    EXPECT_EQ(inbox.unfinished_bytes(), 0u);
    EXPECT_EQ(inbox.take(chunk("a", 0, 4096, ten)).outcome, O::NotAsked) << "not found forgets the request";
  }
  {
    // The connection's byte cap, with a repeated index counted once.
    AttachmentInbox inbox(25);
    inbox.asked("b");
    EXPECT_EQ(inbox.take(chunk("b", 0, 3, ten)).outcome, O::Partial);
    EXPECT_EQ(inbox.take(chunk("b", 0, 3, ten)).outcome, O::Partial);
    EXPECT_EQ(inbox.unfinished_bytes(), 10u) << "a repeat replaces";
    EXPECT_EQ(inbox.take(chunk("b", 1, 3, ten)).outcome, O::Partial);
    // Twenty bytes are held and ten more would make 30, over the cap of 25. The whole transfer is
    // dropped, not just this chunk, although it would have been the last one needed.
    auto over = inbox.take(chunk("b", 2, 3, ten));
    EXPECT_EQ(over.outcome, O::Refused);
    EXPECT_EQ(over.error, "unfinished attachment transfers of this connection exceed 25 bytes");
    EXPECT_EQ(inbox.unfinished_bytes(), 0u);
    EXPECT_EQ(inbox.unfinished(), 0u);
  }
  {
    AttachmentInbox inbox;
    // Asks for 65 ids, t0 to t64. Asking is not limited; the cap of 64 counts transfers with at
    // least one chunk received.
    for (int i = 0; i <= 64; ++i) inbox.asked("t" + std::to_string(i));
    for (int i = 0; i < 64; ++i) ASSERT_EQ(inbox.take(chunk("t" + std::to_string(i), 0, 2, ten)).outcome, O::Partial);
    // Unlike a refusal, TooMany keeps the request: the same chunk is accepted further down without
    // asking again.
    EXPECT_EQ(inbox.take(chunk("t64", 0, 2, ten)).outcome, O::TooMany) << "the 65th unfinished transfer";
    // A full inbox still takes chunks for transfers already under way; otherwise none could finish
    // and make room.
    EXPECT_EQ(inbox.take(chunk("t0", 1, 2, ten)).outcome, O::Complete);
    EXPECT_EQ(inbox.take(chunk("t64", 0, 2, ten)).outcome, O::Partial) << "room again once one finished";
    EXPECT_EQ(inbox.take(chunk("t0", 1, 2, ten)).outcome, O::NotAsked) << "a finished id is no longer waited for";
  }
}

TEST(AttachmentInbox, FourThousandNinetySixFullChunksFillTheTransferCapExactly) {
  AttachmentInbox inbox;
  inbox.asked("big");
  const Bytes full = stream_of(kChunkBytes);
  const std::string text = base64_encode(full);
  AttachmentChunkPayload c{"big", "h", std::nullopt, 0, kMaxAttachmentChunks, text};
  ASSERT_EQ(inbox.take(c).outcome, O::Partial);
  // If the repeat were counted twice, the total would be one chunk too high and the final chunk
  // would go over the cap.
  ASSERT_EQ(inbox.take(c).outcome, O::Partial) << "index 0 again";
  // Stops one short of the last index, so the transfer stays partial through 4,094 and is
  // completed by the chunk sent after the loop.
  for (std::uint32_t i = 1; i + 1 < kMaxAttachmentChunks; ++i) {
    c.chunk_index = i;
    ASSERT_EQ(inbox.take(c).outcome, O::Partial) << i;
  }
  // 4,095 of 4,096 full chunks are in, which is the cap less one chunk.
  EXPECT_EQ(inbox.unfinished_bytes(), kMaxAttachmentBytes - kChunkBytes);
  c.chunk_index = kMaxAttachmentChunks - 1;
  auto last = inbox.take(c);
  ASSERT_EQ(last.outcome, O::Complete) << last.error;
  EXPECT_EQ(last.transfer->received(), kMaxAttachmentBytes);
  // A completed transfer is handed over to the caller and no longer counts against the connection.
  EXPECT_EQ(inbox.unfinished_bytes(), 0u);
}

TEST(AttachmentAssemblyIds, ALaterChunkOfAnotherAttachmentIsRefused) {
  AttachmentAssembly a;
  // The first chunk fixes which attachment this assembly is for.
  ASSERT_TRUE(a.add(chunk("x", 0, 2, stream_of(3))));
  auto other = a.add(chunk("y", 1, 2, stream_of(3)));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "attachment chunk id mismatch");
  // Index 1 was in range but came under the wrong id, so it must not be marked as received.
  EXPECT_EQ(a.first_missing(), 1u);
}

// Two organizations in one data directory: "held" has the bytes, "lacks" has rows naming them.
class AttachmentTransfer : public ::testing::Test {
 protected:
  // Runs after the member initialisers below, so both databases are already open at this point.
  void SetUp() override { db::forget_attachment_splits_for_tests(); }
  void TearDown() override {
    // The stores go first, as they work on the pools that are closed afterwards.
    held_store.reset();
    lacking_store.reset();
    for (auto& p : opened) p->close();
  }

  db::PoolHandle org(const std::string& id) {
    // Both are fresh for each call, so the two organizations are opened independently. The handle
    // is also kept in `opened`, which TearDown closes.
    db::ActiveDatabase active;
    db::DatabasePool pools;
    auto pool = db::open_and_initialize_database(*ctx, active, pools, id);
    EXPECT_TRUE(pool.has_value()) << pool.error();
    opened.push_back(*pool);
    return *pool;
  }
  std::unique_ptr<db::SqlAttachmentStore> store_of(const db::PoolHandle& clinical) {
    auto s = db::open_attachment_store(*ctx, clinical);
    // GoogleTest's ASSERT macros work only in functions returning void, so the helpers that return
    // a value use EXPECT.
    EXPECT_TRUE(s.has_value()) << s.error();
    return s ? std::move(*s) : nullptr;
  }
  // Rows are written without their parents: the tests are about attachment ids only.
  static void sql(const db::PoolHandle& pool, const std::string& text) {
    auto conn = pool->acquire();
    ASSERT_TRUE(conn);
    // The setting belongs to the connection, which goes back to the pool afterwards, so it is
    // switched on again below. A failed ASSERT leaves this helper, not the calling test.
    ASSERT_TRUE(conn->get().exec("PRAGMA foreign_keys = OFF").has_value());
    auto done = conn->get().exec(text);
    ASSERT_TRUE(done.has_value()) << done.error() << "\n" << text;
    ASSERT_TRUE(conn->get().exec("PRAGMA foreign_keys = ON").has_value());
  }
  // No value becomes NULL while an empty string becomes ''. The digest tests need both, since a
  // row can lack a digest in either way.
  static std::string quoted(const std::optional<std::string>& v) { return v ? "'" + *v + "'" : "NULL"; }
  // With `deleted` set to 1 the row stays in the table as a deleted one, which the listing and
  // storing rules treat differently from no row at all.
  static void document(const db::PoolHandle& pool, const std::string& id, const std::string& attachment,
                       std::optional<std::string> sha, int deleted = 0) {
    sql(pool, "INSERT INTO documents (id, filename, original_filename, file_type, file_size, attachment_id, sha256, "
              "is_deleted) VALUES ('" + id + "', 'f', 'f.pdf', 'pdf', 1, '" + attachment + "', " + quoted(sha) + ", " +
                  std::to_string(deleted) + ")");
  }
  static void image(const db::PoolHandle& pool, const std::string& id, const std::string& attachment,
                    std::optional<std::string> sha, int deleted = 0) {
    sql(pool, "INSERT INTO dental_images (id, patient_id, image_type, attachment_id, sha256, is_deleted) VALUES ('" +
                  id + "', 'p1', 'xray', '" + attachment + "', " + quoted(sha) + ", " + std::to_string(deleted) + ")");
  }
  static void chat_file(const db::PoolHandle& pool, const std::string& id, const std::string& attachment,
                        std::optional<std::string> sha, int deleted = 0) {
    sql(pool, "INSERT INTO chat_messages (id, room_id, sender_user_id, kind, sent_at, attachment_id, sha256, "
              "is_deleted) VALUES ('" + id + "', 'g-1', 'usr_a', 'file', '2026-12-19T10:00:00Z', '" + attachment +
                  "', " + quoted(sha) + ", " + std::to_string(deleted) + ")");
  }

  // The bytes stored under "held", their id.
  std::string hold(const Bytes& bytes) {
    auto stored = held_store->store(bytes, std::string("application/pdf"));
    EXPECT_TRUE(stored.has_value()) << stored.error();
    return stored->id;
  }

  // Served from "held", taken by one connection of "lacks", then stored there.
  Status carry(const std::string& id, std::optional<std::string> declared = std::nullopt,
               std::size_t* chunk_count = nullptr) {
    // Walks the whole path: serve, take chunk by chunk, store. The error tells the stage: "serve:
    // " or "take: " in front, and no prefix for what `store_received_attachment` says, which the
    // tests compare word for word.
    auto served = serve_attachment(*held_store, held, id);
    if (!served) return fail("serve: " + served.error());
    // Two layers: the outer result fails on an error, the inner one is empty when the id is simply
    // not held.
    if (!*served) return fail(std::string("not held"));
    if (chunk_count) *chunk_count = (*served)->size();
    AttachmentInbox inbox;
    // Has to come before the first take(), or the chunks would be answered with NotAsked.
    inbox.asked(id);
    std::optional<AttachmentAssembly> done;
    for (auto c : **served) {
      // Replaces the digest in the copy of each chunk, to play a peer that declares something
      // other than the real one.
      if (declared) c.sha256 = *declared;
      auto taken = inbox.take(c);
      if (taken.outcome == O::Refused) return fail("take: " + taken.error);
      if (taken.outcome == O::Complete) done = std::move(taken.transfer);
    }
    if (!done) return fail(std::string("never complete"));
    return store_received_attachment(*done, lacks, *lacking_store);
  }
  std::vector<std::vector<std::string>> lacking_rows() {
    auto conn = lacking_store->pool()->acquire();
    // Tests index these columns by position: 0 is the id, 1 the digest, 2 the MIME type.
    return testing::query_rows(conn->get(), "SELECT id, sha256, mime_type, byte_size, length(data) FROM attachments "
                                            "WHERE org_id = 'lacks' ORDER BY id");
  }

  // The order of these members matters, as they are initialised from top to bottom: `ctx` needs
  // `dir`, org() uses `ctx` and appends to `opened`, and the stores need the pools. Moving
  // `opened` below `held` would append to a vector not yet constructed.
  testing::MemoryTempDir dir;
  std::shared_ptr<AppContext> ctx = AppContext::for_tests(dir.path());
  std::vector<db::PoolHandle> opened;
  db::PoolHandle held = org("held");
  db::PoolHandle lacks = org("lacks");
  std::unique_ptr<db::SqlAttachmentStore> held_store = store_of(held);
  std::unique_ptr<db::SqlAttachmentStore> lacking_store = store_of(lacks);
};

TEST_F(AttachmentTransfer, FilesOfEverySizeArriveWholeAndCheckedWithTheirChunkCounts) {
  struct Case {
    std::size_t size;
    std::size_t chunks;
  };
  // The edges of the cutting rule: an empty file still travels as one chunk, an exact chunk adds
  // no empty one after it, one byte more makes two, and three chunks plus five bytes make four.
  for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{kChunkBytes, 1}, Case{kChunkBytes + 1, 2},
                        Case{3 * kChunkBytes + 5, 4}}) {
    SCOPED_TRACE(c.size);
    const Bytes bytes = stream_of(c.size, static_cast<std::uint8_t>(c.size % 251));
    const std::string id = hold(bytes);
    const std::string digest = sha256_hex_bytes(bytes);
    document(lacks, "doc-" + std::to_string(c.size), id, digest);
    auto served = serve_attachment(*held_store, held, id);
    ASSERT_TRUE(served.has_value() && served->has_value());
    ASSERT_EQ((*served)->size(), c.chunks);
    const auto& last = (*served)->back();
    EXPECT_EQ(last.total_chunks, c.chunks);
    EXPECT_EQ(last.sha256, digest);
    EXPECT_EQ(last.mime_type, "application/pdf");
    if (c.size == 0) {
      EXPECT_EQ(last.data, "");
    }
    if (c.size == kChunkBytes + 1) {
      // The second chunk carries just the one byte left over.
      EXPECT_EQ(last.data, base64_encode(Bytes{bytes.back()}));
    }
    auto missing = list_missing_attachments(lacks, *lacking_store);
    ASSERT_TRUE(missing.has_value()) << missing.error();
    // Files from earlier rounds are in the store by now, so this round's id is the only one
    // listed.
    EXPECT_EQ(*missing, std::vector<std::string>{id});
    ASSERT_TRUE(carry(id).has_value());
    EXPECT_EQ(*lacking_store->read(id), bytes);
    EXPECT_EQ(list_missing_attachments(lacks, *lacking_store)->size(), 0u);
  }
  // An unknown id is a successful answer without content, not an error.
  auto none = serve_attachment(*held_store, held, "no-such-id");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value()) << "answered with AttachmentNotFound";
}

TEST_F(AttachmentTransfer, TheDigestTrustedIsTheReceiversOwnInItsOrder) {
  const Bytes bytes = stream_of(1000);
  const std::string d = sha256_hex_bytes(bytes);
  // A well-formed digest of other content, 999 bytes instead of 1,000. Wherever `w` decides,
  // storing must fail.
  const std::string w = sha256_hex_bytes(stream_of(999));
  // `rows` writes what the receiver knows about the id, `declared` is what the peer claims, and
  // `error` is the expected refusal.
  struct Case {
    std::string name;
    std::function<void(const std::string& id)> rows;
    std::string declared;
    std::string error;  // empty: stored
  };
  // The order these cases pin down: a dental image's digest, then a document's, skipping empty
  // ones. If live clinical rows exist but have no digest, the declared one counts. With chat rows
  // alone, theirs comes before the declared one. Without a live row, storing is put off.
  const std::vector<Case> cases{
      {"a dental image before a document",
       [&](const std::string& id) {
         // The document and the peer both have the right digest, yet the image's wrong one decides
         // and the bytes are refused.
         image(lacks, "i-" + id, id, w);
         document(lacks, "d-" + id, id, d);
       },
       d, "attachment checksum mismatch (expected " + w + ", got " + d + ")"},
      {"an empty clinical digest skips to the next clinical row",
       [&](const std::string& id) {
         // An empty digest counts as none, so the document's is used. The declared `w` is wrong
         // and must not matter.
         image(lacks, "i-" + id, id, std::string());
         document(lacks, "d-" + id, id, d);
       },
       w, ""},
      {"clinical rows without digests use the declared one, not the chat row's",
       [&](const std::string& id) {
         // The chat row carries the wrong digest, so storing succeeds only if a clinical row, even
         // without a digest, keeps the chat row from being consulted.
         image(lacks, "i-" + id, id, std::nullopt);
         chat_file(lacks, "c-" + id, id, w);
       },
       d, ""},
      {"clinical rows without digests and a wrong declared one",
       [&](const std::string& id) { image(lacks, "i-" + id, id, std::string()); }, w,
       "attachment checksum mismatch (expected " + w + ", got " + d + ")"},
      {"a chat row's digest before the declared one",
       [&](const std::string& id) { chat_file(lacks, "c-" + id, id, d); }, w, ""},
      {"a chat row without a digest uses the declared one",
       [&](const std::string& id) { chat_file(lacks, "c-" + id, id, std::nullopt); }, d, ""},
      {"an upper-case digest of the receiver's matches",
       [&](const std::string& id) { document(lacks, "d-" + id, id, upper(d)); }, w, ""},
      {"an upper-case declared digest matches",
       [&](const std::string& id) { image(lacks, "i-" + id, id, std::string()); }, upper(d), ""},
      {"a deleted row does not vouch for the bytes",
       [&](const std::string& id) { chat_file(lacks, "c-" + id, id, d, 1); }, d,
       "no local metadata for attachment {}; deferring store until it syncs"},
      {"no row names the id", [](const std::string&) {}, d,
       "no local metadata for attachment {}; deferring store until it syncs"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One id per case: the same bytes under another id of "held".
    const std::string id = "case-" + std::to_string(n++);
    auto conn = held_store->pool()->acquire();
    // Inserted directly because store() hands back an id of its own, while each case needs a
    // chosen one for the same bytes.
    ASSERT_TRUE(conn->get()
                    .execute("INSERT INTO attachments (org_id, id, sha256, mime_type, byte_size, data) VALUES ('held', "
                             "?, ?, NULL, ?, ?)",
                             id, d, static_cast<std::int64_t>(bytes.size()), std::span<const std::uint8_t>(bytes))
                    .has_value());
    // Gives the connection back before `carry` reads through the same store.
    conn = {};
    c.rows(id);
    auto stored = carry(id, c.declared);
    if (c.error.empty()) {
      ASSERT_TRUE(stored.has_value()) << stored.error();
      auto rows = lacking_rows();
      // Rows from earlier cases are still in the store, so this case's row is looked up by id.
      auto it = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r[0] == id; });
      ASSERT_NE(it, rows.end());
      EXPECT_EQ((*it)[1], d) << "the computed, lower-case digest is stored";
    } else {
      ASSERT_FALSE(stored.has_value());
      std::string want = c.error;
      // The id is not known when the table of cases is built, so it is filled into the expected
      // message here.
      if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, id);
      EXPECT_EQ(stored.error(), want);
      EXPECT_EQ(*lacking_store->read(id), std::nullopt) << "the store is unchanged";
    }
  }
}

TEST_F(AttachmentTransfer, AChatFileRemovedByAClinicalDeleteIsNeitherAskedForNorStored) {
  const Bytes bytes = stream_of(300);
  const std::string id = hold(bytes);
  const std::string d = sha256_hex_bytes(bytes);
  // The same id is named by a deleted document and, next, by a live chat row. The clinical delete
  // wins, even though the chat row's digest is right.
  document(lacks, "gone", id, d, 1);
  chat_file(lacks, "c-1", id, d);
  const std::string live = "live-elsewhere";
  // One id that must be listed, so that a listing which finds nothing at all cannot pass.
  image(lacks, "img", live, std::nullopt);
  document(lacks, "d-deleted", "only-deleted", d, 1);
  auto missing = list_missing_attachments(lacks, *lacking_store);
  ASSERT_TRUE(missing.has_value()) << missing.error();
  EXPECT_EQ(*missing, std::vector<std::string>{live}) << "a deleted document is not listed, nor the chat file it took";
  auto stored = carry(id);
  ASSERT_FALSE(stored.has_value());
  // Differs from the message for an id without live metadata: that one defers the store until rows
  // sync, this one turns the file down because it was removed.
  EXPECT_EQ(stored.error(), "attachment " + id + " was removed by a clinical delete; not storing it");
  EXPECT_TRUE(lacking_rows().empty());
}

TEST_F(AttachmentTransfer, MissingIdsAreListedOnceAndHeldOnesNotAtAll) {
  const Bytes bytes = stream_of(50);
  const std::string d = sha256_hex_bytes(bytes);
  image(lacks, "i1", "att-1", d);
  document(lacks, "d1", "att-1", d);
  // The third row naming att-1, after an image and a document; it must still be listed once.
  chat_file(lacks, "c1", "att-1", d);
  document(lacks, "d2", "att-2", d);
  chat_file(lacks, "c2", "att-3", std::nullopt);
  // An empty attachment id names nothing and must not appear in the list.
  sql(lacks, "INSERT INTO documents (id, filename, original_filename, file_type, file_size, attachment_id) VALUES "
             "('d3', 'f', 'f', 'pdf', 1, '')");
  // Already in the receiver's store, so the document that names it below adds nothing to the list.
  auto held_here = lacking_store->store(stream_of(20, 1), std::nullopt);
  ASSERT_TRUE(held_here.has_value());
  document(lacks, "d4", held_here->id, held_here->sha256);
  auto missing = list_missing_attachments(lacks, *lacking_store);
  ASSERT_TRUE(missing.has_value()) << missing.error();
  std::vector<std::string> sorted = *missing;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"att-1", "att-2", "att-3"}));
}

// Later looks of one connection: what they read and what they find.
class MissingAttachmentLooks : public AttachmentTransfer {
 protected:
  std::vector<std::string> look() {
    // Cleared first, so that whole_reads() judges the statements of this look alone.
    statements.clear();
    auto found = missing.look(lacks, *lacking_store);
    EXPECT_TRUE(found.has_value()) << found.error();
    auto out = found ? *found : std::vector<std::string>{};
    std::sort(out.begin(), out.end());
    return out;
  }
  // For expectations that contain an id given out by the store, whose place among the "att-" names
  // is not known beforehand.
  static std::vector<std::string> sorted(std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // The plan lines of the last look's statements that read one of the named tables whole.
  std::vector<std::string> whole_reads() {
    // Asks SQLite for the plan of each recorded statement. A line "SCAN documents", alone or
    // followed by a space, means the table or an index of it is walked from end to end; "SEARCH"
    // lines use a key and do not count. The space keeps longer table names from matching.
    std::vector<std::string> out;
    auto conn = lacks->acquire();
    for (const auto& sql : statements) {
      for (const auto& row : testing::query_rows(conn->get(), "EXPLAIN QUERY PLAN " + sql)) {
        const std::string& line = row.back();
        for (std::string_view table : {"dental_images", "documents", "chat_messages", "sync_changelog"})
          if (line == "SCAN " + std::string(table) || line.starts_with("SCAN " + std::string(table) + " "))
            out.push_back(line + " in " + sql);
      }
    }
    return out;
  }
  // Writes the log entry alone; the change it reports has to be made separately with sql(). The
  // counter keeps the log ids unique.
  void logged(const std::string& type, const std::string& id, const std::string& operation) {
    sql(lacks, "INSERT INTO sync_changelog (id, entity_type, entity_id, operation, data, sync_version, device_id) "
               "VALUES ('log-" + std::to_string(++log_rows) + "', '" + type + "', '" + id + "', '" + operation +
                   "', '{}', 1, 'dev-peer')");
  }

  // Carries what it learned from one look to the next, so the order of the calls to look() within
  // a test matters.
  MissingAttachments missing;
  std::vector<std::string> statements;
  int log_rows = 0;
  void SetUp() override {
    AttachmentTransfer::SetUp();
    // The statements are copied into strings because they are used after the look has returned. It
    // is set once the base SetUp has run.
    missing.on_clinical_query = [this](std::string_view sql) { statements.emplace_back(sql); };
  }
};

TEST_F(MissingAttachmentLooks, AfterTheFirstLookOnlyChangedRowsAreReadAndStillMissingIdsKept) {
  const Bytes bytes = stream_of(70);
  const std::string d = sha256_hex_bytes(bytes);
  // Stored under "held", so that `carry` can bring it over later in the test.
  const std::string arrives = hold(bytes);
  document(lacks, "d-1", "att-1", d);
  image(lacks, "i-1", "att-2", d);
  document(lacks, "d-held", arrives, d);
  chat_file(lacks, "c-1", "att-3", std::nullopt);
  document(lacks, "d-gone", "att-old", d, 1);
  EXPECT_EQ(look(), sorted({arrives, "att-1", "att-2", "att-3"}));
  EXPECT_EQ(missing.full_looks(), 1u);
  // This also proves that whole_reads() recognises a full read; without it the emptiness checks
  // below could pass for the wrong reason.
  EXPECT_FALSE(whole_reads().empty()) << "the first look reads every row";

  // Nothing changed: no table is read whole, and the ids still missing stay listed.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(look(), sorted({arrives, "att-1", "att-2", "att-3"}));
    EXPECT_TRUE(whole_reads().empty()) << whole_reads().front();
  }
  // An id that reached the store is no longer asked for.
  ASSERT_TRUE(carry(arrives).has_value());
  // No clinical row changed here. The id drops out because the remembered ids are checked against
  // the store again.
  EXPECT_EQ(look(), (std::vector<std::string>{"att-1", "att-2", "att-3"}));
  EXPECT_TRUE(whole_reads().empty());

  // New live clinical rows name what they name without a table read whole; rows naming held
  // files or nothing add nothing.
  document(lacks, "d-new", "att-new", d);
  // Names the file that has just arrived, so the new row is seen but adds nothing.
  image(lacks, "i-new", arrives, d);
  sql(lacks, "INSERT INTO documents (id, filename, original_filename, file_type, file_size) VALUES "
             "('d-plain', 'f', 'f', 'pdf', 1)");
  EXPECT_EQ(look(), (std::vector<std::string>{"att-1", "att-2", "att-3", "att-new"}));
  EXPECT_TRUE(whole_reads().empty()) << whole_reads().front();

  // A new chat file is judged by the naming rule: one whose only document is deleted is not listed.
  chat_file(lacks, "c-new", "att-chat", std::nullopt);
  // att-old belongs to "d-gone", a document deleted since the start of the test, so this chat row
  // must not bring it back.
  chat_file(lacks, "c-removed", "att-old", std::nullopt);
  EXPECT_EQ(look(), (std::vector<std::string>{"att-1", "att-2", "att-3", "att-chat", "att-new"}));

  // Rows changed in place reach a look through the change log: a document deleted takes its id
  // off, one given an attachment adds it; under the table's name or its entity type.
  sql(lacks, "UPDATE documents SET is_deleted = 1 WHERE id = 'd-1'");
  logged("document", "d-1", "delete");
  sql(lacks, "UPDATE documents SET attachment_id = 'att-later' WHERE id = 'd-plain'");
  logged("documents", "d-plain", "update");
  EXPECT_EQ(look(), (std::vector<std::string>{"att-2", "att-3", "att-chat", "att-later", "att-new"}));
  // Still one: new rows, arrivals and logged changes were all handled without starting over.
  EXPECT_EQ(missing.full_looks(), 1u);

  // Another database starts over.
  MissingAttachments fresh;
  auto other = fresh.look(held, *held_store);
  ASSERT_TRUE(other.has_value()) << other.error();
  EXPECT_EQ(fresh.full_looks(), 1u);
  // No row in "held" names an attachment; its store has the file, but that alone lists nothing.
  EXPECT_TRUE(other->empty());
  // The same object that has been following "lacks". What it remembers belongs to that database,
  // so it must start over, and its count goes from 1 to 2.
  auto back = missing.look(held, *held_store);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(missing.full_looks(), 2u);
}

TEST_F(MissingAttachmentLooks, TheNewestRowsDeletedMakeTheNextLookReadEverything) {
  document(lacks, "d-1", "att-1", std::nullopt);
  document(lacks, "d-2", "att-2", std::nullopt);
  EXPECT_EQ(look(), (std::vector<std::string>{"att-1", "att-2"}));
  // Row numbers given back would be given again to new rows, which a look by row number misses.
  sql(lacks, "DELETE FROM documents WHERE id = 'd-2'");
  EXPECT_EQ(look(), (std::vector<std::string>{"att-1"}));
  EXPECT_EQ(missing.full_looks(), 2u);
}

TEST_F(MissingAttachmentLooks, ManyIdsAreCheckedInBatchesAgainstTheStore) {
  // More than one batch of ids, every third one held.
  std::string rows;
  std::vector<std::string> expected;
  // Of 1,234 ids, the 412 divisible by 3 are held and 822 are expected. Padding to four digits
  // makes the order of creation the sorted order, so `expected` needs no sorting.
  for (int i = 0; i < 1'234; ++i) {
    std::string id = fmt::format("att-{:04}", i);
    if (i % 3 == 0) {
      auto conn = lacking_store->pool()->acquire();
      // An empty file with a made-up digest will do, as the listing asks whether the id is present
      // and not what it contains.
      ASSERT_TRUE(conn->get().execute("INSERT INTO attachments (org_id, id, sha256, byte_size, data) VALUES ('lacks', "
                                      "?, 'x', 0, x'')",
                                      id).has_value());
    } else {
      expected.push_back(id);
    }
    rows += fmt::format("{}('d-{}', 'f', 'f', 'pdf', 1, '{}')", rows.empty() ? "" : ", ", i, id);
  }
  sql(lacks, "INSERT INTO documents (id, filename, original_filename, file_type, file_size, attachment_id) VALUES " +
                 rows);
  EXPECT_EQ(look(), expected);
  // The one-off listing has to agree with the look that keeps state.
  auto listed = list_missing_attachments(lacks, *lacking_store);
  ASSERT_TRUE(listed.has_value());
  std::sort(listed->begin(), listed->end());
  EXPECT_EQ(*listed, expected);
}

TEST_F(AttachmentTransfer, ARowAlreadyHeldStaysAsItIs) {
  const Bytes bytes = stream_of(64);
  const std::string id = hold(bytes);
  const std::string d = sha256_hex_bytes(bytes);
  document(lacks, "d1", id, d);
  ASSERT_TRUE(carry(id).has_value());
  auto conn = lacking_store->pool()->acquire();
  // Marks the stored row with a type the peer does not send. If the second transfer replaced the
  // row, this would turn back into "application/pdf".
  ASSERT_TRUE(conn->get().execute("UPDATE attachments SET mime_type = 'kept' WHERE id = ?", id).has_value());
  conn = {};
  ASSERT_TRUE(carry(id).has_value()) << "receiving it again succeeds";
  auto rows = lacking_rows();
  // Receiving the file again must not add a second row either.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][2], "kept");
}

TEST_F(AttachmentTransfer, AnOlderSharedRowIsServedOnlyForIdsTheDatabaseNames) {
  const Bytes bytes = stream_of(40);
  const std::string d = sha256_hex_bytes(bytes);
  {
    auto conn = held_store->pool()->acquire();
    // Rows in this table carry no organization, so the row alone does not tell whose file it is.
    ASSERT_TRUE(conn->get()
                    .execute("INSERT INTO attachments_shared (id, sha256, mime_type, byte_size, data) VALUES ('legacy', "
                             "?, 'image/png', ?, ?)",
                             d, static_cast<std::int64_t>(bytes.size()), std::span<const std::uint8_t>(bytes))
                    .has_value());
  }
  // With no row in "held" naming the id, the answer is the same as for an unknown one: success
  // without content.
  auto unnamed = serve_attachment(*held_store, held, "legacy");
  ASSERT_TRUE(unnamed.has_value()) << unnamed.error();
  EXPECT_FALSE(unnamed->has_value()) << "another practice's old file is not handed to a peer";
  // The document is marked deleted, and that is still enough to name the id for serving.
  document(held, "d-legacy", "legacy", d, 1);
  auto named = serve_attachment(*held_store, held, "legacy");
  ASSERT_TRUE(named.has_value() && named->has_value());
  EXPECT_EQ((*named)->front().sha256, d);
  EXPECT_EQ((*named)->front().mime_type, "image/png");
}

}  // namespace
}  // namespace kalvoro::local_sync
