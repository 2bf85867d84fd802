// Members who left the roster leave the private rooms, on a real database file and the test's own
// keyring: which memberships end, which rooms move to a new key epoch and who gets the new key, an
// empty roster that removes nobody, and the running session the keys leave through; and a member
// removed on the hosting device, whose rooms' news waits for the devices that are away.
#include "domains/chat/departed_members.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <map>
#include <set>

#include "domains/chat/outbox.hpp"
#include "domains/chat/room_keys.hpp"
#include "domains/chat/rooms.hpp"
#include "replication/lan_host.hpp"
#include "chat_fixture.hpp"

namespace kalvoro::chat {
namespace {

using testing::ChatDevice;
using testing::Rows;

class DepartedMembers : public testing::ChatFixture {
 protected:
  void roster(const std::vector<std::pair<std::string, std::string>>& members) {
    t.sql("DELETE FROM org_member_mirror");
    for (const auto& [user, status] : members)
      t.sql("INSERT INTO org_member_mirror (qv_user_id, email, display_name, role, status, last_synced_at) VALUES ('" +
            user + "', '" + user + "@clinic.test', '" + user + "', 'member', '" + status + "', '2026-12-01T00:00:00Z')");
  }
  // Who still belongs to which room, "room user" each, in order.
  std::vector<std::string> open_memberships() {
    std::vector<std::string> out;
    for (const auto& r : rows("SELECT room_id, user_id FROM chat_room_members WHERE left_at IS NULL ORDER BY 1, 2"))
      out.push_back(r[0] + " " + r[1]);
    return out;
  }
  // (device, room, epoch) of each key, each opened with that device's secret and equal to the key
  // this device holds for the epoch.
  std::set<std::string> recipients(const std::vector<local_sync::SyncMessage>& keys,
                                   const std::map<std::string, const ChatDevice*>& devices) {
    std::set<std::string> out;
    for (const auto& m : keys) {
      const auto* p = m.get<local_sync::MessageKind::ChatRoomKey>();
      EXPECT_NE(p, nullptr);
      if (!p) continue;
      EXPECT_EQ(p->sender_device_id, kThisDevice);
      out.insert(p->for_device_id + " " + p->room_id + " " + std::to_string(p->epoch));
      const auto device = devices.find(p->for_device_id);
      if (device == devices.end()) {
        ADD_FAILURE() << "a key for a device the test does not know: " << p->for_device_id;
        continue;
      }
      auto opened = open_room_key(device->second->secret.view(), p->sealed_key_b64);
      const auto held = load_room_key(*keyring, p->room_id, static_cast<std::uint64_t>(p->epoch));
      EXPECT_TRUE(opened && held && *opened == *held) << p->for_device_id << " " << p->room_id;
    }
    return out;
  }

  ChatDevice here{std::string(kThisDevice), "usr_a"}, b1{"b1", "usr_b"}, y1{"y1", "usr_y"}, z1{"z1", "usr_z"};
  std::map<std::string, const ChatDevice*> devices{{"b1", &b1}, {"y1", &y1}, {"z1", &z1}};
};

TEST_F(DepartedMembers, MembersGoneFromTheRosterLeaveThePrivateRoomsAndTheIssuersRoomsMoveOn) {
  for (const auto* d : {&here, &b1, &y1, &z1}) add_device(*d);
  // This device's own user is missing from the roster, yet never departs; "ACTIVE" is active.
  roster({{"usr_b", "ACTIVE"}, {"usr_y", "removed"}});
  raw_room("org-1", "org");
  raw_room("g-1", "group", "usr_a");   // this device issues its keys
  raw_room("g-2", "group", "usr_b");   // another member's device does
  raw_room("d-1", "direct");           // usr_a sorts first: issued here
  raw_room("g-3", "group", "usr_a");   // deleted
  t.sql("UPDATE chat_rooms SET is_deleted = 1 WHERE id = 'g-3'");
  for (auto u : {"usr_a", "usr_z"}) raw_member("org-1", u);
  for (auto u : {"usr_a", "usr_b", "usr_z"}) raw_member("g-1", u);
  for (auto u : {"usr_a", "usr_b", "usr_z"}) raw_member("g-2", u);
  for (auto u : {"usr_a", "usr_y"}) raw_member("d-1", u);
  for (auto u : {"usr_a", "usr_z"}) raw_member("g-3", u);

  const auto keys = retire_departed_room_members(*ctx, pool, kThisDevice);

  EXPECT_EQ(open_memberships(), (std::vector<std::string>{"d-1 usr_a", "g-1 usr_a", "g-1 usr_b", "g-2 usr_a",
                                                          "g-2 usr_b", "g-3 usr_a", "g-3 usr_z", "org-1 usr_a",
                                                          "org-1 usr_z"}));
  // Only the rooms issued here move on; d-1 has nobody else left to tell.
  EXPECT_EQ(recipients(keys, devices), (std::set<std::string>{"b1 g-1 1"}));
  EXPECT_EQ(rows("SELECT id, key_epoch FROM chat_rooms ORDER BY id"),
            (Rows{{"d-1", "1"}, {"g-1", "1"}, {"g-2", "0"}, {"g-3", "0"}, {"org-1", "0"}}));
  // Done already: a second pass changes nothing.
  EXPECT_TRUE(retire_departed_room_members(*ctx, pool, kThisDevice).empty());
  EXPECT_EQ(one("SELECT key_epoch FROM chat_rooms WHERE id = 'g-1'"), "1");
}

TEST_F(DepartedMembers, NobodyLeavesWhileTheRosterHoldsNoActiveMember) {
  add_device(here);
  add_device(b1);
  raw_room("g-1", "group", "usr_a");
  for (auto u : {"usr_a", "usr_b"}) raw_member("g-1", u);
  const std::vector<std::vector<std::pair<std::string, std::string>>> rosters = {
      {}, {{"usr_a", "removed"}, {"usr_b", "invited"}}, {{"usr_b", "inactive"}}};
  for (const auto& r : rosters) {
    roster(r);
    EXPECT_TRUE(retire_departed_room_members(*ctx, pool, kThisDevice).empty()) << r.size();
    EXPECT_EQ(open_memberships(), (std::vector<std::string>{"g-1 usr_a", "g-1 usr_b"})) << r.size();
  }
  EXPECT_EQ(one("SELECT key_epoch FROM chat_rooms WHERE id = 'g-1'"), "0");
}

// Two members of one room leave at once: the room moves on once per member, and the last epoch's
// key reaches only the member who stays.
TEST_F(DepartedMembers, TwoDepartedMembersOfOneRoomMoveItOnTwice) {
  for (const auto* d : {&here, &b1, &y1, &z1}) add_device(*d);
  roster({{"usr_a", "active"}, {"usr_b", "active"}});
  raw_room("g-1", "group", "usr_a");
  for (auto u : {"usr_a", "usr_b", "usr_y", "usr_z"}) raw_member("g-1", u);

  const auto got = recipients(retire_departed_room_members(*ctx, pool, kThisDevice), devices);

  EXPECT_EQ(one("SELECT key_epoch FROM chat_rooms WHERE id = 'g-1'"), "2");
  EXPECT_EQ(open_memberships(), (std::vector<std::string>{"g-1 usr_a", "g-1 usr_b"}));
  std::set<std::string> latest;
  for (const auto& r : got)
    if (r.ends_with(" 2")) latest.insert(r);
  EXPECT_EQ(latest, (std::set<std::string>{"b1 g-1 2"}));
  EXPECT_TRUE(got.contains("b1 g-1 1"));
  // Whichever left first got none; the other still got the first rotation's key.
  EXPECT_EQ(got.size(), 3u) << ::testing::PrintToString(got);
}

// The whole runs only while LAN sync runs, and its keys leave through the running session.
TEST_F(DepartedMembers, OnlyWhileSyncRunsAndTheKeysLeaveThroughTheSession) {
  add_device(here);
  add_device(b1);
  roster({{"usr_a", "active"}, {"usr_b", "active"}});
  raw_room("g-1", "group", "usr_a");
  for (auto u : {"usr_a", "usr_b", "usr_z"}) raw_member("g-1", u);

  auto host = std::make_shared<local_sync::LanSyncHost>();
  host->context = ctx;
  host->active_database = std::make_shared<db::ActiveDatabase>();
  host->active_database->set(db::DatabaseInfo{"org-1", t.path().string()});
  boost::asio::io_context io;
  host->executor = io.get_executor();
  auto state = std::make_shared<local_sync::RwLocked<local_sync::CoordinatorState>>();

  local_sync::CoordinatorConfig config;
  config.app = host;
  config.device_id = kThisDevice;
  config.organization_id = "org-1";
  struct Case {
    const char* name;
    bool configured, running;
  };
  for (const Case c : {Case{"never started", false, false}, Case{"stopped", true, false}}) {
    {
      auto cs = state->try_write();
      ASSERT_TRUE(cs);
      if (c.configured) (*cs)->config = config;
      (*cs)->running = c.running;
    }
    prune_departed_room_members(host->executor, pool, state);
    io.run();
    io.restart();
    EXPECT_EQ(open_memberships(), (std::vector<std::string>{"g-1 usr_a", "g-1 usr_b", "g-1 usr_z"})) << c.name;
  }

  // Running as a member's device: the new key waits on the session's queue up to the host.
  auto [outgoing, up] = local_sync::make_channel<local_sync::SyncMessage>(8);
  auto [stop, stopped] = local_sync::make_stop_channel();
  {
    auto cs = state->try_write();
    ASSERT_TRUE(cs);
    (*cs)->running = true;
    (*cs)->client = local_sync::SyncClientHandle{std::move(stop), std::move(outgoing), nullptr};
  }
  prune_departed_room_members(host->executor, pool, state);
  io.run();
  EXPECT_EQ(open_memberships(), (std::vector<std::string>{"g-1 usr_a", "g-1 usr_b"}));
  std::vector<local_sync::SyncMessage> sent;
  while (auto m = up.try_recv()) sent.push_back(std::move(*m));
  EXPECT_EQ(recipients(sent, devices), (std::set<std::string>{"b1 g-1 1"}));
}

// On the hosting device right after a removal dropped every connection: the room's announcement of
// the removal and its new key both wait in the host's queues for the member's device that stays,
// none for the removed member, whose directory row the removal deleted.
TEST_F(DepartedMembers, ARemovedMembersRoomAnnouncesItAndItsNewKeyWaitsForTheDeviceThatIsAway) {
  for (const auto* d : {&here, &b1}) add_device(*d);
  raw_room("g-1", "group", "usr_a");
  for (auto u : {"usr_a", "usr_b"}) raw_member("g-1", u);
  // The announcement is of z's membership row under the id every device gives it.
  t.sql("INSERT INTO chat_room_members (id, room_id, user_id, role) VALUES ('" + membership_id("g-1", "usr_z") +
        "', 'g-1', 'usr_z', 'member')");
  create_room_key(*keyring, pool, "g-1", "usr_a");
  ASSERT_TRUE(load_room_key(*keyring, "g-1", 0));

  auto host = std::make_shared<local_sync::LanSyncHost>();
  host->context = ctx;
  host->active_database = std::make_shared<db::ActiveDatabase>();
  host->active_database->set(db::DatabaseInfo{"org-1", t.path().string()});
  auto server = std::make_shared<local_sync::RwLocked<local_sync::SyncServerState>>();
  (*server->try_write())->pool = pool;
  auto state = std::make_shared<local_sync::RwLocked<local_sync::CoordinatorState>>();
  {
    auto cs = state->try_write();
    ASSERT_TRUE(cs);
    local_sync::CoordinatorConfig config;
    config.app = host;
    config.device_id = kThisDevice;
    config.organization_id = "org-1";
    (*cs)->config = config;
    (*cs)->running = true;
    (*cs)->server = local_sync::SyncServerHandle{local_sync::make_stop_channel().first, server, 0};
  }
  boost::asio::io_context io;
  boost::asio::co_spawn(io, close_member_out_of_chat(*ctx, pool, state, std::string(kThisDevice), "usr_z", host->log),
                        boost::asio::detached);
  io.run();

  EXPECT_EQ(open_memberships(), (std::vector<std::string>{"g-1 usr_a", "g-1 usr_b"}));
  EXPECT_EQ(one("SELECT key_epoch FROM chat_rooms WHERE id = 'g-1'"), "1");
  EXPECT_EQ(rows("SELECT for_device_id, room_id, key_epoch FROM chat_room_key_queue"), (Rows{{"b1", "g-1", "1"}}));
  const Rows queued = rows("SELECT target_device_id, CAST(sealed_envelope AS TEXT) FROM chat_delivery_queue");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0][0], "b1");
  auto envelope = deserialize_chat_envelope(queued[0][1]);
  ASSERT_TRUE(envelope) << envelope.error();
  EXPECT_EQ(envelope->kind, "member_removed");
  EXPECT_EQ(envelope->room_id, "g-1");
  EXPECT_EQ(envelope->key_epoch, 0) << "sealed under the key the staying device holds";
  // The sender's outbox keeps it too, until the device's acknowledgement.
  EXPECT_EQ(rows("SELECT target_device_id FROM chat_outbox"), (Rows{{"b1"}}));
}

}  // namespace
}  // namespace kalvoro::chat
