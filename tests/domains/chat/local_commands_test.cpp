// The reading, draft, member, search and typing commands as the page calls them through the
// gateway: nobody signed in is refused first, camelCase arguments reach the work, a missing limit
// is the gateway's argument error, and the answers have the shapes the page reads.
#include <gtest/gtest.h>

#include "support/gateway_call.hpp"
#include "support/gateway_fixture.hpp"

namespace kalvoro::main {
namespace {

using ChatLocalCommands = testing::GatewayFixture;

TEST_F(ChatLocalCommands, NobodySignedInIsRefusedBeforeAnythingElse) {
  const std::pair<std::string, std::string> calls[] = {
      {"chat_list_rooms", "{}"},
      {"chat_list_messages", R"({"roomId":"missing","before":null,"limit":30})"},
      {"chat_list_reactions", R"({"roomId":"missing"})"},
      {"chat_get_draft", R"({"roomId":"r"})"},
      {"chat_set_draft", R"({"roomId":"r","body":"x"})"},
      {"chat_clear_draft", R"({"roomId":"r"})"},
      {"chat_add_room_members", R"({"roomId":"missing","newUserIds":["u-2"]})"},
      {"chat_search", R"({"query":"hola","roomId":null})"},
      {"chat_typing", R"({"roomId":"r"})"},
  };
  for (const auto& [name, args] : calls) EXPECT_EQ(error(name, args), "AUTH_REQUIRED") << name;
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM settings WHERE key LIKE 'chat.draft.%'")[0][0], "0");
}

TEST_F(ChatLocalCommands, TheSignedInMembersCallsFromThePage) {
  sign_in("u-1");
  auto room = ok_json("chat_create_group_room", R"({"title":"Desk","memberUserIds":[]})");
  ASSERT_TRUE(room.is_object());
  const std::string id = room["id"].get<std::string>();
  ASSERT_TRUE(ok_json("chat_send_message", R"({"roomId":")" + id + R"(","kind":"text","body":"Mañana a las diez"})")
                  .is_object());

  auto list = ok_json("chat_list_rooms");
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["room"]["id"], id);
  EXPECT_EQ(list[0]["last_message"]["body"], "Mañana a las diez");
  EXPECT_EQ(list[0]["unread"], 0);
  auto page = ok_json("chat_list_messages", R"({"roomId":")" + id + R"(","before":null,"limit":30})");
  ASSERT_TRUE(page.is_array());
  EXPECT_EQ(page.size(), 1u);
  EXPECT_NE(error("chat_list_messages", R"({"roomId":")" + id + R"("})").find("limit"), std::string::npos);
  EXPECT_EQ(ok_json("chat_list_reactions", R"({"roomId":")" + id + R"("})"), main::Json::array());

  auto hits = ok_json("chat_search", R"({"query":"manana","roomId":null})");
  ASSERT_TRUE(hits.is_array());
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["room_title"], "Desk");
  EXPECT_EQ(hits[0]["snippet"], "[MATCH]Mañana[/MATCH] a las diez");

  EXPECT_EQ(ok_text("chat_set_draft", R"({"roomId":")" + id + R"(","body":"  a medias"})"), "null");
  EXPECT_EQ(ok_json("chat_get_draft", R"({"roomId":")" + id + R"("})"), "  a medias");
  EXPECT_EQ(ok_text("chat_clear_draft", R"({"roomId":")" + id + R"("})"), "null");
  EXPECT_EQ(ok_json("chat_get_draft", R"({"roomId":")" + id + R"("})"), "");

  EXPECT_EQ(ok_text("chat_add_room_members", R"({"roomId":")" + id + R"(","newUserIds":["u-2"]})"), "null");
  EXPECT_EQ(t.rows("SELECT COUNT(*) FROM chat_room_members WHERE user_id = 'u-2' AND left_at IS NULL")[0][0], "1");
  // No sync network: the notice goes nowhere and the answer is still null.
  EXPECT_EQ(ok_text("chat_typing", R"({"roomId":"not-even-a-room"})"), "null");
}

}  // namespace
}  // namespace kalvoro::main
