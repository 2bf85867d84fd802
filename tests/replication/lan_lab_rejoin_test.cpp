// A joining device killed while it takes in the practice: the host had sent the whole snapshot (of
// several chunks) when the process died, so nothing of it was stored. Started again, the device
// joins with the same code and ends with the whole practice, its invitation claimed once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "replication/lan_lab_case.hpp"
#include "replication/lan_lab_practice.hpp"
#include "support/lan_lab.hpp"

namespace kalvoro::local_sync::lab {
namespace {

constexpr int kPatients = 400;  // with their notes, a snapshot of several 64 KiB chunks

// The host sent the completion, so it holds the claim; the joiner never kept the secret and comes
// back with its code alone, which lets it in again while the claim is unproven.
TEST(LanLabTest, AJoinerKilledWhileTakingTheSnapshotJoinsAgainWithTheSameCode) {
  LAB_OR_SKIP(lab);
  LabPractice practice{lab, {}, {}};
  ASSERT_NO_FATAL_FAILURE(practice.open({"lab-a"}));
  LabNode& a = *practice.nodes[0];
  auto owner = a.sign_in(practice.emails["lab-a"]);
  ASSERT_TRUE(owner) << owner.error();
  auto member = lab.cloud()->add_user("lab-b@lab.test", std::string(kPassword));
  ASSERT_TRUE(member) << member.error();
  ASSERT_TRUE(lab.cloud()->set_members(std::string(kPracticeOrg), {{*owner, "owner"}, {*member, "member"}}));
  practice.emails["lab-b"] = "lab-b@lab.test";
  auto made = lab.add_device("lab-b");
  ASSERT_TRUE(made) << made.error();
  LabNode& b = **made;
  practice.nodes.push_back(&b);

  const unsigned seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  for (int i = 0; i < kPatients; ++i) {
    std::string notes(800, ' ');
    for (auto& ch : notes) ch = static_cast<char>('a' + rng() % 26);
    auto created = a.call("create_patient", {{"input", {{"first_name", "P" + std::to_string(i)}, {"last_name", "Lote"}, {"notes", notes}}}});
    ASSERT_TRUE(created) << created.error();
  }

  auto invitation = a.call("local_sync_create_invite", {{"deviceId", a.label()}});
  ASSERT_TRUE(invitation) << invitation.error() << "\n" << a.log();
  const std::string code = (*invitation)["code"].get<std::string>();
  ASSERT_TRUE(b.start());
  ASSERT_TRUE(open_and_sync(b, practice.emails["lab-b"], code));

  // The host has sent every chunk and the completion: b is assembling and importing what it took.
  ASSERT_TRUE(a.wait_for_log("[LocalSync] Snapshot transfer complete for lab-b", 60s)) << a.log() << "\n---- b\n" << b.log();
  b.kill9();
  const std::string exported = a.log().substr(a.log().find("[LocalSync] Snapshot exported: "));
  std::printf("%s\n", exported.substr(0, exported.find('\n')).c_str());
  EXPECT_EQ(exported.find(", 1 chunks"), std::string::npos) << "the snapshot fit in one chunk";
  const bool imported_before = b.log().find("[LocalSync] Snapshot imported: ") != std::string::npos;
  const bool keys_before = b.log().find("[LocalSync] Peer auth secret stored") != std::string::npos;
  std::printf("b killed %s the import finished%s\n", imported_before ? "after" : "before",
              keys_before ? ", its keys stored" : "");

  // Started again, the same code: the whole practice comes in, and b follows a.
  ASSERT_TRUE(b.start());
  ASSERT_TRUE(open_and_sync(b, practice.emails["lab-b"], code));
  ASSERT_TRUE(b.wait_for_log("[LocalSync] Peer auth secret stored for org_hash=", 90s)) << b.log() << "\n---- a\n" << a.log();
  const Json followed = wait_until_following(b, a.label(), 30s);
  ASSERT_TRUE(follows(followed, a.label())) << followed.dump() << "\n" << b.log() << "\n---- a\n" << a.log();
  EXPECT_EQ(query_rows(b, "SELECT count(*) FROM patients WHERE last_name = 'Lote'"), Json::parse("[[" + std::to_string(kPatients) + "]]"));
  const Json on_a = canonical_dump(a);
  const Json on_b = canonical_dump(b);
  EXPECT_EQ(dump_difference(on_a, on_b), "equal");

  // One invitation, claimed by b alone.
  EXPECT_EQ(query_rows(a, "SELECT is_used, used_by_device FROM sync_invitations WHERE code = ?", {code}),
            Json::parse(R"([[1, "lab-b"]])"));
  EXPECT_EQ(query_rows(a, "SELECT count(*) FROM sync_invitations WHERE used_by_device = 'lab-b'"), Json::parse("[[1]]"));
  EXPECT_EQ(a.log().find("handshake refused: device lab-b"), std::string::npos) << a.log();
}

// A practice past what goes over the network (the cap lowered for the test): the host refuses to send
// it, the joiner's status names that refusal by its kind, and the invitation stays unclaimed for
// the file route.
TEST(LanLabTest, APracticePastTheCapIsRefusedByNameAndTheJoinerSaysSo) {
  LAB_OR_SKIP(lab);
  constexpr std::uint64_t kCap = 20'000;
  auto cloud = lab.start_cloud();
  ASSERT_TRUE(cloud) << cloud.error();
  auto owner = (*cloud)->add_user("owner@lab.test", std::string(kPassword));
  auto member = (*cloud)->add_user("lab-b@lab.test", std::string(kPassword));
  ASSERT_TRUE(owner && member);
  ASSERT_TRUE((*cloud)->set_members(std::string(kPracticeOrg), {{*owner, "owner"}, {*member, "member"}}));
  auto made_a = lab.add_device("lab-a");
  auto made_b = lab.add_device("lab-b");
  ASSERT_TRUE(made_a && made_b);
  LabNode& a = **made_a;
  LabNode& b = **made_b;
  a.add_environment("KALVORO_TEST_SNAPSHOT_CAP_BYTES=" + std::to_string(kCap));
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(open_and_sync(a, "owner@lab.test"));
  for (int i = 0; i < 40; ++i) {
    auto created = a.call("create_patient", {{"input", {{"first_name", "P" + std::to_string(i)}, {"last_name", "Grande"},
                                                        {"notes", std::string(600, 'n')}}}});
    ASSERT_TRUE(created) << created.error();
  }
  auto invitation = a.call("local_sync_create_invite", {{"deviceId", a.label()}});
  ASSERT_TRUE(invitation) << invitation.error() << "\n" << a.log();
  const std::string code = (*invitation)["code"].get<std::string>();

  ASSERT_TRUE(b.start());
  ASSERT_TRUE(open_and_sync(b, "lab-b@lab.test", code));
  const Json refused = poll_until<Json>([&] { return sync_status(b); },
                                        [](const Json& s) { return s.contains("snapshot_refusal") && !s["snapshot_refusal"].is_null(); },
                                        60s);
  ASSERT_TRUE(refused.contains("snapshot_refusal") && !refused["snapshot_refusal"].is_null())
      << refused.dump() << "\n" << b.log() << "\n---- a\n" << a.log();
  EXPECT_EQ(refused["snapshot_refusal"], (Json{{"reason", "too_large"}, {"cap_bytes", kCap}}));
  EXPECT_TRUE(a.log().find("[LocalSync] Refusing snapshot for lab-b: Snapshot is too large for LAN transfer") !=
              std::string::npos)
      << a.log();
  // Nothing of the practice came, and the code stays good.
  EXPECT_EQ(query_rows(b, "SELECT count(*) FROM patients WHERE last_name = 'Grande'"), Json::parse("[[0]]"));
  EXPECT_EQ(query_rows(a, "SELECT is_used FROM sync_invitations WHERE code = ?", {code}), Json::parse("[[0]]"));
  // The host's own status carries no such refusal.
  const Json host = sync_status(a);
  EXPECT_TRUE(!host.contains("snapshot_refusal") || host["snapshot_refusal"].is_null()) << host.dump();
}

}  // namespace
}  // namespace kalvoro::local_sync::lab
