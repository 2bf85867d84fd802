#pragma once
// Room keys: 32 random bytes per room and epoch, kept only in the OS keyring and never replaced once
// held, so every message sealed at an epoch stays readable. The issuer's devices make a room's first
// key and every rotation; a rotation seals the new key only to verified devices of active members.
// Reads never fail their callers: a keyring or database problem reads as absent.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/keyring.hpp"
#include "core/result.hpp"
#include "crypto/cipher.hpp"
#include "replication/wire_messages.hpp"
#include "store/pool.hpp"
#include "sync/write_path.hpp"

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

// Whether `user_id` issues the room's keys: a direct or group room known here, whose issuer it is.
bool issues_room_keys(const db::PoolHandle& pool, std::string_view room_id, std::string_view user_id);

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

// One ChatRoomKey of `key` at `epoch` per verified device of the room's active members other than
// this one, only those named in `only` when given; a device the key cannot be sealed to is printed
// as "the <what> of <room>" and skipped.
std::vector<local_sync::SyncMessage> seal_key_for_member_devices(const db::PoolHandle& pool, std::string_view room_id,
                                                                 std::int64_t epoch, crypto::KeyView key,
                                                                 std::string_view this_device_id,
                                                                 std::string_view what,
                                                                 const std::vector<std::string>* only = nullptr);

// The key of `epoch` sealed again for those of `targets` that are verified devices of the room's
// active members, when this device's member issues the room's keys; nothing otherwise. Sent ahead of
// this device's own envelopes that wait for an acknowledgement: a key that could not go when the
// room was made (no session at that moment) reaches the device before the envelope that needs it.
// A device that holds the key already keeps its one copy.
std::vector<local_sync::SyncMessage> issuer_keys_for(const AppContext& ctx, const db::PoolHandle& pool,
                                                     std::string_view room_id, std::int64_t epoch,
                                                     const std::vector<std::string>& targets,
                                                     std::string_view this_device_id);

// For devices this device has just come to trust: the current key of every private room their
// member shares with this device's member and this device's member issues, sealed to them, so a
// room made before they were known opens there, its first envelope or not.
std::vector<local_sync::SyncMessage> issuer_keys_for_new_devices(const AppContext& ctx, const db::PoolHandle& pool,
                                                                 std::string_view this_device_id,
                                                                 const std::vector<std::string>& devices);

// The room keys to hand `targets` ahead of an envelope of the room sealed at `epoch`.
using KeysAhead = std::function<std::vector<local_sync::SyncMessage>(
    const db::PoolHandle& pool, std::string_view room_id, std::int64_t epoch, const std::vector<std::string>& targets)>;

// `issuer_keys_for` on this device's context and id; nothing without a context.
KeysAhead issuer_keys_ahead(std::shared_ptr<const AppContext> context, std::string this_device_id);

// Moves the room to the next epoch when this device belongs to the issuer, and answers one ChatRoomKey
// per other verified device of the remaining members. Rotations of one room on one context run one at
// a time, so an epoch never gets two keys here.
std::vector<local_sync::SyncMessage> rotate_room_key(const AppContext& ctx, const db::PoolHandle& pool,
                                                     std::string_view room_id, std::string_view this_device_id);

// Seals again, on `tx`, what this device sealed under a room epoch's replaced key (message bodies
// and envelopes waiting in the outbox): the outbox's `reseal_room_epoch`, which the caller passes,
// since room keys may not include the outbox, which reads keys itself.
using EpochResealer = Status (*)(db::WriteTransaction& tx, std::string_view room_id, std::int64_t epoch,
                                 crypto::KeyView from, crypto::KeyView to);

// A room key addressed to this device, taken from a verified device of the directory: for a room
// known here its user must be an active member, and a newer epoch must come from the room's issuer;
// for a room not known here the key is kept once, so that the room's first envelope can make it.
// A different key already held for the epoch stays, except that the issuer's replaces it while no
// message of the room is sealed at that epoch, or, in a direct room this device's member does not
// issue, while every message sealed at that epoch is that member's own (the stand-in key its opener
// made). What was sealed here under the replaced key is sealed again under the new one in the same
// write, by `reseal`. The room's epoch is raised to the key's.
enum class KeyReceipt { Refused, Stored, AlreadyHeld, KeptLocal };
Result<KeyReceipt> take_room_key(const AppContext& ctx, const db::PoolHandle& pool,
                                 const local_sync::ChatRoomKeyPayload& frame, std::string_view local_device_id,
                                 EpochResealer reseal);

// The room's current key sealed to a verified device of an active member that asked for it; none
// for this device's own request or any refusal.
// The request's asking device must be the one the request came from (the hosting device checks it
// against the connection and passes on only such requests).
std::optional<local_sync::SyncMessage> answer_room_key_request(const db::PoolHandle& pool, crypto::Keyring& keyring,
                                                               const local_sync::ChatRoomKeyRequestPayload& request,
                                                               std::string_view local_device_id);

// A direct room asked for by its other member before this device knew it: when this device's
// member issues its keys (the smaller user id), the asking device is a verified device of an active
// practice member, and the room id is the direct room of the two users, the room and both
// memberships are made here as opening it would make them, and epoch 0 is issued: one ChatRoomKey
// per verified device of the two members other than this one. Nothing for any other request,
// including one for a room this device already knows.
std::vector<local_sync::SyncMessage> open_requested_direct_room(const AppContext& ctx, const db::PoolHandle& pool,
                                                                const local_sync::ChatRoomKeyRequestPayload& request,
                                                                std::string_view local_device_id);

}  // namespace kalvoro::chat
