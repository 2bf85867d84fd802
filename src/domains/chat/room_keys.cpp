#include "domains/chat/room_keys.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <iostream>
#include <map>
#include <memory>
#include <mutex>

#include "core/app_context.hpp"
#include "core/codec.hpp"
#include "core/text_fold.hpp"
#include "crypto/crypto_state.hpp"
#include "domains/chat/rooms.hpp"
#include "replication/lan_state.hpp"
#include "store/record.hpp"

namespace kalvoro::chat {

namespace {

// One lock per room and context: the relay and the roster check may react to the same departure.
struct RotationLocks {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> by_room;
  std::shared_ptr<std::mutex> of(std::string_view room) {
    std::lock_guard lock(mutex);
    auto it = by_room.find(room);
    if (it == by_room.end()) it = by_room.emplace(std::string(room), std::make_shared<std::mutex>()).first;
    return it->second;
  }
};

// Standard base64 of exactly 32 bytes, after trimming; the decoded copy is wiped.
std::optional<crypto::Key32> decode_key_text(std::string_view text) {
  auto decoded = base64_decode(db::trim_unicode_space(text));
  if (!decoded) return std::nullopt;
  std::optional<crypto::Key32> out;
  if (decoded->size() == crypto::kKeyBytes) out = crypto::Key32::from(*decoded);
  crypto::wipe(*decoded);
  return out;
}

}  // namespace

std::string room_key_account(std::string_view room_id, std::uint64_t epoch) {
  return fmt::format("{}:{}", room_id, epoch);
}

crypto::Key32 generate_room_key() { return crypto::generate_random_key(); }

std::optional<crypto::Key32> load_room_key(crypto::Keyring& keyring, std::string_view room_id, std::uint64_t epoch) {
  auto bytes = crypto::keyring_get_bytes(keyring, kRoomKeyService, room_key_account(room_id, epoch));
  if (!bytes) return std::nullopt;
  std::optional<crypto::Key32> out;
  if (is_valid_utf8(as_text(*bytes))) out = decode_key_text(as_text(*bytes));
  crypto::wipe(*bytes);
  return out;
}

Status store_room_key(crypto::Keyring& keyring, std::string_view room_id, std::uint64_t epoch, crypto::KeyView key) {
  std::string text = base64_encode(key);
  crypto::WipeOnExit wipe_text(text);
  auto stored = crypto::keyring_set_bytes(keyring, kRoomKeyService, room_key_account(room_id, epoch), as_bytes(text));
  if (!stored) return fail(fmt::format("store chat room key for {}: {}", room_id, stored.error().text()));
  return ok();
}

Status store_room_key_once(crypto::Keyring& keyring, std::string_view room_id, std::uint64_t epoch,
                           crypto::KeyView key) {
  auto held = load_room_key(keyring, room_id, epoch);
  if (!held) return store_room_key(keyring, room_id, epoch, key);
  if (sodium_memcmp(held->data(), key.data(), crypto::kKeyBytes) == 0) return ok();
  return fail(fmt::format(
      "refusing to replace the existing key for {} epoch {}: every message sealed at this epoch would become "
      "unreadable",
      room_id, epoch));
}

std::optional<crypto::Key32> load_device_sync_secret(crypto::Keyring& keyring) {
  auto bytes = crypto::keyring_get_bytes(keyring, crypto::kAppService, crypto::kSyncDeviceSecretAccount);
  if (!bytes) return std::nullopt;
  std::optional<crypto::Key32> out;
  if (bytes->size() == crypto::kKeyBytes) out = crypto::Key32::from(*bytes);
  crypto::wipe(*bytes);
  return out;
}

Result<std::string> seal_room_key(std::string_view recipient_public_key_b64, crypto::KeyView key) {
  auto decoded = base64_decode(db::trim_unicode_space(recipient_public_key_b64));
  if (!decoded) return fail(fmt::format("recipient public key is not base64: {}", decoded.error()));
  if (decoded->size() != crypto::kKeyBytes)
    return fail(fmt::format("recipient public key is {} bytes, expected 32", decoded->size()));
  const auto recipient = std::span<const std::uint8_t, crypto::kKeyBytes>(decoded->data(), crypto::kKeyBytes);
  auto sealed = crypto::seal_for_public_key(recipient, key);
  if (!sealed) return fail(fmt::format("seal room key: {}", crypto::format_envelope_error(sealed.error())));
  return base64_encode(crypto::serialize_sealed_envelope(*sealed));
}

Result<crypto::Key32> open_room_key(crypto::KeyView device_secret, std::string_view sealed_b64) {
  auto decoded = base64_decode(db::trim_unicode_space(sealed_b64));
  if (!decoded) return fail(fmt::format("sealed room key is not base64: {}", decoded.error()));
  auto envelope = crypto::deserialize_sealed_envelope(as_text(*decoded));
  if (!envelope) return fail(fmt::format("parse sealed room key: {}", envelope.error()));
  auto opened = crypto::open_sealed_envelope(device_secret, *envelope);
  if (!opened) return fail(fmt::format("open room key: {}", crypto::format_envelope_error(opened.error())));
  if (opened->size() != crypto::kKeyBytes)
    return fail(fmt::format("opened room key wrong length: {}",
                            crypto::describe_cipher_error(crypto::CipherError{crypto::CipherError::Kind::InvalidKeyLength, opened->size(), {}})));
  return crypto::Key32::from(*opened);
}

std::optional<std::string> room_key_issuer(std::string_view kind, const std::optional<std::string>& created_by,
                                           const std::vector<std::string>& active_members) {
  if (kind == "org") return std::nullopt;
  if (kind == "group") return created_by;
  if (active_members.empty()) return std::nullopt;
  // std::string compares as unsigned bytes, a proper prefix first.
  return *std::min_element(active_members.begin(), active_members.end());
}

std::int64_t room_key_epoch(const db::PoolHandle& pool, std::string_view room_id) {
  auto conn = pool->acquire();
  if (!conn) return 0;
  auto epoch = db::query_scalar<std::int64_t>(conn->get(), "SELECT key_epoch FROM chat_rooms WHERE id = ?", 0, room_id);
  return epoch ? *epoch : 0;
}

Result<std::optional<SendKey>> open_room_key_for_send(crypto::Keyring& keyring, const db::PoolHandle& pool,
                                                      std::string_view room_id) {
  auto kind = room_kind(pool, room_id);
  if (!kind) return fail(std::string(kRoomNotFound), ErrorKind::NotFound);
  if (*kind == "org") return std::optional<SendKey>{};
  const std::int64_t epoch = room_key_epoch(pool, room_id);
  auto key = epoch < 0 ? std::nullopt : load_room_key(keyring, room_id, static_cast<std::uint64_t>(epoch));
  if (!key) return fail(std::string(kKeyNotHereYet));
  return std::optional<SendKey>{SendKey{epoch, *key}};
}

void create_room_key(crypto::Keyring& keyring, const db::PoolHandle& pool, std::string_view room_id,
                     std::string_view acting_user_id) {
  auto kind = room_kind(pool, room_id);
  if (!kind || *kind == "org") return;
  auto issuer = room_key_issuer(*kind, room_created_by(pool, room_id), active_member_ids(pool, room_id));
  if (!issuer || *issuer != acting_user_id) return;
  if (load_room_key(keyring, room_id, 0)) return;
  auto key = generate_room_key();
  if (auto stored = store_room_key_once(keyring, room_id, 0, key.view()); !stored)
    std::cerr << fmt::format("[LocalSync] could not store the new room key for {}: {}\n", local_sync::log_text(room_id),
                             local_sync::log_text(stored.error()));
}

std::vector<local_sync::SyncMessage> rotate_room_key(const AppContext& ctx, const db::PoolHandle& pool,
                                                     std::string_view room_id, std::string_view this_device_id) {
  auto kind = room_kind(pool, room_id);
  if (!kind || *kind == "org") return {};
  auto me = device_user_id(pool, this_device_id);
  if (!me) return {};
  auto issuer = room_key_issuer(*kind, room_created_by(pool, room_id), active_member_ids(pool, room_id));
  if (!issuer || *issuer != *me) return {};

  auto room_lock = ctx.slot<RotationLocks>().of(room_id);
  std::lock_guard serialised(*room_lock);
  crypto::Keyring& keyring = *ctx.keyring;

  auto prepared = [&]() -> Result<std::pair<std::int64_t, crypto::Key32>> {
    auto again = room_kind(pool, room_id);
    if (!again) return fail("chat room not found");
    if (*again == "org") return fail("the org channel has no room key to rotate");
    const std::int64_t epoch = room_key_epoch(pool, room_id) + 1;
    const auto account_epoch = static_cast<std::uint64_t>(epoch);
    if (auto held = load_room_key(keyring, room_id, account_epoch)) return std::pair{epoch, *held};
    auto fresh = generate_room_key();
    RETURN_IF_ERROR(store_room_key_once(keyring, room_id, account_epoch, fresh.view()));
    auto back = load_room_key(keyring, room_id, account_epoch);
    return std::pair{epoch, back ? *back : fresh};
  }();
  if (!prepared) {
    std::cerr << fmt::format("[LocalSync] could not rotate the room key for {}: {}\n", local_sync::log_text(room_id),
                             local_sync::log_text(prepared.error()));
    return {};
  }
  auto& [epoch, key] = *prepared;
  if (auto conn = pool->acquire()) {
    // The epoch only grows, whatever order rotations on other devices finish in.
    (void)conn->get().execute("UPDATE chat_rooms SET key_epoch = ? WHERE id = ? AND key_epoch < ?", epoch, room_id,
                              epoch);
  }

  std::vector<local_sync::SyncMessage> out;
  for (const auto& device : list_member_device_keys(pool, room_id)) {
    auto sealed = seal_room_key(device.public_key_b64, key.view());
    if (!sealed) {
      std::cerr << fmt::format("[LocalSync] could not seal the rotated room key of {} for member device {}: {}\n",
                               local_sync::log_text(room_id), local_sync::log_text(device.device_id),
                               local_sync::log_text(sealed.error()));
      continue;
    }
    if (device.device_id == this_device_id) continue;
    local_sync::ChatRoomKeyPayload p;
    p.room_id = std::string(room_id);
    p.epoch = epoch;
    p.sealed_key_b64 = std::move(*sealed);
    p.for_device_id = device.device_id;
    p.sender_device_id = std::string(this_device_id);
    out.push_back(local_sync::SyncMessage::make<local_sync::MessageKind::ChatRoomKey>(std::move(p)));
  }
  return out;
}

Result<bool> receive_room_key(const AppContext& ctx, const db::PoolHandle& pool,
                              const local_sync::ChatRoomKeyPayload& frame, std::string_view local_device_id) {
  if (frame.for_device_id != local_device_id || frame.epoch < 0) return false;
  {
    ASSIGN_OR_RETURN(auto conn, pool->acquire());
    ASSIGN_OR_RETURN(auto verified, db::query_scalar<std::int64_t>(
                                        conn.get(),
                                        "SELECT identity_verified FROM org_device_keys WHERE id = ? AND is_deleted = 0",
                                        0, frame.sender_device_id));
    if (verified != 1) return false;
  }
  const auto kind = room_kind(pool, frame.room_id);
  if (kind) {
    auto sender_user = device_user_id(pool, frame.sender_device_id);
    auto issuer = room_key_issuer(*kind, room_created_by(pool, frame.room_id), active_member_ids(pool, frame.room_id));
    if (!sender_user || !issuer || *issuer != *sender_user) return false;
  }
  auto secret = load_device_sync_secret(*ctx.keyring);
  if (!secret) return fail("this device holds no sync secret to open the room key with");
  ASSIGN_OR_RETURN(auto key, open_room_key(secret->view(), frame.sealed_key_b64));
  const auto epoch = static_cast<std::uint64_t>(frame.epoch);
  // For a known room the issuer may still correct the key of an epoch nothing was sealed under yet
  // (two of its devices raced); once a message uses the epoch, the held key is the one that opens it.
  // Taken under the room's rotation lock, so no rotation hands out a key while it is being replaced.
  auto room_lock = ctx.slot<RotationLocks>().of(frame.room_id);
  std::lock_guard serialised(*room_lock);
  auto held = kind ? load_room_key(*ctx.keyring, frame.room_id, epoch) : std::nullopt;
  bool replace = false;
  if (held && sodium_memcmp(held->data(), key.data(), crypto::kKeyBytes) != 0) {
    ASSIGN_OR_RETURN(auto conn, pool->acquire());
    ASSIGN_OR_RETURN(auto sealed_under, db::query_scalar<std::int64_t>(
                                            conn.get(),
                                            "SELECT EXISTS (SELECT 1 FROM chat_messages WHERE room_id = ? AND "
                                            "key_epoch = ?)",
                                            0, frame.room_id, frame.epoch));
    replace = sealed_under == 0;
  }
  if (replace)
    RETURN_IF_ERROR(store_room_key(*ctx.keyring, frame.room_id, epoch, key.view()));
  else
    RETURN_IF_ERROR(store_room_key_once(*ctx.keyring, frame.room_id, epoch, key.view()));
  return true;
}

}  // namespace kalvoro::chat
