#pragma once
// Invite codes and the hosting device's record of them (`sync_invitations`, never replicated): who
// was invited, who used the invitation, and the peer auth secret each admitted device holds. The
// admission handshake and snapshot serving look invitations up, check and claim them here.
#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "crypto/secret.hpp"
#include "replication/coordinator_state.hpp"
#include "replication/lan_host.hpp"
#include "replication/lan_log.hpp"
#include "store/pool.hpp"

namespace kalvoro::local_sync {

// Digits and upper-case letters without I, L, O and U.
inline constexpr std::string_view kInviteAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr std::int64_t kInviteLifetimeSeconds = 86'400;

inline constexpr std::string_view kInvitationUsed = "Invitation has already been used";
inline constexpr std::string_view kInvitationBadExpiry = "Invalid expiration date";
inline constexpr std::string_view kInvitationExpired = "Invitation has expired";
inline constexpr std::string_view kInvitationNotClaimable = "Invitation not found or already used";
inline constexpr std::string_view kInvitationCodeNotFound = "Invitation code not found";

// One row as the page sees it; never the secret.
struct SyncInvitation {
  std::string id;
  std::string code;
  std::string created_by_device;
  std::string expires_at;
  std::optional<std::string> used_at;
  std::optional<std::string> used_by_device;
  bool is_used = false;
  std::string created_at;
  bool operator==(const SyncInvitation&) const = default;
  KALVORO_JSON_RECORD(SyncInvitation, id, code, created_by_device, expires_at, used_at, used_by_device, is_used,
                      created_at)
};

// What the server validation answers; this device never asks another, so the organization fields
// stay null and the device list empty.
struct InviteValidation {
  bool valid = false;
  std::optional<std::string> organization_id;
  std::optional<std::string> organization_name;
  std::vector<std::string> online_devices;
  std::optional<std::string> error;
  bool operator==(const InviteValidation&) const = default;
  KALVORO_JSON_RECORD(InviteValidation, valid, organization_id, organization_name, online_devices, error)
};

// Five random bytes read as eight 5-bit groups, most significant bit first, "XXXX-XXXX".
std::string invite_code_from_bytes(const std::array<std::uint8_t, 5>& bytes);
std::string generate_invite_code();

// Removes unused invitations past their expiry; the failure is logged, never returned.
void cleanup_expired_invitations(const db::PoolHandle& pool, std::string_view now, LanLog& log);
// Inserts a new invitation made by `created_by_device` with a fresh code and auth secret.
Result<SyncInvitation> create_invitation(const db::PoolHandle& pool, const Clock& clock,
                                         std::string_view created_by_device);
// Unused invitations of `device_id` that have not expired, newest first.
Result<std::vector<SyncInvitation>> pending_invitations(const db::PoolHandle& pool, std::string_view device_id,
                                                        std::string_view now);

// The first invitation whose code matches after upper-casing and dropping hyphens (no other
// normalisation: a blank or an O for a 0 does not match).
Result<std::optional<SyncInvitation>> find_invitation_by_code(const db::PoolHandle& pool, std::string_view code);
// Used, expiry unreadable, expired (strictly after `expires_at`), in that order.
Status check_invitation_usable(const SyncInvitation& invitation, std::chrono::system_clock::time_point now);
// The expiry alone: unreadable, or strictly past `expires_at`.
Status check_invitation_unexpired(const SyncInvitation& invitation, std::chrono::system_clock::time_point now);
// One conditional UPDATE: of two concurrent claims exactly one wins. Does not look at the expiry.
Status claim_invitation(const db::PoolHandle& pool, std::string_view code, std::string_view device_id,
                        std::string_view now);
// Gives a claimed invitation back, unused, when onboarding stopped before the joiner received its
// secret: the same code then works again once the joiner restarts.
Status release_invitation_claim(const db::PoolHandle& pool, std::string_view invitation_id,
                                std::string_view device_id);
// A claim holds only once its device has shown it keeps the secret: until its first handshake
// signed with it, the device may have died before storing what the snapshot brought. The proof is
// a device setting naming the claimed invitation, so that it survives a restart of the host.
std::string proven_claim_setting_key(std::string_view device_id);
// Notes the device's current claim (the one whose secret is on file) as proven; already noted is
// success.
Status mark_claim_proven(const db::PoolHandle& pool, const Clock& clock, std::string_view device_id);
// Whether any live (claimed, unrevoked) invitation of the device is noted as proven. A failing read
// counts as proven, so that nothing is served again on a doubt.
bool device_claim_proven(const db::PoolHandle& pool, std::string_view device_id);
// The device's live (claimed, unrevoked) invitations, newest first; none when the read fails.
std::vector<SyncInvitation> live_claims(const db::PoolHandle& pool, std::string_view device_id);

// What the hosting device served a device's claim: the invitation, the key the snapshot was sealed to
// and whether the completion (which carries the device's secret) went out. Once it did, the claim is
// served again only to a connection that proves that key; serving that stopped before it gives the
// claim back. A device setting, so that it outlives a restart of the host; gone once the device
// signed a handshake with its secret.
struct ServedClaim {
  std::string invitation_id;
  std::string recipient_pubkey_b64;
  bool completed = false;
  bool operator==(const ServedClaim&) const = default;
};
std::string served_claim_setting_key(std::string_view device_id);
Status note_served_claim(const db::PoolHandle& pool, const Clock& clock, std::string_view device_id,
                         const ServedClaim& served);
// None when there is none or it does not read.
std::optional<ServedClaim> served_claim(const db::PoolHandle& pool, std::string_view device_id);
Status forget_served_claim(const db::PoolHandle& pool, std::string_view device_id);
// The secret of the device's latest claimed invitation; none when there is none or it is not 32
// bytes (a line on standard error for the wrong length).
std::optional<crypto::Key32> peer_auth_secret_on_file(const db::PoolHandle& pool, std::string_view device_id,
                                                      LanLog& log);

// Allowed while no leader is known or this device is the leader; else the refusal text.
asio::awaitable<Status> require_hosting_device(std::shared_ptr<ManagedCoordinator> coordinator,
                                               std::string_view operation);

// The invitation commands' bodies.
asio::awaitable<Result<SyncInvitation>> local_sync_create_invite(std::shared_ptr<ManagedCoordinator> coordinator,
                                                                 std::shared_ptr<const LanSyncHost> app,
                                                                 std::string device_id);
Result<std::vector<SyncInvitation>> local_sync_get_pending_invites(const LanSyncHost& app,
                                                                   std::string_view device_id);
Result<std::optional<SyncInvitation>> local_sync_validate_invite_local(const LanSyncHost& app, std::string_view code);
Result<InviteValidation> local_sync_validate_invite_server(const LanSyncHost& app, std::string_view code);
Status local_sync_consume_invite(const LanSyncHost& app, std::string_view code, std::string_view used_by_device);
// Kept for the next connection to the hosting device, replacing any earlier code; not checked here.
asio::awaitable<void> local_sync_join_with_invite(std::shared_ptr<ManagedCoordinator> coordinator,
                                                  std::string invite_code);

}  // namespace kalvoro::local_sync
