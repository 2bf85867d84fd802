#pragma once
// The hosting device's own work on what its followers send: each change judged, applied one at a
// time and relayed to the others, or refused back to its sender; the pages of a follower's changes
// that the hosting device asked for; and its answers to a follower's catch-up asks.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "replication/apply.hpp"
#include "replication/directed_frames.hpp"
#include "replication/leader_messages.hpp"

namespace kalvoro::local_sync {

// The reason a change is refused when neither it nor the hosting device's copy names its room.
inline constexpr std::string_view kNoRoomToJudgeBy =
    "no room came with it to judge it by and the leader holds no such row";

// One frame to one device on the server's directed route; false when it was not delivered.
DirectedFrameSender directed_sender(SharedServerState server);

// A change (FieldChange, EntitySync, EntityDelete or EntityRestore) from `peer`: dropped unseen,
// refused back to it (ChangeRejected, its undelivered report and a catch-up ask), or applied under
// the apply lock and relayed. Every failure is logged.
asio::awaitable<void> take_follower_change(AdmissionSetup setup, std::shared_ptr<Replica> replica, std::string peer,
                                           SyncMessage change);

// A page of `peer`'s changes that the hosting device asked for, taken in under the apply lock; gives
// the next ask to send it, or none.
asio::awaitable<std::optional<SyncRequestPayload>> apply_follower_page(AdmissionSetup setup,
                                                                        std::shared_ptr<Replica> replica,
                                                                        std::string peer, SyncResponsePayload page);

// One catch-up page from this device's log, sealed and written on `peer`'s connection. A page that
// cannot be built is counted for the peer and nothing is sent, so its cursor stays put.
asio::awaitable<Status> answer_catch_up_request(AdmissionSetup setup, std::string peer, SyncRequestPayload request,
                                                WsStream& sink);

// The change, page and catch-up handlers on `pool`. Without the tables' owners (`bridges`) changes
// and pages are left unhandled.
std::shared_ptr<LeaderWork> make_leader_work(const AdmissionSetup& setup, const db::PoolHandle& pool);

// The hosting device's server as the program runs it: the accept loop, admission, and each
// admitted connection served with the leader's handling of its frames (without `work`, the
// hosting device's own work on changes, pages and catch-up asks).
asio::awaitable<void> run_hosting_server(ServerStart start, std::shared_ptr<const LeaderWork> work);

}  // namespace kalvoro::local_sync
