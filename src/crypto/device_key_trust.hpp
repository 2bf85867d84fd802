#pragma once
// This device's trust in other devices' keys, kept as device settings that never leave the device:
// per peer the key accepted for it (a pin) and, per scope, the set of peers currently held back from
// receiving keys and why (holds). Scope "lan" covers the keys that travel over the LAN channel,
// scope "platform" the master key that enrolment seals through the key service.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "store/pool.hpp"

namespace kalvoro {
class Clock;
}

namespace kalvoro::db::device_key_trust {

inline constexpr std::string_view kLanPinPrefix = "device_key_pin:lan:";
inline constexpr std::string_view kPlatformPinPrefix = "device_key_pin:platform:";
inline constexpr std::string_view kLanHoldPrefix = "device_key_hold:lan:";
inline constexpr std::string_view kPlatformHoldPrefix = "device_key_hold:platform:";

enum class HoldReason { KeyChanged, KeyNotConfirmed };
std::string_view hold_reason_text(HoldReason r);

struct LanPin {
  std::string key;   // standard base64 of the peer's X25519 key
  std::int64_t iat = 0;  // issue time of the assertion the pin rests on
};
// {"key":..,"iat":..}; both required, unknown members ignored, a member given twice refused.
std::optional<LanPin> parse_lan_pin(std::string_view text);
std::string lan_pin_json(const LanPin& pin);

struct StoredHold {
  std::string label;
  HoldReason reason = HoldReason::KeyChanged;
};
std::optional<StoredHold> parse_stored_hold(std::string_view text);
std::string stored_hold_json(const StoredHold& hold);

struct KeyHold {
  std::string device_id;
  std::string label;
  HoldReason reason = HoldReason::KeyChanged;
};

// The LAN pin of a device, or none (also for any read failure or unreadable text).
std::optional<LanPin> read_lan_key_pin(const PoolHandle& pool, std::string_view device_id);

// Live settings under `prefix` as (suffix, stored text); a failing query gives an empty list.
std::vector<std::pair<std::string, std::string>> list_key_holds(const PoolHandle& pool, std::string_view prefix);

// Replaces every row under `prefix` with `holds`, in one transaction; on failure the old set stays.
Status replace_key_holds(const PoolHandle& pool, const Clock& clock, std::string_view prefix,
                         const std::vector<KeyHold>& holds);

// The device_key_holds answer: a compact JSON array of {scope, deviceId, label, reason}, "lan"
// entries first, each scope sorted by device id.
std::string device_key_holds_json(const PoolHandle& pool);

}  // namespace kalvoro::db::device_key_trust
