#pragma once
// The organization channel key (the "network key"): the practice's 32-byte key that seals every
// patient-data frame and signs the authority a device claims on the LAN, with its generation (the
// key epoch) and the key the latest rotation replaced. All three live in the OS keyring under one
// service, per org hash:
//   <org hash>         the current key: the keyring holds base64 of the key's own base64 text
//   <org hash>:prev    the key the latest rotation replaced, in the same form
//   <org hash>:epoch   the epoch's decimal digits
// A cache per device (in its application context, never process-wide, so two devices in one
// process cannot share a key) answers every load after the first success, so the election and the
// discovery rounds do not reach the keyring once the key has been read.
//
// Loading tells found, missing and unreadable apart, and nothing here ever replaces a key that is
// there but could not be read: only a rotation does.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/keyring.hpp"
#include "core/result.hpp"
#include "crypto/secret.hpp"

namespace kalvoro {
struct AppContext;
class ContextSlots;
}

namespace kalvoro::local_sync {

inline constexpr std::string_view kOrgChannelKeyService = "com.talmerin.kalvoro.lan-sync-org-channel-key";
inline constexpr std::string_view kUnreadableOrgKeyError =
    "Could not read the organization channel key from the OS keychain. Refusing to create a new one, which would "
    "lock this device out of the practice's synced data. This is usually transient; sync will retry.";

// "<org hash>:prev" and "<org hash>:epoch".
std::string previous_key_account(std::string_view org_hash);
std::string epoch_account(std::string_view org_hash);

// Trimmed, standard base64 with padding, exactly 32 bytes; anything else gives nothing.
std::optional<crypto::Key32> decode_key32_b64(std::string_view text);

// "+7", " 7 " read 7; "-1", "7a", "", and values past 2^64 - 1 do not parse.
std::optional<std::uint64_t> parse_epoch_text(std::string_view text);

struct KeyLoad {
  enum class Outcome { Found, Missing, Unreadable };
  Outcome outcome = Outcome::Missing;
  crypto::Key32 key{};  // when found
  std::string cause;    // when unreadable: what went wrong, for diagnostics only

  bool found() const { return outcome == Outcome::Found; }
  bool missing() const { return outcome == Outcome::Missing; }
  bool unreadable() const { return outcome == Outcome::Unreadable; }
};

// The caches of one device. Each mutex is held for one lookup or one insertion, never across a
// keyring call; entries stay for the life of the context.
struct OrgKeyCaches {
  std::mutex key_mutex;
  std::map<std::string, crypto::Key32, std::less<>> keys;
  std::mutex epoch_mutex;
  std::map<std::string, std::uint64_t, std::less<>> epochs;
};

class OrgKeyStore {
 public:
  OrgKeyStore(std::shared_ptr<crypto::Keyring> keyring, std::shared_ptr<OrgKeyCaches> caches);

  // `account`: an org hash, or an org hash with ":prev".
  KeyLoad load_org_channel_key(std::string_view account) const;
  // The current key, created (32 random bytes) when the keyring has none; never when it has one that
  // cannot be read (kUnreadableOrgKeyError). A failed keyring write is not reported: the key
  // serves from the cache for the life of the context.
  Result<crypto::Key32> load_or_create_org_channel_key(std::string_view org_hash) const;
  // Stores the key text as it is given (no trimming): "invalid org channel key base64: ..." or
  // "org channel key must be 32 bytes, got <n>". A failed keyring write is not reported.
  Status store_org_channel_key(std::string_view account, std::string_view key_b64) const;
  // 0 when nothing (readable) is stored.
  std::uint64_t load_org_key_epoch(std::string_view org_hash) const;
  void store_org_key_epoch(std::string_view org_hash, std::uint64_t epoch) const;
  // A new current key; the one it replaces (when it could be read) becomes the previous key, and
  // the epoch rises by one (the largest value stays). The keyring side only: the running server, if
  // any, is told by rotate_org_channel_key (transport_state.hpp).
  Status replace_org_channel_key(std::string_view org_hash) const;

  crypto::Keyring& keyring() const { return *keyring_; }

 private:
  std::shared_ptr<crypto::Keyring> keyring_;
  std::shared_ptr<OrgKeyCaches> caches_;
};

// The store of the device whose context this is: its keyring and its own caches.
OrgKeyStore org_key_store(const AppContext& ctx);

}  // namespace kalvoro::local_sync
