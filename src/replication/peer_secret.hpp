#pragma once
// The secret a device that joined by invitation signs its later handshakes with. The hosting device
// made it with the invitation and keeps a copy for the device; the device keeps it in the OS keyring
// and, for the rest of the process, in a cache, because some keyrings accept a value and then do not
// keep it.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/keyring.hpp"
#include "replication/handshake.hpp"
#include "replication/lan_log.hpp"

namespace kalvoro::local_sync {

inline constexpr std::string_view kPeerSecretService = "com.talmerin.kalvoro.lan-sync-peer-secret";

// Account text to secret text; entries are added or replaced, never removed.
class PeerSecretCache {
 public:
  std::optional<std::string> find(const std::string& account) const;
  void put(const std::string& account, std::string secret_text);
  void erase(const std::string& account);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> entries_;
};

// The one cache of this process.
std::shared_ptr<PeerSecretCache> process_peer_secret_cache();

// "<org hash>:<device id>".
std::string peer_secret_account(std::string_view org_hash, std::string_view device_id);

// The key a joining device draws for its onboarding: its rekey key while it joins, and the key its
// snapshot is sealed to. It is kept in the keyring until the device holds its peer auth secret, so
// that a device stopped after the host sent it the practice and before it kept its secret can prove
// the key on its next connection and be served that claim again. "<org hash>:<device id>:joining".
std::string joining_key_account(std::string_view org_hash, std::string_view device_id);
// The kept key, or a new one kept from now on.
crypto::Key32 load_or_make_joining_key(crypto::Keyring* keyring, PeerSecretCache& cache, std::string_view org_hash,
                                       std::string_view device_id);
// The kept key, or none when this device has not begun to join.
std::optional<crypto::Key32> load_joining_key(crypto::Keyring* keyring, PeerSecretCache& cache,
                                              std::string_view org_hash, std::string_view device_id);
// The invite code a joining device was given, kept in the keyring beside its joining key so that the
// join survives a restart (the code itself never leaves this device); forgotten with that key.
// "<org hash>:<device id>:invite".
void keep_joining_invite(crypto::Keyring* keyring, std::string_view org_hash, std::string_view device_id,
                         std::string_view code);
std::optional<std::string> kept_joining_invite(crypto::Keyring* keyring, std::string_view org_hash,
                                               std::string_view device_id);
// The device holds its secret: the joining key and the kept invite code have served.
void forget_joining_key(crypto::Keyring* keyring, PeerSecretCache& cache, std::string_view org_hash,
                        std::string_view device_id);

class PeerSecretStore {
 public:
  PeerSecretStore(std::shared_ptr<crypto::Keyring> keyring, std::shared_ptr<PeerSecretCache> cache);

  // Keeps the secret text (standard base64 of 32 bytes) as it arrived; warns when the keyring did
  // not give it back.
  void store(std::string_view org_hash, std::string_view device_id, const std::string& secret_text, LanLog& log) const;

  // The handshake's signature, or none when this device holds no usable secret for the practice.
  // A secret kept under the practice alone (an older device) moves to the device's own account.
  std::optional<std::string> sign(const TranscriptInputs& in) const;

 private:
  std::optional<std::string> find_secret_text(std::string_view org_hash, std::string_view device_id) const;

  std::shared_ptr<crypto::Keyring> keyring_;
  std::shared_ptr<PeerSecretCache> cache_;
};

}  // namespace kalvoro::local_sync
