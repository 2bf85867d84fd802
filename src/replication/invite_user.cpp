/*
 * Finds the member a joining device can be verified as and stores that member's id in a device
 * setting keyed by the device. Two sources feed the check, the device's live directory row and its
 * handshake, and the recording step writes only an id that the check returned.
 */
#include "replication/invite_user.hpp"

#include "database/device_settings.hpp"

namespace kalvoro::local_sync {

namespace {

struct LiveRow {
  std::string user_id;
  std::optional<std::string> identity_assertion;
};

// The indexes 0 and 1 below follow the SELECT list; identity_assertion may be NULL, hence its
// optional.
std::optional<LiveRow> live_row(const db::PoolHandle& pool, std::string_view device_id) {
  auto conn = pool->acquire();
  if (!conn) return std::nullopt;
  auto st = (*conn)->prepare("SELECT user_id, identity_assertion FROM org_device_keys WHERE id = ? AND is_deleted = 0");
  if (!st) return std::nullopt;
  st->bind_all(device_id);
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  return LiveRow{st->text(0), st->opt_text(1)};
}

}  // namespace

std::string invite_user_setting_key(std::string_view device_id) {
  return "lan_invite_user:" + std::string(device_id);
}

std::optional<std::string> invite_joiner_verified_user(const db::PoolHandle& pool, const HandshakePayload& hs,
                                                       std::string_view org_hash, const DirectoryChecks& checks) {
  if (!pool || !checks.verify_device_admission) return std::nullopt;
  // A known device's row names its member; the handshake may not name another one.
  const auto row = live_row(pool, hs.device_id);
  std::optional<std::string> user = row ? std::optional<std::string>(row->user_id) : hs.user_id;
  if (!user || user->empty()) return std::nullopt;
  if (row && hs.user_id && *hs.user_id != row->user_id) return std::nullopt;
  // The row's assertion goes first, and one that does not verify leaves the loop running, so the
  // handshake's still gets its turn. Without a row the first entry is null and skipped.
  for (const auto* assertion : {row ? &row->identity_assertion : nullptr, &hs.identity_assertion}) {
    if (!assertion || !*assertion) continue;
    if (auto verified = checks.verify_device_admission(**assertion, hs.device_id, *user, org_hash)) {
      return verified->user_id;
    }
  }
  return std::nullopt;
}

InviteUserRecord record_invite_joiner_user(const db::PoolHandle& pool, const Clock& clock, const HandshakePayload& hs,
                                           std::string_view org_hash, const DirectoryChecks& checks) {
  InviteUserRecord out;
  out.user_id = invite_joiner_verified_user(pool, hs, org_hash, checks);
  if (!out.user_id) return out;
  // A result with a user_id and an error means the member verified but was not stored; neither set
  // means nobody verified.
  if (auto written = db::device_settings::set_device_setting(pool, clock, invite_user_setting_key(hs.device_id),
                                                             *out.user_id);
      !written) {
    out.error = written.error();
  }
  return out;
}

}  // namespace kalvoro::local_sync
