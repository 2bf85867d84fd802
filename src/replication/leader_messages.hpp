#pragma once
// What the hosting device does with one text frame of an admitted device: decoding, the channel
// key rule (patient data only sealed once the practice has its key, a frame that does not open
// means the device's key is stale), then the leader's share of each message kind. Kinds whose
// work lives in parts the program installs go to `LeaderWork`; a kind without its work installed
// is answered with an error the connection prints, and the connection stays.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "core/result.hpp"
#include "replication/peer_connection.hpp"
#include "replication/sync_server.hpp"

namespace kalvoro::local_sync {

struct LeaderFrame {
  const std::string& peer_device_id;
  const SyncMessage& message;  // opened when it came sealed
  WsStream& sink;
};

// The work of the kinds handled elsewhere (changes and their relay, catch-up answers and pages,
// snapshots, attachments, chat delivery); each gives the frame's outcome.
struct LeaderWork {
  using Handler = std::function<asio::awaitable<Status>(const LeaderFrame&)>;
  Handler follower_change;    // FieldChange, EntitySync, EntityDelete, EntityRestore
  Handler catch_up_request;   // SyncRequest
  Handler follower_page;      // SyncResponse
  Handler snapshot_request;   // SnapshotRequest
  Handler attachment;         // AttachmentRequest, AttachmentChunk, AttachmentNotFound
  Handler chat_envelope;      // ChatEnvelope, after the sender check
  Handler chat_room_key;      // ChatRoomKey and ChatRoomKeyRequest, after the sender check
  Handler history_request;    // ChatHistoryRequest, after the sender check
  Handler history_chunk;      // ChatHistoryChunk for this device itself, after the sender check
  // Clears this device's own outbox entry that a ChatAck acknowledges.
  std::function<Status(const db::PoolHandle&, const std::string& message_id, const std::string& by_device_id)>
      clear_outbox_entry;
};

inline constexpr std::string_view kNoLeaderKeyError = "Received encrypted frame but leader has no org channel key";

asio::awaitable<Status> handle_leader_message(const AdmissionSetup& setup, const LeaderWork& work,
                                              const std::string& peer_device_id, std::string text, WsStream& sink);

// The handler every admitted connection of this server uses.
LeaderMessageHandler make_leader_message_handler(AdmissionSetup setup, std::shared_ptr<const LeaderWork> work);

// A ChatAck on the hosting device: for its own outbox it is cleared here, otherwise passed on.
asio::awaitable<void> route_chat_ack(const AdmissionSetup& setup, const LeaderWork& work, ChatAckPayload ack);

}  // namespace kalvoro::local_sync
