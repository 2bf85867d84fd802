#pragma once
// What the hosting device's admission on a directory row asks of the parts above LAN sync, which own
// the platform's identity key and the device-key trust rules.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/device_key_trust.hpp"

namespace kalvoro::local_sync {

// The claims of a device identity assertion that verified against the platform key and name the
// connecting device, its user and this organization.
struct VerifiedDevice {
  std::string device_id;
  std::string user_id;
  std::string organization_id;
  std::optional<std::string> device_public_key;
  std::int64_t iat = 0;
  std::int64_t exp = 0;
};

struct DirectoryChecks {
  // Empty: the platform identity key is not available.
  std::function<std::optional<VerifiedDevice>(std::string_view assertion, std::string_view device_id,
                                              std::string_view user_id, std::string_view org_hash)>
      verify_device_admission;
  // Whether `key_b64` is trusted against the device's LAN pin and its verified assertion.
  std::function<bool(std::string_view key_b64, const std::optional<db::device_key_trust::LanPin>& pin, const VerifiedDevice& verified)>
      judge_device_key_claim;
};

}  // namespace kalvoro::local_sync
