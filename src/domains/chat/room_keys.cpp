/*
 * Creates, stores, rotates and hands out the symmetric keys that chat rooms seal messages with.
 * Each key lives in the keyring under its room and epoch, while the chat_rooms row holds the
 * current epoch, so code here stores a key first and raises the epoch after. One member, the
 * issuer, makes the first key and the rotations; the resulting ChatRoomKey messages are returned
 * for the caller to send. On the receiving side, take_room_key checks the sender, opens the sealed
 * key and decides between it and one already held. Rotating, taking a key and opening a requested
 * direct room share one lock per room, kept in the app context.
 */
#include "domains/chat/room_keys.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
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
  // Guards the map alone. It is released before the caller locks the room's own mutex, so slow
  // work on one room does not hold up another.
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> by_room;
  // Finds or creates the room's mutex; entries are not removed, so callers for the same room get
  // the same one. The mutex is not recursive: code that holds it must not call rotate_room_key or
  // take_room_key for that room, or it would wait for itself.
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

// Room "r9" at epoch 2 gives "r9:2". Each epoch has its own entry, so a rotation leaves older keys
// in place to open older messages.
std::string room_key_account(std::string_view room_id, std::uint64_t epoch) {
  return fmt::format("{}:{}", room_id, epoch);
}

crypto::Key32 generate_room_key() { return crypto::generate_random_key(); }

// An entry that is not UTF-8, not base64 or not 32 bytes long reads as none, just like a missing
// one. Callers cannot tell these cases apart, and store_room_key_once will write a key in all of
// them.
std::optional<crypto::Key32> load_room_key(crypto::Keyring& keyring, std::string_view room_id, std::uint64_t epoch) {
  auto bytes = crypto::keyring_get_bytes(keyring, kRoomKeyService, room_key_account(room_id, epoch));
  if (!bytes) return std::nullopt;
  std::optional<crypto::Key32> out;
  // The entry is checked as UTF-8 first because the decoder trims it as Unicode text.
  if (is_valid_utf8(as_text(*bytes))) out = decode_key_text(as_text(*bytes));
  crypto::wipe(*bytes);
  return out;
}

// Writes without looking at what is held, which replace_room_key needs. Other callers go through
// store_room_key_once, so that a held key is not lost.
Status store_room_key(crypto::Keyring& keyring, std::string_view room_id, std::uint64_t epoch, crypto::KeyView key) {
  std::string text = base64_encode(key);
  // The base64 text is as secret as the key itself, so it is wiped on the failing return as well
  // as the good one.
  crypto::WipeOnExit wipe_text(text);
  auto stored = crypto::keyring_set_bytes(keyring, kRoomKeyService, room_key_account(room_id, epoch), as_bytes(text));
  if (!stored) return fail(fmt::format("store chat room key for {}: {}", room_id, stored.error().text()));
  return ok();
}

// The check and the write are two steps, so callers that may run at the same time need the room's
// lock, as rotate_room_key and take_room_key hold it.
Status store_room_key_once(crypto::Keyring& keyring, std::string_view room_id, std::uint64_t epoch,
                           crypto::KeyView key) {
  auto held = load_room_key(keyring, room_id, epoch);
  if (!held) return store_room_key(keyring, room_id, epoch, key);
  // Compares in constant time; 0 means equal. Storing the same key twice is therefore harmless,
  // and a key delivered again is not an error.
  if (sodium_memcmp(held->data(), key.data(), crypto::kKeyBytes) == 0) return ok();
  return fail(fmt::format(
      "refusing to replace the existing key for {} epoch {}: every message sealed at this epoch would become "
      "unreadable",
      room_id, epoch));
}

// Unlike a room key, this entry is read as raw bytes, not base64 text, so it must be exactly 32
// bytes with nothing to trim.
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
  // Must come before the span below: a fixed-size span over fewer than 32 bytes would be undefined
  // behaviour.
  if (decoded->size() != crypto::kKeyBytes)
    return fail(fmt::format("recipient public key is {} bytes, expected 32", decoded->size()));
  const auto recipient = std::span<const std::uint8_t, crypto::kKeyBytes>(decoded->data(), crypto::kKeyBytes);
  auto sealed = crypto::seal_for_public_key(recipient, key);
  if (!sealed) return fail(fmt::format("seal room key: {}", crypto::format_envelope_error(sealed.error())));
  return base64_encode(crypto::serialize_sealed_envelope(*sealed));
}

// Undoes seal_room_key step by step: trim, base64, envelope JSON, then decryption with the
// device's secret. Each step has its own error text, so a log line shows how far a bad key got.
Result<crypto::Key32> open_room_key(crypto::KeyView device_secret, std::string_view sealed_b64) {
  auto decoded = base64_decode(db::trim_unicode_space(sealed_b64));
  if (!decoded) return fail(fmt::format("sealed room key is not base64: {}", decoded.error()));
  auto envelope = crypto::deserialize_sealed_envelope(as_text(*decoded));
  if (!envelope) return fail(fmt::format("parse sealed room key: {}", envelope.error()));
  auto opened = crypto::open_sealed_envelope(device_secret, *envelope);
  if (!opened) return fail(fmt::format("open room key: {}", crypto::format_envelope_error(opened.error())));
  // An envelope can open correctly and still carry content of another length, so the size is
  // checked before it is taken as a key.
  if (opened->size() != crypto::kKeyBytes)
    return fail(fmt::format("opened room key wrong length: {}",
                            crypto::describe_cipher_error(crypto::CipherError{crypto::CipherError::Kind::InvalidKeyLength, opened->size(), {}})));
  return crypto::Key32::from(*opened);
}

std::optional<std::string> room_key_issuer(std::string_view kind, const std::optional<std::string>& created_by,
                                           const std::vector<std::string>& active_members) {
  // An "org" room has no issuer because its rows are not sealed. A group whose creator is not
  // recorded also ends up with none, through the next line.
  if (kind == "org") return std::nullopt;
  if (kind == "group") return created_by;
  // The minimum of an empty list cannot be dereferenced. Otherwise the order is by bytes, not by
  // number: of "u7" and "u12" the issuer is "u12", since '1' sorts before '7'. Every device with
  // the same member list reaches the same answer without asking the others.
  if (active_members.empty()) return std::nullopt;
  // std::string compares as unsigned bytes, a proper prefix first.
  return *std::min_element(active_members.begin(), active_members.end());
}

namespace {

// Who issues the room's keys as this device knows the room; none for an unknown or "org" room, or a
// group without a recorded creator.
std::optional<std::string> room_issuer(const db::PoolHandle& pool, std::string_view room_id) {
  const auto kind = room_kind(pool, room_id);
  if (!kind || *kind == "org") return std::nullopt;
  return room_key_issuer(*kind, room_created_by(pool, room_id), active_member_ids(pool, room_id));
}

}  // namespace

// Without an issuer this is false for everybody, so in a group with no recorded creator
// create_room_key makes nothing and rotate_room_key returns nothing. take_room_key reads the same
// case the other way and accepts a key from any active member.
bool issues_room_keys(const db::PoolHandle& pool, std::string_view room_id, std::string_view user_id) {
  const auto issuer = room_issuer(pool, room_id);
  return issuer && *issuer == user_id;
}

// Epoch 0 is also a room's real first epoch, so a caller cannot tell a failed read from a room
// that has never rotated.
std::int64_t room_key_epoch(const db::PoolHandle& pool, std::string_view room_id) {
  auto conn = pool->acquire();
  if (!conn) return 0;
  auto epoch = db::query_scalar<std::int64_t>(conn->get(), "SELECT key_epoch FROM chat_rooms WHERE id = ?", 0, room_id);
  return epoch ? *epoch : 0;
}

// Three outcomes to keep apart: an error means do not send, a success holding no SendKey means the
// room takes unsealed rows, and a success with one gives the key together with the epoch to record
// on the message.
Result<std::optional<SendKey>> open_room_key_for_send(crypto::Keyring& keyring, const db::PoolHandle& pool,
                                                      std::string_view room_id) {
  auto kind = room_kind(pool, room_id);
  if (!kind) return fail(std::string(kRoomNotFound), ErrorKind::NotFound);
  if (*kind == "org") return std::optional<SendKey>{};
  const std::int64_t epoch = room_key_epoch(pool, room_id);
  // A negative epoch counts as a missing key. Cast to unsigned, -1 would become
  // 18446744073709551615 and name a meaningless keyring entry.
  auto key = epoch < 0 ? std::nullopt : load_room_key(keyring, room_id, static_cast<std::uint64_t>(epoch));
  if (!key) return fail(std::string(kKeyNotHereYet));
  return std::optional<SendKey>{SendKey{epoch, *key}};
}

// The room row and its memberships must exist before this is called, because the issuer is worked
// out from them.
void create_room_key(crypto::Keyring& keyring, const db::PoolHandle& pool, std::string_view room_id,
                     std::string_view acting_user_id) {
  // Stopping when a key is held makes a repeated call quiet. Without that check, a fresh random
  // key would be refused by store_room_key_once and an error printed each time.
  if (!issues_room_keys(pool, room_id, acting_user_id) || load_room_key(keyring, room_id, 0)) return;
  auto key = generate_room_key();
  if (auto stored = store_room_key_once(keyring, room_id, 0, key.view()); !stored)
    std::cerr << fmt::format("[LocalSync] could not store the new room key for {}: {}\n", local_sync::log_text(room_id),
                             local_sync::log_text(stored.error()));
}

// A null `only` means no filter, while an empty list would match no device.
std::vector<local_sync::SyncMessage> seal_key_for_member_devices(const db::PoolHandle& pool, std::string_view room_id,
                                                                 std::int64_t epoch, crypto::KeyView key,
                                                                 std::string_view this_device_id,
                                                                 std::string_view what,
                                                                 const std::vector<std::string>* only) {
  std::vector<local_sync::SyncMessage> out;
  for (const auto& device : list_member_device_keys(pool, room_id)) {
    if (device.device_id == this_device_id) continue;
    if (only && std::find(only->begin(), only->end(), device.device_id) == only->end()) continue;
    auto sealed = seal_room_key(device.public_key_b64, key);
    if (!sealed) {
      std::cerr << fmt::format("[LocalSync] could not seal the {} of {} for member device {}: {}\n", what,
                               local_sync::log_text(room_id), local_sync::log_text(device.device_id),
                               local_sync::log_text(sealed.error()));
      // One device with an unusable public key must not keep the others from getting theirs.
      continue;
    }
    out.push_back(local_sync::SyncMessage::make<local_sync::MessageKind::ChatRoomKey>(local_sync::ChatRoomKeyPayload{
        std::string(room_id), epoch, std::move(*sealed), device.device_id, std::string(this_device_id)}));
  }
  return out;
}

// Recipients are looked up at the end of the call, so a departure has to be recorded before
// rotating; otherwise the new key would also be sealed to the member who left.
std::vector<local_sync::SyncMessage> rotate_room_key(const AppContext& ctx, const db::PoolHandle& pool,
                                                     std::string_view room_id, std::string_view this_device_id) {
  const auto me = device_user_id(pool, this_device_id);
  if (!me || !issues_room_keys(pool, room_id, *me)) return {};

  auto room_lock = ctx.slot<RotationLocks>().of(room_id);
  std::lock_guard serialised(*room_lock);
  crypto::Keyring& keyring = *ctx.keyring;

  auto prepared = [&]() -> Result<std::pair<std::int64_t, crypto::Key32>> {
    auto again = room_kind(pool, room_id);
    if (!again) return fail("chat room not found");
    if (*again == "org") return fail("the org channel has no room key to rotate");
    // Read under the lock, so a rotation that waited sees the result of the one before it: from
    // epoch 4 the first makes 5 and raises the row, and the second makes 6.
    const std::int64_t epoch = room_key_epoch(pool, room_id) + 1;
    const auto account_epoch = static_cast<std::uint64_t>(epoch);
    // A key can already be held for the next epoch when an earlier rotation stored it but did not
    // raise the row. It is used again, since devices may have received it; a second key for that
    // epoch would split the room.
    if (auto held = load_room_key(keyring, room_id, account_epoch)) return std::pair{epoch, *held};
    auto fresh = generate_room_key();
    RETURN_IF_ERROR(store_room_key_once(keyring, room_id, account_epoch, fresh.view()));
    // Hands out what the keyring now returns, so the devices get the key this one will load later.
    // The fresh key serves only if that read gives nothing.
    auto back = load_room_key(keyring, room_id, account_epoch);
    return std::pair{epoch, back ? *back : fresh};
  }();
  if (!prepared) {
    std::cerr << fmt::format("[LocalSync] could not rotate the room key for {}: {}\n", local_sync::log_text(room_id),
                             local_sync::log_text(prepared.error()));
    return {};
  }
  auto& [epoch, key] = *prepared;
  // Runs after the key is stored, so the row does not point to an epoch this device has no key
  // for. If the row cannot be updated the keys are still sent, and the next rotation finds the
  // same epoch and key again.
  if (auto conn = pool->acquire()) {
    // The epoch only grows, whatever order rotations on other devices finish in.
    (void)conn->get().execute("UPDATE chat_rooms SET key_epoch = ? WHERE id = ? AND key_epoch < ?", epoch, room_id,
                              epoch);
  }

  return seal_key_for_member_devices(pool, room_id, epoch, key.view(), this_device_id, "rotated room key");
}

namespace {

// A missing or deleted device row, a failed query and an unavailable connection all count as not
// verified.
bool device_verified(const db::PoolHandle& pool, std::string_view device_id) {
  auto conn = pool->acquire();
  if (!conn) return false;
  auto verified = db::query_scalar<std::int64_t>(
      conn->get(), "SELECT identity_verified FROM org_device_keys WHERE id = ? AND is_deleted = 0", 0, device_id);
  return verified && *verified == 1;
}

bool is_member(const std::vector<std::string>& members, std::string_view user) {
  return std::find(members.begin(), members.end(), user) != members.end();
}

// Zeroes the key when the scope ends, on early returns too. It holds a reference, so it must be
// declared after the key it wipes and in the same or an inner scope.
struct Wiped {
  crypto::Key32& key;
  ~Wiped() { sodium_memzero(key.data(), crypto::kKeyBytes); }
};

// Asks about the organization's member list, not a room's, because open_requested_direct_room
// needs the answer before the room has any members.
bool active_practice_member(const db::PoolHandle& pool, std::string_view user_id) {
  auto conn = pool->acquire();
  if (!conn) return false;
  auto active = db::query_scalar<std::int64_t>(
      conn->get(), "SELECT EXISTS (SELECT 1 FROM org_member_mirror WHERE qv_user_id = ? AND LOWER(status) = 'active')",
      0, user_id);
  return active && *active == 1;
}

// Whether the issuer's key may take the place of a different one held for its epoch. The issuer may
// still correct the key of an epoch nothing was sealed under yet (two of its devices raced). In a
// direct room whose keys the other member issues, the held key may be the stand-in this device's
// member made on opening the room: nobody else could read what it sealed, so while every message at
// the epoch is that member's own, the issuer's key takes over. Otherwise the held key is the one
// that opens the room's messages and stays.
bool replaceable_key(const db::PoolHandle& pool, std::string_view kind, const local_sync::ChatRoomKeyPayload& frame,
                     std::string_view local_device_id) {
  const auto me = kind == "direct" && frame.epoch == 0 ? device_user_id(pool, local_device_id) : std::nullopt;
  const bool stand_in = me && room_key_issuer(kind, std::nullopt, active_member_ids(pool, frame.room_id)) != *me;
  auto conn = pool->acquire();
  if (!conn) return false;
  auto others = db::query_scalar<std::int64_t>(
      conn->get(),
      "SELECT EXISTS (SELECT 1 FROM chat_messages WHERE room_id = ? AND key_epoch = ? AND (?3 IS NULL OR "
      "sender_user_id != ?3))",
      1, frame.room_id, frame.epoch, stand_in ? me : std::nullopt);
  return others && *others == 0;
}

// The held key of the frame's epoch replaced by `key`, with everything sealed under it here sealed
// again in one write; the write commits only once the new key is kept, and a failed commit puts the
// held key back.
Status replace_room_key(const AppContext& ctx, const db::PoolHandle& pool, const local_sync::ChatRoomKeyPayload& frame,
                        const crypto::Key32& held, const crypto::Key32& key, EpochResealer reseal) {
  const auto epoch = static_cast<std::uint64_t>(frame.epoch);
  const auto failed = [&](std::string_view step, std::string_view error) {
    return fail(fmt::format("could not {} the room key for {} epoch {}: {}", step, local_sync::log_text(frame.room_id),
                            frame.epoch, error));
  };
  // Begun before the keyring is touched, so if no write can start, or resealing fails, the held
  // key is still the stored one and the rows still match it.
  auto tx = db::WriteTransaction::begin(ctx, pool);
  if (!tx) return failed("replace", tx.error());
  if (!reseal) return failed("reseal under", "nothing here seals the room's rows again");
  if (auto resealed = reseal(*tx, frame.room_id, frame.epoch, held.view(), key.view()); !resealed)
    return failed("reseal under", resealed.error());
  // Uses the plain store on purpose: store_room_key_once would refuse, as a different key is held.
  if (auto stored = store_room_key(*ctx.keyring, frame.room_id, epoch, key.view()); !stored)
    return failed("store", stored.error());
  if (auto committed = tx->commit(); !committed) {
    (void)store_room_key(*ctx.keyring, frame.room_id, epoch, held.view());
    return failed("reseal under", committed.error());
  }
  return ok();
}

}  // namespace

// Refused is a normal result for a frame that does not qualify, whereas an error means that an
// acceptable frame could not be opened, stored or swapped in. The sender checks come before the
// device secret is loaded, so a refused frame costs no decryption.
Result<KeyReceipt> take_room_key(const AppContext& ctx, const db::PoolHandle& pool,
                                 const local_sync::ChatRoomKeyPayload& frame, std::string_view local_device_id,
                                 EpochResealer reseal) {
  if (frame.for_device_id != local_device_id || frame.epoch < 0 || frame.sender_device_id.empty())
    return KeyReceipt::Refused;
  const auto kind = room_kind(pool, frame.room_id);
  if (kind && *kind != "group" && *kind != "direct") return KeyReceipt::Refused;
  const auto sender_user = device_user_id(pool, frame.sender_device_id);
  if (!sender_user || !device_verified(pool, frame.sender_device_id)) return KeyReceipt::Refused;
  bool from_issuer = false;
  // A room not known here skips the membership and issuer checks, as there is nothing to check
  // against. from_issuer then stays false, so a second, different key for that epoch cannot
  // replace the first.
  if (kind) {
    const auto members = active_member_ids(pool, frame.room_id);
    if (!is_member(members, *sender_user)) return KeyReceipt::Refused;
    // Takes the creator and the same member list as the check above, so both decisions rest on one
    // reading. With the room at epoch 2, a member who is not the issuer may deliver the key of
    // epoch 1 or 2, but epoch 3 is refused.
    const auto issuer = room_key_issuer(*kind, room_created_by(pool, frame.room_id), members);
    from_issuer = !issuer || *issuer == *sender_user;
    // Any member may pass on a key it holds; only the issuer starts an epoch.
    if (frame.epoch > room_key_epoch(pool, frame.room_id) && !from_issuer) return KeyReceipt::Refused;
  }
  auto secret = load_device_sync_secret(*ctx.keyring);
  if (!secret) return KeyReceipt::Refused;
  Wiped wipe_secret{*secret};
  auto opened = open_room_key(secret->view(), frame.sealed_key_b64);
  if (!opened) return fail(fmt::format("could not open a room key for {} epoch {}: {}", local_sync::log_text(frame.room_id),
                                       frame.epoch, opened.error()));
  crypto::Key32 key = *opened;
  Wiped wipe_key{key};
  const auto epoch = static_cast<std::uint64_t>(frame.epoch);

  KeyReceipt receipt = KeyReceipt::Stored;
  {
    // Under the room's rotation lock, so no rotation hands out a key while it is being replaced.
    auto room_lock = ctx.slot<RotationLocks>().of(frame.room_id);
    std::lock_guard serialised(*room_lock);
    // Looked up under the lock, because a rotation that finished while this call waited may just
    // have stored a key for the same epoch.
    auto held = load_room_key(*ctx.keyring, frame.room_id, epoch);
    if (held) {
      Wiped wipe_held{*held};
      if (sodium_memcmp(held->data(), key.data(), crypto::kKeyBytes) == 0) {
        receipt = KeyReceipt::AlreadyHeld;
      } else {
        if (kind && from_issuer && replaceable_key(pool, *kind, frame, local_device_id)) {
          RETURN_IF_ERROR(replace_room_key(ctx, pool, frame, *held, key, reseal));
        } else {
          std::cerr << fmt::format("[LocalSync] room {}: a different epoch-{} key arrived but this device already "
                                   "has messages here; keeping the local key\n",
                                   local_sync::log_text(frame.room_id), frame.epoch);
          receipt = KeyReceipt::KeptLocal;
        }
      }
    } else if (auto stored = store_room_key_once(*ctx.keyring, frame.room_id, epoch, key.view()); !stored) {
      return fail(fmt::format("could not store the room key for {} epoch {}: {}", local_sync::log_text(frame.room_id),
                              frame.epoch, stored.error()));
    }
  }
  // Runs for AlreadyHeld and KeptLocal too, which lets a row catch up when its key was stored
  // earlier but the epoch was not raised. The condition in the update makes it do nothing for an
  // older or equal epoch.
  if (kind) {
    if (auto conn = pool->acquire())
      (void)conn->get().execute("UPDATE chat_rooms SET key_epoch = ? WHERE id = ? AND key_epoch < ?", frame.epoch,
                                frame.room_id, frame.epoch);
  }
  return receipt;
}

// Answers with the current epoch as this device knows it. Every refusal looks the same to the
// caller, an empty result with nothing printed.
std::optional<local_sync::SyncMessage> answer_room_key_request(const db::PoolHandle& pool, crypto::Keyring& keyring,
                                                               const local_sync::ChatRoomKeyRequestPayload& request,
                                                               std::string_view local_device_id) {
  if (request.requesting_device_id == local_device_id) return std::nullopt;
  const auto user = device_user_id(pool, request.requesting_device_id);
  if (!user || !is_member(active_member_ids(pool, request.room_id), *user)) return std::nullopt;
  if (!device_verified(pool, request.requesting_device_id)) return std::nullopt;
  const std::int64_t epoch = room_key_epoch(pool, request.room_id);
  // A later epoch exists because members left. Its issuer moved the room on and knows who left; another
  // member's device may hold the new key before the end of a departed member's membership reaches it,
  // and would hand that member the key meant to keep them out. So only the issuer answers for it (in a
  // room without an issuer, any member's device still does).
  if (epoch > 0) {
    const auto issuer = room_issuer(pool, request.room_id);
    const auto me = device_user_id(pool, local_device_id);
    // At epoch 0 any member's device may answer. At epoch 3, say, a device stays silent unless its
    // user is the issuer, and also when it cannot tell who its own user is.
    if (issuer && (!me || *me != *issuer)) return std::nullopt;
  }
  auto key = load_room_key(keyring, request.room_id, static_cast<std::uint64_t>(epoch));
  if (!key) return std::nullopt;
  Wiped wipe{*key};
  std::optional<std::string> public_key;
  if (auto conn = pool->acquire()) {
    // The outer optional is empty when the read fails, the inner one when the column is NULL or no
    // row matches; either way no key is sent.
    auto read = db::query_scalar<std::optional<std::string>>(
        conn->get(), "SELECT public_key_b64 FROM org_device_keys WHERE id = ? AND is_deleted = 0", std::nullopt,
        request.requesting_device_id);
    if (read) public_key = *read;
  }
  if (!public_key) return std::nullopt;
  auto sealed = seal_room_key(*public_key, key->view());
  if (!sealed) return std::nullopt;
  return local_sync::SyncMessage::make<local_sync::MessageKind::ChatRoomKey>(local_sync::ChatRoomKeyPayload{
      request.room_id, epoch, std::move(*sealed), request.requesting_device_id, std::string(local_device_id)});
}

std::vector<local_sync::SyncMessage> issuer_keys_for(const AppContext& ctx, const db::PoolHandle& pool,
                                                     std::string_view room_id, std::int64_t epoch,
                                                     const std::vector<std::string>& targets,
                                                     std::string_view this_device_id) {
  // An epoch below zero would turn into a huge number in the cast further down, so it is stopped
  // here.
  if (targets.empty() || epoch < 0) return {};
  const auto me = device_user_id(pool, this_device_id);
  if (!me || !issues_room_keys(pool, room_id, *me)) return {};
  auto key = load_room_key(*ctx.keyring, room_id, static_cast<std::uint64_t>(epoch));
  if (!key) return {};
  Wiped wipe{*key};
  // Passing the targets as a filter, instead of sealing to them directly, means a target that is
  // not among the room's listed member devices gets nothing.
  return seal_key_for_member_devices(pool, room_id, epoch, key->view(), this_device_id, "room key", &targets);
}

std::vector<local_sync::SyncMessage> issuer_keys_for_new_devices(const AppContext& ctx, const db::PoolHandle& pool,
                                                                 std::string_view this_device_id,
                                                                 const std::vector<std::string>& devices) {
  std::vector<local_sync::SyncMessage> out;
  const auto me = device_user_id(pool, this_device_id);
  if (!me) return out;
  for (const auto& device : devices) {
    if (device == this_device_id) continue;
    const auto user = device_user_id(pool, device);
    if (!user) continue;
    // Rooms this member does not issue drop out inside issuer_keys_for. The epoch is read for each
    // room, so a device sharing three issued rooms gets three messages, each at that room's own
    // epoch.
    for (const auto& room : shared_private_rooms(pool, *me, *user))
      for (auto& key : issuer_keys_for(ctx, pool, room, room_key_epoch(pool, room), {device}, this_device_id))
        out.push_back(std::move(key));
  }
  return out;
}

KeysAhead issuer_keys_ahead(std::shared_ptr<const AppContext> context, std::string this_device_id) {
  // Returns an empty function, not one that yields no keys, so it must be tested before use:
  // calling an empty std::function throws.
  if (!context) return {};
  // The function owns the shared context and its own copy of the device id, so it may be kept and
  // called long after this call has returned.
  return [context = std::move(context), own = std::move(this_device_id)](
             const db::PoolHandle& pool, std::string_view room_id, std::int64_t epoch,
             const std::vector<std::string>& targets) { return issuer_keys_for(*context, pool, room_id, epoch, targets, own); };
}

std::vector<local_sync::SyncMessage> open_requested_direct_room(const AppContext& ctx, const db::PoolHandle& pool,
                                                                const local_sync::ChatRoomKeyRequestPayload& request,
                                                                std::string_view local_device_id) {
  // Checked once without the lock, so the common case of a known room returns early, and again
  // under the lock below.
  if (request.requesting_device_id == local_device_id || room_kind(pool, request.room_id)) return {};
  const auto me = device_user_id(pool, local_device_id);
  const auto asker = device_user_id(pool, request.requesting_device_id);
  // std::string compares as unsigned bytes, as the issuer rule does.
  if (!me || !asker || !(*me < *asker) || request.room_id != direct_room_id(*me, *asker)) return {};
  if (!device_verified(pool, request.requesting_device_id) || !active_practice_member(pool, *asker)) return {};

  // Held from the second check until the key is sealed, so two requests for the same room cannot
  // both create it, and no rotation can run in between.
  auto room_lock = ctx.slot<RotationLocks>().of(request.room_id);
  std::lock_guard serialised(*room_lock);
  // Another request may have made the room while this one waited for the lock.
  if (room_kind(pool, request.room_id)) return {};
  if (auto made = insert_direct_room(ctx, pool, request.room_id, *me, *asker); !made) {
    std::cerr << fmt::format("[LocalSync] could not open the direct room {} another member asked for: {}\n",
                             local_sync::log_text(request.room_id), local_sync::log_text(made.error()));
    return {};
  }
  // Has to follow insert_direct_room, since the issuer check reads the new room and its members.
  // It reports no result, so the key is loaded back: a failed store ends in an empty answer, and
  // an epoch-0 key that was already held is the one handed out.
  create_room_key(*ctx.keyring, pool, request.room_id, *me);
  auto key = load_room_key(*ctx.keyring, request.room_id, 0);
  if (!key) return {};
  Wiped wipe{*key};
  return seal_key_for_member_devices(pool, request.room_id, 0, key->view(), local_device_id, "new room key");
}

}  // namespace kalvoro::chat
