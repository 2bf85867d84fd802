// Attachment bytes between real kalvoro-node processes on the LAN lab (tests/support/lan_lab.hpp):
// the owner's device a hosts, the member's devices b and c are admitted by invitations a made. A
// document uploaded on one device reaches the others' attachment stores, where the digest each
// receiver computed from the bytes is read back from the file and compared with the uploaded bytes'
// own; also when the writing device is killed while it serves and is started again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/codec.hpp"
#include "core/hash.hpp"
#include "replication/lan_lab_case.hpp"
#include "replication/lan_lab_members.hpp"
#include "support/lan_lab.hpp"

namespace kalvoro::local_sync {
namespace {

using namespace std::chrono_literals;
using testing::LabNode;
using testing::LanLab;
using Json = nlohmann::json;
using namespace lab_practice;

constexpr std::size_t kDocumentBytes = 20 * 1024 * 1024;

std::filesystem::path file_of(const LabNode& node, const std::string& name) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(node.data_dir().parent_path())) {
    if (e.path().filename() == name) return e.path();
  }
  return {};
}

// The receiver's own record of the bytes: [digest, size], or null while it has none.
Json held_attachment(LabNode& node, const std::string& id) {
  const auto file = file_of(node, "attachments.db");
  if (file.empty()) return Json();
  const auto out = node.run_tool("kalvoro-db-query", {file.string(),
                                                      "SELECT sha256, byte_size, length(data) FROM attachments WHERE "
                                                      "org_id = ? AND id = ?",
                                                      std::string(kOrg), id});
  auto rows = Json::parse(out.output, nullptr, false);
  if (out.status != 0 || rows.is_discarded() || !rows.is_array() || rows.empty()) return Json();
  return rows[0];
}

// A document of `size` bytes uploaded through the node's gateway: its attachment id and the
// bytes' digest.
struct Uploaded {
  std::string attachment_id;
  std::string sha256;
};
Uploaded upload(LabNode& node, std::size_t size, std::uint8_t salt) {
  Bytes bytes(size);
  std::uint32_t x = 2463534242u + salt;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  auto made = node.call("upload_document", {{"input",
                                             {{"original_filename", "scan-" + std::to_string(salt) + ".pdf"},
                                              {"mime_type", "application/pdf"},
                                              {"file_data", base64_encode(bytes)}}}},
                        120s);
  EXPECT_TRUE(made) << made.error() << "\n" << node.log();
  if (!made || !made->contains("attachment_id")) return {};
  return {(*made)["attachment_id"].get<std::string>(), sha256_hex_bytes(bytes)};
}

bool holds(LabNode& node, const Uploaded& doc) {
  const Json row = held_attachment(node, doc.attachment_id);
  return row.is_array() && row.size() == 3 && row[0] == doc.sha256 && row[1] == kDocumentBytes &&
         row[2] == kDocumentBytes;
}

bool wait_until_held(LabNode& node, const Uploaded& doc, std::chrono::milliseconds limit) {
  return poll_until<bool>([&] { return holds(node, doc); }, [](bool b) { return b; }, limit);
}

TEST(LanLabTest, TwentyMebibyteDocumentsReachTheHostAndTheOtherDeviceCheckedAlsoAcrossAKillOfTheWriter) {
  LAB_OR_SKIP(lab);
  auto cloud = lab.start_cloud();
  ASSERT_TRUE(cloud) << cloud.error();
  auto owner = (*cloud)->add_user(std::string(kOwner), "Consulta2026");
  auto member = (*cloud)->add_user(std::string(kMember), "Consulta2026");
  ASSERT_TRUE(owner && member);
  ASSERT_TRUE((*cloud)->set_members(std::string(kOrg), {{*owner, "owner"}, {*member, "member"}}));
  auto a_made = lab.add_device("lab-a");
  auto b_made = lab.add_device("lab-b");
  auto c_made = lab.add_device("lab-c");
  ASSERT_TRUE(a_made && b_made && c_made);
  LabNode& a = **a_made;  // hosts
  LabNode& b = **b_made;
  LabNode& c = **c_made;
  ASSERT_NO_FATAL_FAILURE(start_member(a, "lab-a", kOwner));
  for (auto [node, id] : {std::pair{&b, "lab-b"}, std::pair{&c, "lab-c"}}) {
    auto invitation = a.call("local_sync_create_invite", {{"deviceId", "lab-a"}});
    ASSERT_TRUE(invitation) << invitation.error() << "\n" << a.log();
    const std::string code = (*invitation)["code"];
    ASSERT_NO_FATAL_FAILURE(start_member(*node, id, kMember, code));
    ASSERT_TRUE(node->wait_for_log("[LocalSync] Peer auth secret stored for org_hash=", 90s)) << node->log();
    ASSERT_TRUE(follows_a(poll_until<Json>([&] { return status(*node); }, follows_a, 60s))) << node->log();
  }

  // Written on b: the host pulls it from its follower, c's sweep then asks the host.
  const Uploaded from_b = upload(b, kDocumentBytes, 1);
  ASSERT_FALSE(from_b.attachment_id.empty());
  EXPECT_TRUE(wait_until_held(a, from_b, 90s)) << a.log() << "\n---- b\n" << b.log();
  EXPECT_TRUE(a.wait_for_log("[LocalSync] attachment " + from_b.attachment_id + " pulled from follower", 5s));
  EXPECT_TRUE(wait_until_held(c, from_b, 90s)) << c.log() << "\n---- a\n" << a.log();
  EXPECT_TRUE(c.wait_for_log("[LocalSync] attachment " + from_b.attachment_id + " replicated locally", 5s));

  // b is killed while it serves the host; started again, it serves the file whole.
  const Uploaded cut = upload(b, kDocumentBytes, 3);
  ASSERT_FALSE(cut.attachment_id.empty());
  ASSERT_TRUE(b.wait_for_log("[LocalSync] serving attachment " + cut.attachment_id, 90s)) << b.log();
  b.kill9();
  const bool whole_before_kill = holds(a, cut);
  ASSERT_NO_FATAL_FAILURE(start_member(b, "lab-b", kMember));
  EXPECT_TRUE(wait_until_held(a, cut, 120s)) << a.log() << "\n---- b\n" << b.log();
  EXPECT_TRUE(wait_until_held(c, cut, 90s)) << c.log() << "\n---- a\n" << a.log();
  if (whole_before_kill) std::printf("note: the file had arrived whole before the kill\n");
  for (LabNode* node : {&a, &b, &c}) {
    EXPECT_EQ(node->log().find("failed to store"), std::string::npos) << node->log();
    EXPECT_EQ(node->log().find("bad attachment chunk"), std::string::npos) << node->log();
  }
}

}  // namespace
}  // namespace kalvoro::local_sync
