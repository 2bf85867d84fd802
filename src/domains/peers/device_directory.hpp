#pragma once
// This device's verdict on every other device of the directory. A directory row arrives over the
// network and proves nothing by itself: the key it names is trusted only through a platform-signed
// identity assertion bound to the same device, user and practice, and through the key pinned here
// earlier. The verdict is kept in the row's identity_verified flag (this device's own, never
// replicated); accepted keys are pinned and held-back ones listed, both as device settings.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "domains/peers/device_identity.hpp"
#include "store/pool.hpp"

namespace kalvoro {
class Clock;
struct AppContext;
}

namespace kalvoro::local_sync {

// The assertion names exactly this device, user and practice (by its organization hash).
bool identity_matches(const device_identity::DeviceIdentityAssertion& assertion, std::string_view device_id,
                      std::string_view user_id, std::string_view org_hash);

struct DirectoryVerification {
  db::PoolHandle pool;
  const Clock* clock = nullptr;  // for the settings written
  std::string org_hash;
  std::string this_device_id;
  // The platform's identity key; loaded (once, when some row has an assertion) when absent.
  std::optional<device_identity::VerifyingKey> platform_key;
  std::int64_t now_secs = 0;  // for the assertions' expiry; the system clock when 0
  // When given, receives the ids of the rows this run trusts that were not trusted before it.
  std::vector<std::string>* newly_trusted = nullptr;
};

// Judges every other live row in the order read, pins accepted keys, writes each row's flag and
// finally replaces this device's list of held-back LAN keys. Only a failed read of the directory or
// of the holds' replacement fails it.
Status verify_device_directory(const DirectoryVerification& in);

struct DevicePublication {
  const AppContext* context = nullptr;  // the write path's device and clock
  db::PoolHandle pool;                  // the active organization's database
  std::string device_id;                // this device's directory id
  std::optional<std::string> user_id;   // the signed-in member, none when nobody is
  std::optional<std::string> public_key_b64;
  std::optional<std::string> organization_id;  // the active practice
  // The platform's identity key; loaded when absent.
  std::optional<device_identity::VerifyingKey> platform_key;
  std::int64_t now_secs = 0;  // for the assertion's expiry; the system clock when 0
};

// Keeps this device's own directory row current with the signed-in member and this device's key, so
// that the other devices can seal to it. The stored identity assertion is attached, and the row
// marked trusted here, only when its signature checks and it binds this device, member, practice
// and key: a row trusts nothing of its own saying so. Never fails: problems are printed.
void publish_device_key(const DevicePublication& in);

}  // namespace kalvoro::local_sync
