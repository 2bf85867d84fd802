/*
 * Builds the two callbacks with which the hosting device judges an arriving device: one turns an
 * assertion into a verified device, the other weighs that device's key against the LAN pin.
 */
#include "app/commands/local_sync_directory_checks.hpp"

#include <variant>

#include "domains/peers/device_directory.hpp"
#include "domains/peers/device_identity.hpp"
#include "domains/peers/removal_authority.hpp"

namespace kalvoro::main {

local_sync::DirectoryChecks lan_directory_checks() {
  local_sync::DirectoryChecks checks;
  auto platform = device_identity::load_platform_identity_key();
  if (platform) {
    // The key is copied into the callback because `platform` ends with this function while the
    // callback lives on.
    checks.verify_device_admission = [key = *platform](std::string_view assertion, std::string_view device_id,
                                                       std::string_view user_id,
                                                       std::string_view org_hash) -> std::optional<local_sync::VerifiedDevice> {
      auto a = device_identity::verify_identity_assertion(assertion, key);
      // A valid assertion is not enough: it must also name this device, user and organization, so
      // one issued for another device yields nullopt.
      if (!a || !local_sync::identity_matches(*a, device_id, user_id, org_hash)) return std::nullopt;
      return local_sync::VerifiedDevice{a->device_id, a->user_id, a->organization_id, a->device_public_key, a->iat, a->exp};
    };
  }
  checks.judge_device_key_claim = [](std::string_view key_b64, const std::optional<db::device_key_trust::LanPin>& pin,
                                     const local_sync::VerifiedDevice& v) {
    // Filled by position, and the order differs from VerifiedDevice: here the public key comes
    // after the two times.
    const device_identity::DeviceIdentityAssertion assertion{v.device_id, v.user_id, v.organization_id,
                                                             v.iat,       v.exp,     v.device_public_key};
    // Only the KeyTrusted verdict counts as true; every other outcome is a refusal.
    return std::holds_alternative<local_sync::KeyTrusted>(local_sync::judge_device_key_claim(key_b64, pin, assertion));
  };
  return checks;
}

}  // namespace kalvoro::main
