/*
 * Keeps per-device secret texts in a mutex-guarded map for this process and in the OS keyring,
 * under account names built from the org hash and the device id. Lookups try the map first and
 * fall back to the keyring. Secrets and joining keys are written to both, so a keyring that
 * refuses or loses a value matters first after a restart; the invite code goes to the keyring
 * alone. Signing fetches the secret text, decodes it to a 32-byte key and wipes the text and the
 * decoded bytes on the way.
 */
#include "replication/peer_secret.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/codec.hpp"
#include "crypto/cipher.hpp"
#include "crypto/secret.hpp"

namespace kalvoro::local_sync {

namespace {

// The span borrows the characters, so the text must outlive the keyring call it is passed to.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Takes the bytes by mutable reference because it wipes them after copying; the caller must not
// read them again.
std::string text_of(std::vector<std::uint8_t>& bytes) {
  std::string out(bytes.begin(), bytes.end());
  crypto::wipe(bytes);
  return out;
}

}  // namespace

// Returns a copy made under the lock, so the caller may wipe its text without touching the cached
// entry.
std::optional<std::string> PeerSecretCache::find(const std::string& account) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(account);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void PeerSecretCache::put(const std::string& account, std::string secret_text) {
  std::lock_guard lock(mutex_);
  // A new account gets an empty slot here, for which the wipe has nothing to clear. A replaced
  // secret is wiped before the assignment, which would otherwise release its buffer with the old
  // text still in it.
  auto& slot = entries_[account];
  crypto::wipe(slot);
  slot = std::move(secret_text);
}

void PeerSecretCache::erase(const std::string& account) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(account); it != entries_.end()) {
    // The text is wiped while the entry still owns it; after the erase its memory is out of reach.
    crypto::wipe(it->second);
    entries_.erase(it);
  }
}

std::string joining_key_account(std::string_view org_hash, std::string_view device_id) {
  return peer_secret_account(org_hash, device_id) + ":joining";
}

// Tries the cache, then the keyring, and returns a key just when the text decodes to 32 bytes. An
// unusable cached text does not end the search: the keyring is still asked, and a good value found
// there replaces the cached one.
std::optional<crypto::Key32> load_joining_key(crypto::Keyring* keyring, PeerSecretCache& cache,
                                              std::string_view org_hash, std::string_view device_id) {
  const std::string account = joining_key_account(org_hash, device_id);
  const auto from_text = [](const std::string& text) -> std::optional<crypto::Key32> {
    auto bytes = base64_decode(text);
    // The length is checked before the key is built from the bytes; 31 or 33 bytes count as no
    // key, just like text that is not base64.
    if (!bytes || bytes->size() != 32) return std::nullopt;
    crypto::Key32 key = crypto::Key32::from(*bytes);
    crypto::wipe(*bytes);
    return key;
  };
  if (auto cached = cache.find(account)) {
    if (auto key = from_text(*cached)) return *key;
  }
  if (keyring) {
    if (auto stored = crypto::keyring_get_bytes(*keyring, kPeerSecretService, account)) {
      std::string text(stored->begin(), stored->end());
      crypto::wipe(*stored);
      if (auto key = from_text(text)) {
        // Text is cached after it has decoded, so a damaged keyring value never enters the cache
        // from here.
        cache.put(account, std::move(text));
        return *key;
      }
      crypto::wipe(text);
    }
  }
  return std::nullopt;
}

// Repeated calls yield the same key as long as the cache or the keyring still holds it, which lets
// a device prove the key again after an interrupted join.
crypto::Key32 load_or_make_joining_key(crypto::Keyring* keyring, PeerSecretCache& cache, std::string_view org_hash,
                                       std::string_view device_id) {
  if (auto kept = load_joining_key(keyring, cache, org_hash, device_id)) return *kept;
  const std::string account = joining_key_account(org_hash, device_id);
  const crypto::Key32 made = crypto::generate_random_key();
  std::string text = base64_encode(std::span<const std::uint8_t>(made.data(), made.size()));
  // The result is ignored because the cache entry below serves this process even if the keyring
  // refuses. This call must come before that line, which moves the text away.
  if (keyring) (void)crypto::keyring_set_bytes(*keyring, kPeerSecretService, account, bytes_of(text));
  cache.put(account, std::move(text));
  return made;
}

// The account is the joining key's with a suffix: org hash "ab" and device "d1" give
// "ab:d1:joining:invite". Without a keyring nothing is kept.
void keep_joining_invite(crypto::Keyring* keyring, std::string_view org_hash, std::string_view device_id,
                         std::string_view code) {
  if (!keyring) return;
  (void)crypto::keyring_set_bytes(*keyring, kPeerSecretService, joining_key_account(org_hash, device_id) + ":invite",
                                  bytes_of(std::string(code)));
}

std::optional<std::string> kept_joining_invite(crypto::Keyring* keyring, std::string_view org_hash,
                                               std::string_view device_id) {
  if (!keyring) return std::nullopt;
  auto stored =
      crypto::keyring_get_bytes(*keyring, kPeerSecretService, joining_key_account(org_hash, device_id) + ":invite");
  // An empty value or one longer than 64 bytes is treated as no kept code; 64 bytes is still
  // accepted.
  if (!stored || stored->empty() || stored->size() > 64) return std::nullopt;
  std::string code(stored->begin(), stored->end());
  crypto::wipe(*stored);
  return code;
}

// Clears the cached key first, since a lookup would otherwise still find it there after the
// keyring entry is gone. The invite is deleted with the key, and deletion results are ignored.
void forget_joining_key(crypto::Keyring* keyring, PeerSecretCache& cache, std::string_view org_hash,
                        std::string_view device_id) {
  const std::string account = joining_key_account(org_hash, device_id);
  cache.erase(account);
  if (keyring) {
    (void)crypto::keyring_delete(*keyring, kPeerSecretService, account);
    (void)crypto::keyring_delete(*keyring, kPeerSecretService, account + ":invite");
  }
}

std::shared_ptr<PeerSecretCache> process_peer_secret_cache() {
  // Built on the first call, with initialization that is thread-safe by the language; later
  // callers share the same object.
  static const auto cache = std::make_shared<PeerSecretCache>();
  return cache;
}

// Org hash "ab" and device "d1" give "ab:d1". Stored entries are found by this exact text, so a
// changed format would leave existing secrets unfound.
std::string peer_secret_account(std::string_view org_hash, std::string_view device_id) {
  return fmt::format("{}:{}", org_hash, device_id);
}

PeerSecretStore::PeerSecretStore(std::shared_ptr<crypto::Keyring> keyring, std::shared_ptr<PeerSecretCache> cache)
    : keyring_(std::move(keyring)), cache_(std::move(cache)) {}

// The cache is filled before the keyring is tried, so signing works in this process whatever the
// keyring does. Success of the write is not taken as proof: the value is read back and compared
// byte for byte.
void PeerSecretStore::store(std::string_view org_hash, std::string_view device_id, const std::string& secret_text,
                            LanLog& log) const {
  const std::string account = peer_secret_account(org_hash, device_id);
  cache_->put(account, secret_text);
  bool retained = false;
  if (keyring_ && crypto::keyring_set_bytes(*keyring_, kPeerSecretService, account, bytes_of(secret_text))) {
    auto back = crypto::keyring_get_bytes(*keyring_, kPeerSecretService, account);
    if (back) {
      retained = std::equal(back->begin(), back->end(), secret_text.begin(), secret_text.end());
      crypto::wipe(*back);
    }
  }
  if (!retained) {
    log.err("[LocalSync] the OS keyring did not retain the peer auth secret; sync will work now but this device may "
            "need a fresh invite after a restart");
  }
  log.out(fmt::format("[LocalSync] Peer auth secret stored for org_hash={}", org_hash));
}

// Looks in the cache, then under the device's account, then under the org hash alone. A value
// found under the bare org hash is copied to the device's account and cached; the old entry stays
// in place.
std::optional<std::string> PeerSecretStore::find_secret_text(std::string_view org_hash,
                                                             std::string_view device_id) const {
  const std::string account = peer_secret_account(org_hash, device_id);
  if (auto cached = cache_->find(account)) return cached;
  if (!keyring_) return std::nullopt;
  if (auto stored = crypto::keyring_get_bytes(*keyring_, kPeerSecretService, account)) return text_of(*stored);
  auto older = crypto::keyring_get_bytes(*keyring_, kPeerSecretService, org_hash);
  if (!older) return std::nullopt;
  std::string text = text_of(*older);
  // Checked before the migration, so bytes that are not text are never copied to the new account.
  if (!is_valid_utf8(text)) {
    crypto::wipe(text);
    return std::nullopt;
  }
  (void)crypto::keyring_set_bytes(*keyring_, kPeerSecretService, account, bytes_of(text));
  cache_->put(account, text);
  return text;
}

std::optional<std::string> PeerSecretStore::sign(const TranscriptInputs& in) const {
  auto text = find_secret_text(in.org_hash, in.device_id);
  if (!text) return std::nullopt;
  // Wipes this local copy on each return below; the cache keeps its own.
  crypto::WipeOnExit wipe_text(*text);
  if (!is_valid_utf8(*text)) return std::nullopt;
  auto decoded = base64_decode(*text, Base64::Standard);
  if (!decoded) return std::nullopt;
  // The secret is 32 bytes by construction; anything else was not made by a hosting device.
  if (decoded->size() != 32) {
    crypto::wipe(*decoded);
    return std::nullopt;
  }
  crypto::Key32 key;
  std::copy(decoded->begin(), decoded->end(), key.begin());
  crypto::wipe(*decoded);
  return sign_handshake(key.view(), in);
}

}  // namespace kalvoro::local_sync
