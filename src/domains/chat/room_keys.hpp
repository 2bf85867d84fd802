#pragma once
// Room keys: 32 random bytes per room and epoch, kept only in the OS keyring and never replaced once
// held, so every message sealed at an epoch stays readable. The issuer's devices make a room's first
// key and every rotation; a rotation seals the new key only to verified devices of active members.
// Reads never fail their callers: a keyring or database problem reads as absent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/keyring.hpp"
#include "core/result.hpp"
#include "crypto/cipher.hpp"
#include "replication/wire_messages.hpp"
#include "store/pool.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::chat {

inline constexpr std::string_view kRoomKeyService = "com.talmerin.kalvoro.chat-room-key";
inline constexpr std::string_view kKeyNotHereYet =
    "This conversation's encryption key has not reached this device yet. Try sending again in a moment.";

// "<room id>:<epoch>".
std::string room_key_account(std::string_view room_id, std::uint64_t epoch);

crypto::Key32 generate_room_key();
std::optional<crypto::Key32> load_room_key(crypto::Keyring& keyring, std::string_view room_id, std::uint64_t epoch);
Status store_room_key(crypto::Keyring& keyring, std::string_view room_id, std::uint64_t epoch, crypto::KeyView key);
// Stores the key unless one is held for the epoch: the same key is success with nothing written, a
// different one is refused and the held key stays.
Status store_room_key_once(crypto::Keyring& keyring, std::string_view room_id, std::uint64_t epoch,
                           crypto::KeyView key);

// This device's X25519 secret, exactly 32 bytes, or none.
std::optional<crypto::Key32> load_device_sync_secret(crypto::Keyring& keyring);

// base64 of the JSON of a SealedEnvelope of the key for one device's public key.
Result<std::string> seal_room_key(std::string_view recipient_public_key_b64, crypto::KeyView key);
Result<crypto::Key32> open_room_key(crypto::KeyView device_secret, std::string_view sealed_b64);

// Whose devices make and rotate the room's keys: none for "org"; the creator of a group; for a direct
// room the byte-wise smallest active member.
std::optional<std::string> room_key_issuer(std::string_view kind, const std::optional<std::string>& created_by,
                                           const std::vector<std::string>& active_members);

// The room's `key_epoch`; 0 for a missing row or a failed read.
std::int64_t room_key_epoch(const db::PoolHandle& pool, std::string_view room_id);

struct SendKey {
  std::int64_t epoch = 0;
  crypto::Key32 key;
};
// None for the organization room (its rows are not sealed); else the current epoch and its key, or
// kKeyNotHereYet; a missing room is "Chat room not found.".
Result<std::optional<SendKey>> open_room_key_for_send(crypto::Keyring& keyring, const db::PoolHandle& pool,
                                                      std::string_view room_id);

// The epoch-0 key of a new direct or group room, made when the acting user is its issuer and no key
// is held yet. Failures are printed.
void create_room_key(crypto::Keyring& keyring, const db::PoolHandle& pool, std::string_view room_id,
                     std::string_view acting_user_id);

// Moves the room to the next epoch when this device belongs to the issuer, and answers one ChatRoomKey
// per other verified device of the remaining members. Rotations of one room on one context run one at
// a time, so an epoch never gets two keys here.
std::vector<local_sync::SyncMessage> rotate_room_key(const AppContext& ctx, const db::PoolHandle& pool,
                                                     std::string_view room_id, std::string_view this_device_id);

// A room key addressed to this device, opened with this device's secret and stored. It is taken only
// from a verified device of the directory; for a room known here that device's user must be the
// room's issuer, whose key replaces a different one held for the epoch while no message of the room
// is sealed at that epoch. Any other held key stays (a different one is refused). A key for a room
// not known here is kept so that the room's first envelope can make it.
// True when a key was stored; false when the frame was for another device or not taken.
Result<bool> receive_room_key(const AppContext& ctx, const db::PoolHandle& pool,
                              const local_sync::ChatRoomKeyPayload& frame, std::string_view local_device_id);

}  // namespace kalvoro::chat
