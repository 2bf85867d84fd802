/*
 * Supports removing devices and replacing the org key: it checks the caller's role, lists devices,
 * signs removal claims, and reaches the running server to close its connections. The coroutines
 * get at shared state by taking the coordinator's lock first and the state lock inside it, and new
 * code should keep that order. Where possible they copy a shared pointer out and release the locks
 * before further work. Role checks that cannot be completed end in denial.
 */
#include "replication/revocation.hpp"

// g++ 12 pairs the coroutine frame's sized delete with the wrong allocation function when it
// inlines Asio's awaitable frames at -O2; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>

#include <iostream>
#include <nlohmann/json.hpp>

#include "core/codec.hpp"
#include "core/time.hpp"
#include "crypto/removal_statement.hpp"
#include "replication/active_db.hpp"
#include "replication/coordination_loop.hpp"
#include "replication/invitations.hpp"
#include "replication/org_channel_key.hpp"
#include "replication/sealed_frame.hpp"
#include "replication/transport_state.hpp"

namespace kalvoro::local_sync {

namespace {

// Used invitations and directory rows are stacked, then folded to one row per device; MAX skips
// NULLs. A device that used an invitation at 10 and whose directory row was deleted at 20 appears
// once with 10 and 20. The two maxima are independent, so the times can come from different
// invitations.
constexpr std::string_view kListAuthorizedSql =
    "SELECT device_id, MAX(used_at) AS used_at, MAX(revoked_at) AS revoked_at FROM (\n"
    "  SELECT used_by_device AS device_id, used_at, revoked_at FROM sync_invitations\n"
    "   WHERE is_used = 1 AND used_by_device IS NOT NULL\n"
    "  UNION ALL\n"
    "  SELECT id AS device_id, NULL AS used_at, CASE WHEN is_deleted = 1 THEN updated_at END AS revoked_at\n"
    "    FROM org_device_keys\n"
    ") GROUP BY device_id ORDER BY used_at DESC";

}  // namespace

// The ordered JSON type keeps the keys in insertion order, where the plain one would sort them.
// The signature depends on these bytes, so reordering the assignments changes what is signed. The
// inputs must be valid UTF-8, or dump throws.
std::string removal_claims_text(std::string_view author, std::string_view target, std::string_view org,
                                std::string_view at) {
  nlohmann::ordered_json j;
  j["author"] = author;
  j["target"] = target;
  j["org"] = org;
  j["at"] = at;
  return j.dump();
}

std::string build_removal_statement(std::string_view claims) { return crypto::removal_statement(as_bytes(claims)); }

// The signature covers the statement built from the claims, while the token carries the claims
// themselves, so checking it means rebuilding the statement from those exact bytes. The form is
// claims, a dot, signature; the dot is not in the URL-safe base64 alphabet and so separates the
// parts without ambiguity.
std::optional<std::string> removal_authority_token(const RevocationSigner& signer, std::string_view target,
                                                   std::string_view at) {
  const std::string claims = removal_claims_text(signer.device_id, target, signer.org_hash, at);
  const std::string statement = build_removal_statement(claims);
  auto signature = crypto::sign_with_x25519_secret(signer.secret.view(), as_bytes(statement));
  if (!signature) return std::nullopt;
  return base64_encode(claims, Base64::UrlSafeUnpadded) + "." +
         base64_encode(std::span<const std::uint8_t>(*signature), Base64::UrlSafeUnpadded);
}

// Skipping returns before the pool is touched. An unknown role is refused like a missing one, but
// with a different message, so the user can tell a failed check from a negative answer.
Status require_owner_or_administrator(const std::optional<std::string>& user_id, const db::PoolHandle& pool,
                                      bool skip) {
  if (skip) return ok();
  switch (device_management_role(pool, user_id)) {
    case DeviceManagementRole::Admin:
      return ok();
    case DeviceManagementRole::NotAdmin:
      return fail(std::string(kNotOwnerOrAdministrator), ErrorKind::Denied);
    case DeviceManagementRole::Unknown:
      break;
  }
  return fail(std::string(kCouldNotConfirmAdministrator), ErrorKind::Denied);
}

// The pool must not be null. A connection that cannot be acquired gives Unknown rather than
// NotAdmin, because nothing was learned about the user.
DeviceManagementRole device_management_role(const db::PoolHandle& pool, const std::optional<std::string>& user_id) {
  auto conn = pool->acquire();
  if (!conn) return DeviceManagementRole::Unknown;
  switch (access_gate::org_admin_status(**conn, user_id)) {
    case access_gate::OrgAdminStatus::Admin:
      return DeviceManagementRole::Admin;
    case access_gate::OrgAdminStatus::NotAdmin:
      return DeviceManagementRole::NotAdmin;
    case access_gate::OrgAdminStatus::Unknown:
      break;
  }
  return DeviceManagementRole::Unknown;
}

Result<std::vector<AuthorizedDevice>> list_authorized_devices(const db::PoolHandle& pool) {
  // The lambda gives the early-return macros a place to return to, so each failure gets the same
  // prefix once, below.
  auto run = [&]() -> Result<std::vector<AuthorizedDevice>> {
    ASSIGN_OR_RETURN(auto conn, pool->acquire());
    ASSIGN_OR_RETURN(auto st, conn->prepare(kListAuthorizedSql));
    std::vector<AuthorizedDevice> out;
    for (;;) {
      ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      // The column numbers follow the SELECT list: device id, used time, revoked time. The last
      // two may be NULL.
      out.push_back({st.text(0), st.opt_text(1), st.opt_text(2)});
    }
    return out;
  };
  auto listed = run();
  if (!listed) return fail("Failed to list authorized devices: " + listed.error());
  return listed;
}

// The session counts as started once the state holds a configuration; whether a server is running
// is not looked at.
asio::awaitable<bool> sync_session_started(std::shared_ptr<ManagedCoordinator> coordinator) {
  auto pending = coordinator->read();
  auto c = co_await std::move(pending);
  auto pending_state = c->state->read();
  auto s = co_await std::move(pending_state);
  co_return s->config.has_value();
}

// Returns none when the keyring, the open database or its organization is absent. The device id
// comes from the coordinator, and signer and org hash therefore belong to the practice open at the
// time of the call.
asio::awaitable<std::optional<RevocationSigner>> load_revocation_signer(std::shared_ptr<ManagedCoordinator> coordinator,
                                                                        std::shared_ptr<const LanSyncHost> app) {
  if (!app || !app->context || !app->context->keyring || !app->active_database) co_return std::nullopt;
  auto info = app->active_database->get();
  if (!info || !info->organization_id) co_return std::nullopt;
  const std::string org_hash = compute_org_hash(*info->organization_id);
  auto asking = get_sync_device_id(coordinator, app);
  const std::string device_id = co_await std::move(asking);
  co_return build_revocation_signer(*app->context->keyring, device_id, org_hash);
}

// Hands out a shared pointer, so the server state stays usable after both locks are released. It
// is null when no server is running, which the closing function below accepts.
asio::awaitable<SharedServerState> running_server_state(std::shared_ptr<ManagedCoordinator> coordinator) {
  auto pending = coordinator->read();
  auto c = co_await std::move(pending);
  auto pending_state = c->state->read();
  auto s = co_await std::move(pending_state);
  co_return s->server ? s->server->server_state : nullptr;
}

// Returns how many connections were registered when the signal went out, not how many have
// finished closing. A null server gives 0.
asio::awaitable<std::size_t> close_every_connection(SharedServerState server) {
  if (!server) co_return 0;
  auto pending = server->read();
  auto s = co_await std::move(pending);
  const std::size_t connected = s->connected.size();
  s->close_signal.send(CloseReason::Revoked);  // nobody listening is not an error
  co_return connected;
}

asio::awaitable<void> refresh_election_inputs(std::shared_ptr<ManagedCoordinator> coordinator,
                                              std::shared_ptr<const LanSyncHost> app, db::PoolHandle pool) {
  // The database is read before a lock is requested, so slow storage does not hold up users of the
  // shared state.
  RefreshFindings found = read_election_inputs(pool);
  std::shared_ptr<RwLocked<LocalSyncState>> sync_state;
  {
    auto pending = coordinator->read();
    auto c = co_await std::move(pending);
    auto pending_state = c->state->read();
    auto s = co_await std::move(pending_state);
    // Just the pointer is taken in this block. The coordinator and state locks are gone before the
    // write lock below is awaited, so waiting for it does not block them.
    sync_state = s->sync_state;
  }
  if (!sync_state) co_return;
  std::optional<OrgKeyStore> keys;
  if (app && app->context) keys = org_key_store(*app->context);
  const auto now = app && app->context ? app->context->clock->monotonic() : std::chrono::steady_clock::now();
  auto pending = sync_state->write();
  auto s = co_await std::move(pending);
  // The key store is passed as a pointer to the local optional, or null without an app context; it
  // is valid for this call.
  adopt_election_inputs(*s, std::move(found), keys ? &*keys : nullptr, now);
}

// Refuses unless the given organization is the open one and this device is the leader, in that
// order. A failed rotation is passed on as an error.
asio::awaitable<Status> local_sync_rotate_org_key(std::shared_ptr<ManagedCoordinator> coordinator,
                                                  std::shared_ptr<const LanSyncHost> app, std::string organization_id) {
  std::optional<std::string> open_org;
  if (app && app->active_database) {
    if (auto info = app->active_database->get()) open_org = info->organization_id;
  }
  // Passing this check also proves that the app is not null, since the open organization can come
  // from nowhere else.
  if (!open_org || *open_org != organization_id) co_return fail(std::string(kOnlyOpenOrganizationKey));
  const std::string org_hash = compute_org_hash(organization_id);

  // This read lock is held to the end of the function, through the rotation, while the state lock
  // is taken twice for shorter stretches.
  auto pending = coordinator->read();
  auto c = co_await std::move(pending);
  bool is_leader = false;
  {
    auto pending_state = c->state->read();
    auto cs = co_await std::move(pending_state);
    auto pending_sync = cs->sync_state->read();
    auto s = co_await std::move(pending_sync);
    is_leader = s->is_leader;
  }
  if (!is_leader) co_return fail(std::string(kOnlyHostReplacesKey));
  // Declared outside the block so that the result outlives the state lock, which is released
  // before the outcome is logged.
  Result<std::size_t> rotated = 0;
  {
    auto pending_state = c->state->read();
    auto cs = co_await std::move(pending_state);
    // Null when no server is running; the rotation is still called then.
    SharedServerState server = cs->server ? cs->server->server_state : nullptr;
    auto rotating = rotate_org_channel_key(org_key_store(*app->context), org_hash, std::move(server));
    rotated = co_await std::move(rotating);
  }
  if (!rotated) co_return fail(rotated.error());
  // A count of 0 is also a success, with no peer to report, so no line is written.
  if (*rotated > 0) app->log->out(fmt::format("[LocalSync] asked {} connected peer(s) to rekey", *rotated));
  co_return ok();
}

}  // namespace kalvoro::local_sync
