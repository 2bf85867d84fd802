#pragma once
// Owner and member devices on the LAN lab for the cases that need real members: the owner's device a
// hosting, a member's device b admitted through an invitation a made with its own command, and the
// bounded polls and database reads the cases check with.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "replication/lan_lab_practice.hpp"
#include "replication/lan_lab_vouch.hpp"
#include "support/lan_lab.hpp"
#include "support/test_platform.hpp"

namespace kalvoro::local_sync::lab_practice {

using namespace std::chrono_literals;
using testing::LabNode;
using testing::LanLab;
using Json = nlohmann::json;

constexpr std::string_view kOrg = lab::kPracticeOrg;
constexpr std::string_view kOwner = "owner@lab.test";
constexpr std::string_view kMember = "member@lab.test";

inline Json status(LabNode& node) {
  auto s = node.call("local_sync_status");
  EXPECT_TRUE(s) << s.error();
  return s ? *s : Json();
}

inline bool follows_a(const Json& s) { return lab::follows(s, "lab-a"); }

using lab::poll_until;
using lab::query_rows;

// The patient `id` as the node's gateway reads it, once `ready` is true of it; null when it never
// was within `limit`.
inline Json wait_for_patient(LabNode& node, const std::string& id, const std::function<bool(const Json&)>& ready,
                      std::chrono::milliseconds limit = 30s) {
  return poll_until<Json>(
      [&] {
        auto got = node.call("get_patient", {{"id", id}});
        return got && got->is_object() ? *got : Json();
      },
      [&](const Json& p) { return p.is_object() && ready(p); }, limit);
}

// Starts the node, opens the practice, signs `email` in, mirrors the practice's members and starts
// LAN sync as the page does; with `invite_code`, the device joins with it first.
inline void start_member(LabNode& node, const std::string& page_id, std::string_view email,
                  const std::optional<std::string>& invite_code = {}, std::string* user_id = nullptr) {
  auto started = node.start();
  ASSERT_TRUE(started) << started.error();
  auto opened = node.call("switch_organization_database", {{"organizationId", kOrg}});
  ASSERT_TRUE(opened) << opened.error() << "\n" << node.log();
  auto user = node.sign_in(std::string(email));
  ASSERT_TRUE(user) << user.error() << "\n" << node.log();
  if (user_id) *user_id = *user;
  auto mirrored = node.call("org_member_mirror_set");
  ASSERT_TRUE(mirrored) << mirrored.error() << "\n" << node.log();
  if (invite_code) {
    auto joined = node.call("local_sync_join_with_invite", {{"inviteCode", *invite_code}});
    ASSERT_TRUE(joined) << joined.error() << "\n" << node.log();
  }
  auto sync = node.call("local_sync_start", {{"deviceId", page_id},
                                             {"organizationId", kOrg},
                                             {"deviceName", node.label()},
                                             {"userId", *user},
                                             {"userDisplayName", nullptr}});
  ASSERT_TRUE(sync) << sync.error() << "\n" << node.log();
}

// Two devices of one practice: the owner's a hosting, the member's b admitted by an invitation
// a minted with local_sync_create_invite.
struct Practice {
  LanLab& lab;
  LabNode* a = nullptr;
  LabNode* b = nullptr;
  std::string invite_code;
  std::string member_id;

  void join() {
    auto cloud = lab.start_cloud();
    ASSERT_TRUE(cloud) << cloud.error();
    auto owner = (*cloud)->add_user(std::string(kOwner), "Consulta2026");
    auto member = (*cloud)->add_user(std::string(kMember), "Consulta2026");
    ASSERT_TRUE(owner && member) << (owner ? member.error() : owner.error());
    ASSERT_TRUE((*cloud)->set_members(std::string(kOrg), {{*owner, "owner"}, {*member, "member"}}));
    auto a_made = lab.add_device("lab-a");
    auto b_made = lab.add_device("lab-b");
    ASSERT_TRUE(a_made && b_made);
    a = *a_made;
    b = *b_made;
    ASSERT_NO_FATAL_FAILURE(start_member(*a, "lab-a", kOwner));
    auto invitation = a->call("local_sync_create_invite", {{"deviceId", "lab-a"}});
    ASSERT_TRUE(invitation) << invitation.error() << "\n" << a->log();
    invite_code = (*invitation)["code"].get<std::string>();

    ASSERT_NO_FATAL_FAILURE(start_member(*b, "lab-b", kMember, invite_code, &member_id));
    ASSERT_TRUE(b->wait_for_log("[LocalSync] Snapshot imported: ", 60s)) << b->log() << "\n---- a\n" << a->log();
    // Onboarding ends with the keys: the channel key and b's own handshake secret.
    ASSERT_TRUE(b->wait_for_log("[LocalSync] Org channel key stored", 30s)) << b->log();
    ASSERT_TRUE(b->wait_for_log("[LocalSync] Peer auth secret stored for org_hash=", 30s)) << b->log();
    const auto s = poll_until<Json>([&] { return status(*b); }, follows_a, 30s);
    ASSERT_TRUE(follows_a(s)) << s.dump() << "\n" << b->log();
  }

  // b leaves and is admitted again, as when its sync is switched off and on: the crossing point
  // while changes leave only when asked for.
  void readmit_b() {
    ASSERT_TRUE(b->call("local_sync_stop"));
    auto sync = b->call("local_sync_start", {{"deviceId", "lab-b"},
                                            {"organizationId", kOrg},
                                            {"deviceName", b->label()},
                                            {"userId", member_id},
                                            {"userDisplayName", nullptr}});
    ASSERT_TRUE(sync) << sync.error();
    const auto s = poll_until<Json>([&] { return status(*b); }, follows_a, 30s);
    ASSERT_TRUE(follows_a(s)) << s.dump() << "\n" << b->log();
  }

  // Admits b again (unless `readmit_first` is false: an admission was just made) and waits until
  // `reader` holds the patient `id` with `ready` true of it; the row, or null.
  Json cross(LabNode& reader, const std::string& id, const std::function<bool(const Json&)>& ready,
             bool readmit_first = true) {
    if (readmit_first) {
      readmit_b();
      if (::testing::Test::HasFatalFailure()) return Json();
    }
    Json got = wait_for_patient(reader, id, ready, 30s);
    return got.is_object() && ready(got) ? got : Json();
  }
};


// A member's new device joins `practice` (whose nodes[0] hosts) in the order the window takes: the
// member signs in and opens the practice, passes the encryption gate (the device makes its key and
// the platform vouches for it, which the page's provisioning asks for), and sync starts at once with
// no code; only then does the member type the invitation's code on the sync page, while sync runs.
// `typed_after`: how long sync ran before the code came. Waits for the snapshot, the device's keys
// and for it to follow the host (each bounded); the moment the code was typed.
inline std::chrono::steady_clock::time_point join_in_page_order(lab::LabPractice& practice, LabNode& node,
                                                                const kalvoro::testing::TestPlatform& platform,
                                                                std::chrono::milliseconds typed_after = 10s) {
  LabNode& host = *practice.nodes[0];
  const auto typed = std::chrono::steady_clock::now();
  auto invitation = host.call("local_sync_create_invite", {{"deviceId", host.label()}});
  EXPECT_TRUE(invitation) << invitation.error() << "\n" << host.log();
  if (!invitation) return typed;
  EXPECT_TRUE(node.start());
  auto opened = node.call("switch_organization_database", {{"organizationId", kOrg}}, 180s);
  EXPECT_TRUE(opened) << opened.error() << "\n" << node.log();
  auto user = node.sign_in(practice.emails[node.label()]);
  EXPECT_TRUE(user) << user.error() << "\n" << node.log();
  if (!opened || !user) return typed;
  EXPECT_TRUE(node.call("org_member_mirror_set"));
  // The gate: the device's key, then its identity as the platform vouches for it; keeping the
  // assertion starts LAN sync (restart_sync), as the page starts it once the gate is passed.
  auto made = node.call("crypto_bootstrap");
  EXPECT_TRUE(made && made->contains("devicePublicKey")) << (made ? made->dump() : made.error()) << "\n" << node.log();
  if (!made || !made->contains("devicePublicKey")) return typed;
  std::string token;
  lab::keep_vouched_assertion(platform, node, *user, (*made)["devicePublicKey"].get<std::string>(), token);
  std::this_thread::sleep_for(typed_after);
  const auto at = std::chrono::steady_clock::now();
  auto joined = node.call("local_sync_join_with_invite", {{"inviteCode", (*invitation)["code"]}});
  EXPECT_TRUE(joined) << joined.error() << "\n" << node.log();
  EXPECT_TRUE(node.wait_for_log("[LocalSync] Snapshot imported: ", 60s)) << node.log() << "\n---- host\n" << host.log();
  EXPECT_TRUE(node.wait_for_log("[LocalSync] Peer auth secret stored for org_hash=", 30s)) << node.log();
  const auto s = lab::wait_until_following(node, host.label(), 30s);
  EXPECT_TRUE(lab::follows(s, host.label())) << s.dump() << "\n" << node.log();
  return at;
}

}  // namespace kalvoro::local_sync::lab_practice
