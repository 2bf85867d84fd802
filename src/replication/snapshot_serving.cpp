#include "replication/snapshot_serving.hpp"

// g++ 12 pairs the coroutine frame's sized delete with the wrong allocation function when it
// inlines Asio's awaitable frames at -O2; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "core/blocking.hpp"
#include "core/codec.hpp"
#include "core/time.hpp"
#include "crypto/cipher.hpp"
#include "replication/admission.hpp"
#include "replication/invitations.hpp"
#include "replication/join_file.hpp"
#include "replication/relay_rules.hpp"
#include "replication/snapshot_export.hpp"

namespace kalvoro::local_sync {

namespace {

// By value: the coroutine starts only when awaited, after a temporary argument is gone.
asio::awaitable<Status> write_frame(WsStream& sink, SyncMessage message) {
  const std::string text = serialize_sync_message(message);
  sink.text(true);
  auto [ec, n] = co_await sink.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return fail(ec.message());
  co_return ok();
}

// Error frames go plain and their own send failure is not looked at.
asio::awaitable<void> send_error(WsStream& sink, std::string code, std::string message,
                                 std::optional<AnyJson> details = std::nullopt) {
  auto writing = write_frame(
      sink, SyncMessage::make<MessageKind::Error>(ErrorPayload{std::move(code), std::move(message), std::move(details)}));
  (void)co_await std::move(writing);
}

std::mutex& grants_mutex() {
  static std::mutex m;
  return m;
}

std::map<const WsStream*, SnapshotGrant>& grants() {
  static std::map<const WsStream*, SnapshotGrant> m;
  return m;
}

// What the blocking pool gives back (default-constructible for the hand-over).
struct Claimed {
  enum class Outcome { Claimed, LookupFailed, Unknown, Unusable, NotClaimed } outcome = Outcome::LookupFailed;
  std::string text;
  std::string invitation_id;
  bool claimed_now = false;  // this request took the claim: serving that stops early gives it back
  std::optional<ServedClaim> before;  // what an earlier serving of this claim left
  std::optional<crypto::Key32> secret;  // the joiner's, read once the claim is made
};
struct Exported {
  std::optional<ExportedSnapshot> snapshot;
  Error error;
  std::optional<std::string> sealed_text;  // when a recipient key came and the seal worked
};

// The claim the connection's admission names: the invitation its invite proof matched, claimed now;
// its own claim served again; or, for a device that signed with its secret, the claim it holds. The
// serving is noted (the recipient key, not completed yet) before anything is sent.
Claimed check_and_claim(const db::PoolHandle& pool, const Clock& clock, const SnapshotGrant& grant,
                        const std::string& peer, const std::string& recipient_b64, LanLog& log) {
  Claimed out;
  out.outcome = Claimed::Outcome::Unknown;
  if (grant.route == AdmissionRoute::Directory) return out;
  if (grant.route == AdmissionRoute::ByInvitation) {
    // It proved itself with the secret its claim brought; it is served again with that secret.
    auto claims = live_claims(pool, peer);
    if (claims.empty()) return out;
    out.invitation_id = claims.front().id;
  } else {
    if (!grant.invitation) return out;
    auto found = find_invitation_by_code(pool, grant.invitation->code);
    if (!found) {
      out.outcome = Claimed::Outcome::LookupFailed;
      out.text = "Failed to get invitation: " + found.error();
      return out;
    }
    if (!*found || (*found)->id != grant.invitation->id) return out;
    const SyncInvitation& inv = **found;
    out.invitation_id = inv.id;
    // Its own used invitation passes the check and fails at the claim, unless it is served again.
    const bool its_own = inv.is_used && inv.used_by_device && *inv.used_by_device == peer;
    if (!its_own) {
      if (auto usable = check_invitation_usable(inv, clock.wall()); !usable) {
        out.outcome = Claimed::Outcome::Unusable;
        out.text = usable.error();
        return out;
      }
    }
    if (!(its_own && grant.served_again)) {
      if (auto claimed = claim_invitation(pool, inv.code, peer, utc_timestamp_now(clock)); !claimed) {
        out.outcome = Claimed::Outcome::NotClaimed;
        out.text = claimed.error();
        return out;
      }
      out.claimed_now = true;
    }
  }
  out.before = served_claim(pool, peer);
  // A claim whose completion went out once stays served, whatever becomes of this serving.
  const bool went_out = out.before && out.before->completed && out.before->invitation_id == out.invitation_id;
  if (auto noted = note_served_claim(pool, clock, peer, ServedClaim{out.invitation_id, recipient_b64, went_out});
      !noted) {
    if (out.claimed_now) (void)release_invitation_claim(pool, out.invitation_id, peer);
    out.outcome = Claimed::Outcome::NotClaimed;
    out.text = noted.error();
    return out;
  }
  out.outcome = Claimed::Outcome::Claimed;
  out.secret = peer_auth_secret_on_file(pool, peer, log);
  return out;
}

// Serving stopped before the completion went out: the claim taken for it is given back, and what
// an earlier serving left stands again (a completion that went out before still counts).
asio::awaitable<void> undo_serving(const AdmissionSetup& setup, db::PoolHandle pool, Claimed claimed,
                                   std::string peer) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<const Clock> clock = setup.app->context->clock;
  auto work = [pool, claimed, peer, clock]() -> std::string {
    const bool earlier_completed = claimed.before && claimed.before->completed;
    Status done = earlier_completed ? note_served_claim(pool, *clock, peer, *claimed.before)
                                    : forget_served_claim(pool, peer);
    if (done && claimed.claimed_now) done = release_invitation_claim(pool, claimed.invitation_id, peer);
    if (done && !claimed.claimed_now && !earlier_completed && claimed.before)
      done = release_invitation_claim(pool, claimed.invitation_id, peer);
    return done ? std::string() : done.error();
  };
  auto undoing = run_blocking_on(blocking_pool_for(ex), std::move(work));
  const std::string error = co_await std::move(undoing);
  if (!error.empty()) {
    setup.app->log->err(fmt::format("[LocalSync] could not give back the invite claimed by {}: {}", log_text(peer),
                                    error));
  } else if (claimed.claimed_now || (claimed.before && !claimed.before->completed)) {
    setup.app->log->out(fmt::format("[LocalSync] snapshot for {} not completed; its invite code can be used again",
                                    log_text(peer)));
  }
}

std::string keys_object_text(const std::optional<crypto::Key32>& org_key, const std::optional<crypto::Key32>& secret) {
  nlohmann::json keys = nlohmann::json::object();
  keys["org_channel_key_b64"] =
      org_key ? nlohmann::json(base64_encode(std::span<const std::uint8_t>(org_key->data(), org_key->size())))
              : nlohmann::json();
  keys["peer_auth_secret_b64"] =
      secret ? nlohmann::json(base64_encode(std::span<const std::uint8_t>(secret->data(), secret->size())))
             : nlohmann::json();
  return keys.dump();
}

// The pieces are written one after another; the claim stays only once the completion went out.
// The record the completion turns into a served claim, and where it is kept.
struct Serving {
  db::PoolHandle pool;
  ServedClaim record;
};

// Without `exported` only the keys go: the device took the practice in from the file made for it.
asio::awaitable<Status> send_sealed(const AdmissionSetup& setup, const std::string& peer, const Serving& served,
                                    const Exported* exported, const crypto::Key32& recipient,
                                    const std::optional<crypto::Key32>& secret, WsStream& sink,
                                    bool& completion_noted) {
  LanLog& log = *setup.app->log;
  if (exported && !exported->sealed_text) {
    log.err("[LocalSync] Snapshot seal failed; refusing rather than sending plaintext");
    auto refusing = send_error(sink, "SNAPSHOT_SEAL_FAILED",
                               "Failed to encrypt the snapshot for the recipient; refusing to send patient data "
                               "unencrypted.");
    co_await std::move(refusing);
    co_return fail("snapshot refused: seal failed");
  }
  static const std::string kNoDocument;
  const std::string& sealed_text = exported ? *exported->sealed_text : kNoDocument;
  const auto pieces = exported ? split_into_chunks(as_bytes(sealed_text)) : std::vector<SnapshotPiece>{};
  for (const auto& piece : pieces) {
    SnapshotChunkPayload chunk{std::nullopt, piece.index, piece.count, base64_encode(piece.bytes), piece.digest};
    auto writing = write_frame(sink, SyncMessage::make<MessageKind::SnapshotChunk>(std::move(chunk)));
    if (auto sent = co_await std::move(writing); !sent) {
      log.err(fmt::format("[LocalSync] Failed to send snapshot chunk {}: {}", piece.index, sent.error()));
      co_return fail("Failed to send chunk: " + sent.error());
    }
  }

  std::optional<crypto::Key32> org_key;
  if (auto k = org_key_store(*setup.app->context).load_or_create_org_channel_key(setup.org_hash)) org_key = *k;
  std::string keys_text = keys_object_text(org_key, secret);
  auto sealed_keys = crypto::seal_for_public_key(recipient.view(), as_bytes(keys_text));
  sodium_memzero(keys_text.data(), keys_text.size());
  if (!sealed_keys) {
    log.err("[LocalSync] Key envelope seal failed; refusing rather than sending org channel key plaintext");
    auto refusing = send_error(sink, "SNAPSHOT_SEAL_FAILED",
                               "Failed to encrypt the org channel key for the recipient; refusing to send it "
                               "unencrypted.");
    co_await std::move(refusing);
    co_return fail("snapshot refused: key seal failed");
  }
  // From here the claim counts as served: the completion carries the secret.
  {
    auto ex = co_await asio::this_coro::executor;
    auto marking = run_blocking_on(blocking_pool_for(ex), [pool = served.pool, clock = setup.app->context->clock,
                                                           peer, record = served.record]() {
      Status noted = note_served_claim(pool, *clock, peer, record);
      return noted ? std::string() : noted.error();
    });
    if (const std::string error = co_await std::move(marking); !error.empty()) {
      co_return fail("could not note the snapshot served: " + error);
    }
    completion_noted = true;
  }
  SnapshotCompletePayload complete;
  complete.total_size = sealed_text.size();
  complete.final_checksum = checksum_hex(as_bytes(sealed_text));
  if (exported) complete.entity_counts = exported->snapshot->metadata.entity_counts;
  complete.snapshot_encrypted = true;
  complete.sealed_keys_b64 = crypto::envelope_to_carrier(*sealed_keys);
  auto writing = write_frame(sink, SyncMessage::make<MessageKind::SnapshotComplete>(std::move(complete)));
  if (auto sent = co_await std::move(writing); !sent) co_return fail("Failed to send snapshot complete: " + sent.error());
  log.out(exported ? fmt::format("[LocalSync] Snapshot transfer complete for {}", log_text(peer))
                   : fmt::format("[LocalSync] Keys sent to {}, which took the practice in from its file", log_text(peer)));
  co_return ok();
}

}  // namespace

std::size_t lan_snapshot_cap() {
#ifdef KALVORO_TEST_OVERRIDES
  if (const char* v = std::getenv("KALVORO_TEST_SNAPSHOT_CAP_BYTES"); v && *v) {
    char* end = nullptr;
    const unsigned long long n = std::strtoull(v, &end, 10);
    if (end && *end == '\0' && n > 0 && n < kMaxSnapshotBytes) return static_cast<std::size_t>(n);
  }
#endif
  return kMaxSnapshotBytes;
}

SnapshotGrant snapshot_grant_of(const AdmittedPeer& peer) {
  return SnapshotGrant{peer.route, peer.invitation, peer.served_again, peer.handshake.rekey_pubkey_b64};
}

SnapshotGrantScope::SnapshotGrantScope(const WsStream& stream, SnapshotGrant grant) : stream_(&stream) {
  std::lock_guard lock(grants_mutex());
  grants().insert_or_assign(stream_, std::move(grant));
}

SnapshotGrantScope::~SnapshotGrantScope() {
  std::lock_guard lock(grants_mutex());
  grants().erase(stream_);
}

std::optional<SnapshotGrant> find_snapshot_grant(const WsStream& stream) {
  std::lock_guard lock(grants_mutex());
  auto it = grants().find(&stream);
  if (it == grants().end()) return std::nullopt;
  return it->second;
}

asio::awaitable<Status> serve_snapshot(AdmissionSetup setup, std::string peer, SnapshotRequestPayload request,
                                       WsStream& sink) {
  LanLog& log = *setup.app->log;
  const Clock& clock = *setup.app->context->clock;
  const auto now = clock.monotonic();
  db::PoolHandle pool;
  std::string organization_id;
  bool limited = false;
  {
    auto pending = setup.server_state->write();
    auto s = co_await std::move(pending);
    auto it = s->snapshot_requests.find(peer);
    limited = it != s->snapshot_requests.end() &&
              std::chrono::duration_cast<std::chrono::seconds>(now - it->second) < kSnapshotRequestInterval;
    if (!limited) s->snapshot_requests.insert_or_assign(peer, now);
    pool = s->pool;
    organization_id = s->organization_id;
  }
  if (limited) {
    auto refusing = send_error(sink, "SNAPSHOT_RATE_LIMITED",
                               "Snapshot requests are rate-limited; wait a few seconds before retrying.");
    co_await std::move(refusing);
    co_return ok();
  }
  log.out(fmt::format("[LocalSync] Snapshot requested by {}", log_text(peer)));
  if (!pool) {
    auto refusing = send_error(sink, "DATABASE_ERROR", "Failed to get invitation: no database");
    co_await std::move(refusing);
    co_return fail(std::string("Failed to get invitation: no database"));
  }
  const SnapshotGrant grant = find_snapshot_grant(sink).value_or(SnapshotGrant{});

  // The key everything is sealed to is the one this connection's handshake bound, checked before
  // anything is claimed: a request naming another key gets nothing.
  auto recipient = decode_optional_key32_b64(request.recipient_pubkey_b64);
  auto bound = decode_optional_key32_b64(grant.rekey_pubkey_b64);
  if (!recipient || !bound || sodium_memcmp(recipient->data(), bound->data(), recipient->size()) != 0) {
    log.err(recipient ? fmt::format("[LocalSync] Refusing snapshot for {}: its recipient key is not the one its "
                                    "handshake bound",
                                    log_text(peer))
                      : std::string("[LocalSync] Refusing snapshot: no valid recipient pubkey; will not send patient "
                                    "data in plaintext"));
    auto refusing = send_error(sink, "SNAPSHOT_ENCRYPTION_REQUIRED",
                               "A recipient public key is required to receive an encrypted snapshot; refusing to "
                               "send patient data unencrypted.");
    co_await std::move(refusing);
    co_return fail(std::string(recipient ? "snapshot refused: recipient key not bound to the handshake"
                                         : "snapshot refused: missing recipient pubkey"));
  }

  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<const Clock> clock_ref = setup.app->context->clock;
  // Keys alone go only to the device this host made a file for, on the key the file was sealed to.
  const bool keys_only = request.keys_only.value_or(false);
  if (keys_only) {
    auto looking = run_blocking_on(blocking_pool_for(ex), [pool, peer]() { return file_route_request(pool, peer); });
    const std::optional<FileRouteRequest> route = co_await std::move(looking);
    if (!route || !route->file_made_at || route->recipient_pubkey_b64 != *request.recipient_pubkey_b64) {
      log.err(fmt::format("[LocalSync] Refusing keys alone to {}: no practice file was made here for its key",
                          log_text(peer)));
      auto refusing = send_error(sink, "SNAPSHOT_ERROR",
                                 "No practice file was made on this device for the device asking; make the file for "
                                 "it on the hosting device first.",
                                 AnyJson{nlohmann::json{{"snapshot", kSnapshotNoFile}}});
      co_await std::move(refusing);
      co_return fail(std::string("keys refused: no practice file made for this device"));
    }
  }
  auto claim = [pool, clock_ref, grant, peer, recipient_b64 = *request.recipient_pubkey_b64,
                log_ref = setup.app->log]() -> Claimed {
    return check_and_claim(pool, *clock_ref, grant, peer, recipient_b64, *log_ref);
  };
  auto claiming = run_blocking_on(blocking_pool_for(ex), std::move(claim));
  const Claimed claimed = co_await std::move(claiming);
  using O = Claimed::Outcome;
  switch (claimed.outcome) {
    case O::LookupFailed: {
      auto refusing = send_error(sink, "DATABASE_ERROR", claimed.text);
      co_await std::move(refusing);
      co_return fail(claimed.text);
    }
    case O::Unknown: {
      auto refusing = send_error(sink, "INVALID_INVITE", "Invalid invitation code");
      co_await std::move(refusing);
      co_return fail(std::string("Invalid invitation code"));
    }
    case O::Unusable: {
      auto refusing = send_error(sink, "INVALID_INVITE", claimed.text);
      co_await std::move(refusing);
      co_return fail(claimed.text);
    }
    case O::NotClaimed: {
      log.err(fmt::format("[LocalSync] refusing to export a snapshot to {}: the invite could not be consumed: {}",
                          log_text(peer), claimed.text));
      auto refusing = send_error(sink, "SNAPSHOT_ERROR",
                                 "This invite code could not be claimed. Ask for a new code and try again.");
      co_await std::move(refusing);
      co_return ok();
    }
    case O::Claimed:
      break;
  }

  if (keys_only) {
    bool completion_noted = false;
    const Serving served{pool, ServedClaim{claimed.invitation_id, *request.recipient_pubkey_b64, true}};
    auto sending = send_sealed(setup, peer, served, nullptr, *recipient, claimed.secret, sink, completion_noted);
    Status outcome = co_await std::move(sending);
    if (outcome) {
      auto asking = ask_peer_for_changes_now(setup.app, peer, setup.server_state, sink, log);
      co_await std::move(asking);
    } else if (!completion_noted) {
      auto undoing = undo_serving(setup, pool, claimed, peer);
      co_await std::move(undoing);
    }
    co_return outcome;
  }

  log.out(fmt::format("[LocalSync] Invitation validated, starting snapshot export for {}", log_text(peer)));
  const std::size_t cap = lan_snapshot_cap();
  auto exporting_work = [pool, clock_ref, own = setup.device_id, organization_id, recipient, cap]() -> Exported {
    Exported out;
    auto exported = export_snapshot(pool, *clock_ref, own, organization_id, cap);
    if (!exported) {
      out.error = exported.error();
      return out;
    }
    if (auto sealed = crypto::seal_for_public_key(recipient->view(), as_bytes(exported->document)))
      out.sealed_text = crypto::serialize_sealed_envelope(*sealed);
    out.snapshot = std::move(*exported);
    return out;
  };
  auto exporting = run_blocking_on(blocking_pool_for(ex), std::move(exporting_work));
  Exported exported = co_await std::move(exporting);
  Status outcome = ok();
  bool completion_noted = false;
  if (!exported.snapshot) {
    // Past the cap the joiner is told so by name, to offer the backup file in its place.
    std::optional<AnyJson> details;
    if (exported.error.is(ErrorKind::TooLarge)) {
      log.err(fmt::format("[LocalSync] Refusing snapshot for {}: {}", log_text(peer), exported.error));
      details = AnyJson{nlohmann::json{{"snapshot", kSnapshotTooLarge}, {"cap_bytes", cap}}};
    }
    auto refusing = send_error(sink, "SNAPSHOT_ERROR", exported.error, std::move(details));
    co_await std::move(refusing);
    outcome = fail(exported.error);
  } else {
    log.out(fmt::format("[LocalSync] Snapshot exported: {} bytes, {} chunks", exported.snapshot->document.size(),
                        exported.snapshot->pieces.size()));
    const Serving served{pool, ServedClaim{claimed.invitation_id, *request.recipient_pubkey_b64, true}};
    auto sending = send_sealed(setup, peer, served, &exported, *recipient, claimed.secret, sink, completion_noted);
    outcome = co_await std::move(sending);
    // A joiner is not asked for its changes at admission, as it cannot seal an answer before its
    // keys come with the snapshot; what it logged before its connection opened (a message typed
    // meanwhile, its identity on its directory row) is asked for now. Its own sender sends only
    // what is logged after.
    if (outcome) {
      auto asking = ask_peer_for_changes_now(setup.app, peer, setup.server_state, sink, log);
      co_await std::move(asking);
    }
  }
  if (!outcome && !completion_noted) {
    auto undoing = undo_serving(setup, pool, claimed, peer);
    co_await std::move(undoing);
  }
  // The device refused for size proved its code and its key: the host keeps what it needs to make
  // the practice file for it, sealed to that key.
  if (exported.error.is(ErrorKind::TooLarge)) {
    FileRouteRequest route{peer, request.device_name, *request.recipient_pubkey_b64, utc_timestamp_now(clock),
                           std::nullopt};
    auto noting = run_blocking_on(blocking_pool_for(ex), [pool, clock_ref, route]() {
      // A file made earlier for the same key stays counted.
      FileRouteRequest kept = route;
      if (auto before = file_route_request(pool, route.device_id);
          before && before->recipient_pubkey_b64 == route.recipient_pubkey_b64)
        kept.file_made_at = before->file_made_at;
      Status noted = note_file_route_request(pool, *clock_ref, kept);
      return noted ? std::string() : noted.error();
    });
    if (const std::string error = co_await std::move(noting); !error.empty())
      log.err(fmt::format("[LocalSync] could not keep {} waiting for a practice file: {}", log_text(peer), error));
  }
  co_return outcome;
}

}  // namespace kalvoro::local_sync
