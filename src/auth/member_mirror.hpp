#pragma once
// This device's copy of the organization's member list (who belongs, with which role and status),
// kept in the organization's own database so that standing and names are known without a network.
// It does not replicate: every device fills its own copy from the cloud.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "store/sqlite.hpp"

namespace kalvoro::db::member_mirror {

struct OrgMemberMirrorInput {
  std::string qv_user_id;
  std::string email;
  std::string display_name;
  std::string role;
  std::string status;
  KALVORO_JSON_RECORD(OrgMemberMirrorInput, qv_user_id, email, display_name, role, status)
};

struct OrgMemberMirrorRow {
  std::string qv_user_id;
  std::string email;
  std::string display_name;
  std::string role;
  std::string status;
  std::string last_synced_at;
  KALVORO_JSON_RECORD(OrgMemberMirrorRow, qv_user_id, email, display_name, role, status, last_synced_at)
};

// Replaces the whole mirror in one BEGIN IMMEDIATE transaction, every row stamped `synced_at`; on
// any failure the previous content stays. Answers the number of rows written.
Result<std::int64_t> replace_mirror(Connection& db, const std::vector<OrgMemberMirrorInput>& members,
                                    const std::string& synced_at);

// By display name, then user id (byte order).
Result<std::vector<OrgMemberMirrorRow>> list_mirror(Connection& db);
// The latest `last_synced_at`, or none for an empty mirror.
Result<std::optional<std::string>> last_synced(Connection& db);
// Empties the mirror; answers how many rows it held.
Result<std::int64_t> clear_mirror(Connection& db);

}  // namespace kalvoro::db::member_mirror
