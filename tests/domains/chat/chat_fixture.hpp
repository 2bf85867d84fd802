#pragma once
// One device's chat data: a real migrated database file in a pool, a test context of its own and a
// keyring scoped to the test (the Secret Service when the run has one), with helpers that place
// rooms, members and directory rows the way other devices' writes would leave them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_context.hpp"
#include "core/codec.hpp"
#include "crypto/cipher.hpp"
#include "domains/chat/lan_sends.hpp"
#include "store/pool.hpp"
#include "support/scoped_keyring.hpp"
#include "support/temp_database.hpp"

namespace kalvoro::testing {

struct ChatDevice {
  std::string id;
  std::string user;
  crypto::Key32 secret = crypto::generate_random_key();
  std::string public_b64() const { return crypto::x25519_public_key_b64(secret.view()); }
};

class ChatFixture : public ::testing::Test {
 protected:
  static constexpr std::string_view kThisDevice = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

  void SetUp() override {
    ctx = AppContext::for_tests(t.dir() / "app", std::string(kThisDevice));
    keyring = std::make_shared<ScopedKeyring>();
    ctx->keyring = keyring;
    auto opened = db::Pool::open(db::ConnectOptions{t.path(), db::OpenMode::ReadWrite, TempDatabase::kKeyText},
                                 db::active_pool_options());
    ASSERT_TRUE(opened.has_value()) << opened.error();
    pool = *opened;
  }
  void TearDown() override {
    if (pool) pool->close();
  }

  // A directory row as the device directory leaves it.
  void add_device(const ChatDevice& d, bool verified = true, std::string public_b64 = {}) {
    if (public_b64.empty()) public_b64 = d.public_b64();
    auto st = t.db.prepare("INSERT INTO org_device_keys (id, user_id, public_key_b64, identity_verified) VALUES (?, ?, ?, ?)");
    ASSERT_TRUE(st.has_value()) << st.error();
    st->bind_all(d.id, d.user, public_b64, verified ? 1 : 0);
    ASSERT_TRUE(st->run().has_value());
  }
  void raw_room(std::string_view id, std::string_view kind, std::optional<std::string> created_by = std::nullopt) {
    auto st = t.db.prepare("INSERT INTO chat_rooms (id, kind, created_by) VALUES (?, ?, ?)");
    ASSERT_TRUE(st.has_value());
    st->bind_all(id, kind, created_by);
    ASSERT_TRUE(st->run().has_value());
  }
  void raw_member(std::string_view room, std::string_view user, std::string_view role = "member") {
    auto st = t.db.prepare("INSERT INTO chat_room_members (id, room_id, user_id, role) VALUES (?, ?, ?, ?)");
    ASSERT_TRUE(st.has_value());
    st->bind_all(std::string(room) + ":" + std::string(user), room, user, role);
    ASSERT_TRUE(st->run().has_value());
  }

  std::string one(std::string_view q) {
    auto r = t.rows(q);
    return r.empty() || r[0].empty() ? "<none>" : r[0][0];
  }
  Rows rows(std::string_view q) { return t.rows(q); }

  TempDatabase t;
  std::shared_ptr<AppContext> ctx;
  std::shared_ptr<ScopedKeyring> keyring;
  db::PoolHandle pool;
};

// What the chat hands to the coordinator, recorded in order.
class RecordingLan final : public chat::ChatLan {
 public:
  std::string device_id = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  std::vector<local_sync::ChatEnvelopePayload> dispatched;
  std::vector<local_sync::ChatEnvelopePayload> resent;
  std::vector<std::string> calls;  // "entity <type> <id>", "room <id> <members...>", "seal <room>"
  std::vector<local_sync::SyncMessage> room_keys;
  std::vector<local_sync::ChatTypingPayload> typing;
  std::vector<std::string> sends;  // "key <room> <epoch> <for device>" and "envelope <message>", in order
  bool fail_resend = false;

  std::string sync_device_id() override { return device_id; }
  void dispatch_chat_envelope(const local_sync::ChatEnvelopePayload& e) override { dispatched.push_back(e); }
  Status send_chat_envelope(const local_sync::ChatEnvelopePayload& e) override {
    resent.push_back(e);
    sends.push_back("envelope " + e.message_id);
    if (fail_resend) return fail("Chat envelope send timed out after 10s");
    return ok();
  }
  void propagate_entity_change(std::string_view type, std::string_view id) override {
    calls.push_back("entity " + std::string(type) + " " + std::string(id));
  }
  void propagate_chat_room_changes(std::string_view room, const std::vector<std::string>& members) override {
    std::string c = "room " + std::string(room);
    for (const auto& m : members) c += " " + m;
    calls.push_back(c);
  }
  void seal_room_key_for_member_devices(std::string_view room) override { calls.push_back("seal " + std::string(room)); }
  void send_room_keys(std::vector<local_sync::SyncMessage> messages) override {
    for (auto& m : messages) {
      if (auto* k = m.get<local_sync::MessageKind::ChatRoomKey>())
        sends.push_back("key " + k->room_id + " " + std::to_string(k->epoch) + " " + k->for_device_id);
      room_keys.push_back(std::move(m));
    }
  }
  void send_chat_typing(const local_sync::ChatTypingPayload& notice) override { typing.push_back(notice); }
};

}  // namespace kalvoro::testing
