#pragma once
// Taking a device out of LAN sync on the hosting device, and undoing it. A revocation marks the
// device's used invitation revoked (admission then refuses it), forgets its stuck changes and
// soft-deletes its row of the replicated device directory with a removal authority token: claims
// of who removed which device of which practice and when, signed with this device's sync secret, by
// which the other devices judge the replicated delete. A restore clears the mark and undeletes the
// row; it needs no signature.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access_gate/access_refresh.hpp"
#include "core/result.hpp"
#include "replication/apply.hpp"
#include "replication/coordinator_state.hpp"
#include "replication/lan_admin.hpp"
#include "replication/lan_host.hpp"
#include "store/pool.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::local_sync {

inline constexpr std::string_view kNotOwnerOrAdministrator =
    "Only an owner or administrator of this practice can revoke or restore a device.";
inline constexpr std::string_view kCouldNotConfirmAdministrator =
    "Kalvoro could not confirm that you are an owner or administrator of this practice, so the device was not "
    "changed. Check that you are signed in and connected to the internet, then try again.";
inline constexpr std::string_view kNoSecurityKeyYet =
    "This computer has no security key yet, so the other computers could not confirm a revocation made here. "
    "Finish setting up this computer's encryption, then try again.";
// Before a session this device's LAN id may not be the one its peers know it by.
inline constexpr std::string_view kStartSyncBeforeRevoking = "Start LAN sync before revoking or restoring devices.";

// {"author":…,"target":…,"org":…,"at":…}: compact, keys in that order.
std::string removal_claims_text(std::string_view author, std::string_view target, std::string_view org,
                                std::string_view at);
// The statement label followed by the claims bytes; what the signature covers.
std::string build_removal_statement(std::string_view claims);
// base64url(claims) "." base64url(signature), both unpadded; none when the secret cannot sign.
std::optional<std::string> removal_authority_token(const RevocationSigner& signer, std::string_view target,
                                                   std::string_view at);

// Allowed when `skip`, or when the mirror names the member an owner or administrator.
Status require_owner_or_administrator(const std::optional<std::string>& user_id, const db::PoolHandle& pool,
                                      bool skip);
DeviceManagementRole device_management_role(const db::PoolHandle& pool, const std::optional<std::string>& user_id);

Result<std::vector<AuthorizedDevice>> list_authorized_devices(const db::PoolHandle& pool);

// Whether a session ran since the program started (its device id is the one peers know).
asio::awaitable<bool> sync_session_started(std::shared_ptr<ManagedCoordinator> coordinator);
// This device's signer for the open organization; none without one or without a sync secret.
asio::awaitable<std::optional<RevocationSigner>> load_revocation_signer(std::shared_ptr<ManagedCoordinator> coordinator,
                                                                        std::shared_ptr<const LanSyncHost> app);
// The running server's state, when this device runs one.
asio::awaitable<SharedServerState> running_server_state(std::shared_ptr<ManagedCoordinator> coordinator);
// Fires the server's close signal; gives the number of devices connected then.
asio::awaitable<std::size_t> close_every_connection(SharedServerState server);
// The authority and the revoked devices read on `pool` (blocking) into this device's sync state, the
// election run again when they changed: a revocation or restore counts before the loop's next pass.
asio::awaitable<void> refresh_election_inputs(std::shared_ptr<ManagedCoordinator> coordinator,
                                              std::shared_ptr<const LanSyncHost> app, db::PoolHandle pool);

inline constexpr std::string_view kOnlyOpenOrganizationKey =
    "Can only replace the network key for the organization that is currently open";
// The run of 18 blanks is the message's own.
inline constexpr std::string_view kOnlyHostReplacesKey =
    "Only the device hosting sync can replace the network key. Open this on the                  hosting device.";
static_assert(kOnlyHostReplacesKey.size() == 107);

// Replaces the open organization's network key on the device hosting sync; every connected device
// is made to reconnect and pick it up.
asio::awaitable<Status> local_sync_rotate_org_key(std::shared_ptr<ManagedCoordinator> coordinator,
                                                  std::shared_ptr<const LanSyncHost> app, std::string organization_id);

}  // namespace kalvoro::local_sync
