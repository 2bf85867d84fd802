#pragma once
// The device directory's side of revoking and restoring devices on the hosting device: each
// revocation in one transaction (the invitation marks, the signed delete of the directory row, the
// device's stuck changes), the restore, and the removal of a member's devices.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "replication/invite_user.hpp"
#include "replication/revocation.hpp"
#include "store/pool.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::local_sync {

// Marks the live directory row of `device_id` deleted at `now` and logs the delete with its
// token (data "{}" without a signer). 0 when no live row has that id: nothing is written then.
Result<std::int64_t> delete_device_key_row(db::WriteTransaction& tx, std::string_view device_id, std::string_view now,
                                           const RevocationSigner* signer);

// One transaction: the invitation marks, the directory row, the stuck changes. The invitation count
// when not 0, else the directory count.
Result<std::int64_t> revoke_device_admission(const db::PoolHandle& pool, const AppContext& ctx,
                                             std::string_view device_id, const RevocationSigner& signer);
// The commands' bodies; `user_id` is the signed-in member (none when signed out).
asio::awaitable<Result<std::int64_t>> local_sync_revoke_device(std::shared_ptr<ManagedCoordinator> coordinator,
                                                               std::shared_ptr<const LanSyncHost> app,
                                                               std::optional<std::string> user_id,
                                                               std::string device_id);
asio::awaitable<Result<std::int64_t>> local_sync_unrevoke_device(std::shared_ptr<ManagedCoordinator> coordinator,
                                                                 std::shared_ptr<const LanSyncHost> app,
                                                                 std::optional<std::string> user_id,
                                                                 std::string device_id);

// What revoking a removed member's devices did, for the chat steps that follow.
struct MemberRevocation {
  std::int64_t total = 0;             // the revocations that succeeded
  std::vector<std::string> listed;    // the member's devices it tried
};

// The member's devices: live directory rows of the user, then the devices whose invitation this
// device recorded for that user (`lan_invite_user:<device id>`), each once. A failed read lists none.
std::vector<std::string> member_device_ids(const db::PoolHandle& pool, std::string_view user_id);

// Every device of the member revoked, each in its own transaction (a failure printed and skipped),
// connected devices asked to re-authorize and the network key replaced when any device was listed.
// Fails only before anything changed: the hosting-device, administrator and signer checks.
asio::awaitable<Result<MemberRevocation>> revoke_member_devices(std::shared_ptr<ManagedCoordinator> coordinator,
                                                                std::shared_ptr<const LanSyncHost> app,
                                                                std::optional<std::string> signed_in,
                                                                std::string user_id);


}  // namespace kalvoro::local_sync
