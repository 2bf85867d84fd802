#pragma once
// Taking a received chat envelope into this device's database. The checks run in a fixed order and
// the first that decides ends the call: kind, key, opening, the row agreeing with its envelope, this
// device's own user still in the room, the sender (a verified device whose user wrote the row and
// is an active member, or for a removal an administrator in the mirror the system keeps). A room
// new here is created from its first envelope, its listed members seeding it; an existing room's
// members are never changed by what an envelope lists. Every write is idempotent by id and guarded
// so that any order of arrival ends in the same rows; the writes of one envelope are one transaction.
#include <string_view>

#include "core/result.hpp"
#include "replication/wire_messages.hpp"
#include "store/pool.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::chat {

// Whether the envelope changed this device's rows, found them as it would have left them (a message
// already here, an edit already taken or overtaken), or was ignored.
Result<local_sync::EnvelopeTaken> take_chat_envelope(const AppContext& ctx, const db::PoolHandle& pool,
                                                     const local_sync::ChatEnvelopePayload& envelope,
                                                     std::string_view local_device_id);

}  // namespace kalvoro::chat
