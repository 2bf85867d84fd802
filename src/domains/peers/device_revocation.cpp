/*
 * Revokes and restores the admission of devices to LAN sync, one device by command or all listed
 * devices of a removed member. The database part of each device is one transaction over its
 * invitations and its directory row. What follows depends on that commit: the election inputs are
 * refreshed, connected peers are closed so that they must be admitted again, and the org channel
 * key is replaced. The order matters, because peers that reconnect are to be judged by the
 * committed state and a revoked device must not receive the new key.
 */
#include "domains/peers/device_revocation.hpp"

// g++ 12 pairs the coroutine frame's sized delete with the wrong allocation function when it
// inlines Asio's awaitable frames at -O2; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>

#include "core/time.hpp"
#include "replication/active_db.hpp"
#include "replication/invitations.hpp"
#include "replication/lan_state.hpp"
#include "replication/org_channel_key.hpp"
#include "replication/sealed_frame.hpp"
#include "replication/transport_state.hpp"

namespace kalvoro::local_sync {

// Works inside the caller's transaction and leaves the commit to it. Gives 1 when a live row was
// deleted and 0 when there was none. With a null signer the row is deleted without a removal
// token.
Result<std::int64_t> delete_device_key_row(db::WriteTransaction& tx, std::string_view device_id, std::string_view now,
                                           const RevocationSigner* signer) {
  // The token is signed before anything is written; a row that is not live wastes one signature.
  std::optional<std::string> token;
  if (signer) {
    // The token is signed over the same `now` that the deletion below is given, so the signed time
    // and the row's time agree.
    token = removal_authority_token(*signer, device_id, now);
    if (!token) return fail(std::string("the removal could not be signed"));
  }
  ASSIGN_OR_RETURN(bool deleted, tx.delete_live("org_device_keys", device_id, now, authority_json(token)));
  return deleted ? 1 : 0;
}

namespace {

// Restore undoes the invitation marks and the row's deletion, but the stuck changes that Revoke
// deletes do not come back.
enum class AdmissionChange { Revoke, Restore };

// One transaction: the invitation marks, the directory row and, on a revoke, the device's stuck
// changes. Revoking needs `signer`.
Result<std::int64_t> change_device_admission(const db::PoolHandle& pool, const AppContext& ctx,
                                             std::string_view device_id, AdmissionChange change,
                                             const RevocationSigner* signer) {
  const bool revoke = change == AdmissionChange::Revoke;
  // Gathering the steps in a lambda gives their failures one exit, where the prefix naming the
  // action is added. An early return skips the commit.
  auto run = [&]() -> Result<std::int64_t> {
    // One timestamp serves the invitation marks, the signed removal and the row, so all of them
    // carry the same moment.
    const std::string now = utc_timestamp_now(*ctx.clock);
    ASSIGN_OR_RETURN(auto tx, db::WriteTransaction::begin(ctx, pool));
    if (revoke) {
      // The revoked_at IS NULL condition keeps the time of the first revocation. A repeated revoke
      // matches no invitation and adds nothing to the count.
      RETURN_IF_ERROR(tx.db().execute("UPDATE sync_invitations SET revoked_at = ? WHERE used_by_device = ? "
                                      "AND is_used = 1 AND revoked_at IS NULL",
                                      now, device_id));
    } else {
      RETURN_IF_ERROR(tx.db().execute("UPDATE sync_invitations SET revoked_at = NULL WHERE used_by_device = ? "
                                      "AND is_used = 1 AND revoked_at IS NOT NULL",
                                      device_id));
    }
    // Has to be read right after the UPDATE, before the following statements run on the same
    // connection.
    const std::int64_t invitations = tx.db().changes();
    std::int64_t keys = 0;
    if (revoke) {
      ASSIGN_OR_RETURN(keys, delete_device_key_row(tx, device_id, now, signer));
      RETURN_IF_ERROR(tx.db().execute("DELETE FROM sync_stuck_changes WHERE peer_device_id = ?", device_id));
    } else {
      ASSIGN_OR_RETURN(bool restored, tx.restore_deleted("org_device_keys", device_id, now));
      keys = restored ? 1 : 0;
    }
    RETURN_IF_ERROR(tx.commit());
    // Not a sum: two invitations and one row give 2, while no invitation and one row give 1.
    // Callers rely on 0 meaning that neither an invitation nor the row changed.
    return invitations != 0 ? invitations : keys;
  };
  auto result = run();
  if (!result) return fail((revoke ? "Failed to revoke device: " : "Failed to restore device: ") + result.error());
  return result;
}

}  // namespace

// Handles the database part alone. Closing connections and replacing the key are left to the
// caller, which lets revoke_member_devices do both once after its loop.
Result<std::int64_t> revoke_device_admission(const db::PoolHandle& pool, const AppContext& ctx,
                                             std::string_view device_id, const RevocationSigner& signer) {
  return change_device_admission(pool, ctx, device_id, AdmissionChange::Revoke, &signer);
}

// Needs no signer, since just the revoke path signs a removal.
Result<std::int64_t> restore_device_admission(const db::PoolHandle& pool, const AppContext& ctx,
                                              std::string_view device_id) {
  return change_device_admission(pool, ctx, device_id, AdmissionChange::Restore, nullptr);
}

namespace {

// A new org channel key for the open practice after devices were taken out: connected devices are
// dropped by the rotation and get it when admitted again. `after` names the change for the log.
asio::awaitable<void> replace_network_key(const LanSyncHost& app, SharedServerState server, std::string after) {
  std::optional<std::string> org_hash;
  // The practice is looked up when the key is about to be replaced, not when the command began.
  // Without an open one there is no hash to find the key by, so the replacement is logged as
  // skipped.
  if (app.active_database) {
    if (auto info = app.active_database->get(); info && info->organization_id)
      org_hash = compute_org_hash(*info->organization_id);
  }
  if (!org_hash) {
    app.log->err(fmt::format("[LocalSync] no open organization, so the network key was not replaced after {}", after));
    co_return;
  }
  auto rotating = rotate_org_channel_key(org_key_store(*app.context), *org_hash, std::move(server));
  // A failed rotation is logged and not returned, because the revocation before it is already
  // committed and its count still stands.
  auto rotated = co_await std::move(rotating);
  if (!rotated)
    app.log->err(fmt::format("[LocalSync] could not replace the network key after {}: {}", after,
                             log_text(rotated.error())));
}

// The command's body after the hosting-device and session checks, on an open pool.
asio::awaitable<Result<std::int64_t>> change_on_pool(std::shared_ptr<ManagedCoordinator> coordinator,
                                                     std::shared_ptr<const LanSyncHost> app, db::PoolHandle pool,
                                                     std::optional<std::string> user_id, std::string device_id,
                                                     AdmissionChange change) {
  const bool revoke = change == AdmissionChange::Revoke;
  // Taking this device itself out needs no administrator; restoring it does.
  bool self = false;
  // Only a revoke looks up this device's own id; for a restore `self` stays false and the
  // administrator check applies in full.
  if (revoke) {
    auto asking = get_sync_device_id(coordinator, app);
    const std::string own_id = co_await std::move(asking);
    self = device_id == own_id;
  }
  if (auto allowed = require_owner_or_administrator(user_id, pool, self); !allowed) co_return fail(allowed.error());
  std::optional<RevocationSigner> signer;
  // Loaded before the transaction starts, so a missing security key ends the revoke with NotReady
  // and the database untouched.
  if (revoke) {
    auto loading = load_revocation_signer(coordinator, app);
    signer = co_await std::move(loading);
    if (!signer) co_return fail(std::string(kNoSecurityKeyYet), ErrorKind::NotReady);
  }
  // The pointer refers to the signer in this coroutine's frame. That holds because the call runs
  // to its end without suspending.
  auto count = change_device_admission(pool, *app->context, device_id, change, signer ? &*signer : nullptr);
  // Stops on an error and also on 0: revoking a device that is already out neither disconnects
  // peers nor replaces the key.
  if (!count || *count == 0) co_return count;
  auto refreshing = refresh_election_inputs(coordinator, app, pool);
  co_await std::move(refreshing);
  // A restored device is admitted at its next connection; nobody connected needs to leave.
  if (!revoke) co_return count;
  auto finding = running_server_state(coordinator);
  auto server = co_await std::move(finding);
  // Connections are closed before the key is replaced, so the other devices have to pass admission
  // again before they get the new one.
  auto closing = close_every_connection(server);
  const std::size_t connected = co_await std::move(closing);
  if (connected > 0)
    app->log->out(fmt::format("[LocalSync] revoked {}; asked {} connected peer(s) to re-authorize", log_text(device_id),
                              connected));
  // The revoked device holds the practice's key: a new one, which only the devices admitted again
  // receive, keeps it out of every frame from now on.
  auto replacing = replace_network_key(*app, std::move(server), fmt::format("revoking {}", log_text(device_id)));
  // replace_network_key takes the host by reference. It stays valid across the suspension because
  // this frame holds the shared pointer until the awaited call is done.
  co_await std::move(replacing);
  co_return count;
}

asio::awaitable<Result<std::int64_t>> change_device_command(std::shared_ptr<ManagedCoordinator> coordinator,
                                                            std::shared_ptr<const LanSyncHost> app,
                                                            std::optional<std::string> user_id, std::string device_id,
                                                            AdmissionChange change) {
  // The cheap refusals come first: a device that is not hosting, or a sync session that has not
  // started, ends the command before a database pool is opened.
  auto guarding =
      require_hosting_device(coordinator, change == AdmissionChange::Revoke ? "revoke a device" : "restore a device");
  auto hosting = co_await std::move(guarding);
  if (!hosting) co_return fail(hosting.error());
  auto checking = sync_session_started(coordinator);
  if (!co_await std::move(checking)) co_return fail(std::string(kStartSyncBeforeRevoking));
  auto pool = open_active_db_pool(*app);
  if (!pool) co_return fail(pool.error());
  auto changing = change_on_pool(coordinator, app, *pool, std::move(user_id), std::move(device_id), change);
  // change_on_pool has many exits, but they all come back to this point, so the single close below
  // covers its errors as well as its successes.
  auto result = co_await std::move(changing);
  (*pool)->close();
  co_return result;
}

}  // namespace

// Yields the count of change_device_admission, where 0 means that the device had nothing left to
// revoke.
asio::awaitable<Result<std::int64_t>> local_sync_revoke_device(std::shared_ptr<ManagedCoordinator> coordinator,
                                                               std::shared_ptr<const LanSyncHost> app,
                                                               std::optional<std::string> user_id,
                                                               std::string device_id) {
  return change_device_command(std::move(coordinator), std::move(app), std::move(user_id), std::move(device_id),
                               AdmissionChange::Revoke);
}

asio::awaitable<Result<std::int64_t>> local_sync_unrevoke_device(std::shared_ptr<ManagedCoordinator> coordinator,
                                                                 std::shared_ptr<const LanSyncHost> app,
                                                                 std::optional<std::string> user_id,
                                                                 std::string device_id) {
  return change_device_command(std::move(coordinator), std::move(app), std::move(user_id), std::move(device_id),
                               AdmissionChange::Restore);
}

// Joins two sources: live directory rows, then invitation settings whose value is the member's id.
// Those keys start with the 16 characters "lan_invite_user:", so substr from 17 turns
// "lan_invite_user:abc" into "abc". The underscores are escaped because LIKE would otherwise match
// any character there.
std::vector<std::string> member_device_ids(const db::PoolHandle& pool, std::string_view user_id) {
  std::vector<std::string> out;
  auto conn = pool->acquire();
  if (!conn) return out;
  // Both statements have a single placeholder, filled with the member's id. An id found by both is
  // kept once, at its first position, so a device is not revoked twice.
  auto read = [&](std::string_view sql) {
    auto st = (*conn)->prepare(sql);
    if (!st) return;
    st->bind(1, user_id);
    for (;;) {
      auto row = st->step();
      if (!row || !*row) return;
      if (st->is_null(0)) continue;
      std::string id = st->text(0);
      if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
    }
  };
  read("SELECT id FROM org_device_keys WHERE user_id = ? AND is_deleted = 0");
  // Devices invited for the member that never published a directory row would otherwise keep their
  // admission and receive the replaced key.
  read("SELECT substr(key, 17) FROM settings WHERE key LIKE 'lan\\_invite\\_user:%' ESCAPE '\\' AND value = ? "
       "AND COALESCE(is_deleted, 0) = 0 ORDER BY key");
  return out;
}

// `signed_in` is the member who asks and needs the permission; `user_id` is the one whose devices
// are taken out.
asio::awaitable<Result<MemberRevocation>> revoke_member_devices(std::shared_ptr<ManagedCoordinator> coordinator,
                                                                std::shared_ptr<const LanSyncHost> app,
                                                                std::optional<std::string> signed_in,
                                                                std::string user_id) {
  auto guarding = require_hosting_device(coordinator, "revoke a removed member's devices");
  auto hosting = co_await std::move(guarding);
  if (!hosting) co_return fail(hosting.error());
  auto opened = open_active_db_pool(*app);
  if (!opened) co_return fail(opened.error());
  db::PoolHandle pool = *opened;
  // The destructor closes the pool at each co_return below, including the early refusals. It holds
  // its own handle, so it does not depend on the local `pool`.
  struct Closing {
    db::PoolHandle pool;
    ~Closing() { pool->close(); }
  } closing{pool};
  // Passing false for `self` means that the exemption for taking out one's own device does not
  // apply here.
  if (auto allowed = require_owner_or_administrator(signed_in, pool, false); !allowed) co_return fail(allowed.error());

  auto finding = running_server_state(coordinator);
  SharedServerState server = co_await std::move(finding);
  auto loading = load_revocation_signer(coordinator, app);
  auto signer = co_await std::move(loading);
  if (!signer) co_return fail(std::string(kNoSecurityKeyYet), ErrorKind::NotReady);

  MemberRevocation done;
  done.listed = member_device_ids(pool, user_id);
  for (const auto& id : done.listed) {
    // Each device gets its own transaction, so one that fails is logged and the others are still
    // revoked. The one signer loaded above serves them all.
    auto count = revoke_device_admission(pool, *app->context, id, *signer);
    if (count) {
      // Adds up change counts, not devices: one device with two used invitations and another with
      // just a row give a total of 3.
      done.total += *count;
    } else {
      app->log->err(fmt::format("[LocalSync] failed to revoke device {} for removed user {}: {}", log_text(id),
                                log_text(user_id), log_text(count.error())));
    }
  }
  // Done once after the loop, and skipped when no device changed, so the refresh sees the outcome
  // of all the revocations together.
  if (done.total > 0) {
    auto refreshing = refresh_election_inputs(coordinator, app, pool);
    co_await std::move(refreshing);
  }
  if (done.total > 0 && server) {
    auto asking = close_every_connection(server);
    const std::size_t connected = co_await std::move(asking);
    if (connected > 0)
      app->log->out(fmt::format(
          "[LocalSync] revoked {} device(s) for removed user {}; asked {} connected peer(s) to re-authorize",
          done.listed.size(), log_text(user_id), connected));
  }
  // Depends on the list and not on the total. If every listed device was already revoked, the
  // total is 0 and no connection is closed, yet the key is still replaced, because those devices
  // may hold the current one.
  if (!done.listed.empty()) {
    auto replacing = replace_network_key(*app, server, fmt::format("removing {}", log_text(user_id)));
    co_await std::move(replacing);
  }
  co_return done;
}

}  // namespace kalvoro::local_sync
