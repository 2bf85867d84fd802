#pragma once
// One message of a peer applied to this device's database: a whole row, a single field, a delete or a
// restore, a catch-up batch, a peer's refusal of one of this device's changes, a peer's count of the
// changes it could not take, and a typing notice.
//
// At the door every entity type becomes the registry's singular type (an alias such as
// "inventory_transactions" would otherwise slip past the guards that key on the singular type), an
// unknown type is refused, and every field stamp a peer sends must read as an RFC 3339 time no more
// than a day ahead of this device's clock (check_incoming_stamps, merge.hpp): a stamp that is no time
// would be ordered as text, and one far ahead would be later than every real edit, freezing the field
// on every device. Such a frame is an error (the change counts as stuck and stays visible), never
// stored.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "replication/apply.hpp"
#include "replication/wire_messages.hpp"

namespace kalvoro::local_sync {

// The registry's singular type for a type or alias, or none.
std::optional<std::string> singular_entity_type(std::string_view entity_type);
// "Unknown entity type: <type>" unless known; the singular type.
Result<std::string> entity_type_at_the_door(std::string_view entity_type);

// Catch-up batches are applied by the catch-up side; without it they are logged and dropped.
struct CatchUpApply {
  std::function<Status(const ApplyScope&, const SyncResponsePayload&)> apply_sync_response;
};

struct FrameOptions {
  bool emit_events = true;  // the bridge's context carries the application handle
  const CatchUpApply* catch_up = nullptr;
};

// A whole row from a peer: the door's checks, the echo test, the merge (the lost writes audited with
// `audit_label`, " (catch-up)" for a catch-up batch) and the apply, in the scope given (a catch-up
// group reads and audits on its own connection). Answers whether the row was applied.
Result<bool> apply_entity_sync(const ApplyScope& scope, std::string_view own_device, const EntitySyncPayload& row,
                               std::string_view audit_label);

// A removed row this device already holds (live or removed): the row's field writes still count,
// merged by their stamps as a whole row would be, so a later edit carried by a delete is not lost
// where the row was removed first. Answers whether a field was taken.
Result<bool> merge_removed_row(const ApplyScope& scope, std::string_view own_device, const EntityDeletePayload& deletion,
                               std::string_view audit_label);

// Applies one message. Answers whether an entity change landed (an EntitySync, EntityDelete or
// EntityRestore that was applied), for the bridge to clear that entity's stuck counts.
Result<bool> handle_sync_message(Replica& replica, std::string_view own_device, const SyncMessage& message,
                                 const FrameOptions& options = {});

}  // namespace kalvoro::local_sync
