// The owner's administration of the practice's devices on the LAN lab, with real kalvoro-node
// processes: a member's device revoked on the hosting device is cut off and turned away as revoked,
// and let in again once restored; a member removed from the practice loses their devices and their
// rooms' keys; a replaced network key reaches both connected members, which go on replicating under it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "replication/lan_lab_case.hpp"
#include "replication/lan_lab_chat.hpp"
#include "replication/lan_lab_practice.hpp"
#include "replication/lan_lab_vouch.hpp"
#include "support/lan_lab.hpp"
#include "support/test_platform.hpp"

namespace kalvoro::local_sync::lab {
namespace {

// What the current run logged after `mark` characters.
std::string log_since(const LabNode& node, std::size_t mark) {
  const std::string all = node.log();
  return all.size() > mark ? all.substr(mark) : std::string();
}

bool logs_since(const LabNode& node, std::size_t mark, const std::string& text, std::chrono::milliseconds limit) {
  return poll_until<bool>([&] { return log_since(node, mark).find(text) != std::string::npos; },
                          [](const bool& seen) { return seen; }, limit);
}

// The member's device makes its key and keeps the assertion the platform minted for its member and
// that key; LAN sync started again publishes its directory row with both, and the row reaches the
// host. Revoking deletes that row, so the device is then judged on it and turned away as revoked.
void publish_directory_row(const kalvoro::testing::TestPlatform& platform, LabPractice& practice, LabNode& node) {
  LabNode& host = *practice.nodes[0];
  auto made = node.call("crypto_bootstrap");
  ASSERT_TRUE(made && made->contains("devicePublicKey")) << (made ? made->dump() : made.error()) << "\n" << node.log();
  auto user = node.sign_in(practice.emails[node.label()]);
  ASSERT_TRUE(user) << user.error();
  std::string token;
  ASSERT_NO_FATAL_FAILURE(
      keep_vouched_assertion(platform, node, *user, (*made)["devicePublicKey"].get<std::string>(), token));
  const Json with_token = Json::array({Json::array({token})});
  const Json on_host = poll_until<Json>(
      [&] {
        return query_rows(host, "SELECT identity_assertion FROM org_device_keys WHERE id = ? AND is_deleted = 0",
                          {node.label()});
      },
      [&](const Json& r) { return r == with_token; }, 30s);
  ASSERT_EQ(on_host, with_token) << node.log() << "\n---- host\n" << host.log();
  const Json s = wait_until_following(node, host.label(), 30s);
  ASSERT_TRUE(follows(s, host.label())) << s.dump() << "\n" << node.log();
}

// The host leads with the member's device connected, and that device follows it.
bool hosts_for(LabNode& host, LabNode& member) {
  const Json h = sync_status(host);
  return h.value("status", "") == "Leader" && h.value("peer_count", 0) == 1 &&
         follows(sync_status(member), host.label());
}

bool refused_as(const Json& status, const std::string& device, const std::string& reason) {
  if (!status.is_object() || !status.contains("admission_refusals")) return false;
  for (const auto& r : status["admission_refusals"])
    if (r.value("deviceId", "") == device && r.value("reason", "") == reason) return true;
  return false;
}

std::string last_error(const Json& status) {
  return status.is_object() && status.value("last_error", Json()).is_string() ? status["last_error"].get<std::string>()
                                                                             : std::string();
}

// The member's status once it shows it was turned away as revoked; the last one read otherwise.
Json status_once_refused(LabNode& member) {
  return poll_until<Json>([&] { return sync_status(member); },
                          [](const Json& s) { return last_error(s).starts_with("ADMISSION_REFUSED:revoked"); }, 40s);
}

// The host's status once it lists `device` among the devices it turned away as revoked.
Json status_once_refusing(LabNode& host, const std::string& device) {
  return poll_until<Json>([&] { return sync_status(host); },
                          [&](const Json& s) { return refused_as(s, device, "revoked"); }, 10s);
}

Json authorized_entry(LabNode& host, const std::string& device) {
  auto listed = host.call("local_sync_list_authorized_devices");
  EXPECT_TRUE(listed && listed->is_array()) << (listed ? listed->dump() : listed.error());
  if (!listed || !listed->is_array()) return {};
  for (const auto& d : *listed)
    if (d.value("device_id", "") == device) return d;
  return {};
}

TEST(LanLabTest, ARevokedMembersDeviceIsCutOffRefusedAsRevokedAndLetInAgainOnceRestored) {
  LAB_OR_SKIP(lab);
  // Every node started from here trusts this platform's key in place of the compiled-in one.
  kalvoro::testing::TestPlatform platform;
  LabPractice practice{lab, {}, {}};
  ASSERT_NO_FATAL_FAILURE(practice.open({"lab-a", "lab-b"}));
  LabNode& a = *practice.nodes[0];
  LabNode& b = *practice.nodes[1];
  // The owner's device signs its removals with its own sync secret.
  auto own_key = a.call("crypto_bootstrap");
  ASSERT_TRUE(own_key) << own_key.error() << "\n" << a.log();
  ASSERT_NO_FATAL_FAILURE(publish_directory_row(platform, practice, b));
  // The member's device counts its own row and so announces as much as the host counts: the host
  // keeps hosting on the smaller id, and once it revokes the device that device takes no part.
  ASSERT_TRUE(poll_until<bool>([&] { return hosts_for(a, b); }, [](const bool& v) { return v; }, 45s))
      << sync_status(a).dump() << "\n" << sync_status(b).dump() << "\n" << b.log() << "\n---- a\n" << a.log();

  const std::size_t a_mark = a.log().size(), b_mark = b.log().size();
  auto revoked = a.call("local_sync_revoke_device", {{"deviceId", b.label()}});
  ASSERT_TRUE(revoked) << revoked.error() << "\n" << a.log();
  EXPECT_EQ(*revoked, 1) << "its one invitation";

  // Cut off, then turned away at each try with the reason its status shows.
  const Json b_refused = status_once_refused(b);
  ASSERT_TRUE(last_error(b_refused).starts_with("ADMISSION_REFUSED:revoked"))
      << b_refused.dump() << "\n" << log_since(b, b_mark) << "\n---- a\n" << a.log();
  const Json a_refusing = status_once_refusing(a, b.label());
  EXPECT_TRUE(refused_as(a_refusing, b.label(), "revoked")) << a_refusing.dump();
  EXPECT_NE(log_since(a, a_mark).find("revoked; dropping " + b.label()), std::string::npos) << log_since(a, a_mark);
  // The revoked device, announcing its own row, never took the hosting over.
  EXPECT_EQ(log_since(a, a_mark).find("State change: is_leader=false"), std::string::npos) << log_since(a, a_mark);
  EXPECT_EQ(sync_status(a).value("status", ""), "Leader");
  EXPECT_TRUE(authorized_entry(a, b.label()).value("revoked_at", Json()).is_string())
      << authorized_entry(a, b.label()).dump();
  EXPECT_EQ(query_rows(a, "SELECT is_deleted FROM org_device_keys WHERE id = ?", {b.label()}), Json::parse("[[1]]"));
  // Written on the host while the device is out: it comes with the catch-up once it is back.
  const std::string while_out = create_patient(a, "Revocado");
  ASSERT_FALSE(while_out.empty());

  // Restored: admitted again by its invitation, its refusal gone, and rows flow again.
  auto restored = a.call("local_sync_unrevoke_device", {{"deviceId", b.label()}});
  ASSERT_TRUE(restored) << restored.error() << "\n" << a.log();
  EXPECT_GE(*restored, 1);
  // Its status names the host all along; the refusal it shows goes with its next admission.
  const auto admitted = [&](const Json& s) {
    return follows(s, a.label()) && !last_error(s).starts_with("ADMISSION_REFUSED:");
  };
  const Json back = poll_until<Json>([&] { return sync_status(b); }, admitted, 60s);
  ASSERT_TRUE(admitted(back)) << back.dump() << "\n" << log_since(b, b_mark) << "\n---- a\n" << log_since(a, a_mark);
  EXPECT_FALSE(authorized_entry(a, b.label()).value("revoked_at", Json()).is_string());
  const Json a_admitting = poll_until<Json>(
      [&] { return sync_status(a); }, [&](const Json& s) { return !refused_as(s, b.label(), "revoked"); }, 10s);
  EXPECT_FALSE(refused_as(a_admitting, b.label(), "revoked")) << a_admitting.dump();
  EXPECT_TRUE(holds_patient(b, while_out)) << log_since(b, b_mark);
  const std::string after = create_patient(b, "Restituido");
  ASSERT_FALSE(after.empty());
  EXPECT_TRUE(holds_patient(a, after)) << a.log();
}

// The token of the revocation that deleted the directory row of `device`, as the node logged the delete.
Json removal_token(LabNode& node, const std::string& device) {
  return query_rows(node,
                    "SELECT json_extract(data, '$.authority') FROM sync_changelog WHERE entity_type = 'org_device_key' "
                    "AND entity_id = ? AND operation = 'delete'",
                    {device});
}

// Three devices: the owner's h hosts a group it made with the members x and z. The owner removes z's
// member from the practice, and the page has h revoke their devices. z's device is dropped and
// turned away as revoked; x, dropped too, comes back under the replaced network key, takes the
// delete of z's directory row with the token h signed for it, learns that z left the room and takes
// the room's new key, under which what h sends next reaches x and never z.
TEST(LanLabTest, AMemberRemovedFromThePracticeLosesTheirDevicesAndTheKeysOfTheirRooms) {
  LAB_OR_SKIP(lab);
  ChatPractice chat{lab};
  ASSERT_NO_FATAL_FAILURE(chat.open({"lab-h", "lab-x", "lab-z"}));
  LabNode& h = chat.node("lab-h");
  LabNode& x = chat.node("lab-x");
  LabNode& z = chat.node("lab-z");
  const std::string room = chat.group_reaches(h, {"lab-x", "lab-z"}, "welcome aboard");
  ASSERT_FALSE(room.empty());

  const std::size_t h_mark = h.log().size(), z_mark = z.log().size();
  ASSERT_NO_FATAL_FAILURE(chat.remove_from_roster("lab-z"));
  auto revoked = h.call("local_sync_revoke_devices_for_user", {{"userId", chat.users["lab-z"]}});
  ASSERT_TRUE(revoked) << revoked.error() << "\n" << h.log();
  EXPECT_GE(*revoked, 1) << "its directory row and invitation";

  const Json z_refused = status_once_refused(z);
  EXPECT_TRUE(last_error(z_refused).starts_with("ADMISSION_REFUSED:revoked"))
      << z_refused.dump() << "\n" << log_since(z, z_mark) << "\n---- h\n" << log_since(h, h_mark);
  const Json h_refusing = status_once_refusing(h, z.label());
  EXPECT_TRUE(refused_as(h_refusing, z.label(), "revoked")) << h_refusing.dump();

  // x is dropped with every connection, comes back under the replaced network key, and takes the
  // delete with the token that proves it.
  const Json token = removal_token(h, z.label());
  ASSERT_TRUE(token.is_array() && token.size() == 1u && token[0][0].is_string()) << token.dump();
  const Json x_token =
      poll_until<Json>([&] { return removal_token(x, z.label()); }, [&](const Json& t) { return t == token; }, 40s);
  EXPECT_EQ(x_token, token) << chat_state(x) << chat_state(h);
  EXPECT_EQ(query_rows(x, "SELECT is_deleted FROM org_device_keys WHERE id = ?", {z.label()}), Json::parse("[[1]]"));

  const Json one = Json::parse("[[1]]");
  EXPECT_EQ(wait_for_key_epoch(x, room, 1), one) << chat_state(x) << chat_state(h);
  EXPECT_EQ(key_epoch_on(h, room), one);
  EXPECT_EQ(poll_until<Json>([&] { return chat.membership_open(x, room, "lab-z"); },
                             [](const Json& r) { return r == kNone; }, 30s),
            kNone)
      << chat_state(x) << "\n---- h\n" << log_since(h, h_mark);
  // The devices read the member list later, as the page does from time to time: z is gone already,
  // and the room does not move on again.
  ASSERT_NO_FATAL_FAILURE(chat.refresh_roster(h));
  ASSERT_NO_FATAL_FAILURE(chat.refresh_roster(x));
  const std::vector<std::string> texts{"welcome aboard", "the keys are at the desk"};
  ASSERT_TRUE(send_text(h, room, texts.back()).is_object());
  EXPECT_EQ(wait_for_texts(x, room, texts), rows_of(texts)) << chat_state(x) << chat_state(h);
  EXPECT_EQ(wait_for_empty_outbox(h), kNone) << chat_state(h);
  EXPECT_EQ(key_epoch_on(h, room), one);
  EXPECT_EQ(key_epoch_on(x, room), one);
  EXPECT_EQ(texts_on(z, room), rows_of({"welcome aboard"}));
  EXPECT_EQ(key_epoch_on(z, room), kNone);
}

// Both members are dropped, come back by their invitations and take the new key, each proven under
// the key it held, and go on replicating under the new one.
TEST(LanLabTest, AReplacedNetworkKeyReachesBothConnectedMembersWhichGoOnReplicatingUnderIt) {
  LAB_OR_SKIP(lab);
  LabPractice practice{lab, {}, {}};
  ASSERT_NO_FATAL_FAILURE(practice.open({"lab-a", "lab-b", "lab-c"}));
  LabNode& a = *practice.nodes[0];
  const std::vector<LabNode*> members{practice.nodes[1], practice.nodes[2]};
  const std::string before = create_patient(a, "Antes");
  ASSERT_FALSE(before.empty());
  for (LabNode* m : members) ASSERT_TRUE(holds_patient(*m, before)) << m->log();

  const std::size_t a_mark = a.log().size();
  std::vector<std::size_t> marks;
  for (LabNode* m : members) marks.push_back(m->log().size());
  auto rotated = a.call("local_sync_rotate_org_key", {{"organizationId", kPracticeOrg}});
  ASSERT_TRUE(rotated) << rotated.error() << "\n" << a.log();
  EXPECT_TRUE(logs_since(a, a_mark, "[LocalSync] asked 2 connected peer(s) to rekey", 10s)) << log_since(a, a_mark);
  for (std::size_t i = 0; i < members.size(); ++i) {
    LabNode& m = *members[i];
    EXPECT_TRUE(logs_since(m, marks[i], "[LocalSync] adopted org channel key generation", 40s)) << log_since(m, marks[i]);
    const std::string adopted = log_since(m, marks[i]);
    EXPECT_EQ(adopted.find("keeping the existing one"), std::string::npos) << adopted;
    const Json s = wait_until_following(m, a.label(), 30s);
    ASSERT_TRUE(follows(s, a.label())) << s.dump() << "\n" << adopted;
  }

  const std::string from_host = create_patient(a, "Despues");
  ASSERT_FALSE(from_host.empty());
  for (std::size_t i = 0; i < members.size(); ++i)
    EXPECT_TRUE(holds_patient(*members[i], from_host)) << log_since(*members[i], marks[i]);
  const std::string from_member = create_patient(*members[0], "Miembro");
  ASSERT_FALSE(from_member.empty());
  EXPECT_TRUE(holds_patient(a, from_member)) << log_since(a, a_mark);
  EXPECT_TRUE(holds_patient(*members[1], from_member)) << log_since(*members[1], marks[1]);
}

}  // namespace
}  // namespace kalvoro::local_sync::lab
