// Team chat on the LAN lab with each device brought up as the window brings it up: signed in, the
// practice opened and its roster read, the encryption set-up passed (a new key, published), LAN sync
// started under the id the page makes and this device's identity asked of the platform at once; a
// member's device then takes the invitation code on the sync page while sync runs. Also the order of
// a device driven headless, which joins before it passes the encryption set-up. No device is vouched
// for by hand and none is started again: whatever trust the devices end with is what the program
// made of that road.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "replication/lan_lab_case.hpp"
#include "replication/lan_lab_chat.hpp"

namespace kalvoro::local_sync::lab {
namespace {

// The order a member's device takes: the window's (the encryption set-up first, then sync, the
// identity, and the invitation code last) or a headless device's (the code first, the set-up after
// sync started).
enum class Road { Window, JoinFirst };

std::string road_name(const ::testing::TestParamInfo<Road>& info) {
  return info.param == Road::Window ? "TheWindowsOrder" : "JoinedBeforeTheEncryptionSetUp";
}

// A practice of the lab's cloud whose devices are brought up as the window does it.
struct WindowPractice {
  explicit WindowPractice(LanLab& lab) : lab(lab) {}
  ~WindowPractice() { ::unsetenv("KALVORO_TEST_PLATFORM_IDENTITY_KEY"); }
  LanLab& lab;
  testing::LabCloud* cloud = nullptr;
  std::vector<LabNode*> nodes;                // [0] the owner's, hosting
  std::map<std::string, std::string> emails;  // by label
  std::map<std::string, std::string> users;   // by label

  // The cloud with the members of `labels` on the roster ([0] the owner), trusted as the platform
  // that signs device identities by every node started afterwards.
  void roster(const std::vector<std::string>& labels) {
    auto started = lab.start_cloud();
    ASSERT_TRUE(started) << started.error();
    cloud = *started;
    auto key = cloud->control("GET", "/__control/platform-identity-key", Json::object());
    ASSERT_TRUE(key && key->contains("publicKey")) << (key ? key->dump() : key.error());
    ::setenv("KALVORO_TEST_PLATFORM_IDENTITY_KEY", (*key)["publicKey"].get<std::string>().c_str(), 1);
    std::vector<std::pair<std::string, std::string>> members;
    for (std::size_t i = 0; i < labels.size(); ++i) {
      emails[labels[i]] = labels[i] + "@lab.test";
      auto user = cloud->add_user(emails[labels[i]], std::string(kPassword));
      ASSERT_TRUE(user) << user.error();
      users[labels[i]] = *user;
      members.emplace_back(*user, i == 0 ? "owner" : "member");
    }
    ASSERT_TRUE(cloud->set_members(std::string(kPracticeOrg), members));
  }

  Json call(LabNode& node, const std::string& cmd, const Json& args = Json::object()) {
    auto answer = node.call(cmd, args, 180s);
    EXPECT_TRUE(answer) << node.label() << " " << cmd << ": " << answer.error() << "\n" << node.log();
    return answer ? *answer : Json();
  }

  // Started and signed in, the practice's database open and its roster read.
  LabNode* start(const std::string& label) {
    auto made = lab.add_device(label);
    EXPECT_TRUE(made) << made.error();
    if (!made) return nullptr;
    LabNode& node = **made;
    nodes.push_back(&node);
    EXPECT_TRUE(node.start());
    auto user = node.sign_in(emails[label]);
    EXPECT_TRUE(user) << user.error() << "\n" << node.log();
    call(node, "switch_organization_database", {{"organizationId", kPracticeOrg}});
    call(node, "org_member_mirror_set");
    return &node;
  }

  // The encryption set-up: nothing was sent to this device, so a new key, published and offered.
  void pass_gate(LabNode& node) {
    EXPECT_EQ(call(node, "crypto_bootstrap_status").value("bootstrapped", true), false);
    call(node, "crypto_consume_pending_envelopes");
    EXPECT_TRUE(call(node, "crypto_bootstrap").contains("devicePublicKey"));
    call(node, "crypto_publish_identity_key");
    call(node, "crypto_enroll_peers");
  }

  // What the frame does once it shows: sync started under the page's id, then the identity asked
  // for the id the running sync reports.
  void start_sync(LabNode& node) {
    call(node, "local_sync_start", {{"deviceId", node.label()},
                                    {"organizationId", kPracticeOrg},
                                    {"deviceName", nullptr},
                                    {"userId", users[node.label()]},
                                    {"userDisplayName", node.label()}});
  }
  void provision(LabNode& node) {
    const std::string lan_id = call(node, "local_sync_status").value("device_id", "");
    EXPECT_EQ(lan_id, node.label());
    auto token = cloud->control("POST", "/__control/token",
                                Json{{"email", emails[node.label()]}, {"deviceId", node.fingerprint()}});
    ASSERT_TRUE(token && token->contains("accessToken")) << (token ? token->dump() : token.error());
    call(node, "chat_provision_device_identity",
         {{"accessToken", (*token)["accessToken"]}, {"deviceId", lan_id}, {"organizationId", kPracticeOrg}});
  }
  void join(LabNode& node, const std::string& code) {
    call(node, "local_sync_join_with_invite", {{"inviteCode", code}});
  }

  // The owner's device, which makes the practice's first key and hosts.
  void open_practice(const std::string& label) {
    LabNode* owner = start(label);
    ASSERT_TRUE(owner);
    pass_gate(*owner);
    start_sync(*owner);
    ASSERT_NO_FATAL_FAILURE(provision(*owner));
  }

  // The steps of a member's device after its start, in the road's order: those until the device can
  // be admitted (the owner's window shows the member online once it is), and the rest.
  void steps_until_admitted(LabNode& node, Road road, const std::string& code) {
    if (road == Road::Window) {
      pass_gate(node);
      start_sync(node);
      provision(node);
      join(node, code);
    } else {
      join(node, code);
      start_sync(node);
    }
  }
  void remaining_steps(LabNode& node, Road road) {
    if (road == Road::JoinFirst) {
      pass_gate(node);
      provision(node);
    }
  }
  void member_steps(LabNode& node, Road road, const std::string& code) {
    steps_until_admitted(node, road, code);
    remaining_steps(node, road);
  }

  std::string invite() {
    LabNode& host = *nodes[0];
    const Json made = poll_until<Json>(
        [&] {
          auto code = host.call("local_sync_create_invite", {{"deviceId", host.label()}});
          return code ? *code : Json();
        },
        [](const Json& code) { return code.is_object() && code.contains("code"); }, 60s);
    EXPECT_TRUE(made.is_object() && made.contains("code")) << host.log();
    return made.is_object() && made.contains("code") ? made["code"].get<std::string>() : std::string();
  }

  // The member's device connected to the owner's, as the owner's window then shows it online.
  void connected(LabNode& member) {
    LabNode& host = *nodes[0];
    const auto s = wait_until_following(member, host.label(), 90s);
    ASSERT_TRUE(follows(s, host.label())) << s.dump() << "\n" << chat_state(member) << chat_state(host);
  }

  // Until the owner's device lists a device of the member of `label` among its peers: admitted, the
  // device shows that member online in the owner's window.
  bool shown_online(const std::string& label, std::chrono::milliseconds limit) {
    LabNode& host = *nodes[0];
    const Json peers = poll_until<Json>(
        [&] {
          auto p = host.call("local_sync_get_peers");
          return p ? *p : Json();
        },
        [&](const Json& p) {
          return p.is_array() && std::any_of(p.begin(), p.end(), [&](const Json& x) {
                   return x.value("user_id", Json()) == users[label];
                 });
        },
        limit);
    return peers.is_array() && std::any_of(peers.begin(), peers.end(),
                                           [&](const Json& x) { return x.value("user_id", Json()) == users[label]; });
  }

  // The group the owner makes in the "New group" dialog with the members of `labels`, and its first
  // message; the room's id.
  std::string new_group(const std::vector<std::string>& labels, const std::string& text) {
    LabNode& owner = *nodes[0];
    Json ids = Json::array();
    for (const auto& l : labels) ids.push_back(users[l]);
    auto group = owner.call("chat_create_group_room", {{"title", "Front desk"}, {"memberUserIds", ids}});
    EXPECT_TRUE(group) << group.error() << "\n" << owner.log();
    if (!group) return {};
    const std::string room = (*group)["id"];
    EXPECT_TRUE(send_text(owner, room, text).is_object());
    return room;
  }
};

// The room's title in the member's room list, or "" while the list does not hold it.
std::string listed_title(LabNode& node, const std::string& room) {
  auto rooms = node.call("chat_list_rooms");
  if (!rooms || !rooms->is_array()) return {};
  for (const auto& s : *rooms)
    if (s.contains("room") && s["room"].value("id", "") == room)
      return s["room"]["title"].is_string() ? s["room"]["title"].get<std::string>() : std::string("<untitled>");
  return {};
}

// The texts of the room the member reads through the gateway, oldest first: those this device could
// open; none while the room is unknown here.
std::vector<std::string> opened_texts(LabNode& node, const std::string& room) {
  auto listed = node.call("chat_list_messages", {{"roomId", room}, {"limit", 100}});
  std::vector<std::pair<std::string, std::string>> by_time;
  for (const auto& m : listed && listed->is_array() ? *listed : Json::array())
    if (!m.value("body_unavailable", true) && m["body"].is_string())
      by_time.emplace_back(m.value("sent_at", ""), m["body"].get<std::string>());
  std::stable_sort(by_time.begin(), by_time.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<std::string> out;
  for (auto& [at, text] : by_time) out.push_back(std::move(text));
  return out;
}

// Within `limit`: the member's room list holds the group under its title and the member reads its
// message there.
void reaches(LabNode& member, LabNode& owner, const std::string& room, const std::string& text,
             std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  const auto left = [&] {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()),
                    std::chrono::milliseconds(1));
  };
  const std::string title = poll_until<std::string>([&] { return listed_title(member, room); },
                                                    [](const std::string& t) { return !t.empty(); }, left());
  EXPECT_EQ(title, "Front desk") << chat_state(member) << chat_state(owner);
  const auto read = poll_until<std::vector<std::string>>(
      [&] { return opened_texts(member, room); },
      [&](const std::vector<std::string>& t) { return t == std::vector<std::string>{text}; }, left());
  EXPECT_EQ(read, std::vector<std::string>{text}) << chat_state(member) << chat_state(owner);
}

// Nothing of the room on a device whose member is not in it: not listed, no room row, no message.
void holds_nothing_of(LabNode& outsider, const std::string& room) {
  EXPECT_EQ(listed_title(outsider, room), "");
  EXPECT_EQ(query_rows(outsider, "SELECT COUNT(*) FROM chat_rooms WHERE id = ?", {room}), kNone);
  EXPECT_EQ(query_rows(outsider, "SELECT COUNT(*) FROM chat_messages WHERE room_id = ?", {room}), kNone);
}

class LanLabChatWindow : public ::testing::TestWithParam<Road> {};

// The owner makes a group with one member in the window's "New group" dialog while that member's
// device is connected, and writes to it: within ten seconds the member's device lists the group and
// its member reads the message; the device of a member left out holds nothing of it, and the owner's
// outbox empties on the acknowledgement.
TEST_P(LanLabChatWindow, AGroupMadeWhileTheMembersDeviceIsConnectedReachesItWithinTenSeconds) {
  LAB_OR_SKIP(lab);
  WindowPractice practice{lab};
  ASSERT_NO_FATAL_FAILURE(practice.roster({"lab-a", "lab-b", "lab-c"}));
  ASSERT_NO_FATAL_FAILURE(practice.open_practice("lab-a"));
  LabNode& a = *practice.nodes[0];
  for (const std::string label : {"lab-b", "lab-c"}) {
    const std::string code = practice.invite();
    ASSERT_FALSE(code.empty());
    LabNode* member = practice.start(label);
    ASSERT_TRUE(member);
    ASSERT_NO_FATAL_FAILURE(practice.member_steps(*member, GetParam(), code));
  }
  LabNode& b = *practice.nodes[1];
  LabNode& c = *practice.nodes[2];
  ASSERT_NO_FATAL_FAILURE(practice.connected(b));
  ASSERT_NO_FATAL_FAILURE(practice.connected(c));

  const std::string room = practice.new_group({"lab-b"}, "Hello front desk");
  ASSERT_FALSE(room.empty());
  reaches(b, a, room, "Hello front desk", 10s);
  holds_nothing_of(c, room);
  EXPECT_EQ(wait_for_empty_outbox(a), kNone) << chat_state(a);
}

// The owner makes the group the moment the member shows online, when her device has just been
// admitted: before its own directory row reached the owner's (the window's road), or before it even
// passed the encryption set-up (the headless one). Once it follows the owner's device with its row
// there, the room, its key and the message reach it within ten seconds; a member left out gets
// nothing.
TEST_P(LanLabChatWindow, AGroupMadeTheMomentTheMemberShowsOnlineReachesHerDeviceOnceItConnects) {
  LAB_OR_SKIP(lab);
  WindowPractice practice{lab};
  ASSERT_NO_FATAL_FAILURE(practice.roster({"lab-a", "lab-b", "lab-c"}));
  ASSERT_NO_FATAL_FAILURE(practice.open_practice("lab-a"));
  LabNode& a = *practice.nodes[0];
  const std::string outsider_code = practice.invite();
  LabNode* outsider = practice.start("lab-c");
  ASSERT_TRUE(outsider);
  ASSERT_NO_FATAL_FAILURE(practice.member_steps(*outsider, GetParam(), outsider_code));
  ASSERT_NO_FATAL_FAILURE(practice.connected(*outsider));

  const std::string code = practice.invite();
  LabNode* made = practice.start("lab-b");
  ASSERT_TRUE(made);
  LabNode& b = *made;
  ASSERT_NO_FATAL_FAILURE(practice.steps_until_admitted(b, GetParam(), code));
  ASSERT_TRUE(practice.shown_online("lab-b", 90s)) << "the member's device never shows among the owner's peers\n"
                                            << chat_state(a) << chat_state(b);
  const std::string room = practice.new_group({"lab-b"}, "Hello front desk");
  ASSERT_FALSE(room.empty());
  ASSERT_NO_FATAL_FAILURE(practice.remaining_steps(b, GetParam()));
  ASSERT_NO_FATAL_FAILURE(practice.connected(b));
  reaches(b, a, room, "Hello front desk", 10s);
  holds_nothing_of(*outsider, room);
  EXPECT_EQ(wait_for_empty_outbox(a), kNone) << chat_state(a);
}

// The group is made the moment the member shows online, before her device is known here, and
// written to only once her device follows the owner's: the room's key reaches her device on its own,
// so that message opens there within ten seconds.
TEST_P(LanLabChatWindow, AGroupMadeBeforeTheMembersDeviceIsKnownAndWrittenToLaterReachesIt) {
  LAB_OR_SKIP(lab);
  WindowPractice practice{lab};
  ASSERT_NO_FATAL_FAILURE(practice.roster({"lab-a", "lab-b"}));
  ASSERT_NO_FATAL_FAILURE(practice.open_practice("lab-a"));
  LabNode& a = *practice.nodes[0];
  const std::string code = practice.invite();
  LabNode* made = practice.start("lab-b");
  ASSERT_TRUE(made);
  LabNode& b = *made;
  ASSERT_NO_FATAL_FAILURE(practice.steps_until_admitted(b, GetParam(), code));
  ASSERT_TRUE(practice.shown_online("lab-b", 90s)) << chat_state(a) << chat_state(b);
  Json ids = Json::array({practice.users["lab-b"]});
  auto group = a.call("chat_create_group_room", {{"title", "Front desk"}, {"memberUserIds", ids}});
  ASSERT_TRUE(group) << group.error();
  const std::string room = (*group)["id"];
  ASSERT_NO_FATAL_FAILURE(practice.remaining_steps(b, GetParam()));
  ASSERT_NO_FATAL_FAILURE(practice.connected(b));
  // Her device's row trusted on the owner's first, as the owner's window then shows her reached.
  const Json trusted = poll_until<Json>(
      [&] { return query_rows(a, "SELECT identity_verified FROM org_device_keys WHERE id = ?", {b.label()}); },
      [](const Json& r) { return r == Json::parse("[[1]]"); }, 30s);
  ASSERT_EQ(trusted, Json::parse("[[1]]")) << chat_state(a) << chat_state(b);
  ASSERT_TRUE(send_text(a, room, "Hello front desk").is_object());
  reaches(b, a, room, "Hello front desk", 10s);
  EXPECT_EQ(wait_for_empty_outbox(a), kNone) << chat_state(a);
}

INSTANTIATE_TEST_SUITE_P(LanLabChat, LanLabChatWindow, ::testing::Values(Road::Window, Road::JoinFirst), road_name);

}  // namespace
}  // namespace kalvoro::local_sync::lab
