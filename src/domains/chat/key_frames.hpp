#pragma once
// Room-key frames as they arrive from the LAN: a key taken in, with the messages it opens indexed
// and the room's waiting envelopes sent again, or a request answered.
#include <string_view>
#include <vector>

#include "core/app_context.hpp"
#include "replication/wire_messages.hpp"
#include "store/pool.hpp"

namespace kalvoro::chat {

// Either room-key message as it arrives, with what to send back ("chat://room-key" when a key was
// accepted or a room opened, failures printed):
// - a key: once it was stored, the room's envelopes still waiting here, sealed as they now are, and
//   for a direct or group room known here a history request for that room from the newest message
//   held (history that came ahead of the key left its messages out);
// - a request: the answering key, or, for a direct room this device did not know yet and may open
//   on the request, the keys of its first epoch.
std::vector<local_sync::SyncMessage> take_room_key_message(const AppContext& ctx, const db::PoolHandle& pool,
                                                           const local_sync::SyncMessage& message,
                                                           std::string_view local_device_id, bool emit_events);

// What to send for an envelope that does not open under the key this device holds for its epoch
// (the two devices hold different keys of it: the opener's stand-in, whose replacement by the
// issuer's key was lost on the way). The device of the member who issues the room's keys sends its
// key to the sender's device, which takes it in the stand-in's place and sends what it sealed again;
// any other device asks for the room's key.
std::vector<local_sync::SyncMessage> answer_unopened_envelope(const AppContext& ctx, const db::PoolHandle& pool,
                                                              const local_sync::ChatEnvelopePayload& envelope,
                                                              std::string_view local_device_id);

}  // namespace kalvoro::chat
