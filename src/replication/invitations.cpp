/*
 * Keeps the invitations through which a device is admitted, as rows of sync_invitations that pair
 * a short typed code with a random 32-byte secret. A row starts unused, is tied to one device by
 * claim_invitation, and can return to unused through release_invitation_claim while it is not
 * revoked. Two settings per device stand beside the rows: the claim noted as proven and the claim
 * being served. Most local_sync_ functions at the end open the active database's pool, run one of
 * the row functions and close the pool again before they judge or return the result.
 */
#include "replication/invitations.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>
#include <sodium.h>

#include <cctype>

#include <nlohmann/json.hpp>

#include "core/codec.hpp"
#include "core/ids.hpp"
#include "core/time.hpp"
#include "database/device_settings.hpp"
#include "replication/active_db.hpp"
#include "replication/org_channel_key.hpp"
#include "replication/sealed_frame.hpp"

namespace kalvoro::local_sync {

namespace {

// read_row reads these by position, so the order here and the indices there must change together.
// The secret column is left out, so an invitation read through this list carries no secret.
constexpr std::string_view kColumns =
    "id, code, created_by_device, expires_at, used_at, used_by_device, is_used, created_at";

// Must give the same text as REPLACE(UPPER(code), '-', '') in the queries, or a typed code finds
// no row: "abcd-efgh" becomes "ABCDEFGH" on both sides.
std::string normalized(std::string_view code) {
  std::string out;
  out.reserve(code.size());
  for (char c : code) {
    if (c == '-') continue;
    // The cast to unsigned char comes first because toupper is undefined for negative values,
    // which a plain char above 127 can be.
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return out;
}

SyncInvitation read_row(const db::Statement& st) {
  SyncInvitation inv;
  inv.id = st.text(0);
  inv.code = st.text(1);
  inv.created_by_device = st.text(2);
  inv.expires_at = st.text(3);
  inv.used_at = st.opt_text(4);
  inv.used_by_device = st.opt_text(5);
  // A NULL flag reads as unused.
  inv.is_used = !st.is_null(6) && st.int64(6) != 0;
  inv.created_at = st.text(7);
  return inv;
}

std::string now_text(const Clock& clock) { return utc_timestamp_now(clock); }

// 32 random bytes in standard base64; the caller wipes the text.
std::string fresh_secret_b64() {
  std::array<std::uint8_t, 32> secret{};
  randombytes_buf(secret.data(), secret.size());
  std::string out = base64_encode(std::span<const std::uint8_t>(secret.data(), secret.size()));
  sodium_memzero(secret.data(), secret.size());
  return out;
}

// Live claims of the device noted as proven.
constexpr std::string_view kProvenLiveClaims =
    "SELECT COUNT(*) FROM sync_invitations i JOIN settings s ON s.key = ? AND s.value = i.id "
    "AND COALESCE(s.is_deleted, 0) = 0 WHERE i.used_by_device = ? AND i.is_used = 1 AND i.revoked_at IS NULL";

}  // namespace

// Cuts the 40 bits into eight groups of five, highest bits first, and maps each group to one
// symbol. Groups that straddle two bytes join the low bits of one with the high bits of the next:
// for bytes 07 C0 00 00 00, group 0 is 0, group 1 is (7 << 2) | 3 = 31, and the rest are 0. Each
// index lies between 0 and 31, so the alphabet needs at least 32 symbols.
std::string invite_code_from_bytes(const std::array<std::uint8_t, 5>& b) {
  const unsigned groups[8] = {
      static_cast<unsigned>(b[0] >> 3),
      static_cast<unsigned>(((b[0] & 7) << 2) | (b[1] >> 6)),
      static_cast<unsigned>((b[1] >> 1) & 31),
      static_cast<unsigned>(((b[1] & 1) << 4) | (b[2] >> 4)),
      static_cast<unsigned>(((b[2] & 15) << 1) | (b[3] >> 7)),
      static_cast<unsigned>((b[3] >> 2) & 31),
      static_cast<unsigned>(((b[3] & 3) << 3) | (b[4] >> 5)),
      static_cast<unsigned>(b[4] & 31),
  };
  std::string out;
  // Eight symbols and the hyphen that goes in before the fifth.
  out.reserve(9);
  for (int i = 0; i < 8; ++i) {
    if (i == 4) out.push_back('-');
    out.push_back(kInviteAlphabet[groups[i]]);
  }
  return out;
}

// Five random bytes fill the code's 40 bits exactly, so each symbol is drawn evenly from 32
// indices without any remainder bias.
std::string generate_invite_code() {
  std::array<std::uint8_t, 5> bytes{};
  for (auto& b : bytes) b = static_cast<std::uint8_t>(randombytes_random() & 0xff);
  return invite_code_from_bytes(bytes);
}

// Deletes only unclaimed rows. A claimed row must outlive its expiry because
// peer_auth_secret_on_file reads the device's secret from it. A failure is logged and not
// returned, so the caller carries on with the old rows still in place. The expiry is compared
// inside SQL with the bound text, so stored and bound times need one common format to sort
// correctly.
void cleanup_expired_invitations(const db::PoolHandle& pool, std::string_view now, LanLog& log) {
  auto conn = pool->acquire();
  Status done = conn ? (*conn)->execute("DELETE FROM sync_invitations WHERE expires_at < ? AND is_used = 0", now)
                     : Status(fail(conn.error()));
  if (!done) {
    log.err(fmt::format("[local_sync] cleanup_expired_invitations failed: {}",
                        fmt::format("Failed to cleanup invitations: {}", done.error())));
  }
}

// The secret goes into the row alone. The returned invitation does not hold it, and it is read
// back later by the device that claimed the row.
Result<SyncInvitation> create_invitation(const db::PoolHandle& pool, const Clock& clock,
                                         std::string_view created_by_device) {
  SyncInvitation inv;
  inv.id = new_uuid_v4();
  inv.code = generate_invite_code();
  inv.created_by_device = std::string(created_by_device);
  inv.created_at = now_text(clock);
  // This is a second reading of the clock, so expires_at minus created_at can differ slightly from
  // the lifetime.
  const auto expires = clock.wall() + std::chrono::seconds(kInviteLifetimeSeconds);
  inv.expires_at = format_utc_timestamp(expires);
  std::string secret_b64 = fresh_secret_b64();

  auto conn = pool->acquire();
  Status inserted =
      conn ? (*conn)->execute("INSERT INTO sync_invitations (id, code, created_by_device, expires_at, created_at, "
                              "auth_secret_b64) VALUES (?, ?, ?, ?, ?, ?)",
                              inv.id, inv.code, inv.created_by_device, inv.expires_at, inv.created_at, secret_b64)
           : Status(fail(conn.error()));
  // Wiped before the result is looked at, so the failure path leaves no copy in this string
  // either.
  sodium_memzero(secret_b64.data(), secret_b64.size());
  if (!inserted) return fail(fmt::format("Failed to create invitation: {}", inserted.error()));
  return inv;
}

// Lists what this device created, newest first. The comparison is strict: a row that expires
// exactly at now is not listed, although the cleanup would still keep it.
Result<std::vector<SyncInvitation>> pending_invitations(const db::PoolHandle& pool, std::string_view device_id,
                                                        std::string_view now) {
  // The early returns of the macros end in this lambda, so every failure inside it gets the same
  // message prefix in one place below.
  auto run = [&]() -> Result<std::vector<SyncInvitation>> {
    ASSIGN_OR_RETURN(auto conn, pool->acquire());
    ASSIGN_OR_RETURN(auto st, conn->prepare(fmt::format("SELECT {} FROM sync_invitations WHERE created_by_device = ? "
                                                        "AND is_used = 0 AND expires_at > ? ORDER BY created_at DESC",
                                                        kColumns)));
    st.bind_all(device_id, now);
    std::vector<SyncInvitation> out;
    for (;;) {
      ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      out.push_back(read_row(st));
    }
    return out;
  };
  auto found = run();
  if (!found) return fail(fmt::format("Failed to get pending invitations: {}", found.error()));
  return found;
}

// An unknown code is a success with an empty optional; an error means the database failed. Used
// and expired rows are returned as well, so that the caller can name the reason for a refusal.
Result<std::optional<SyncInvitation>> find_invitation_by_code(const db::PoolHandle& pool, std::string_view code) {
  auto run = [&]() -> Result<std::optional<SyncInvitation>> {
    ASSIGN_OR_RETURN(auto conn, pool->acquire());
    ASSIGN_OR_RETURN(auto st, conn->prepare(fmt::format(
                                  "SELECT {} FROM sync_invitations WHERE REPLACE(UPPER(code), '-', '') = ? LIMIT 1",
                                  kColumns)));
    st.bind_all(normalized(code));
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return std::optional<SyncInvitation>();
    return std::optional<SyncInvitation>(read_row(st));
  };
  auto found = run();
  if (!found) return fail(fmt::format("Failed to get invitation: {}", found.error()));
  return found;
}

// The used flag is tested first, so an invitation that is both used and expired is reported as
// used.
Status check_invitation_usable(const SyncInvitation& invitation, std::chrono::system_clock::time_point now) {
  if (invitation.is_used) return fail(std::string(kInvitationUsed));
  return check_invitation_unexpired(invitation, now);
}

// Compares the times as instants rather than as text, and refuses an expiry that cannot be parsed.
// The expiry instant itself still passes: with an expiry of 100 s and 500 ns, a clock at 100 s and
// 500 ns is accepted and one at 100 s and 501 ns is refused.
Status check_invitation_unexpired(const SyncInvitation& invitation, std::chrono::system_clock::time_point now) {
  auto expires = parse_rfc3339(invitation.expires_at);
  if (!expires) return fail(std::string(kInvitationBadExpiry));
  using namespace std::chrono;
  const auto since = now.time_since_epoch();
  const std::int64_t now_s = floor<seconds>(since).count();
  // Subtracting the floored seconds leaves 0 to 999,999,999 even for times before the epoch, which
  // fits the unsigned 32-bit type. Truncation toward zero could leave a negative rest.
  const auto now_ns = static_cast<std::uint32_t>(duration_cast<nanoseconds>(since - floor<seconds>(since)).count());
  if (now_s > expires->unix_seconds || (now_s == expires->unix_seconds && now_ns > expires->nanos)) {
    return fail(std::string(kInvitationExpired));
  }
  return ok();
}

// Test and change are one UPDATE, so when two devices race for a code, the second finds is_used
// already set and changes no row. Splitting this into a read and a later write would let both
// succeed.
Status claim_invitation(const db::PoolHandle& pool, std::string_view code, std::string_view device_id,
                        std::string_view now) {
  auto run = [&]() -> Result<std::int64_t> {
    ASSIGN_OR_RETURN(auto conn, pool->acquire());
    RETURN_IF_ERROR(conn->execute("UPDATE sync_invitations SET is_used = 1, used_at = ?, used_by_device = ? "
                                  "WHERE REPLACE(UPPER(code), '-', '') = ? AND is_used = 0",
                                  now, device_id, normalized(code)));
    // Has to be read on the connection that ran the UPDATE, before another statement changes the
    // count.
    return conn->changes();
  };
  auto changed = run();
  if (!changed) return fail(fmt::format("Failed to mark invitation as used: {}", changed.error()));
  // An unknown code and one already claimed both end here and are not told apart.
  if (*changed == 0) return fail(std::string(kInvitationNotClaimable));
  return ok();
}

// Undoes a claim only for the device that holds it, so a late release cannot free a row that
// another device has claimed since. A revoked claim stays used. When no row matches, the result is
// still a success.
Status release_invitation_claim(const db::PoolHandle& pool, std::string_view invitation_id,
                                std::string_view device_id) {
  ASSIGN_OR_RETURN(auto conn, pool->acquire());
  return conn->execute("UPDATE sync_invitations SET is_used = 0, used_at = NULL, used_by_device = NULL "
                       "WHERE id = ? AND used_by_device = ? AND is_used = 1 AND revoked_at IS NULL",
                       invitation_id, device_id);
}

std::string proven_claim_setting_key(std::string_view device_id) {
  return "lan_invite_proven:" + std::string(device_id);
}

// Records which claim the device has proven. Without a claim there is nothing to record, and that
// counts as success.
Status mark_claim_proven(const db::PoolHandle& pool, const Clock& clock, std::string_view device_id) {
  const std::string key = proven_claim_setting_key(device_id);
  std::optional<std::string> current;
  {
    ASSIGN_OR_RETURN(auto conn, pool->acquire());
    // The claim whose secret is on file, as the secret lookup picks it.
    ASSIGN_OR_RETURN(auto id, conn->query_value("SELECT id FROM sync_invitations WHERE used_by_device = ? AND "
                                                "is_used = 1 ORDER BY used_at DESC NULLS LAST, id DESC LIMIT 1",
                                                device_id));
    if (!id || !std::holds_alternative<std::string>(*id)) return ok();
    // Copied out so that the id outlives the block, which ends the use of this connection before
    // the settings calls take the pool themselves.
    current = std::get<std::string>(*id);
  }
  ASSIGN_OR_RETURN(auto noted, db::device_settings::get_device_setting(pool, key));
  // Skips the write when the same claim is already noted, so repeated calls do not rewrite the
  // setting.
  if (noted == current) return ok();
  return db::device_settings::set_device_setting(pool, clock, key, *current);
}

// Gives false only when a count of zero was really read; a database that cannot be read gives
// true. The noted claim need not be the newest one: after a second claim, the older noted one
// still counts until it is revoked.
bool device_claim_proven(const db::PoolHandle& pool, std::string_view device_id) {
  auto conn = pool->acquire();
  if (!conn) return true;
  auto v = (*conn)->query_value(kProvenLiveClaims, proven_claim_setting_key(device_id), device_id);
  if (!v || !*v || !std::holds_alternative<std::int64_t>(**v)) return true;
  return std::get<std::int64_t>(**v) > 0;
}

// Newest claim first, at most 16, with the id settling equal times. Errors are not reported: the
// list then holds the rows read so far, so an empty list does not prove that there are no claims.
std::vector<SyncInvitation> live_claims(const db::PoolHandle& pool, std::string_view device_id) {
  std::vector<SyncInvitation> out;
  auto conn = pool->acquire();
  if (!conn) return out;
  auto st = (*conn)->prepare(fmt::format("SELECT {} FROM sync_invitations WHERE used_by_device = ? AND is_used = 1 "
                                         "AND revoked_at IS NULL ORDER BY used_at DESC NULLS LAST, id DESC LIMIT 16",
                                         kColumns));
  if (!st) return out;
  st->bind_all(device_id);
  for (;;) {
    auto row = st->step();
    if (!row || !*row) break;
    out.push_back(read_row(*st));
  }
  return out;
}

std::string served_claim_setting_key(std::string_view device_id) {
  return "lan_invite_serving:" + std::string(device_id);
}

// The key depends on the device alone, so there is one record per device and a later note takes
// the place of the earlier one. The three JSON names must match those served_claim checks.
Status note_served_claim(const db::PoolHandle& pool, const Clock& clock, std::string_view device_id,
                         const ServedClaim& served) {
  nlohmann::ordered_json record{{"invitation", served.invitation_id},
                                {"recipient", served.recipient_pubkey_b64},
                                {"completed", served.completed}};
  return db::device_settings::set_device_setting(pool, clock, served_claim_setting_key(device_id), record.dump());
}

std::optional<ServedClaim> served_claim(const db::PoolHandle& pool, std::string_view device_id) {
  auto value = db::device_settings::get_device_setting(pool, served_claim_setting_key(device_id));
  if (!value || !*value) return std::nullopt;
  // With exceptions turned off, malformed text yields a discarded value, which fails the is_object
  // test below. Each field's type is checked before get, so a damaged record reads as none instead
  // of throwing.
  auto record = nlohmann::json::parse(**value, nullptr, false);
  if (!record.is_object() || !record.contains("invitation") || !record["invitation"].is_string() ||
      !record.contains("recipient") || !record["recipient"].is_string() || !record.contains("completed") ||
      !record["completed"].is_boolean())
    return std::nullopt;
  return ServedClaim{record["invitation"].get<std::string>(), record["recipient"].get<std::string>(),
                     record["completed"].get<bool>()};
}

Status forget_served_claim(const db::PoolHandle& pool, std::string_view device_id) {
  return db::device_settings::remove_setting(pool, served_claim_setting_key(device_id));
}

// Reads the secret of the device's latest claim. The filter and the ordering must stay equal to
// those in mark_claim_proven, or the claim noted there would not be the one whose secret is used
// here.
std::optional<crypto::Key32> peer_auth_secret_on_file(const db::PoolHandle& pool, std::string_view device_id,
                                                      LanLog& log) {
  auto conn = pool->acquire();
  if (!conn) return std::nullopt;
  auto value = (*conn)->query_value(
      "SELECT auth_secret_b64 FROM sync_invitations WHERE used_by_device = ? AND is_used = 1 "
      "ORDER BY used_at DESC NULLS LAST, id DESC LIMIT 1",
      device_id);
  if (!value || !*value || !std::holds_alternative<std::string>(**value)) return std::nullopt;
  // Taken by reference so that the wipe below clears the query result's own string and not a copy
  // of it.
  auto& text = std::get<std::string>(**value);
  auto bytes = base64_decode(text);
  sodium_memzero(text.data(), text.size());
  if (!bytes) return std::nullopt;
  if (bytes->size() != 32) {
    // Only the length is logged, never the bytes.
    log.err(fmt::format("[local_sync] Rejecting peer auth secret of wrong length: {} bytes (expected 32)",
                        bytes->size()));
    sodium_memzero(bytes->data(), bytes->size());
    return std::nullopt;
  }
  auto key = crypto::Key32::from(*bytes);
  sodium_memzero(bytes->data(), bytes->size());
  return key;
}

// Passes when this device is the leader and also when no leader is known yet. The state is reached
// from the coordinator inward, the same order local_sync_join_with_invite follows.
asio::awaitable<Status> require_hosting_device(std::shared_ptr<ManagedCoordinator> coordinator,
                                               std::string_view operation) {
  // Copied before the first suspension, so the message does not depend on the caller's text
  // outliving the waits below.
  const std::string op(operation);
  auto pending = coordinator->read();
  auto c = co_await std::move(pending);
  auto pending_state = c->state->read();
  auto cs = co_await std::move(pending_state);
  auto pending_sync = cs->sync_state->read();
  auto s = co_await std::move(pending_sync);
  if (!s->leader_device_id || *s->leader_device_id == s->device_id) co_return ok();
  co_return fail(fmt::format("Only the device hosting sync can {}. Open this screen on the hosting device.", op));
}

// The hosting check comes first, so a device that follows another host opens no database and
// creates no row. Failing to make the org channel key afterwards is only logged, and the
// invitation is still returned.
asio::awaitable<Result<SyncInvitation>> local_sync_create_invite(std::shared_ptr<ManagedCoordinator> coordinator,
                                                                 std::shared_ptr<const LanSyncHost> app,
                                                                 std::string device_id) {
  auto allowed = co_await require_hosting_device(coordinator, "create an invite code");
  if (!allowed) co_return fail(allowed.error());
  auto pool = open_active_db_pool(*app);
  if (!pool) co_return fail(pool.error());
  cleanup_expired_invitations(*pool, now_text(*app->context->clock), *app->log);
  auto created = create_invitation(*pool, *app->context->clock, device_id);
  (*pool)->close();
  // The device that invites holds the practice's key from now on and announces it, so that a
  // member's device that has none yet follows this one instead of hosting beside it.
  if (created && app->active_database) {
    if (auto info = app->active_database->get(); info && info->organization_id) {
      const std::string org_hash = compute_org_hash(*info->organization_id);
      if (auto key = org_key_store(*app->context).load_or_create_org_channel_key(org_hash); !key)
        app->log->err("[LocalSync] could not make the network key while inviting: " + key.error());
    }
  }
  co_return created;
}

Result<std::vector<SyncInvitation>> local_sync_get_pending_invites(const LanSyncHost& app,
                                                                   std::string_view device_id) {
  ASSIGN_OR_RETURN(auto pool, open_active_db_pool(app));
  auto found = pending_invitations(pool, device_id, now_text(*app.context->clock));
  // Closed before the result is examined, so a failed query closes the pool too.
  pool->close();
  return found;
}

// Three outcomes: an error when the database fails or the invitation is used or expired, an empty
// optional for an unknown code, and otherwise the invitation.
Result<std::optional<SyncInvitation>> local_sync_validate_invite_local(const LanSyncHost& app, std::string_view code) {
  ASSIGN_OR_RETURN(auto pool, open_active_db_pool(app));
  auto found = find_invitation_by_code(pool, code);
  pool->close();
  if (!found || !*found) return found;
  RETURN_IF_ERROR(check_invitation_usable(**found, app.context->clock->wall()));
  return found;
}

// Differs from the local check in how it refuses: an unknown, used or expired code is a successful
// answer with valid false and the reason in error. Only a database failure is returned as an
// error.
Result<InviteValidation> local_sync_validate_invite_server(const LanSyncHost& app, std::string_view code) {
  ASSIGN_OR_RETURN(auto pool, open_active_db_pool(app));
  auto found = find_invitation_by_code(pool, code);
  pool->close();
  if (!found) return fail(found.error());
  InviteValidation out;
  if (!*found) {
    out.error = std::string(kInvitationCodeNotFound);
    return out;
  }
  auto usable = check_invitation_usable(**found, app.context->clock->wall());
  out.valid = usable.has_value();
  if (!usable) out.error = std::string(usable.error());
  return out;
}

// An earlier validation may be out of date by now. The UPDATE in claim_invitation decides, and a
// code taken in between comes back as not claimable.
Status local_sync_consume_invite(const LanSyncHost& app, std::string_view code, std::string_view used_by_device) {
  ASSIGN_OR_RETURN(auto pool, open_active_db_pool(app));
  auto claimed = claim_invitation(pool, code, used_by_device, now_text(*app.context->clock));
  pool->close();
  return claimed;
}

// The code is taken by value because the coroutine may be suspended twice before it stores it.
asio::awaitable<void> local_sync_join_with_invite(std::shared_ptr<ManagedCoordinator> coordinator,
                                                  std::string invite_code) {
  auto pending = coordinator->read();
  auto c = co_await std::move(pending);
  auto pending_state = c->state->write();
  auto cs = co_await std::move(pending_state);
  // Stored before the flag is raised and under the same write access, so the flag is not set
  // without its code in place. With no client running, the code simply waits in the state.
  cs->pending_invite_code = std::move(invite_code);
  // A client already following a host (the page starts sync before the code is typed) takes the
  // code at once: the coordination loop starts it again with it.
  if (cs->client) cs->invite_code_changed = true;
}

}  // namespace kalvoro::local_sync
