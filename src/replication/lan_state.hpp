#pragma once
// The live status of LAN sync on this device, which discovery, the election, the coordination loop,
// the server and the client share behind one read-write lock, and the records the status commands
// show.
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace kalvoro::local_sync {

enum class SyncMode { Local, Remote, Offline };

// Stopped, Discovering, Connected, Leader, or Error with its text.
struct SyncStatus {
  enum class Kind { Stopped, Discovering, Connected, Leader, Error };
  Kind kind = Kind::Stopped;
  std::string error;  // for Error

  static SyncStatus stopped() { return {}; }
  static SyncStatus discovering() { return {Kind::Discovering, {}}; }
  static SyncStatus connected() { return {Kind::Connected, {}}; }
  static SyncStatus leader() { return {Kind::Leader, {}}; }
  static SyncStatus failed(std::string text) { return {Kind::Error, std::move(text)}; }
  bool operator==(const SyncStatus&) const = default;
};

std::string_view mode_name(SyncMode mode);
std::string_view status_name(const SyncStatus& status);

// One device that discovery sees.
struct LanPeer {
  std::string device_id;
  std::string ip_address;
  std::uint16_t ws_port = 0;
  std::string org_hash;
  std::string last_seen;  // RFC 3339, UTC, "+00:00"
  bool is_leader = false;
  std::optional<std::string> device_name;
  std::optional<std::string> user_id;
  std::optional<std::string> user_display_name;
  std::uint32_t authority = 0;
  std::string authority_proof;
  bool is_away = false;
  // Its latest datagram proved the org channel key this device holds (discovery's own; not listed).
  bool proven = false;
  bool operator==(const LanPeer&) const = default;
  // The twelve keys in this order; absent values as null.
  KALVORO_JSON_RECORD(LanPeer, device_id, ip_address, ws_port, org_hash, last_seen, is_leader, device_name, user_id,
                      user_display_name, authority, authority_proof, is_away)
};

// A device the hosting device turned away at the handshake.
struct AdmissionRefusal {
  std::string device_id;
  std::string reason;
  std::string refused_at;
  bool operator==(const AdmissionRefusal&) const = default;
  KALVORO_JSON_RECORD_CAMEL(AdmissionRefusal, device_id, reason, refused_at)
};

// The host this device follows turned its latest handshake away: why, as the host named it
// (not_admitted, key_proof_failed, revoked, identity_not_verified, key_not_trusted,
// not_active_member, clock_out_of_step; "refused" for a reason this device does not know), and, for
// a clock refusal where the host told its time, how many seconds this device's clock is ahead of
// the host's (negative: behind).
struct HandshakeRefusal {
  std::string reason;
  std::optional<std::int64_t> clock_ahead_by;
  bool operator==(const HandshakeRefusal&) const = default;
  KALVORO_JSON_RECORD(HandshakeRefusal, reason, clock_ahead_by)
};

// The host would not send the practice to this joining device: `reason` "too_large" (past the cap of
// what goes over the network, `cap_bytes`; it is to come as a backup file of the host's, restored here).
struct SnapshotRefusal {
  std::string reason;
  std::uint64_t cap_bytes = 0;
  bool operator==(const SnapshotRefusal&) const = default;
  KALVORO_JSON_RECORD(SnapshotRefusal, reason, cap_bytes)
};

// A directory removal that a device refused.
struct RemovalRefusal {
  std::string by_device_id;
  std::string device_id;
  std::string reason;
  std::string refused_at;
  bool operator==(const RemovalRefusal&) const = default;
  KALVORO_JSON_RECORD_CAMEL(RemovalRefusal, by_device_id, device_id, reason, refused_at)
};

struct LocalSyncState {
  std::string device_id;
  std::vector<LanPeer> peers;
  std::vector<RemovalRefusal> removal_refusals;
  std::optional<std::string> org_hash;
  std::optional<std::string> leader_device_id;
  std::optional<Error> last_error;  // with its kind, which the status passes on
  std::optional<std::string> user_id;
  std::optional<std::string> user_display_name;
  SyncStatus status;
  std::optional<std::chrono::steady_clock::time_point> discovery_started_at;
  std::set<std::string, std::less<>> revoked_devices;
  std::optional<std::uint16_t> ws_port;
  std::uint32_t authority = 0;
  bool is_leader = false;
  bool is_idle = false;
  SyncMode mode = SyncMode::Offline;
  // Held from the host's refusal until a host lets this device in, this device hosts (a revoked
  // one's is kept), it follows another host (`refused_by`, "address:port", names the one that
  // refused) or sync stops.
  std::optional<HandshakeRefusal> refusal;
  std::string refused_by;
  // Held from the host's refusal to send the practice until the practice arrives, this device hosts
  // or sync stops.
  std::optional<SnapshotRefusal> snapshot_refusal;
};

// The host this device followed turned it away as revoked (held while it hosts by itself).
inline bool refused_as_revoked(const LocalSyncState& s) { return s.refusal && s.refusal->reason == "revoked"; }

// What the status command answers.
struct LocalSyncStatus {
  std::string mode;
  // As the state's, but "Refused" (never "Connected") while the host this device follows (the elected
  // one, at the address and port that refused) turns it away.
  std::string status;
  bool is_leader = false;
  std::uint64_t peer_count = 0;
  std::optional<std::string> leader_device_id;
  std::string device_id;
  std::optional<std::string> last_error;
  std::optional<std::string> last_error_kind;  // the last error's kind by name (kind_name); null with no error
  std::vector<AdmissionRefusal> admission_refusals;
  std::vector<RemovalRefusal> removal_refusals;
  // Why the host turned this device away, while status is "Refused"; null otherwise.
  std::optional<HandshakeRefusal> refusal;
  // Why the host would not send this joining device the practice; null otherwise.
  std::optional<SnapshotRefusal> snapshot_refusal;
  bool operator==(const LocalSyncStatus&) const = default;
  KALVORO_JSON_RECORD(LocalSyncStatus, mode, status, is_leader, peer_count, leader_device_id, device_id, last_error,
                      last_error_kind, admission_refusals, removal_refusals, refusal, snapshot_refusal)
};

// Peer text in a log line: control characters (C0, DEL and C1) written as \xNN or \u{NN}, so a
// peer cannot start a line of its own or move the cursor.
std::string log_text(std::string_view text);

}  // namespace kalvoro::local_sync
