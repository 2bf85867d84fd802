#pragma once
// The LAN sync message family: every frame that devices of one practice exchange is one SyncMessage,
// {"type": kind, "payload": record}, one compact JSON text per WebSocket text frame.
//
// Each payload record declares its fields once (json_fields(): key, member, flags); the one reader
// and the one writer below walk that table for every record, nested ones included:
//  - a plain member is required;
//  - std::optional<T> with no flags may be absent or null and is written as null (the array form
//    needs its value, null included);
//  - kOmitIfNone: left out of the written text when none;
//  - kDefaulted: may be absent (object form) or left off the end (array form); null is refused
//    unless the member is an optional.
// Reading is strict (the shared reader in core/json): repeated fields, unknown kinds, wrong types,
// integers out of their class and surplus array values are refused with fixed texts and a position.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kalvoro::local_sync {

using json::kDefaulted;
using json::kOmitIfNone;

// The largest frame a connection takes, and the largest first frame before a device is admitted.
inline constexpr std::size_t kMaxFrameBytes = 64ULL * 1024 * 1024;
inline constexpr std::size_t kMaxFirstFrameBytes = 64 * 1024;

// Any JSON value carried whole (rows, column values, error details). A key repeated inside it keeps
// its later value.
struct AnyJson {
  json::Json value;
  bool operator==(const AnyJson&) const = default;
};

// A JSON object read into entries in the sender's order. A key given twice keeps the later value.
template <class T>
struct WireMap {
  std::vector<std::pair<std::string, T>> entries;
  const T* find(std::string_view key) const {
    for (const auto& [k, v] : entries) {
      if (k == key) return &v;
    }
    return nullptr;
  }
  bool operator==(const WireMap&) const = default;
};

// ---- admission ----

struct HandshakeChallengePayload {
  std::string challenge_b64;
  std::optional<std::string> admission_pubkey_b64;
  bool operator==(const HandshakeChallengePayload&) const = default;
  static constexpr std::string_view json_name = "HandshakeChallengePayload";
  static constexpr auto json_fields() {
    using S = HandshakeChallengePayload;
    return std::tuple{json::field("challenge_b64", &S::challenge_b64),
                      json::field("admission_pubkey_b64", &S::admission_pubkey_b64, kDefaulted | kOmitIfNone)};
  }
};

struct HandshakePayload {
  std::string device_id;
  std::string org_hash;
  std::string protocol_version;
  std::optional<std::string> device_name;
  std::int64_t last_sync_version = 0;
  std::optional<std::string> auth_signature_b64;
  std::optional<std::int64_t> auth_timestamp;
  // Kept for reading older joiners; this system never sends it (the invite proof stands for it).
  std::optional<std::string> invite_code;
  bool supports_encryption = false;
  std::optional<std::string> rekey_pubkey_b64;
  std::optional<std::string> user_id;
  std::optional<std::string> user_display_name;
  std::optional<std::string> device_key_proof_b64;
  std::optional<std::string> identity_assertion;
  // HMAC-SHA256 over the transcript under a key derived from the invite code (handshake.hpp).
  std::optional<std::string> invite_proof_b64;
  // A joiner's proof that it holds the secret of its rekey key (handshake.hpp): the key a snapshot
  // it was served is sealed to, which alone lets it be served that claim again.
  std::optional<std::string> recipient_key_proof_b64;
  // A device's proof that it holds the practice's current channel key (handshake.hpp).
  std::optional<std::string> member_key_proof_b64;
  bool operator==(const HandshakePayload&) const = default;
  static constexpr std::string_view json_name = "HandshakePayload";
  static constexpr auto json_fields() {
    using S = HandshakePayload;
    constexpr unsigned tail = kDefaulted | kOmitIfNone;
    return std::tuple{json::field("device_id", &S::device_id),
                      json::field("org_hash", &S::org_hash),
                      json::field("protocol_version", &S::protocol_version),
                      json::field("device_name", &S::device_name),
                      json::field("last_sync_version", &S::last_sync_version),
                      json::field("auth_signature_b64", &S::auth_signature_b64, tail),
                      json::field("auth_timestamp", &S::auth_timestamp, tail),
                      json::field("invite_code", &S::invite_code, tail),
                      json::field("supports_encryption", &S::supports_encryption, kDefaulted),
                      json::field("rekey_pubkey_b64", &S::rekey_pubkey_b64, tail),
                      json::field("user_id", &S::user_id, tail),
                      json::field("user_display_name", &S::user_display_name, tail),
                      json::field("device_key_proof_b64", &S::device_key_proof_b64, tail),
                      json::field("identity_assertion", &S::identity_assertion, tail),
                      json::field("invite_proof_b64", &S::invite_proof_b64, tail),
                      json::field("recipient_key_proof_b64", &S::recipient_key_proof_b64, tail),
                      json::field("member_key_proof_b64", &S::member_key_proof_b64, tail)};
  }
};

struct HandshakeAckPayload {
  std::string device_id;
  bool is_leader = true;
  std::int64_t current_sync_version = 0;
  std::uint64_t peer_count = 0;
  bool supports_encryption = false;
  std::optional<std::string> sealed_org_key_b64;
  std::uint64_t org_key_epoch = 0;
  // Proof that the host holds the org key it hands over (handshake.hpp).
  std::optional<std::string> leader_proof_b64;
  bool operator==(const HandshakeAckPayload&) const = default;
  static constexpr std::string_view json_name = "HandshakeAckPayload";
  static constexpr auto json_fields() {
    using S = HandshakeAckPayload;
    return std::tuple{json::field("device_id", &S::device_id),
                      json::field("is_leader", &S::is_leader),
                      json::field("current_sync_version", &S::current_sync_version),
                      json::field("peer_count", &S::peer_count),
                      json::field("supports_encryption", &S::supports_encryption, kDefaulted),
                      json::field("sealed_org_key_b64", &S::sealed_org_key_b64, kDefaulted | kOmitIfNone),
                      json::field("org_key_epoch", &S::org_key_epoch, kDefaulted),
                      json::field("leader_proof_b64", &S::leader_proof_b64, kDefaulted | kOmitIfNone)};
  }
};

// ---- rows ----

struct FieldTimestamp {
  std::string updated_at;
  std::string device_id;
  bool operator==(const FieldTimestamp&) const = default;
  static constexpr std::string_view json_name = "FieldTimestamp";
  static constexpr auto json_fields() {
    return std::tuple{json::field("updated_at", &FieldTimestamp::updated_at),
                      json::field("device_id", &FieldTimestamp::device_id)};
  }
};
using FieldTimestamps = WireMap<FieldTimestamp>;

struct EntitySyncPayload {
  std::string entity_type;
  std::string entity_id;
  AnyJson entity_data;
  FieldTimestamps field_timestamps;
  std::int64_t sync_version = 0;
  bool is_new = false;
  bool operator==(const EntitySyncPayload&) const = default;
  static constexpr std::string_view json_name = "EntitySyncPayload";
  static constexpr auto json_fields() {
    using S = EntitySyncPayload;
    return std::tuple{json::field("entity_type", &S::entity_type),      json::field("entity_id", &S::entity_id),
                      json::field("entity_data", &S::entity_data),      json::field("field_timestamps", &S::field_timestamps),
                      json::field("sync_version", &S::sync_version),    json::field("is_new", &S::is_new)};
  }
};

struct FieldChangePayload {
  std::string entity_type;
  std::string entity_id;
  std::string field_name;
  AnyJson field_value;
  std::string updated_at;
  std::string device_id;
  std::int64_t sync_version = 0;
  bool operator==(const FieldChangePayload&) const = default;
  static constexpr std::string_view json_name = "FieldChangePayload";
  static constexpr auto json_fields() {
    using S = FieldChangePayload;
    return std::tuple{json::field("entity_type", &S::entity_type), json::field("entity_id", &S::entity_id),
                      json::field("field_name", &S::field_name),   json::field("field_value", &S::field_value),
                      json::field("updated_at", &S::updated_at),   json::field("device_id", &S::device_id),
                      json::field("sync_version", &S::sync_version)};
  }
};

struct ChangeRejectedPayload {
  std::string entity_type;
  std::string entity_id;
  bool operator==(const ChangeRejectedPayload&) const = default;
  static constexpr std::string_view json_name = "ChangeRejectedPayload";
  static constexpr auto json_fields() {
    return std::tuple{json::field("entity_type", &ChangeRejectedPayload::entity_type),
                      json::field("entity_id", &ChangeRejectedPayload::entity_id)};
  }
};

struct EntityDeleteBody {
  AnyJson entity_data;
  FieldTimestamps field_timestamps;
  bool operator==(const EntityDeleteBody&) const = default;
  static constexpr std::string_view json_name = "EntityDeleteBody";
  static constexpr auto json_fields() {
    return std::tuple{json::field("entity_data", &EntityDeleteBody::entity_data),
                      json::field("field_timestamps", &EntityDeleteBody::field_timestamps)};
  }
};

struct EntityDeletePayload {
  std::string entity_type;
  std::string entity_id;
  std::string deleted_at;
  std::string device_id;
  std::int64_t sync_version = 0;
  std::optional<EntityDeleteBody> body;
  std::optional<std::string> authority;
  bool operator==(const EntityDeletePayload&) const = default;
  static constexpr std::string_view json_name = "EntityDeletePayload";
  static constexpr auto json_fields() {
    using S = EntityDeletePayload;
    return std::tuple{json::field("entity_type", &S::entity_type),   json::field("entity_id", &S::entity_id),
                      json::field("deleted_at", &S::deleted_at),     json::field("device_id", &S::device_id),
                      json::field("sync_version", &S::sync_version),
                      json::field("body", &S::body, kDefaulted | kOmitIfNone),
                      json::field("authority", &S::authority, kDefaulted | kOmitIfNone)};
  }
};

struct EntityRestorePayload {
  std::string entity_type;
  std::string entity_id;
  std::string restored_at;
  std::string device_id;
  std::int64_t sync_version = 0;
  bool operator==(const EntityRestorePayload&) const = default;
  static constexpr std::string_view json_name = "EntityRestorePayload";
  static constexpr auto json_fields() {
    using S = EntityRestorePayload;
    return std::tuple{json::field("entity_type", &S::entity_type), json::field("entity_id", &S::entity_id),
                      json::field("restored_at", &S::restored_at), json::field("device_id", &S::device_id),
                      json::field("sync_version", &S::sync_version)};
  }
};

struct RemovalRefusedPayload {
  std::string device_id;
  std::string reason;
  bool operator==(const RemovalRefusedPayload&) const = default;
  static constexpr std::string_view json_name = "RemovalRefusedPayload";
  static constexpr auto json_fields() {
    return std::tuple{json::field("device_id", &RemovalRefusedPayload::device_id),
                      json::field("reason", &RemovalRefusedPayload::reason)};
  }
};

// ---- catch-up ----

struct SyncRequestPayload {
  std::int64_t since_version = 0;
  std::optional<std::vector<std::string>> entity_types;
  bool retry_pass = false;
  std::string since_change_id;
  bool operator==(const SyncRequestPayload&) const = default;
  static constexpr std::string_view json_name = "SyncRequestPayload";
  static constexpr auto json_fields() {
    using S = SyncRequestPayload;
    return std::tuple{json::field("since_version", &S::since_version), json::field("entity_types", &S::entity_types),
                      json::field("retry_pass", &S::retry_pass, kDefaulted),
                      json::field("since_change_id", &S::since_change_id, kDefaulted)};
  }
};

struct SyncResponsePayload {
  std::vector<EntitySyncPayload> changes;
  std::vector<EntityDeletePayload> deletions;
  std::vector<EntityRestorePayload> restorations;
  std::int64_t current_version = 0;
  bool has_more = false;
  std::int64_t since_version = 0;
  bool retry_pass = false;
  std::string sender_device_id;
  std::string current_change_id;
  bool restarted = false;
  bool operator==(const SyncResponsePayload&) const = default;
  static constexpr std::string_view json_name = "SyncResponsePayload";
  static constexpr auto json_fields() {
    using S = SyncResponsePayload;
    return std::tuple{json::field("changes", &S::changes),
                      json::field("deletions", &S::deletions),
                      json::field("restorations", &S::restorations, kDefaulted),
                      json::field("current_version", &S::current_version),
                      json::field("has_more", &S::has_more),
                      json::field("since_version", &S::since_version, kDefaulted),
                      json::field("retry_pass", &S::retry_pass, kDefaulted),
                      json::field("sender_device_id", &S::sender_device_id, kDefaulted),
                      json::field("current_change_id", &S::current_change_id, kDefaulted),
                      json::field("restarted", &S::restarted, kDefaulted)};
  }
};

struct StuckCount {
  std::string entity_type;
  std::int64_t records = 0;
  bool operator==(const StuckCount&) const = default;
  static constexpr std::string_view json_name = "StuckCount";
  static constexpr auto json_fields() {
    return std::tuple{json::field("entityType", &StuckCount::entity_type), json::field("records", &StuckCount::records)};
  }
};

struct UndeliveredReportPayload {
  std::vector<StuckCount> entries;
  bool operator==(const UndeliveredReportPayload&) const = default;
  static constexpr std::string_view json_name = "UndeliveredReportPayload";
  static constexpr auto json_fields() { return std::tuple{json::field("entries", &UndeliveredReportPayload::entries)}; }
};

// ---- snapshot ----

// The invite code never travels: the snapshot payloads read it when an older sender gives it and
// never write it; the claim served is the connection's own (its handshake's invite proof).
struct SnapshotChunkPayload {
  std::optional<std::string> invite_code;
  std::uint32_t chunk_index = 0;
  std::uint32_t total_chunks = 0;
  std::string data;
  std::string checksum;
  bool operator==(const SnapshotChunkPayload&) const = default;
  static constexpr std::string_view json_name = "SnapshotChunkPayload";
  static constexpr auto json_fields() {
    using S = SnapshotChunkPayload;
    return std::tuple{json::field("invite_code", &S::invite_code, kDefaulted | kOmitIfNone),
                      json::field("chunk_index", &S::chunk_index),
                      json::field("total_chunks", &S::total_chunks), json::field("data", &S::data),
                      json::field("checksum", &S::checksum)};
  }
};

struct SnapshotCompletePayload {
  std::optional<std::string> invite_code;
  std::uint64_t total_size = 0;
  std::string final_checksum;
  WireMap<std::uint64_t> entity_counts;
  // Plain key fields: read, never written by this system and never acted on.
  std::optional<std::string> peer_auth_secret_b64;
  std::optional<std::string> org_channel_key_b64;
  bool snapshot_encrypted = false;
  std::optional<std::string> sealed_keys_b64;
  bool operator==(const SnapshotCompletePayload&) const = default;
  static constexpr std::string_view json_name = "SnapshotCompletePayload";
  static constexpr auto json_fields() {
    using S = SnapshotCompletePayload;
    constexpr unsigned tail = kDefaulted | kOmitIfNone;
    return std::tuple{json::field("invite_code", &S::invite_code, tail),
                      json::field("total_size", &S::total_size),
                      json::field("final_checksum", &S::final_checksum),
                      json::field("entity_counts", &S::entity_counts),
                      json::field("peer_auth_secret_b64", &S::peer_auth_secret_b64, tail),
                      json::field("org_channel_key_b64", &S::org_channel_key_b64, tail),
                      json::field("snapshot_encrypted", &S::snapshot_encrypted, kDefaulted),
                      json::field("sealed_keys_b64", &S::sealed_keys_b64, tail)};
  }
};

struct SnapshotRequestPayload {
  std::optional<std::string> invite_code;
  std::string device_id;
  std::optional<std::string> device_name;
  std::optional<std::string> recipient_pubkey_b64;
  // A device that took the practice in from the file this host made for it asks for its keys alone;
  // a host that does not know the member sends the whole snapshot, as to any joiner.
  std::optional<bool> keys_only;
  bool operator==(const SnapshotRequestPayload&) const = default;
  static constexpr std::string_view json_name = "SnapshotRequestPayload";
  static constexpr auto json_fields() {
    using S = SnapshotRequestPayload;
    return std::tuple{json::field("invite_code", &S::invite_code, kDefaulted | kOmitIfNone),
                      json::field("device_id", &S::device_id),
                      json::field("device_name", &S::device_name),
                      json::field("recipient_pubkey_b64", &S::recipient_pubkey_b64, kOmitIfNone),
                      json::field("keys_only", &S::keys_only, kDefaulted | kOmitIfNone)};
  }
};

// ---- attachments ----

struct AttachmentRequestPayload {
  std::string attachment_id;
  bool operator==(const AttachmentRequestPayload&) const = default;
  static constexpr std::string_view json_name = "AttachmentRequestPayload";
  static constexpr auto json_fields() {
    return std::tuple{json::field("attachment_id", &AttachmentRequestPayload::attachment_id)};
  }
};

struct AttachmentChunkPayload {
  std::string attachment_id;
  std::string sha256;
  std::optional<std::string> mime_type;
  std::uint32_t chunk_index = 0;
  std::uint32_t total_chunks = 0;
  std::string data;
  bool operator==(const AttachmentChunkPayload&) const = default;
  static constexpr std::string_view json_name = "AttachmentChunkPayload";
  static constexpr auto json_fields() {
    using S = AttachmentChunkPayload;
    return std::tuple{json::field("attachment_id", &S::attachment_id), json::field("sha256", &S::sha256),
                      json::field("mime_type", &S::mime_type, kOmitIfNone),
                      json::field("chunk_index", &S::chunk_index), json::field("total_chunks", &S::total_chunks),
                      json::field("data", &S::data)};
  }
};

// ---- sealed frame ----

struct EncryptedPayload {
  std::uint8_t v = 1;
  std::string n;
  std::string c;
  bool operator==(const EncryptedPayload&) const = default;
  static constexpr std::string_view json_name = "EncryptedPayload";
  static constexpr auto json_fields() {
    return std::tuple{json::field("v", &EncryptedPayload::v), json::field("n", &EncryptedPayload::n),
                      json::field("c", &EncryptedPayload::c)};
  }
};

// ---- presence ----

struct PingPayload {
  std::string timestamp;
  bool idle = false;
  bool operator==(const PingPayload&) const = default;
  static constexpr std::string_view json_name = "PingPayload";
  static constexpr auto json_fields() {
    return std::tuple{json::field("timestamp", &PingPayload::timestamp),
                      json::field("idle", &PingPayload::idle, kDefaulted)};
  }
};

struct PongPayload {
  std::string timestamp;
  std::string original_timestamp;
  bool operator==(const PongPayload&) const = default;
  static constexpr std::string_view json_name = "PongPayload";
  static constexpr auto json_fields() {
    return std::tuple{json::field("timestamp", &PongPayload::timestamp),
                      json::field("original_timestamp", &PongPayload::original_timestamp)};
  }
};

struct PeerRosterEntry {
  std::string device_id;
  std::optional<std::string> user_id;
  std::optional<std::string> user_display_name;
  bool is_leader = false;
  bool is_away = false;
  bool operator==(const PeerRosterEntry&) const = default;
  static constexpr std::string_view json_name = "PeerRosterEntry";
  static constexpr auto json_fields() {
    using S = PeerRosterEntry;
    return std::tuple{json::field("device_id", &S::device_id), json::field("user_id", &S::user_id),
                      json::field("user_display_name", &S::user_display_name), json::field("is_leader", &S::is_leader),
                      json::field("is_away", &S::is_away, kDefaulted)};
  }
};

struct PeerRosterPayload {
  std::vector<PeerRosterEntry> entries;
  bool operator==(const PeerRosterPayload&) const = default;
  static constexpr std::string_view json_name = "PeerRosterPayload";
  static constexpr auto json_fields() { return std::tuple{json::field("entries", &PeerRosterPayload::entries)}; }
};

// ---- chat ----

struct ChatTypingPayload {
  std::string room_id;
  std::string user_id;
  bool operator==(const ChatTypingPayload&) const = default;
  static constexpr std::string_view json_name = "ChatTypingPayload";
  static constexpr auto json_fields() {
    return std::tuple{json::field("room_id", &ChatTypingPayload::room_id),
                      json::field("user_id", &ChatTypingPayload::user_id)};
  }
};

struct ChatRoomKeyPayload {
  std::string room_id;
  std::int64_t epoch = 0;
  std::string sealed_key_b64;
  std::string for_device_id;
  std::string sender_device_id;
  bool operator==(const ChatRoomKeyPayload&) const = default;
  static constexpr std::string_view json_name = "ChatRoomKeyPayload";
  static constexpr auto json_fields() {
    using S = ChatRoomKeyPayload;
    return std::tuple{json::field("room_id", &S::room_id), json::field("epoch", &S::epoch),
                      json::field("sealed_key_b64", &S::sealed_key_b64), json::field("for_device_id", &S::for_device_id),
                      json::field("sender_device_id", &S::sender_device_id, kDefaulted)};
  }
};

struct ChatRoomKeyRequestPayload {
  std::string room_id;
  std::string requesting_device_id;
  bool operator==(const ChatRoomKeyRequestPayload&) const = default;
  static constexpr std::string_view json_name = "ChatRoomKeyRequestPayload";
  static constexpr auto json_fields() {
    return std::tuple{json::field("room_id", &ChatRoomKeyRequestPayload::room_id),
                      json::field("requesting_device_id", &ChatRoomKeyRequestPayload::requesting_device_id)};
  }
};

struct ChatEnvelopePayload {
  std::string message_id;
  std::string room_id;
  std::int64_t key_epoch = 0;
  std::string room_kind;
  std::optional<std::string> room_title;
  std::vector<std::string> targets;
  std::string sender_device_id;
  std::string sealed_row_b64;
  std::string kind;
  std::vector<std::string> member_user_ids;
  std::vector<std::string> mentions;
  bool operator==(const ChatEnvelopePayload&) const = default;
  static constexpr std::string_view json_name = "ChatEnvelopePayload";
  static constexpr auto json_fields() {
    using S = ChatEnvelopePayload;
    return std::tuple{json::field("message_id", &S::message_id),
                      json::field("room_id", &S::room_id),
                      json::field("key_epoch", &S::key_epoch),
                      json::field("room_kind", &S::room_kind),
                      json::field("room_title", &S::room_title),
                      json::field("targets", &S::targets),
                      json::field("sender_device_id", &S::sender_device_id),
                      json::field("sealed_row_b64", &S::sealed_row_b64),
                      json::field("kind", &S::kind),
                      json::field("member_user_ids", &S::member_user_ids, kDefaulted),
                      json::field("mentions", &S::mentions, kDefaulted)};
  }
};

// What a device made of an envelope addressed to it: left alone (a kind it does not handle, a sender
// or row it does not accept), taken with nothing to change (it holds the row as sent already, or
// newer), taken with a change, or left for lack of the key of its epoch (the device asks for the
// room's key, and the sender's resend finds it). Only a taken envelope is acknowledged.
// KeyLacking: no key of the envelope's epoch is held here. KeyDiffers: one is, but the envelope does
// not open under it (its sender sealed it under another key of that epoch, a stand-in say).
enum class EnvelopeTaken { Ignored, AlreadyHeld, Changed, KeyLacking, KeyDiffers };

struct ChatAckPayload {
  std::string message_id;
  std::string by_device_id;
  std::string for_device_id;
  bool operator==(const ChatAckPayload&) const = default;
  static constexpr std::string_view json_name = "ChatAckPayload";
  static constexpr auto json_fields() {
    return std::tuple{json::field("message_id", &ChatAckPayload::message_id),
                      json::field("by_device_id", &ChatAckPayload::by_device_id),
                      json::field("for_device_id", &ChatAckPayload::for_device_id)};
  }
};

struct ChatHistoryRequestPayload {
  std::string requesting_device_id;
  std::vector<std::string> room_ids;
  std::optional<std::string> since_hlc;
  WireMap<std::string> since_hlc_by_room;
  bool operator==(const ChatHistoryRequestPayload&) const = default;
  static constexpr std::string_view json_name = "ChatHistoryRequestPayload";
  static constexpr auto json_fields() {
    using S = ChatHistoryRequestPayload;
    return std::tuple{json::field("requesting_device_id", &S::requesting_device_id),
                      json::field("room_ids", &S::room_ids, kDefaulted),
                      json::field("since_hlc", &S::since_hlc, kDefaulted),
                      json::field("since_hlc_by_room", &S::since_hlc_by_room, kDefaulted)};
  }
};

struct ChatHistoryRoom {
  std::string id;
  std::string kind;
  std::optional<std::string> title;
  std::int64_t key_epoch = 0;
  bool operator==(const ChatHistoryRoom&) const = default;
  static constexpr std::string_view json_name = "ChatHistoryRoom";
  static constexpr auto json_fields() {
    return std::tuple{json::field("id", &ChatHistoryRoom::id), json::field("kind", &ChatHistoryRoom::kind),
                      json::field("title", &ChatHistoryRoom::title), json::field("key_epoch", &ChatHistoryRoom::key_epoch)};
  }
};

struct ChatHistoryMessage {
  std::string id;
  std::int64_t key_epoch = 0;
  std::string sealed_row_b64;
  bool operator==(const ChatHistoryMessage&) const = default;
  static constexpr std::string_view json_name = "ChatHistoryMessage";
  static constexpr auto json_fields() {
    return std::tuple{json::field("id", &ChatHistoryMessage::id), json::field("key_epoch", &ChatHistoryMessage::key_epoch),
                      json::field("sealed_row_b64", &ChatHistoryMessage::sealed_row_b64)};
  }
};

struct ChatHistoryChunkPayload {
  std::string for_device_id;
  std::string responding_device_id;
  ChatHistoryRoom room;
  std::vector<AnyJson> members;
  std::vector<ChatHistoryMessage> messages;
  std::vector<AnyJson> read_state;
  bool is_last = true;
  bool operator==(const ChatHistoryChunkPayload&) const = default;
  static constexpr std::string_view json_name = "ChatHistoryChunkPayload";
  static constexpr auto json_fields() {
    using S = ChatHistoryChunkPayload;
    return std::tuple{json::field("for_device_id", &S::for_device_id),
                      json::field("responding_device_id", &S::responding_device_id), json::field("room", &S::room),
                      json::field("members", &S::members),     json::field("messages", &S::messages),
                      json::field("read_state", &S::read_state), json::field("is_last", &S::is_last)};
  }
};

// ---- refusal ----

struct ErrorPayload {
  std::string code;
  std::string message;
  std::optional<AnyJson> details;
  bool operator==(const ErrorPayload&) const = default;
  static constexpr std::string_view json_name = "ErrorPayload";
  static constexpr auto json_fields() {
    return std::tuple{json::field("code", &ErrorPayload::code), json::field("message", &ErrorPayload::message),
                      json::field("details", &ErrorPayload::details)};
  }
};

// ---------------------------------------------------------------------------------------------
// The family.

enum class MessageKind : std::uint8_t {
  HandshakeChallenge,
  Handshake,
  HandshakeAck,
  FieldChange,
  EntitySync,
  EntityDelete,
  EntityRestore,
  ChangeRejected,
  UndeliveredReport,
  RemovalRefused,
  SyncRequest,
  SyncResponse,
  SnapshotChunk,
  SnapshotComplete,
  SnapshotRequest,
  AttachmentRequest,
  AttachmentChunk,
  AttachmentNotFound,
  Encrypted,
  Ping,
  Pong,
  ChatTyping,
  PeerRoster,
  ChatRoomKey,
  ChatRoomKeyRequest,
  ChatEnvelope,
  ChatAck,
  ChatHistoryRequest,
  ChatHistoryChunk,
  Error,
};
inline constexpr std::size_t kMessageKindCount = 30;

// One payload per kind, in the kinds' order (AttachmentNotFound carries the request's record).
using SyncPayload =
    std::variant<HandshakeChallengePayload, HandshakePayload, HandshakeAckPayload, FieldChangePayload,
                 EntitySyncPayload, EntityDeletePayload, EntityRestorePayload, ChangeRejectedPayload,
                 UndeliveredReportPayload, RemovalRefusedPayload, SyncRequestPayload, SyncResponsePayload,
                 SnapshotChunkPayload, SnapshotCompletePayload, SnapshotRequestPayload, AttachmentRequestPayload,
                 AttachmentChunkPayload, AttachmentRequestPayload, EncryptedPayload, PingPayload, PongPayload,
                 ChatTypingPayload, PeerRosterPayload, ChatRoomKeyPayload, ChatRoomKeyRequestPayload,
                 ChatEnvelopePayload, ChatAckPayload, ChatHistoryRequestPayload, ChatHistoryChunkPayload,
                 ErrorPayload>;
static_assert(std::variant_size_v<SyncPayload> == kMessageKindCount);

template <MessageKind K>
using PayloadOf = std::variant_alternative_t<static_cast<std::size_t>(K), SyncPayload>;

struct KindInfo {
  std::string_view name;
  bool entity_data;  // patient data: travels only sealed once the practice's channel key exists
};
extern const std::array<KindInfo, kMessageKindCount> kKinds;

struct SyncMessage {
  SyncPayload payload;

  template <MessageKind K>
  static SyncMessage make(PayloadOf<K> p) {
    return SyncMessage{SyncPayload(std::in_place_index<static_cast<std::size_t>(K)>, std::move(p))};
  }
  MessageKind kind() const { return static_cast<MessageKind>(payload.index()); }
  std::string_view kind_name() const;
  template <MessageKind K>
  const PayloadOf<K>* get() const {
    return std::get_if<static_cast<std::size_t>(K)>(&payload);
  }
  bool operator==(const SyncMessage&) const = default;
};

std::string_view kind_name(MessageKind k);
std::optional<MessageKind> kind_from_name(std::string_view name);
bool is_entity_data(MessageKind k);

// ---------------------------------------------------------------------------------------------
// Codec.

// The compact text of one message. Fails only on a value that cannot be written (a text that is
// not UTF-8, a non-finite number in a carried JSON value).
Result<std::string> write_sync_message(const SyncMessage& message);
// The frame to send: never fails; a message that cannot be written becomes kSerializeFailedFrame
// (and one line on standard error).
std::string serialize_sync_message(const SyncMessage& message);
inline constexpr std::string_view kSerializeFailedFrame =
    R"({"type":"Error","payload":{"code":"SERIALIZE_FAILED","message":"sender failed to serialize a sync message","details":null}})";

// Reads one frame; the error is the message followed by " at line L column C". A frame longer than
// max_bytes is refused before it is read.
Result<SyncMessage> parse_sync_message(std::string_view text, std::size_t max_bytes = kMaxFrameBytes);

// One record on its own, by the same rules (stored envelopes, catch-up elements, snapshot rows);
// defined in wire_messages.inc.
template <class T>
Result<std::string> write_record(const T& record);
template <class T>
Result<T> read_record(std::string_view text);
// As read_record, for a large document read once (a snapshot): each carried JSON value is moved out
// of the reader's tree rather than copied, so its rows are never held twice while they are read.
template <class T>
Result<T> read_record_once(std::string_view text);

// A received row is refused when its row object has more than 512 columns or it carries more than
// 512 column stamps (a row that is not an object has no columns to count).
inline constexpr std::size_t kMaxRowColumns = 512;
Status check_entity_sync_limits(const EntitySyncPayload& row);

// ErrorPayload forms.
ErrorPayload make_error(std::string code, std::string message);
// "UNAUTHORIZED" with details {"admission": reason}.
ErrorPayload make_unauthorized(std::string message, std::string_view reason);

}  // namespace kalvoro::local_sync

// ---------------------------------------------------------------------------------------------
// Reading rules of the two carried shapes.

namespace kalvoro::json {

template <>
struct Codec<local_sync::AnyJson> {
  static std::string_view expected() { return "any valid JSON value"; }
  static Result<local_sync::AnyJson> decode(Node n);
};

template <class T>
struct Codec<local_sync::WireMap<T>> {
  static std::string_view expected() { return "a map"; }
  static Result<local_sync::WireMap<T>> decode(Node n) {
    if (!n->is_object()) return n.type_error(expected());
    local_sync::WireMap<T> out;
    const auto* dups = n.duplicates();
    const bool repeats = dups && !dups->empty();
    std::unordered_map<std::string_view, std::size_t> index;
    if (repeats) index.reserve(n->size());
    out.entries.reserve(n->size());
    for (const auto& [k, el] : n->items()) {
      auto v = Codec<T>::decode(n.child(el));
      if (!v) return fail(v.error());
      if (repeats) {
        if (auto it = index.find(k); it != index.end()) {
          out.entries[it->second].second = std::move(*v);
          continue;
        }
        index.emplace(k, out.entries.size());
      }
      out.entries.emplace_back(k, std::move(*v));
    }
    return out;
  }
};

}  // namespace kalvoro::json

#include "replication/wire_messages.inc"
