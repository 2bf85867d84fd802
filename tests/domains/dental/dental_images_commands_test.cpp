// The dental image commands through the gateway with JSON arguments, on a real migrated database
// and a real attachment store: what a store writes and answers, the listing's order and thumbnails,
// the originals on request, the size and decoding refusals, and deletes that reclaim.
#include <gtest/gtest.h>

#include "core/codec.hpp"
#include "core/json.hpp"
#include "database/attachments.hpp"
#include "support/gateway_call.hpp"
#include "support/gateway_fixture.hpp"

namespace kalvoro::main {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// The length of the view is what counts, so bytes above 0x7F go into the encoder as they are.
std::string b64(std::string_view text) { return base64_encode(text); }

// Signs in an owner and adds two patients: p1 gets the images stored through store(), while p2
// stays without any so that the listing can be checked for a patient who has none.
class DentalImageCommands : public kalvoro::testing::GatewayFixture {
 protected:
  void SetUp() override {
    db::forget_attachment_splits_for_tests();
    GatewayFixture::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be looked
    // for here before the sign-in and the insert use what the base should have set up.
    if (HasFatalFailure()) return;
    sign_in_owner();
    t.sql("INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'Ana', 'Ruiz'), ('p2', 'Luis', 'Paz')");
  }

  // Builds the JSON by pasting text together. Base64 holds no quotes or backslashes, so the two
  // images need no escaping, but extra goes in raw right after the thumbnail's closing quote: it
  // must start with a comma and hold complete members, as in ,"is_diagnostic":null.
  std::string input(std::string_view original, std::string_view thumb, const std::string& extra = "") {
    return R"({"input":{"patient_id":"p1","image_type":"bitewing","original_b64":")" + b64(original) +
           R"(","thumbnail_b64":")" + b64(thumb) + "\"" + extra + "}}";
  }
  // Gives back the new image's id, or an empty string when the answer is not a JSON string.
  std::string store(std::string_view original, std::string_view thumb = "thumb", const std::string& extra = "") {
    auto id = ok_json("store_dental_image", input(original, thumb, extra));
    return id.is_string() ? id.get<std::string>() : "";
  }
  // Counts the contents held in the attachment store, not the images that refer to them, so two
  // images with equal bytes add one.
  std::int64_t stored_rows() {
    auto pool = app->try_state<db::DatabasePool>()->take();
    auto store = db::open_attachment_store(*ctx, *pool);
    EXPECT_TRUE(store.has_value()) << store.error();
    auto conn = (*store)->pool()->acquire();
    auto v = conn->get().query_value("SELECT COUNT(*) FROM attachments");
    return std::get<std::int64_t>(**v);
  }
};

TEST_F(DentalImageCommands, StoreListsWithThumbnailAndServesTheOriginal) {
  // The escape \x89 ends before the P, which is not a hex digit. The original is therefore 1 + 3 +
  // 1 + 10 = 15 bytes, the byte_size expected below.
  const std::string id = store("\x89PNG radiograph", "tiny jpeg",
                               R"(,"appointment_id":null,"tooth_fdi_list":"16,17","is_diagnostic":true,)"
                               R"("mime_type":"image/png","original_format":"png","width":2400,"height":1800,)"
                               R"("note":"","unknown_key":5)");
  ASSERT_EQ(id.size(), 36u);
  auto list = ok_json("get_dental_images", R"({"patientId":"p1"})");
  ASSERT_EQ(list.size(), 1u);
  const auto& img = list[0];
  // Comparing the list of keys pins their order as well as their names, so adding, dropping or
  // moving a field fails here. original_format is stored but not listed, which is why it is read
  // by SQL further down.
  std::vector<std::string> keys;
  for (auto it = img.begin(); it != img.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "patient_id", "appointment_id", "tooth_fdi_list", "image_type",
                                            "is_diagnostic", "captured_at", "width", "height", "mime_type",
                                            "byte_size", "sha256", "attachment_id", "note", "thumbnail_b64"}));
  EXPECT_EQ(img["id"], id);
  EXPECT_EQ(img["is_diagnostic"], 1);
  EXPECT_EQ(img["tooth_fdi_list"], "16,17");
  EXPECT_EQ(img["width"], 2400);
  EXPECT_EQ(img["byte_size"], 15);
  EXPECT_EQ(img["note"], "");
  EXPECT_EQ(img["thumbnail_b64"], b64("tiny jpeg"));
  EXPECT_EQ(img["sha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(img["captured_at"].get<std::string>().size(), 19u);
  // One store leaves the new row at sync_version 2, not 1; the delete test counts on from there.
  EXPECT_EQ(t.rows("SELECT sync_version, last_modified_device, original_format FROM dental_images"),
            (Rows{{"2", ctx->device_id, "png"}}));
  EXPECT_EQ(t.rows("SELECT action, entity_type FROM audit_log"), (Rows{{"mutate", "dental_image"}}));

  const std::string att = img["attachment_id"].get<std::string>();
  EXPECT_EQ(ok_json("get_dental_image_original", R"({"attachmentId":")" + att + R"("})"), b64("\x89PNG radiograph"));
  EXPECT_EQ(ok_text("get_dental_image_original", R"({"attachmentId":"not-here"})"), "null");
  EXPECT_EQ(ok_json("get_dental_images", R"({"patientId":"p2"})"), Json::array());
}

TEST_F(DentalImageCommands, EmptyContentDefaultsAndTheOrderWithinOneSecond) {
  const std::string a = store("", "");
  const std::string b = store("second", "x", R"(,"is_diagnostic":null)");
  // Equal times leave only the id to decide the order, and the larger one comes first. The ids are
  // not known in advance, so std::max picks the expected one, which may be either the older or the
  // newer image.
  t.sql("UPDATE dental_images SET captured_at = '2024-03-01 10:00:00'");
  auto list = ok_json("get_dental_images", R"({"patientId":"p1"})");
  ASSERT_EQ(list.size(), 2u);
  const std::string first = std::max(a, b);
  EXPECT_EQ(list[0]["id"], first);
  for (const auto& img : list) {
    // A flag left out (the first image) and one sent as null (the second) both end up as 0.
    EXPECT_EQ(img["is_diagnostic"], 0);
    if (img["id"] == a) {
      EXPECT_EQ(img["byte_size"], 0);
      EXPECT_EQ(img["thumbnail_b64"], "");
      EXPECT_EQ(img["sha256"], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    }
  }
  // A row without a thumbnail (one that arrived from another device) lists null.
  t.sql("UPDATE dental_images SET thumbnail = NULL WHERE id = '" + b + "'");
  auto again = ok_json("get_dental_images", R"({"patientId":"p1"})");
  for (const auto& img : again) {
    if (img["id"] == b) {
      EXPECT_EQ(img["thumbnail_b64"], nullptr);
    }
  }
}

TEST_F(DentalImageCommands, RefusalsWriteNothing) {
  struct Case {
    std::string args;
    std::string error;
  };
  // One character past 699,050 full groups of four. The started group counts whole, so the
  // estimate is 699,051 x 3 = 2,097,153 bytes, one over the limit.
  const std::string oversized_thumb(2'796'201, 'A');
  // The first case has a broken original as well as an overlong thumbnail, and the size error
  // wins: the thumbnail's length is checked before the original is decoded. The last case has an
  // empty original, which passes, so decoding reaches the thumbnail.
  const std::vector<Case> cases{
      {R"({"input":{"patient_id":"p1","image_type":"x","original_b64":"not base64!","thumbnail_b64":")" +
           oversized_thumb + "\"}}",
       "Image thumbnail is too large: up to 2097153 bytes (limit 2097152 bytes)"},
      {R"({"input":{"patient_id":"p1","image_type":"x","original_b64":"Zm9v YmFy","thumbnail_b64":""}})",
       "invalid original base64: Invalid symbol 32, offset 4."},
      {R"({"input":{"patient_id":"p1","image_type":"x","original_b64":"Zm8","thumbnail_b64":""}})",
       "invalid original base64: Invalid padding"},
      {R"({"input":{"patient_id":"p1","image_type":"x","original_b64":"","thumbnail_b64":"Zh=="}})",
       "invalid thumbnail base64: Invalid last symbol 104, offset 1."},
  };
  for (const auto& c : cases) EXPECT_EQ(error("store_dental_image", c.args).substr(0, 200), c.error);
  // Missing or mistyped fields are the gateway's argument errors.
  for (std::string args : {R"({"input":{"image_type":"x","original_b64":"","thumbnail_b64":""}})",
                           R"({"input":{"patient_id":"p1","image_type":"x","original_b64":"","thumbnail_b64":"",)"
                           R"("is_diagnostic":"yes"}})",
                           R"({"input":"text"})"})
    EXPECT_TRUE(error("store_dental_image", args).starts_with("invalid args `input` for command `store_dental_image`"))
        << args;
  // An unknown patient is refused by its foreign key, and its original is not kept.
  EXPECT_NE(error("store_dental_image", R"({"input":{"patient_id":"nobody","image_type":"x","original_b64":")" +
                                            b64("orphan") + R"(","thumbnail_b64":""}})"),
            "");
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM dental_images"), (Rows{{"0"}}));
  // Counted after all the refusals, so it also covers the unknown patient, whose image had a good
  // size and good base64 and failed only at the database.
  EXPECT_EQ(stored_rows(), 0);
}

TEST_F(DentalImageCommands, OriginalOverTheLimitIsRefusedFromTheLengthOfTheText) {
  // This makes 34,952,534 started groups, or 104,857,602 bytes. The length is also no multiple of
  // four, so getting the size error shows that the check comes before decoding.
  std::string text(139'810'133, 'A');
  const std::string args = R"({"input":{"patient_id":"p1","image_type":"x","original_b64":")" + text +
                           R"(","thumbnail_b64":""}})";
  text.clear();
  // args already holds its own copy, and clear() alone may keep the capacity, so this asks for
  // some 140 MB back before the call.
  text.shrink_to_fit();
  auto r = kalvoro::testing::call(*gateway, "store_dental_image", args);  // not echoed: 140 MB of text
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Image original is too large: up to 104857602 bytes (limit 104857600 bytes)");
}

TEST_F(DentalImageCommands, DeleteKeepsSharedBytesAndReclaimsTheLast) {
  const std::string a = store("same film");
  const std::string b = store("same film");
  EXPECT_EQ(stored_rows(), 1);
  // Both rows point at the same attachment, so it does not matter which one LIMIT 1 returns. The
  // id is read now because it is needed after both images are deleted.
  const std::string att = t.rows("SELECT attachment_id FROM dental_images LIMIT 1")[0][0];
  EXPECT_EQ(ok_text("delete_dental_image", R"({"id":")" + a + R"("})"), "null");
  EXPECT_EQ(stored_rows(), 1);
  EXPECT_EQ(ok_json("get_dental_images", R"({"patientId":"p1"})").size(), 1u);
  // Deleting again succeeds and stamps the row once more.
  EXPECT_EQ(ok_text("delete_dental_image", R"({"id":")" + a + R"("})"), "null");
  // The row stays and is only flagged. From 2 after the store, each of the two deletes adds one,
  // giving 4.
  EXPECT_EQ(t.rows("SELECT sync_version, is_deleted FROM dental_images WHERE id = '" + a + "'"), (Rows{{"4", "1"}}));
  EXPECT_EQ(ok_text("delete_dental_image", R"({"id":")" + b + R"("})"), "null");
  EXPECT_EQ(stored_rows(), 0);
  EXPECT_EQ(ok_text("get_dental_image_original", R"({"attachmentId":")" + att + R"("})"), "null");
  // Repeating a delete succeeds because the row is still there; an id that never had a row is an
  // error.
  EXPECT_EQ(error("delete_dental_image", R"({"id":"no-such-image"})"),
            "no rows returned by a query that expected to return at least one row");
}

}  // namespace
}  // namespace kalvoro::main
