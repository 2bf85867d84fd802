#pragma once
// What several lab cases do alike: a patient made and looked for on a node, and a node's directory row
// vouched for by the test platform.
#include <gtest/gtest.h>

#include <string>

#include "replication/lan_lab_practice.hpp"
#include "support/lan_lab.hpp"
#include "support/test_platform.hpp"

namespace kalvoro::local_sync::lab {

inline std::string create_patient(LabNode& node, const std::string& first) {
  auto made = node.call("create_patient", {{"input", {{"first_name", first}, {"last_name", node.label()}}}});
  EXPECT_TRUE(made && made->contains("id")) << (made ? made->dump() : std::string(made.error()));
  return made && made->contains("id") ? (*made)["id"].get<std::string>() : std::string();
}

inline bool holds_patient(LabNode& node, const std::string& id) {
  const Json one = Json::parse("[[1]]");
  return poll_until<Json>([&] { return query_rows(node, "SELECT count(*) FROM patients WHERE id = ?", {id}); },
                          [&](const Json& r) { return r == one; }, std::chrono::seconds(30)) == one;
}

// The node keeps the assertion the platform mints for its member `user_id` and its device key where the
// platform's answer is kept, and starts LAN sync again, which publishes its directory row with it. (The
// page asks under the program's own device id, which the lab's LAN ids are not, so the lab keeps the
// answer for the device as the page would.) `token` receives the assertion.
inline void keep_vouched_assertion(const kalvoro::testing::TestPlatform& platform, LabNode& node,
                                   const std::string& user_id, const std::string& device_key, std::string& token) {
  token = platform.assertion(node.label(), user_id, device_key, std::string(kPracticeOrg));
  const auto kept = node.run_tool(
      "kalvoro-db-query",
      {"--write", practice_file(node).string(),
       "INSERT INTO settings (key, value, scope, updated_at, is_deleted) VALUES (?, ?, 'device', ?, 0)",
       "chat_device_identity", token, "2026-01-01T00:00:00.000Z"});
  ASSERT_EQ(kept.status, 0) << kept.output;
  ASSERT_NO_FATAL_FAILURE(restart_sync(node, user_id));
}

// A signed-in member's device as the page brings it: it makes its device key, its member signs in, and
// it keeps the assertion the platform mints for both (keep_vouched_assertion). `token` receives it.
inline void vouch_member_device(const kalvoro::testing::TestPlatform& platform, LabNode& node, const std::string& email,
                                std::string& token) {
  auto made = node.call("crypto_bootstrap");
  ASSERT_TRUE(made && made->contains("devicePublicKey")) << (made ? made->dump() : made.error()) << "\n" << node.log();
  auto user = node.sign_in(email);
  ASSERT_TRUE(user) << user.error();
  ASSERT_NO_FATAL_FAILURE(keep_vouched_assertion(platform, node, *user, (*made)["devicePublicKey"].get<std::string>(), token));
}

}  // namespace kalvoro::local_sync::lab
