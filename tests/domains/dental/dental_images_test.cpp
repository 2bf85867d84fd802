// Dental images on a real organization database and a real attachment store: the size check on the
// base64 text, the strict decoder, one stored copy per content, reclaiming when the last image goes,
// and stores that fail after the original was held.
#include "domains/dental/dental_images.hpp"

#include <gtest/gtest.h>

#include "core/app_context.hpp"
#include "core/codec.hpp"
#include "database/attachments.hpp"
#include "support/db_test_support.hpp"
#include "domains/documents/documents.hpp"
#include "database/active_database.hpp"
#include "database/open.hpp"
#include "support/open_support.hpp"

namespace kalvoro::db::dental_images {
namespace {

using testing::query_int;

// The estimate counts started groups of four characters and takes three bytes for each, without
// subtracting padding. For the original, 139,810,132 characters are 34,952,533 groups, or
// 104,857,599 bytes, and pass; one more character starts another group and gives 104,857,602.
TEST(DentalImageSizes, BoundariesOfTheEstimate) {
  struct Case {
    std::string_view name;
    std::uint64_t length;
    std::uint64_t limit;
    std::string error;  // empty: passes
  };
  // The largest length guards against overflow. Its expected figure is 4,611,686,018,427,387,903
  // full groups times three; a plain length + 3 before the division would wrap round to 2,
  // estimate 0 bytes and let it pass.
  const std::vector<Case> cases{
      {kOriginalName, 139'810'132, kMaxOriginalBytes, ""},
      {kOriginalName, 139'810'133, kMaxOriginalBytes,
       "Image original is too large: up to 104857602 bytes (limit 104857600 bytes)"},
      {kThumbnailName, 2'796'200, kMaxThumbnailBytes, ""},
      {kThumbnailName, 2'796'201, kMaxThumbnailBytes,
       "Image thumbnail is too large: up to 2097153 bytes (limit 2097152 bytes)"},
      {kThumbnailName, 2'796'202, kMaxThumbnailBytes,
       "Image thumbnail is too large: up to 2097153 bytes (limit 2097152 bytes)"},
      {kOriginalName, 0, kMaxOriginalBytes, ""},
      {kOriginalName, std::numeric_limits<std::uint64_t>::max(), kMaxOriginalBytes,
       "Image original is too large: up to 13835058055282163709 bytes (limit 104857600 bytes)"},
  };
  for (const auto& c : cases) {
    // The check takes a length rather than the text, so these sizes cost no memory.
    auto r = check_base64_size(c.name, c.length, c.limit);
    if (c.error.empty())
      EXPECT_TRUE(r.has_value()) << c.length << ": " << r.error();
    else
      EXPECT_EQ(r ? std::string("passed") : r.error(), c.error) << c.length;
  }
}

TEST(DentalImageBase64, StrictDecoderVectors) {
  struct Case {
    std::string text;
    // No error text starts with "=", so the prefix tells the two kinds apart, and "=" alone means
    // that decoding succeeds with no bytes.
    std::string decoded_or_error;  // "=" prefix: the decoded text
  };
  // Trailing "=" signs are not counted in the input length: "Zm9vY===" reports 5. An "=" before
  // the end is a bad symbol, 61. The last symbol may not carry leftover bits: in "Zh==" the h is
  // 33, binary 100001, and its low four bits belong to no byte, so only g (32) fits there. In
  // "Zm9=" the 9 is 61 and its low two bits must be zero, which 8 (60) satisfies.
  const std::vector<Case> cases{
      {"", "="},
      {"Zg==", "=f"},
      {"Zm8=", "=fo"},
      {"Zm9v", "=foo"},
      {"Zm9vYmFy", "=foobar"},
      {"+/+/", "=\xfb\xff\xbf"},
      {"Zm9v YmFy", "Invalid symbol 32, offset 4."},
      {"Zm9v\nYmFy", "Invalid symbol 10, offset 4."},
      {"Zm9-", "Invalid symbol 45, offset 3."},
      {"Zm=v", "Invalid symbol 61, offset 2."},
      {"Zg==Zm9v", "Invalid symbol 61, offset 2."},
      {"Zm9vY", "Invalid input length: 5"},
      {"Zm9vY===", "Invalid input length: 5"},
      {"Zg", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm8==", "Invalid padding"},
      {"Zm9v====", "Invalid padding"},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
  };
  for (const auto& c : cases) {
    auto r = decode_base64_strict(c.text);
    if (c.decoded_or_error.starts_with("=")) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
      EXPECT_EQ(std::string(r->begin(), r->end()), c.decoded_or_error.substr(1)) << c.text;
    } else {
      // Reading error() only when there is one lets a text that was wrongly accepted show up as
      // "decoded" in the mismatch.
      EXPECT_EQ(r ? std::string("decoded") : r.error(), c.decoded_or_error) << c.text;
    }
  }
  // Every length of random-looking bytes survives the round trip.
  std::vector<std::uint8_t> bytes;
  // The check comes before the append, so pass n tests n bytes, from none to 39. That covers each
  // remainder modulo three and so each form of padding.
  for (int n = 0; n < 40; ++n) {
    auto back = decode_base64_strict(base64_encode(bytes));
    ASSERT_TRUE(back.has_value()) << n;
    EXPECT_EQ(*back, bytes);
    bytes.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}

// Calls the store and delete functions directly, without the gateway, on a database opened for
// each test. This gives the tests chosen image ids and lets them pass in a fault.
class DentalImageStore : public ::testing::Test {
 protected:
  void SetUp() override {
    forget_attachment_splits_for_tests();
    auto opened = open_and_initialize_database(*ctx, active, pools, std::string("clinic"));
    ASSERT_TRUE(opened.has_value()) << opened.error();
    pool = *opened;
    sql("INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'Ana', 'Ruiz')");
  }
  // GoogleTest runs TearDown even after a fatal failure in SetUp, when the pool may not have been
  // assigned yet.
  void TearDown() override {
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
  std::int64_t stored_rows() {
    auto store = open_attachment_store(*ctx, pool);
    EXPECT_TRUE(store.has_value());
    auto conn = (*store)->pool()->acquire();
    return query_int(conn->get(), "SELECT COUNT(*) FROM attachments");
  }
  // The fault is called with the name of the step reached, and an error from it makes the store
  // fail there. The counter moves on before the call, so a failed attempt uses up its id and the
  // next one cannot clash with it.
  Result<std::string> store(std::string_view original, const StoreFault& fault = {}) {
    StoreDentalImageInput in;
    in.patient_id = "p1";
    in.image_type = "bitewing";
    in.original_b64 = base64_encode(original);
    in.thumbnail_b64 = base64_encode(std::string_view("thumb"));
    return store_dental_image(*ctx, pool, std::move(in), "img-" + std::to_string(++next_id), fault);
  }

  // Declared before ctx because ctx is built from its path, and members are initialized in this
  // order. It is also destroyed last, after the pools and the context.
  testing::MemoryTempDir dir;
  std::shared_ptr<AppContext> ctx = AppContext::for_tests(dir.path());
  ActiveDatabase active;
  DatabasePool pools;
  PoolHandle pool;
  int next_id = 0;
};

TEST_F(DentalImageStore, SameOriginalIsStoredOnceAndReclaimedWithTheLastImage) {
  auto a = store("radiograph bytes");
  auto b = store("radiograph bytes");
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_EQ(stored_rows(), 1);
  // Both images carry the same attachment id, so the single stored content is shared, not merely
  // counted once.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT attachment_id) FROM dental_images"), 1);
  ASSERT_TRUE(delete_dental_image(*ctx, pool, *a).has_value());
  EXPECT_EQ(stored_rows(), 1);
  ASSERT_TRUE(delete_dental_image(*ctx, pool, *b).has_value());
  EXPECT_EQ(stored_rows(), 0);
}

TEST_F(DentalImageStore, AFaultAfterTheOriginalWasHeldLeavesNoRowAndNoNewBytes) {
  auto earlier = store("held before");
  ASSERT_TRUE(earlier.has_value()) << earlier.error();
  for (std::string step : {"insert", "bookkeeping"}) {
    // Fails at the named step and lets the others through. If a step of that name were no longer
    // reached, the store would succeed and the comparison below would show "stored".
    auto fault = [&](std::string_view at) -> Status {
      if (at == step) return fail(std::string("disk I/O error"));
      return ok();
    };
    // New content: the row and the bytes both go.
    auto fresh = store("new content " + step, fault);
    EXPECT_EQ(fresh ? std::string("stored") : fresh.error(), "disk I/O error") << step;
    // Content that was already held stays for the image that has it.
    auto reused = store("held before", fault);
    EXPECT_FALSE(reused.has_value()) << step;
    // The counts stay at 1 through both passes: the image, audit entry and content are those of
    // the earlier store. A failed store therefore leaves no audit entry either, and undoing the
    // reused one does not take away bytes that the earlier image needs.
    EXPECT_EQ(count("SELECT COUNT(*) FROM dental_images"), 1) << step;
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'dental_image'"), 1) << step;
    EXPECT_EQ(stored_rows(), 1) << step;
  }
  auto conn = pool->acquire();
  auto st = conn->get().prepare("SELECT sync_version, is_deleted FROM dental_images");
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(*st->step());
  // The surviving row still has the version its own store gave it, so the failed attempts with the
  // same content did not touch it.
  EXPECT_EQ(st->int64(0), 2);
  EXPECT_EQ(st->int64(1), 0);
}

}  // namespace
}  // namespace kalvoro::db::dental_images
