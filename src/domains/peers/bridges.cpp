/*
 * Supplies the hooks that run when a replicated change touches a row of org_device_keys. The vouch
 * hook decides whether a new key may replace the stored one, the derive hook clears the local
 * verified flag after such a change, and the removed hook carries a deletion or restoration over
 * to the invitation the device used. They work on the database of the scope they are handed.
 */
#include "domains/peers/bridges.hpp"

#include <fmt/format.h>

#include "domains/peers/device_identity.hpp"
#include "sync/intent.hpp"

namespace kalvoro::db::peers {

namespace {

// Null both for a row that is not a JSON object and for a field that is absent, so callers need
// one check.
const nlohmann::json* member(const nlohmann::json& row, std::string_view name) {
  return row.is_object() ? find_json_field_ignoring_case(row, name) : nullptr;
}

// The new key stands when the platform vouches for this device, its member and that key.
Result<bool> key_change_vouched(BridgeScope& scope, std::string_view id, const nlohmann::json& winning) {
  const auto* key = member(winning, "public_key_b64");
  if (!key || !key->is_string()) return false;
  auto st = scope.db.prepare("SELECT user_id, identity_assertion FROM org_device_keys WHERE id = ?");
  // Database errors from here on count as a refusal, not as an error: without the stored row
  // nothing can be vouched for.
  if (!st) return false;
  st->bind(1, id);
  auto row = st->step();
  if (!row || !*row) return false;
  const std::string user = st->text(0);
  std::optional<std::string> assertion = st->opt_text(1);
  st->reset();
  // An assertion arriving with the change takes precedence over the stored one, since the stored
  // one may name the old key. An explicit null is not a string and refuses the change.
  if (const auto* given = member(winning, "identity_assertion")) {
    if (!given->is_string()) return false;
    assertion = given->get<std::string>();
  }
  if (!assertion) return false;
  auto platform = device_identity::load_platform_identity_key();
  if (!platform) return false;
  auto claims = device_identity::verify_identity_assertion(*assertion, *platform);
  if (!claims) return false;
  // An assertion that names no key is not enough here: the comparison has to come out as Matches.
  return claims->device_id == id && claims->user_id == user &&
         device_identity::compare_public_keys_b64(*claims, key->get<std::string>()) ==
             device_identity::AssertedKeyCheck::Matches;
}

}  // namespace

// The revoked_at conditions make a repeat harmless: a second revocation keeps the first time, and
// readmitting an admitted device changes nothing. A device that used no invitation matches no row,
// which still counts as success.
Status mirror_device_admission(Connection& db, std::string_view device_id, bool revoked, std::string_view now) {
  Status r = revoked ? db.execute(
                           "UPDATE sync_invitations SET revoked_at = ? WHERE used_by_device = ? AND is_used = 1 AND "
                           "revoked_at IS NULL",
                           now, device_id)
                     : db.execute(
                           "UPDATE sync_invitations SET revoked_at = NULL WHERE used_by_device = ? AND is_used = 1 "
                           "AND revoked_at IS NOT NULL",
                           device_id);
  if (!r) return fail(fmt::format("mirror a device's admission into the invitations: {}", r.error()));
  return ok();
}

EntityBridge device_key_bridge() {
  EntityBridge b;
  b.vouch = key_change_vouched;
  // A key that changed here has not been verified here yet.
  b.derive = [](BridgeScope& scope, std::string_view id, RowChange& change) -> Status {
    // Updates that leave the key alone keep the flag.
    if (change.kind != PeerChange::Updated || !change.wrote("public_key_b64")) return ok();
    return scope.db.execute("UPDATE org_device_keys SET identity_verified = 0 WHERE id = ?", id);
  };
  b.removed = [](BridgeScope& scope, std::string_view id, RowChange& change) -> Status {
    if (change.kind == PeerChange::Deleted) return mirror_device_admission(scope.db, id, true, scope.time());
    if (change.kind == PeerChange::Restored) return mirror_device_admission(scope.db, id, false, scope.time());
    return ok();
  };
  return b;
}

}  // namespace kalvoro::db::peers
