#pragma once
// The hosting device's admission decisions that need no socket: which route a handshake takes, the
// signature a route needs when an auth secret is on file, and the record of refused devices that
// the status command shows.
#include <cstdint>
#include <functional>
#include <variant>
#include <optional>
#include <string>
#include <string_view>

#include "replication/admission_checks.hpp"
#include "crypto/secret.hpp"
#include "replication/handshake.hpp"
#include "replication/invitations.hpp"
#include "replication/transport_state.hpp"
#include "replication/wire_messages.hpp"
#include "store/pool.hpp"

namespace kalvoro::local_sync {

// Why a device was turned away, in their fixed order.
enum class AdmissionReason {
  NotAdmitted,
  KeyProofFailed,
  Revoked,
  IdentityNotVerified,
  KeyNotTrusted,
  NotActiveMember,
  ClockOutOfStep,
};
std::string_view admission_reason_text(AdmissionReason reason);

// The refusal record holds this many devices at most.
inline constexpr std::size_t kMaxAdmissionRefusals = 20;

// Records (or replaces) the device's refusal, dropping the oldest entry when a new device would
// make more than kMaxAdmissionRefusals, and gives the frame to send. The caller holds the server
// state's write lock.
ErrorPayload record_admission_refusal(SyncServerState& state, std::string_view device_id, std::string message,
                                      AdmissionReason reason, std::string refused_at);

// 32 bytes from standard base64, or none.
std::optional<crypto::Key32> decode_optional_key32_b64(const std::optional<std::string>& b64);

enum class AdmissionRoute { ByInvitation, ByInviteCode, Directory };

struct RouteChoice {
  AdmissionRoute route = AdmissionRoute::Directory;
  // The invitation an invite proof matched (route by invite code).
  std::optional<SyncInvitation> invitation;
  // The invitation is the device's own claim, served before to a device that never signed with the
  // secret it brought: it is served again (with that secret), and the secret is not asked for.
  bool served_again = false;
};

// The route of a handshake. A device with a live claim comes by invitation, unless it sends no
// signature but an invite proof of its own claim that can be served again: one whose serving
// stopped before the completion went out (while the code is unexpired), or one whose completion
// went out, when the handshake's rekey key is the key that snapshot was sealed to and its recipient
// key proof holds under this connection's admission key. One whose claim was revoked goes to the
// directory (where it is refused as revoked); otherwise a valid invite proof over the transcript,
// matched against this device's usable invitations, gives the route by invite code. An invite code
// sent in the clear is never looked at. Failing queries count as no rows.
RouteChoice select_admission_route(const db::PoolHandle& pool, const HandshakePayload& hs,
                                   const TranscriptInputs& transcript, std::string_view org_hash,
                                   std::chrono::system_clock::time_point now, crypto::KeyView admission_secret);

// Whether the device id has a live row in the device directory: an invite then also needs a key
// proof against that row, so that an invite cannot take over a known device.
std::optional<std::string> live_directory_key(const db::PoolHandle& pool, std::string_view device_id);

// A refusal decided before admission: what to record and send, the task's error text and the lines
// to write to standard error before and after the frame.
struct AdmissionRefusalDecision {
  AdmissionReason reason = AdmissionReason::NotAdmitted;
  std::string message;     // the frame's message
  std::string error_text;  // how the connection task ends
  std::string log_before;  // empty: none
  std::string log_after;   // empty: none
};

// The auth secret step: a route by invitation needs a secret on file; with a secret, the routes by
// invitation and by invite code need a signature made under it within the clock window; the
// directory route never does. None: the handshake passes this step.
std::optional<AdmissionRefusalDecision> check_route_signature(AdmissionRoute route,
                                                              const std::optional<crypto::Key32>& secret,
                                                              const HandshakePayload& hs,
                                                              std::string_view challenge_b64, std::int64_t now);

struct DirectoryAdmission {
  VerifiedDevice verified;
  std::string device_key_b64;  // the key the device proved
};

// The directory route's checks in their order: platform key, clock (a missing timestamp is a
// missing proof), the directory row, the assertions (the later `iat` wins, the handshake's on a
// tie), the key proof, revocation, an assertion verified at all, the handshake naming the verified
// user, trust against the pin, active membership. The proof is checked before revocation.
std::variant<DirectoryAdmission, AdmissionRefusalDecision> check_directory_route(
    const db::PoolHandle& pool, const HandshakePayload& hs, std::string_view challenge_b64,
    crypto::KeyView admission_secret, std::string_view org_hash, std::int64_t now, const DirectoryChecks& checks);

// A device this host holds neither an invitation nor a verified directory row for, that proves the
// practice's current channel key over this connection's transcript (within the clock window): the
// practice admitted it (a host that took over never invited it). Not when this host revoked it or
// its row is deleted. Its user is its directory row's when it has one; a handshake naming another
// is refused. None: the proof does not hold.
struct MemberKeyAdmission {
  std::optional<std::string> user_id;
};
std::optional<MemberKeyAdmission> check_member_key_route(const db::PoolHandle& pool, const HandshakePayload& hs,
                                                         std::string_view challenge_b64,
                                                         const std::optional<crypto::Key32>& org_key,
                                                         std::string_view org_hash, std::int64_t now);

// An invite for a device id that has a live directory row also needs a key proof against that
// row's key; none: no row, or the proof holds.
std::optional<AdmissionRefusalDecision> check_invite_key_proof(const db::PoolHandle& pool, const HandshakePayload& hs,
                                                               std::string_view challenge_b64,
                                                               crypto::KeyView admission_secret);

}  // namespace kalvoro::local_sync
