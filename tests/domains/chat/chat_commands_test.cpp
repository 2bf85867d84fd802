// The chat commands as the page calls them through the gateway: nobody signed in is refused first,
// the arguments' camelCase keys reach the work, and the answers are the records the page reads.
#include <gtest/gtest.h>

#include "support/gateway_call.hpp"
#include "support/gateway_fixture.hpp"

namespace kalvoro::main {
namespace {

using ChatCommands = testing::GatewayFixture;

TEST_F(ChatCommands, NobodySignedInIsRefusedBeforeAnythingElse) {
  const std::pair<std::string, std::string> calls[] = {
      {"chat_get_or_create_direct_room", R"({"otherUserId":"u-2"})"},
      {"chat_create_group_room", R"({"title":"","memberUserIds":[]})"},
      {"chat_leave_room", R"({"roomId":"missing"})"},
      {"chat_send_message", R"({"roomId":"missing","kind":"system"})"},
      {"chat_edit_message", R"({"roomId":"missing","messageId":"m","body":""})"},
      {"chat_delete_message", R"({"roomId":"missing","messageId":"m"})"},
      {"chat_mark_read", R"({"roomId":"missing","upToSentAt":"x"})"},
      {"chat_toggle_reaction", R"({"roomId":"missing","messageId":"m","emoji":""})"},
  };
  for (const auto& [name, args] : calls) EXPECT_EQ(error(name, args), "AUTH_REQUIRED") << name;
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM chat_rooms")[0][0], "0");
}

TEST_F(ChatCommands, AGroupAndItsFirstMessageFromThePage) {
  sign_in("u-1");
  auto room = ok_json("chat_create_group_room", R"({"title":" Front desk ","memberUserIds":["u-2"]})");
  ASSERT_TRUE(room.is_object());
  EXPECT_EQ(room["kind"], "group");
  EXPECT_EQ(room["title"], "Front desk");
  EXPECT_EQ(room["created_by"], "u-1");
  EXPECT_EQ(room["member_ids"], main::Json::parse(R"(["u-1","u-2"])"));
  const std::string id = room["id"].get<std::string>();

  auto sent = ok_json("chat_send_message", R"({"roomId":")" + id + R"(","kind":"text","body":"hello"})");
  ASSERT_TRUE(sent.is_object());
  EXPECT_EQ(sent["body"], "hello");
  EXPECT_EQ(sent["room_id"], id);
  EXPECT_EQ(sent["body_unavailable"], false);
  // Stored sealed, never as the text.
  EXPECT_NE(t.rows("SELECT body FROM chat_messages")[0][0], "hello");
  EXPECT_EQ(ok_text("chat_toggle_reaction", R"({"roomId":")" + id + R"(","messageId":")" +
                                               sent["id"].get<std::string>() + R"(","emoji":"ok"})"),
            "true");
  // The command asks the attachment store, which holds nothing named "a".
  EXPECT_EQ(error("chat_send_message", R"({"roomId":")" + id +
                                           R"(","kind":"image","attachment":{"attachmentId":"a","fileName":"f.png",)"
                                           R"("mime":"image/png","byteSize":3,"sha256":"00"}})"),
            "The attachment is not stored on this device with that digest and size.");
  EXPECT_EQ(error("chat_leave_room", R"({"roomId":"nope"})"), "Chat room not found.");
}

}  // namespace
}  // namespace kalvoro::main
