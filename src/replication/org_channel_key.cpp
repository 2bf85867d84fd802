/*
 * Loads, creates, stores and rotates an organization's channel key and its epoch, with an
 * in-memory cache in front of the OS keyring. Loads look in the cache first and go to the keyring
 * only on a miss, while stores fill the cache before they write the keyring, so a new value serves
 * even when that write fails. Rotation is built from the same load and store methods: it saves the
 * current key under the previous account, stores a fresh one and then raises the epoch. Stores
 * made for the same context share one set of caches, guarded by separate mutexes for keys and
 * epochs.
 */
#include "replication/org_channel_key.hpp"

#include <limits>

#include "core/app_context.hpp"
#include "core/codec.hpp"
#include "core/text_fold.hpp"
#include "crypto/cipher.hpp"

namespace kalvoro::local_sync {

std::string previous_key_account(std::string_view org_hash) { return std::string(org_hash) + ":prev"; }
std::string epoch_account(std::string_view org_hash) { return std::string(org_hash) + ":epoch"; }

// A wrong length gives nothing, just like bad base64, but the decoded bytes are wiped first
// because they may still be key material.
std::optional<crypto::Key32> decode_key32_b64(std::string_view text) {
  const std::string trimmed = db::trim_unicode_space(text);
  auto bytes = base64_decode(trimmed);
  if (!bytes || bytes->size() != 32) {
    if (bytes) crypto::wipe(*bytes);
    return std::nullopt;
  }
  auto key = crypto::Key32::from(*bytes);
  crypto::wipe(*bytes);
  return key;
}

std::optional<std::uint64_t> parse_epoch_text(std::string_view text) {
  const std::string t = db::trim_unicode_space(text);
  std::string_view digits = t;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With value 1844674407370955161, the digit 5 passes
    // and gives 2^64 - 1, while the digit 6 lowers the limit to 1844674407370955160 and is
    // refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

OrgKeyStore::OrgKeyStore(std::shared_ptr<crypto::Keyring> keyring, std::shared_ptr<OrgKeyCaches> caches)
    : keyring_(std::move(keyring)), caches_(std::move(caches)) {}

namespace {

// Overwrites an existing entry, so the next load after a rotation sees the new key rather than the
// old one.
void cache_key(OrgKeyCaches& caches, std::string_view account, const crypto::Key32& key) {
  std::lock_guard lock(caches.key_mutex);
  caches.keys.insert_or_assign(std::string(account), key);
}

}  // namespace

// Only a key that decoded to 32 bytes is cached. A missing or unreadable result is not remembered,
// so the next call asks the keyring again.
KeyLoad OrgKeyStore::load_org_channel_key(std::string_view account) const {
  KeyLoad out;
  {
    std::lock_guard lock(caches_->key_mutex);
    if (auto it = caches_->keys.find(account); it != caches_->keys.end()) {
      out.outcome = KeyLoad::Outcome::Found;
      out.key = it->second;
      return out;
    }
  }
  auto stored = crypto::keyring_get_bytes(*keyring_, kOrgChannelKeyService, account);
  if (!stored) {
    // Only NotFound counts as missing, since that is the outcome on which
    // load_or_create_org_channel_key makes a new key. Other keyring errors must stay unreadable.
    if (stored.error().kind == crypto::KeyringErrorKind::NotFound) {
      out.outcome = KeyLoad::Outcome::Missing;
    } else {
      out.outcome = KeyLoad::Outcome::Unreadable;
      out.cause = stored.error().text();
    }
    return out;
  }
  crypto::SecretBytes outer(stored->begin(), stored->end());
  crypto::wipe(*stored);
  // A view into `outer`, which must outlive it.
  const std::string_view text(reinterpret_cast<const char*>(outer.data()), outer.size());
  // Set ahead of the checks, so each early return below reports unreadable; only the last step
  // changes it to found.
  out.outcome = KeyLoad::Outcome::Unreadable;
  if (!is_valid_utf8(text)) {
    out.cause = "the stored key is not text";
    return out;
  }
  auto inner = base64_decode(text);
  if (!inner) {
    out.cause = "the stored key is not base64: " + inner.error();
    return out;
  }
  if (inner->size() != 32) {
    out.cause = "the stored key is " + std::to_string(inner->size()) + " bytes, expected 32";
    crypto::wipe(*inner);
    return out;
  }
  out.key = crypto::Key32::from(*inner);
  crypto::wipe(*inner);
  out.outcome = KeyLoad::Outcome::Found;
  cache_key(*caches_, account, out.key);
  return out;
}

Result<crypto::Key32> OrgKeyStore::load_or_create_org_channel_key(std::string_view org_hash) const {
  auto loaded = load_org_channel_key(org_hash);
  if (loaded.found()) return loaded.key;
  if (loaded.unreadable()) return fail(std::string(kUnreadableOrgKeyError));
  const crypto::Key32 key = crypto::generate_random_key();
  std::string text = base64_encode(key.view());
  cache_key(*caches_, org_hash, key);
  (void)crypto::keyring_set_bytes(*keyring_, kOrgChannelKeyService, org_hash, as_bytes(text));
  crypto::wipe(text);
  return key;
}

Status OrgKeyStore::store_org_channel_key(std::string_view account, std::string_view key_b64) const {
  auto bytes = base64_decode(key_b64);
  if (!bytes) return fail("invalid org channel key base64: " + bytes.error());
  if (bytes->size() != 32) {
    // Read before the wipe, for the message.
    const std::size_t n = bytes->size();
    crypto::wipe(*bytes);
    return fail("org channel key must be 32 bytes, got " + std::to_string(n));
  }
  cache_key(*caches_, account, crypto::Key32::from(*bytes));
  crypto::wipe(*bytes);
  (void)crypto::keyring_set_bytes(*keyring_, kOrgChannelKeyService, account, as_bytes(key_b64));
  return ok();
}

// An absent, unreadable or unparsable epoch all read as 0, so the first rotation stores 1.
std::uint64_t OrgKeyStore::load_org_key_epoch(std::string_view org_hash) const {
  const std::string account = epoch_account(org_hash);
  {
    std::lock_guard lock(caches_->epoch_mutex);
    if (auto it = caches_->epochs.find(account); it != caches_->epochs.end()) return it->second;
  }
  auto stored = crypto::keyring_get_bytes(*keyring_, kOrgChannelKeyService, account);
  if (!stored) return 0;
  const std::string_view text(reinterpret_cast<const char*>(stored->data()), stored->size());
  if (!is_valid_utf8(text)) return 0;
  return parse_epoch_text(text).value_or(0);
}

void OrgKeyStore::store_org_key_epoch(std::string_view org_hash, std::uint64_t epoch) const {
  const std::string account = epoch_account(org_hash);
  {
    std::lock_guard lock(caches_->epoch_mutex);
    caches_->epochs.insert_or_assign(account, epoch);
  }
  (void)crypto::keyring_set_bytes(*keyring_, kOrgChannelKeyService, account, as_bytes(std::to_string(epoch)));
}

Status OrgKeyStore::replace_org_channel_key(std::string_view org_hash) const {
  const crypto::Key32 fresh = crypto::generate_random_key();
  std::string fresh_text = base64_encode(fresh.view());
  // Covers the early return below as well as the normal end.
  crypto::WipeOnExit wipe_fresh(fresh_text);
  {
    // The old key has to be saved before the new one is stored, because that store overwrites its
    // cache entry. If it cannot be loaded, the previous account keeps what it had and the rotation
    // goes on.
    auto current = load_org_channel_key(org_hash);
    if (current.found()) {
      std::string current_text = base64_encode(current.key.view());
      (void)store_org_channel_key(previous_key_account(org_hash), current_text);
      crypto::wipe(current_text);
    }
  }
  RETURN_IF_ERROR(store_org_channel_key(org_hash, fresh_text));
  const std::uint64_t epoch = load_org_key_epoch(org_hash);
  // Adding one to the largest value would wrap to 0 and make the epoch go backwards.
  store_org_key_epoch(org_hash, epoch == std::numeric_limits<std::uint64_t>::max() ? epoch : epoch + 1);
  return ok();
}

namespace {

// The caches live in the context's slot for as long as the context does.
struct OrgKeyCachesSlot {
  std::shared_ptr<OrgKeyCaches> caches = std::make_shared<OrgKeyCaches>();
};

}  // namespace

OrgKeyStore org_key_store(const AppContext& ctx) {
  // A context without its own keyring uses the process-wide one, but the caches still come from
  // the context.
  auto keyring = ctx.keyring ? ctx.keyring : crypto::process_keyring();
  return OrgKeyStore(std::move(keyring), ctx.slot<OrgKeyCachesSlot>().caches);
}

}  // namespace kalvoro::local_sync
