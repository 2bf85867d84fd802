#pragma once
// Sealed chat envelopes and the outbox. After a command's commit the changed row of a direct or group
// room is read back whole, sealed under the room key of the current epoch and wrapped in an envelope
// for the verified devices of the active members, with one outbox row per target until that device
// acknowledges it. The organization room builds nothing: its rows replicate as ordinary changes.
// All of it runs on the pool one statement at a time, after and outside the command's transaction.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <chrono>

#include "core/keyring.hpp"
#include "core/result.hpp"
#include "crypto/cipher.hpp"
#include "domains/chat/lan_sends.hpp"
#include "domains/chat/room_keys.hpp"
#include "replication/wire_messages.hpp"
#include "store/pool.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::chat {

// A row that has been resent more often than this is dropped at the start of the next pass.
inline constexpr std::int64_t kMaxOutboxAttempts = 50;

// While a session runs, a row still waiting goes again when due: the first time this long after it
// was queued, and each time after twice as long as the one before (15 s, 45 s, 105 s, ... after
// queueing, by the attempts counted on it), whatever the reason its target never acknowledged it.
inline constexpr std::chrono::seconds kOutboxFirstDue{15};

// Which of the outbox's rows a pass reads: every row, or only those due again.
enum class OutboxRows { All, Due };

// sha256_hex of "outbox:<entity id>:<target device id>".
std::string outbox_row_id(std::string_view entity_id, std::string_view target_device_id);

// The row with every column as text or null, in the table's column order.
Result<nlohmann::ordered_json> read_row_text_columns(const db::PoolHandle& pool, std::string_view table,
                                                     std::string_view row_id);

// "@[<user id>]" with 1 to 64 of [A-Za-z0-9_-], each id once, in order of first appearance.
std::optional<std::vector<std::string>> extract_mentions(const std::optional<std::string>& text);

// None for the organization room; else the envelope, its outbox rows written.
Result<std::optional<local_sync::ChatEnvelopePayload>> build_chat_envelope(crypto::Keyring& keyring,
                                                                           const db::PoolHandle& pool,
                                                                           std::string_view entity_id,
                                                                           std::string_view room_id,
                                                                           std::string_view device_id,
                                                                           std::string_view kind,
                                                                           std::string_view table);

// How many of its own latest messages in a room this device sends a member's device it has just
// come to trust.
inline constexpr std::int64_t kMessagesForANewDevice = 200;

// For each of `devices` that this device has just come to trust (their directory rows verified here
// for the first time): what this device's member wrote in the private rooms that the device's member
// shares with it, the newest kMessagesForANewDevice of each room in their order, queued in the outbox
// for that device alone, each as it stands now (an edit or a deletion as such). The next send of the
// outbox hands the room's key ahead of them when this device issues it, so a member whose device was
// not known when a room was made or written to gets the room, its key and its messages. A device
// whose member has another device trusted here, and this device's own member's devices, are left to
// the history catch-up from that member's devices (whose bounds a partial copy would mislead). The
// number of envelopes queued; failures are printed and skip that message.
std::size_t queue_for_new_devices(crypto::Keyring& keyring, const db::PoolHandle& pool, std::string_view device_id,
                                  const std::vector<std::string>& devices);

// The membership row of (room, user), addressed also to the affected user's verified devices (they
// get it once, without outbox rows).
Result<std::optional<local_sync::ChatEnvelopePayload>> send_membership_row(crypto::Keyring& keyring,
                                                                           const db::PoolHandle& pool,
                                                                           std::string_view room_id,
                                                                           std::string_view user_id,
                                                                           std::string_view device_id,
                                                                           std::string_view kind);

Result<local_sync::ChatEnvelopePayload> deserialize_chat_envelope(std::string_view text);

// The envelopes still waiting for an acknowledgement within the attempts limit, one per message with
// all its pending targets, the oldest first; only those of `room_id`, and only `target`'s rows, when
// given, and only the rows due again when asked. A row that does not read is left out and stays.
Result<std::vector<local_sync::ChatEnvelopePayload>> read_pending_envelopes(
    db::Connection& db, std::optional<std::string_view> room_id, std::optional<std::string_view> target = std::nullopt,
    OutboxRows which = OutboxRows::All);

// One more try counted on the envelope's row for each of its targets.
void count_outbox_attempt(db::Connection& db, const local_sync::ChatEnvelopePayload& envelope);

// Everything of the room sealed here under `from` at `epoch`, sealed again under `to` on `tx`: the
// bodies of its messages at that epoch and the envelopes still waiting in the outbox. A text that
// does not open with `from` is left as it is.
Status reseal_room_epoch(db::WriteTransaction& tx, std::string_view room_id, std::int64_t epoch, crypto::KeyView from,
                         crypto::KeyView to);

// One pass: drops rows past the attempts limit, then resends every pending envelope once (or only
// the rows due again), with all its pending targets together, counting the attempt. Ahead of an
// envelope go the keys `keys_ahead` gives for those of its targets no key of its room and epoch went
// to earlier in the pass.
void resend_chat_outbox(const db::PoolHandle& pool, ChatLan& lan, const KeysAhead& keys_ahead = {},
                        OutboxRows which = OutboxRows::All);

Status clear_outbox_entry(const db::PoolHandle& pool, std::string_view message_id, std::string_view target_device_id);

}  // namespace kalvoro::chat
