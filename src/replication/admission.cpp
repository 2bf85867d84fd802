/*
 * Decides, from a handshake and the host's database, whether and how a connecting device may be
 * admitted, and what it is told when it may not. select_admission_route picks the route;
 * check_route_signature covers the auth secret for it, check_invite_key_proof protects device ids
 * the directory already knows, and check_directory_route and check_member_key_route judge devices
 * that have no claim to show. The SQL here only reads, on a pool connection taken per query, so
 * two checks of one handshake may see different moments of the database. Refusals are returned as
 * values; the only state changed is the refusal list in SyncServerState, through
 * record_admission_refusal.
 */
#include "replication/admission.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>

#include "core/codec.hpp"

namespace kalvoro::local_sync {

namespace {

// Runs a one-value query bound to the device id. No connection, a failed query, no value and a
// value that is not an integer all give 0, the same as no matching rows.
std::int64_t count_of(const db::PoolHandle& pool, std::string_view sql, std::string_view device_id) {
  auto conn = pool->acquire();
  if (!conn) return 0;
  auto v = (*conn)->query_value(sql, device_id);
  // The result has two layers, an error and then an absent value; both are tested before the
  // variant is read, because std::get throws when it holds another type.
  if (!v || !*v || !std::holds_alternative<std::int64_t>(**v)) return 0;
  return std::get<std::int64_t>(**v);
}

// Usable invitations a joiner may be proving, newest first; a host keeps only a few unused ones.
std::vector<std::pair<SyncInvitation, std::string>> unused_invitations(const db::PoolHandle& pool) {
  std::vector<std::pair<SyncInvitation, std::string>> out;
  auto conn = pool->acquire();
  if (!conn) return out;
  // The id breaks ties between equal created_at values, so the order is stable from run to run.
  // The limit bounds how many proofs one handshake can make this host verify. Expired invitations
  // are still in the list; select_admission_route tests usability after a proof matches.
  auto st = (*conn)->prepare(
      "SELECT id, code, created_by_device, expires_at, used_at, used_by_device, is_used, created_at "
      "FROM sync_invitations WHERE is_used = 0 ORDER BY created_at DESC, id LIMIT 256");
  if (!st) return out;
  for (;;) {
    auto row = st->step();
    // A failing step ends the loop just as the last row does, and the rows read so far are
    // returned.
    if (!row || !*row) break;
    SyncInvitation inv;
    inv.id = st->text(0);
    inv.code = st->text(1);
    inv.created_by_device = st->text(2);
    inv.expires_at = st->text(3);
    inv.used_at = st->opt_text(4);
    inv.used_by_device = st->opt_text(5);
    inv.is_used = st->int64(6) != 0;
    inv.created_at = st->text(7);
    // The copy has to be taken before inv is moved into the pair. It gives the caller a string it
    // can wipe once the proof is checked, while the invitation keeps its own.
    std::string code = inv.code;
    out.emplace_back(std::move(inv), std::move(code));
  }
  return out;
}

}  // namespace

std::string_view admission_reason_text(AdmissionReason reason) {
  switch (reason) {
    case AdmissionReason::NotAdmitted: return "not_admitted";
    case AdmissionReason::KeyProofFailed: return "key_proof_failed";
    case AdmissionReason::Revoked: return "revoked";
    case AdmissionReason::IdentityNotVerified: return "identity_not_verified";
    case AdmissionReason::KeyNotTrusted: return "key_not_trusted";
    case AdmissionReason::NotActiveMember: return "not_active_member";
    case AdmissionReason::ClockOutOfStep: return "clock_out_of_step";
  }
  // Reached only by a value outside the enumerators, for which the switch has no case.
  return "not_admitted";
}

// Keeps one entry per device: a repeated refusal overwrites reason and time where the entry
// stands, so a device that keeps retrying does not push others out. With 20 entries, a 21st device
// first removes the oldest and the size stays 20. The message goes only into the frame; the list
// keeps the reason text.
ErrorPayload record_admission_refusal(SyncServerState& state, std::string_view device_id, std::string message,
                                      AdmissionReason reason, std::string refused_at) {
  auto& list = state.admission_refusals;
  auto same = std::find_if(list.begin(), list.end(), [&](const AdmissionRefusal& r) { return r.device_id == device_id; });
  const std::string reason_text(admission_reason_text(reason));
  if (same != list.end()) {
    same->reason = reason_text;
    same->refused_at = std::move(refused_at);
  } else {
    if (list.size() >= kMaxAdmissionRefusals) {
      // The first of the oldest goes.
      auto oldest = std::min_element(list.begin(), list.end(), [](const AdmissionRefusal& a, const AdmissionRefusal& b) {
        // Times are compared as text, which matches their age only while all refused_at strings
        // share one format and time zone.
        return a.refused_at < b.refused_at;
      });
      list.erase(oldest);
    }
    list.push_back(AdmissionRefusal{std::string(device_id), reason_text, std::move(refused_at)});
  }
  return make_unauthorized(std::move(message), reason_text);
}

// An absent string, one that does not decode and one of another length all give none: 31 decoded
// bytes are as little a key as no bytes.
std::optional<crypto::Key32> decode_optional_key32_b64(const std::optional<std::string>& b64) {
  if (!b64) return std::nullopt;
  auto bytes = base64_decode(*b64);
  if (!bytes) return std::nullopt;
  std::optional<crypto::Key32> out;
  if (bytes->size() == 32) out = crypto::Key32::from(*bytes);
  // The decoded bytes are wiped for a wrong length as well. The wipe must stay after Key32::from,
  // which reads them.
  sodium_memzero(bytes->data(), bytes->size());
  return out;
}

// The tests run in a fixed order: live claim, revoked claim, unused invitations. The first that
// applies settles the route, so a device that has both a live and a revoked claim is treated as
// having a live one.
RouteChoice select_admission_route(const db::PoolHandle& pool, const HandshakePayload& hs,
                                   const TranscriptInputs& transcript, std::string_view org_hash,
                                   std::chrono::system_clock::time_point now, crypto::KeyView admission_secret) {
  if (count_of(pool,
               "SELECT COUNT(*) FROM sync_invitations WHERE used_by_device = ? AND is_used = 1 AND revoked_at IS NULL",
               hs.device_id) > 0) {
    // A device that died before keeping its secret has only the code to show, and the key its
    // snapshot was sealed to. Once the completion went out, the code alone lets nobody in: the claim
    // is served again only to the holder of that key.
    if (!hs.auth_signature_b64 && hs.invite_proof_b64) {
      if (auto served = served_claim(pool, hs.device_id)) {
        for (auto& inv : live_claims(pool, hs.device_id)) {
          // Only the claim that was actually served can be served again; another live claim of the
          // same device does not count, even if its code proves.
          if (inv.id != served->invitation_id) continue;
          if (!verify_invite_proof(inv.code, org_hash, transcript, *hs.invite_proof_b64)) continue;
          if (!served->completed) {
            // The third value sets served_again. With an expired code the loop finds nothing more
            // and the route becomes ByInvitation, where check_route_signature refuses the
            // handshake because it carries no signature.
            if (check_invitation_unexpired(inv, now)) return {AdmissionRoute::ByInviteCode, std::move(inv), true};
            continue;
          }
          // Anyone who has seen a public key can repeat it, so equality alone is not enough: the
          // recipient key proof must also show that the sender holds the private half.
          const bool same_recipient = hs.rekey_pubkey_b64 && *hs.rekey_pubkey_b64 == served->recipient_pubkey_b64;
          if (same_recipient && hs.recipient_key_proof_b64 &&
              verify_recipient_key_proof(admission_secret, served->recipient_pubkey_b64, transcript,
                                         *hs.recipient_key_proof_b64)) {
            return {AdmissionRoute::ByInviteCode, std::move(inv), true};
          }
        }
      }
    }
    // A device with a live claim does not reach the search of unused invitations below, so a proof
    // for some other code does not change its route.
    return {AdmissionRoute::ByInvitation, std::nullopt};
  }
  // Tested before the invite proof, so that a fresh code does not bring back a device id this host
  // revoked.
  if (count_of(pool, "SELECT COUNT(*) FROM sync_invitations WHERE used_by_device = ? AND revoked_at IS NOT NULL",
               hs.device_id) > 0) {
    return {AdmissionRoute::Directory, std::nullopt};
  }
  if (hs.invite_proof_b64) {
    // The handshake carries a proof and not the code or an invitation id, so each unused code is
    // tried until one fits.
    for (auto& [inv, code] : unused_invitations(pool)) {
      const bool proven = verify_invite_proof(code, org_hash, transcript, *hs.invite_proof_b64);
      sodium_memzero(code.data(), code.size());
      // Usability is judged only for the invitation whose code proved. If that one has expired the
      // search goes on, and without another match the device goes to the directory.
      if (proven && check_invitation_usable(inv, now)) return {AdmissionRoute::ByInviteCode, std::move(inv)};
    }
  }
  return {AdmissionRoute::Directory, std::nullopt};
}

std::optional<std::string> live_directory_key(const db::PoolHandle& pool, std::string_view device_id) {
  auto conn = pool->acquire();
  if (!conn) return std::nullopt;
  auto v = (*conn)->query_value("SELECT public_key_b64 FROM org_device_keys WHERE id = ? AND is_deleted = 0", device_id);
  if (!v || !*v || !std::holds_alternative<std::string>(**v)) return std::nullopt;
  return std::get<std::string>(**v);
}

// The checks run from cheap to costly: presence of a secret, presence of signature and timestamp,
// clock, decoding, and the HMAC last. The texts for the peer stay general, while error_text
// carries the details such as both clock values.
std::optional<AdmissionRefusalDecision> check_route_signature(AdmissionRoute route,
                                                              const std::optional<crypto::Key32>& secret,
                                                              const HandshakePayload& hs,
                                                              std::string_view challenge_b64, std::int64_t now) {
  using R = AdmissionReason;
  if (!secret) {
    // A first-time joiner by invite code, or a device on the directory route, has no secret on
    // file yet and passes here; only a known claim must have one.
    if (route != AdmissionRoute::ByInvitation) return std::nullopt;
    return AdmissionRefusalDecision{
        R::KeyProofFailed,
        "This device cannot prove its identity. Create a new invite code for it on the device hosting sync.",
        fmt::format("No usable handshake secret for known device {}", hs.device_id),
        fmt::format("[LocalSync] handshake refused: {} has no usable handshake secret on file; it must be invited again",
                    log_text(hs.device_id)),
        {}};
  }
  // The directory route asks for its own key proof in check_directory_route, so a secret left on
  // file does not add a second requirement.
  if (route == AdmissionRoute::Directory) return std::nullopt;
  if (!hs.auth_signature_b64 || !hs.auth_timestamp) {
    return AdmissionRefusalDecision{
        R::KeyProofFailed, "Handshake signature required",
        fmt::format("Unsigned handshake from device {} (signature required)", hs.device_id), {},
        fmt::format("[LocalSync] handshake refused: device {} sent no signature but the leader holds a secret for it",
                    log_text(hs.device_id))};
  }
  if (!within_clock_window(*hs.auth_timestamp, now)) {
    return AdmissionRefusalDecision{R::ClockOutOfStep, "Handshake timestamp out of range",
                                    fmt::format("Handshake timestamp drift: ours={}, theirs={}", now, *hs.auth_timestamp),
                                    {}, {}};
  }
  auto sig = base64_decode(*hs.auth_signature_b64);
  if (!sig) {
    return AdmissionRefusalDecision{R::KeyProofFailed, "Invalid signature encoding",
                                    "Invalid handshake signature encoding", {}, {}};
  }
  // The transcript is rebuilt from the handshake and this connection's challenge, so a signature
  // made for another challenge does not verify here.
  if (!verify_handshake_signature(transcript_inputs(hs, challenge_b64), secret->view(), *sig)) {
    return AdmissionRefusalDecision{R::KeyProofFailed, "Handshake signature did not verify",
                                    "Handshake HMAC signature verification failed", {}, {}};
  }
  return std::nullopt;
}

namespace {

// The message to the peer is the same for each reason, and the reason itself travels as its own
// text. The device id comes from the peer, so it goes through log_text before it is put in the log
// line.
AdmissionRefusalDecision directory_refusal(const HandshakePayload& hs, AdmissionReason reason) {
  const auto reason_text = admission_reason_text(reason);
  return AdmissionRefusalDecision{
      reason, "Device not authorized for this organization",
      fmt::format("Unauthorized peer device: {} ({})", hs.device_id, reason_text), {},
      fmt::format("[LocalSync] handshake refused: device {} ({})", log_text(hs.device_id), reason_text)};
}

struct DirectoryRow {
  std::string user_id;
  std::string public_key_b64;
  std::optional<std::string> identity_assertion;
  std::int64_t is_deleted = 0;
};

// Deleted rows are returned too, so that the caller can tell a removed device from one that was
// never added.
std::optional<DirectoryRow> directory_row(const db::PoolHandle& pool, std::string_view device_id) {
  auto conn = pool->acquire();
  if (!conn) return std::nullopt;
  auto st = (*conn)->prepare(
      "SELECT user_id, public_key_b64, identity_assertion, is_deleted FROM org_device_keys WHERE id = ?");
  if (!st) return std::nullopt;
  st->bind_all(device_id);
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  // A NULL is_deleted is read as 0, which means a live row.
  return DirectoryRow{st->text(0), st->text(1), st->opt_text(2), st->is_null(3) ? 0 : st->int64(3)};
}

// The same 32-byte key; false when either does not decode.
bool same_key(std::string_view a, std::string_view b) {
  // The decoded bytes are compared rather than the text, and sodium_memcmp takes the same time
  // wherever the keys differ.
  auto ka = decode_optional_key32_b64(std::string(a));
  auto kb = decode_optional_key32_b64(std::string(b));
  return ka && kb && sodium_memcmp(ka->data(), kb->data(), ka->size()) == 0;
}

// Shared by the directory route and the invite check. A missing proof and a stored key that does
// not decode to 32 bytes count as a failed proof.
bool key_proof_holds(crypto::KeyView admission_secret, std::string_view key_b64, const HandshakePayload& hs,
                     std::string_view challenge_b64) {
  if (!hs.device_key_proof_b64) return false;
  auto key = decode_optional_key32_b64(std::string(key_b64));
  if (!key) return false;
  return verify_device_key_proof(admission_secret, key->view(), transcript_inputs(hs, challenge_b64),
                                 *hs.device_key_proof_b64);
}

// Anything but a positive count, failed queries included, means not a member, so the directory
// route refuses.
bool active_member(const db::PoolHandle& pool, std::string_view user_id) {
  auto conn = pool->acquire();
  if (!conn) return false;
  auto v = (*conn)->query_value(
      "SELECT COUNT(*) FROM org_member_mirror WHERE qv_user_id = ? AND status = 'active'", user_id);
  return v && *v && std::holds_alternative<std::int64_t>(**v) && std::get<std::int64_t>(**v) > 0;
}

}  // namespace

// Admission needs two independent things: an assertion naming device, user and organization, and
// proof that this connection's peer holds the device key. Each refusal returns at once, so the
// order of the checks also decides which reason the peer sees.
std::variant<DirectoryAdmission, AdmissionRefusalDecision> check_directory_route(
    const db::PoolHandle& pool, const HandshakePayload& hs, std::string_view challenge_b64,
    crypto::KeyView admission_secret, std::string_view org_hash, std::int64_t now, const DirectoryChecks& checks) {
  using R = AdmissionReason;
  // Without the platform key no assertion could be verified, so the route closes before any query.
  if (!checks.verify_device_admission) return directory_refusal(hs, R::KeyProofFailed);
  if (!hs.auth_timestamp) return directory_refusal(hs, R::KeyProofFailed);
  if (!within_clock_window(*hs.auth_timestamp, now)) return directory_refusal(hs, R::ClockOutOfStep);
  auto row = directory_row(pool, hs.device_id);
  // A device this host revoked is told so, also once its directory row is gone: "never added"
  // would send its user to make a new invitation for it.
  if (!row) {
    const bool revoked =
        count_of(pool, "SELECT COUNT(*) FROM sync_invitations WHERE used_by_device = ? AND revoked_at IS NOT NULL",
                 hs.device_id) > 0;
    return directory_refusal(hs, revoked ? R::Revoked : R::NotAdmitted);
  }

  std::optional<VerifiedDevice> verified;
  if (row->identity_assertion) {
    // The stored assertion is verified again at each handshake and must name the row's user; one
    // that no longer verifies simply leaves `verified` empty.
    verified = checks.verify_device_admission(*row->identity_assertion, hs.device_id, row->user_id, org_hash);
  }
  if (hs.identity_assertion) {
    auto offered = checks.verify_device_admission(*hs.identity_assertion, hs.device_id, row->user_id, org_hash);
    // With a stored iat of 100, an offered 100 or 101 replaces it and 99 does not. An offered
    // assertion that fails to verify leaves the stored one in force.
    if (offered && (!verified || offered->iat >= verified->iat)) verified = std::move(offered);
  }

  std::string key = row->public_key_b64;
  // A verified assertion can carry a newer key than the row, and then the proof must be made with
  // that one. A claimed key that does not decode also counts as different, and key_proof_holds
  // then fails on it.
  if (verified && verified->device_public_key && !same_key(*verified->device_public_key, row->public_key_b64)) {
    key = *verified->device_public_key;
  }
  if (!key_proof_holds(admission_secret, key, hs, challenge_b64)) return directory_refusal(hs, R::KeyProofFailed);

  // Since the proof comes first, a peer that merely names the id of a device with a row gets
  // key_proof_failed and does not learn that the device was revoked.
  if (row->is_deleted != 0 ||
      count_of(pool, "SELECT COUNT(*) FROM sync_invitations WHERE used_by_device = ? AND revoked_at IS NOT NULL",
               hs.device_id) > 0) {
    return directory_refusal(hs, R::Revoked);
  }
  // This test must stay ahead of the lines below, which dereference `verified`.
  if (!verified) return directory_refusal(hs, R::IdentityNotVerified);
  // The user is the verified one; a handshake naming another is not this device's own.
  if (hs.user_id && *hs.user_id != verified->user_id) return directory_refusal(hs, R::IdentityNotVerified);

  const auto pin = db::device_key_trust::read_lan_key_pin(pool, hs.device_id);
  // The key judged is the one just proven, which may differ from the row's. An empty judge
  // function refuses instead of skipping the trust check.
  if (!checks.judge_device_key_claim || !checks.judge_device_key_claim(key, pin, *verified)) {
    return directory_refusal(hs, R::KeyNotTrusted);
  }
  // Membership is looked up for the verified user, not for the user id the handshake claims.
  if (!active_member(pool, verified->user_id)) return directory_refusal(hs, R::NotActiveMember);
  return DirectoryAdmission{std::move(*verified), std::move(key)};
}

// Gives none instead of a refusal for each failed condition, so the caller remains free to answer
// with the reason another route gave.
std::optional<MemberKeyAdmission> check_member_key_route(const db::PoolHandle& pool, const HandshakePayload& hs,
                                                         std::string_view challenge_b64,
                                                         const std::optional<crypto::Key32>& org_key,
                                                         std::string_view org_hash, std::int64_t now) {
  if (!org_key || !hs.member_key_proof_b64 || !hs.auth_timestamp || !within_clock_window(*hs.auth_timestamp, now))
    return std::nullopt;
  if (!verify_member_key_proof(org_key->view(), org_hash, transcript_inputs(hs, challenge_b64), *hs.member_key_proof_b64))
    return std::nullopt;
  // The channel key belongs to the whole practice, so holding it does not outweigh this host's own
  // revocation of one device.
  if (count_of(pool, "SELECT COUNT(*) FROM sync_invitations WHERE used_by_device = ? AND revoked_at IS NOT NULL",
               hs.device_id) > 0)
    return std::nullopt;
  MemberKeyAdmission out;
  // Without a directory row the device is still admitted, but user_id stays empty: the user named
  // in the handshake is not taken over as known.
  if (auto row = directory_row(pool, hs.device_id)) {
    if (row->is_deleted != 0) return std::nullopt;
    if (hs.user_id && *hs.user_id != row->user_id) return std::nullopt;
    out.user_id = row->user_id;
  }
  return out;
}

// A device id with no live row is new here and passes without a proof. For a known id the proof is
// checked against the row's stored key; an assertion offered in the handshake plays no part.
std::optional<AdmissionRefusalDecision> check_invite_key_proof(const db::PoolHandle& pool, const HandshakePayload& hs,
                                                               std::string_view challenge_b64,
                                                               crypto::KeyView admission_secret) {
  auto key = live_directory_key(pool, hs.device_id);
  if (!key) return std::nullopt;
  if (key_proof_holds(admission_secret, *key, hs, challenge_b64)) return std::nullopt;
  return directory_refusal(hs, AdmissionReason::KeyProofFailed);
}

}  // namespace kalvoro::local_sync
