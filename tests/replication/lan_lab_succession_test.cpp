// The owner's hosting device is killed in a practice of three: the election makes a member's device
// the host, and the other member's device, which the killed host had admitted by invitation, is
// admitted by its successor on its directory row and the identity assertion the platform signed.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "replication/lan_lab_case.hpp"
#include "replication/lan_lab_practice.hpp"
#include "replication/lan_lab_vouch.hpp"
#include "support/lan_lab.hpp"
#include "support/test_platform.hpp"

namespace kalvoro::local_sync::lab {
namespace {

bool leads(const Json& s) { return s.is_object() && s.value("status", "") == "Leader" && s.value("is_leader", false); }

bool wait_for_following_a(LabNode& node) { return follows(wait_until_following(node, "lab-a", 30s), "lab-a"); }

TEST(LanLabTest, AKilledHostsSuccessorAdmitsTheOtherMemberOnItsDirectoryRowAndAssertion) {
  LAB_OR_SKIP(lab);
  // Every node started from here trusts this platform's key in place of the compiled-in one.
  kalvoro::testing::TestPlatform platform;
  LabPractice practice{lab, {}, {}};
  ASSERT_NO_FATAL_FAILURE(practice.open({"lab-a", "lab-b", "lab-c"}));
  LabNode& a = *practice.nodes[0];
  LabNode& b = *practice.nodes[1];
  LabNode& c = *practice.nodes[2];

  // Each member's device makes its key and holds the assertion the platform minted for its member
  // and that key; started again, LAN sync publishes its directory row with both, and the rows reach
  // the other member through a.
  for (LabNode* node : {&b, &c}) {
    std::string token;
    ASSERT_NO_FATAL_FAILURE(vouch_member_device(platform, *node, practice.emails[node->label()], token));
    const Json attached = poll_until<Json>(
        [&] { return query_rows(*node, "SELECT identity_assertion FROM org_device_keys WHERE id = ?", {node->label()}); },
        [&](const Json& r) { return r == Json::array({Json::array({token})}); }, 20s);
    ASSERT_EQ(attached, Json::array({Json::array({token})})) << node->log();
    ASSERT_TRUE(wait_for_following_a(*node)) << node->log();
  }
  for (auto [holder, other] : {std::pair{&b, &c}, std::pair{&c, &b}}) {
    const Json row = poll_until<Json>(
        [&] {
          return query_rows(*holder, "SELECT count(*) FROM org_device_keys WHERE id = ? AND identity_assertion IS NOT NULL",
                            {other->label()});
        },
        [](const Json& r) { return r == Json::parse("[[1]]"); }, 30s);
    ASSERT_EQ(row, Json::parse("[[1]]")) << holder->label() << " lacks the directory row of " << other->label() << "\n"
                                         << holder->log();
  }

  // What each member logs from here on: a member that briefly hosted while it restarted its sync may
  // have refused the other before the rows had crossed.
  const std::size_t b_mark = b.log().size(), c_mark = c.log().size();
  a.kill9();
  // One member takes over once a's entry expires and the other follows it. Both may claim the lead for
  // a moment before the election settles, and a pair seen once may still give way to the other, so the
  // pair is taken only once the same member has led with the other following for eight polls (2 s).
  LabNode* host = nullptr;
  LabNode* seen = nullptr;
  int held = 0;
  const bool settled = poll_until<bool>(
      [&] {
        LabNode* now = nullptr;
        for (auto [lead, other] : {std::pair{&b, &c}, std::pair{&c, &b}})
          if (leads(sync_status(*lead)) && follows(sync_status(*other), lead->label())) now = lead;
        held = now != nullptr && now == seen ? held + 1 : 1;
        seen = now;
        host = now != nullptr && held >= 8 ? now : nullptr;
        return host != nullptr;
      },
      [](const bool& found) { return found; }, 90s);
  ASSERT_TRUE(settled) << "no member hosts with the other following\n---- b\n" << b.log() << "\n---- c\n" << c.log();
  LabNode& member = host == &b ? c : b;
  EXPECT_TRUE(host->wait_for_log("[LocalSync] admitted " + member.label() + " on its directory row", 10s)) << host->log();
  const std::string since_kill = host->log().substr(host == &b ? b_mark : c_mark);
  EXPECT_EQ(since_kill.find("handshake refused: device " + member.label()), std::string::npos) << since_kill;

  const Json host_status = poll_until<Json>([&] { return sync_status(*host); },
                                            [](const Json& s) { return s.value("peer_count", 0) == 1; }, 20s);
  EXPECT_EQ(host_status.value("peer_count", 0), 1) << host_status.dump();
  auto peers = member.call("local_sync_get_peers");
  ASSERT_TRUE(peers) << peers.error();
  bool sees_host = false;
  for (const auto& p : *peers) sees_host = sees_host || p.value("device_id", "") == host->label();
  EXPECT_TRUE(sees_host) << peers->dump();

  // Rows cross through the new host both ways.
  const std::string from_member = create_patient(member, "Sucesion");
  ASSERT_FALSE(from_member.empty());
  EXPECT_TRUE(holds_patient(*host, from_member)) << host->log();
  const std::string from_host = create_patient(*host, "Anfitrion");
  ASSERT_FALSE(from_host.empty());
  EXPECT_TRUE(holds_patient(member, from_host)) << member.log();
}

}  // namespace
}  // namespace kalvoro::local_sync::lab
