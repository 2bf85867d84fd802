// A practice too large for the network joins a new device by the file the host makes for it, on real
// devices: the host past a lowered cap refuses the snapshot; it makes the file for the refused device
// and it is carried over; another joiner cannot open it; the device takes it in, gets its keys alone,
// catches up from the file's position (a change the host made after the file arrives, nothing of the
// file comes twice) and its own change reaches the host.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "replication/join_file.hpp"
#include "replication/lan_lab_case.hpp"
#include "replication/lan_lab_practice.hpp"
#include "support/lan_lab.hpp"

namespace kalvoro::local_sync::lab {
namespace {

constexpr std::uint64_t kCap = 20'000;
constexpr int kPatients = 40;

bool refused_for_size(const Json& s) { return s.contains("snapshot_refusal") && !s["snapshot_refusal"].is_null(); }

// The file carried to `node`'s own backups folder, where its page may read it.
std::filesystem::path carry(const std::filesystem::path& file, LabNode& node) {
  const auto folder = node.data_dir() / "backups";
  std::filesystem::create_directories(folder);
  const auto there = folder / file.filename();
  std::filesystem::copy_file(file, there, std::filesystem::copy_options::overwrite_existing);
  return there;
}

TEST(LanLabTest, APracticePastTheCapJoinsByTheFileMadeForItsDeviceAndNoOther) {
  LAB_OR_SKIP(lab);
  auto cloud = lab.start_cloud();
  ASSERT_TRUE(cloud) << cloud.error();
  auto owner = (*cloud)->add_user("owner@lab.test", std::string(kPassword));
  auto member_b = (*cloud)->add_user("lab-b@lab.test", std::string(kPassword));
  auto member_c = (*cloud)->add_user("lab-c@lab.test", std::string(kPassword));
  ASSERT_TRUE(owner && member_b && member_c);
  ASSERT_TRUE((*cloud)->set_members(std::string(kPracticeOrg),
                                    {{*owner, "owner"}, {*member_b, "member"}, {*member_c, "member"}}));
  auto made_a = lab.add_device("lab-a");
  auto made_b = lab.add_device("lab-b");
  auto made_c = lab.add_device("lab-c");
  ASSERT_TRUE(made_a && made_b && made_c);
  LabNode& a = **made_a;
  LabNode& b = **made_b;
  LabNode& c = **made_c;
  a.add_environment("KALVORO_TEST_SNAPSHOT_CAP_BYTES=" + std::to_string(kCap));
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(open_and_sync(a, "owner@lab.test"));
  for (int i = 0; i < kPatients; ++i) {
    auto created = a.call("create_patient", {{"input", {{"first_name", "P" + std::to_string(i)}, {"last_name", "Grande"},
                                                        {"notes", std::string(600, 'n')}}}});
    ASSERT_TRUE(created) << created.error();
  }
  auto invite = [&](LabNode& node) {
    auto invitation = a.call("local_sync_create_invite", {{"deviceId", a.label()}});
    EXPECT_TRUE(invitation) << invitation.error() << "\n" << a.log();
    return invitation ? (*invitation)["code"].get<std::string>() : std::string();
  };

  // b and c each join with a code of their own and are refused for size.
  const std::string code_b = invite(b);
  const std::string code_c = invite(c);
  ASSERT_TRUE(b.start());
  ASSERT_TRUE(open_and_sync(b, "lab-b@lab.test", code_b));
  ASSERT_TRUE(c.start());
  ASSERT_TRUE(open_and_sync(c, "lab-c@lab.test", code_c));
  for (LabNode* node : {&b, &c}) {
    const Json refused = poll_until<Json>([&] { return sync_status(*node); }, refused_for_size, 60s);
    ASSERT_TRUE(refused_for_size(refused)) << refused.dump() << "\n" << node->log() << "\n---- a\n" << a.log();
  }

  // The host lists both; it makes b's file, then writes once more.
  const Json waiting = poll_until<Json>(
      [&] { return a.call("local_sync_file_route_waiting").value_or(Json::array()); },
      [](const Json& w) { return w.size() == 2; }, 20s);
  ASSERT_EQ(waiting.size(), 2u) << waiting.dump() << "\n" << a.log();
  EXPECT_EQ(waiting[0]["device_id"], "lab-b");
  EXPECT_TRUE(waiting[0]["file_made_at"].is_null());
  const auto folder = a.data_dir() / "backups";
  std::filesystem::create_directories(folder);
  auto file = a.call("local_sync_make_join_file", {{"deviceId", "lab-b"}, {"folder", folder.string()}}, 120s);
  ASSERT_TRUE(file) << file.error() << "\n" << a.log();
  const std::filesystem::path made_path = (*file)["path"].get<std::string>();
  const std::int64_t position = (*file)["position"].get<std::int64_t>();
  EXPECT_GT(position, 0);
  EXPECT_GT(std::filesystem::file_size(made_path), kCap) << "the whole practice, past the network's cap";
  auto after = a.call("create_patient", {{"input", {{"first_name", "Made"}, {"last_name", "AfterTheFile"}}}});
  ASSERT_TRUE(after) << after.error();
  const std::string after_id = (*after)["id"];

  // c, refused for size too, cannot take b's file.
  auto on_c = c.call("local_sync_take_join_file", {{"path", carry(made_path, c).string()}}, 60s);
  ASSERT_FALSE(on_c) << on_c->dump();
  EXPECT_NE(on_c.error().find(kJoinFileForAnotherDevice), std::string::npos) << on_c.error();
  EXPECT_EQ(query_rows(c, "SELECT count(*) FROM patients"), Json::parse("[[0]]"));

  // b takes its own file in, joins with its keys alone, and catches up from the file's position.
  auto taken = b.call("local_sync_take_join_file", {{"path", carry(made_path, b).string()}}, 120s);
  ASSERT_TRUE(taken) << taken.error() << "\n" << b.log();
  EXPECT_EQ((*taken)["position"], position);
  EXPECT_EQ((*taken)["host_device"], "lab-a");
  ASSERT_TRUE(b.wait_for_log("[LocalSync] Joined with the practice file; catch-up from lab-a at position " +
                                 std::to_string(position),
                             60s))
      << b.log() << "\n---- a\n" << a.log();
  EXPECT_TRUE(a.log().find("[LocalSync] Keys sent to lab-b, which took the practice in from its file") !=
              std::string::npos)
      << a.log();
  EXPECT_EQ(a.log().find("Snapshot transfer complete for lab-b"), std::string::npos) << "no snapshot went";
  EXPECT_TRUE(b.log().find("[LocalSync] requesting catch-up from lab-a since " + std::to_string(position)) !=
              std::string::npos)
      << b.log();
  const Json followed = wait_until_following(b, a.label(), 30s);
  ASSERT_TRUE(follows(followed, a.label())) << followed.dump() << "\n" << b.log();
  const Json arrived = poll_until<Json>(
      [&] { return query_rows(b, "SELECT first_name FROM patients WHERE id = ?", {after_id}); },
      [](const Json& r) { return r == Json::parse(R"([["Made"]])"); }, 30s);
  EXPECT_EQ(arrived, Json::parse(R"([["Made"]])")) << b.log();
  EXPECT_EQ(query_rows(b, "SELECT count(*) FROM patients WHERE last_name = 'Grande'"),
            Json::parse("[[" + std::to_string(kPatients) + "]]"));

  // b's own change reaches the host.
  auto from_b = b.call("create_patient", {{"input", {{"first_name", "Written"}, {"last_name", "OnB"}}}});
  ASSERT_TRUE(from_b) << from_b.error();
  const std::string from_b_id = (*from_b)["id"];
  const Json on_a = poll_until<Json>([&] { return query_rows(a, "SELECT last_name FROM patients WHERE id = ?", {from_b_id}); },
                                     [](const Json& r) { return r == Json::parse(R"([["OnB"]])"); }, 30s);
  EXPECT_EQ(on_a, Json::parse(R"([["OnB"]])")) << a.log() << "\n---- b\n" << b.log();
  EXPECT_EQ(dump_difference(canonical_dump(a), canonical_dump(b)), "equal");

  // b's invitation is claimed by b once; b no longer waits for a file, c still does.
  EXPECT_EQ(query_rows(a, "SELECT is_used, used_by_device FROM sync_invitations WHERE code = ?", {code_b}),
            Json::parse(R"([[1, "lab-b"]])"));
  auto still = a.call("local_sync_file_route_waiting");
  ASSERT_TRUE(still) << still.error();
  ASSERT_EQ(still->size(), 1u) << still->dump();
  EXPECT_EQ((*still)[0]["device_id"], "lab-c");
}

}  // namespace
}  // namespace kalvoro::local_sync::lab
