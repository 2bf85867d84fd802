#pragma once
// The sync bridge: the door through which every decoded message of a LAN connection enters
// replication and team chat on this device. The coordinator builds one handler per connection and
// calls it once per received message; the handler starts one task per message on the runtime and
// returns at once.
//
// - Chat messages (room keys, envelopes, acknowledgements, history) run side by side and never wait
//   for entity work.
// - Every other message (rows, fields, deletes, restores, catch-up requests and batches) runs on the
//   handler's strand: one at a time, in the order the messages arrived, each holding its turn until
//   its reply has been queued.
//
// The coordinator, the chat code and the catch-up code are reached through the parts of the context,
// so this layer knows none of them.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "replication/apply.hpp"
#include "replication/frames.hpp"
#include "replication/wire_messages.hpp"
#include "store/pool.hpp"

namespace kalvoro::local_sync {

// The ways back to the peers, as the LAN coordinator keeps them. Each call reads the coordinator's
// state briefly; none is held across database work.
class BridgeLink {
 public:
  virtual ~BridgeLink() = default;
  // This device follows a leader (it holds an outgoing queue toward it).
  virtual bool follows_leader() const = 0;
  // This device hosts sync (it runs the sync server).
  virtual bool hosts_sync() const = 0;
  // The user recorded for this device's member, if any.
  virtual std::optional<std::string> member_user_id() const = 0;
  // The hosting device this device follows, if any.
  virtual std::optional<std::string> leader_device_id() const = 0;
  // Puts a message on the queue toward the leader.
  virtual Status queue_to_leader(const SyncMessage& message) = 0;
  // Broadcasts from the hosting device, else queues toward the leader; failures are logged there.
  virtual void post(const SyncMessage& message) = 0;
  // From the hosting device, to one connected device; its outcome is not read here.
  virtual void send_directed(std::string_view device_id, const SyncMessage& message) = 0;
  virtual Status send_chat_room_key(const SyncMessage& message) = 0;
};

// What the chat code does with chat traffic. A part left empty drops its messages with a line.
struct ChatDelivery {
  // A room key or a request for one; what to send back (answering keys, envelopes the key let go).
  std::function<std::vector<SyncMessage>(const SyncMessage& message)> receive_room_key;
  // Whether the envelope was ignored, taken as already held, or changed this device's chat data.
  std::function<Result<EnvelopeTaken>(const ChatEnvelopePayload& envelope)> apply_chat_envelope;
  // What answers an envelope whose epoch's key here does not open it: the room's key for its
  // sender, or a request for the room's key.
  std::function<std::vector<SyncMessage>(const ChatEnvelopePayload& envelope)> answer_unopened_envelope;
  // The messages that announce a new key epoch after a departure.
  std::function<std::vector<SyncMessage>(const ChatEnvelopePayload& envelope)> rotate_room_key;
  std::function<Status(std::string_view message_id, std::string_view by_device_id)> clear_outbox_entry;
  std::function<Result<std::vector<ChatHistoryChunkPayload>>(const ChatHistoryRequestPayload& request,
                                                             std::string_view user_id)>
      build_history_chunks;
  // Writes a checked chunk for the member: rooms the member left are skipped, members, read state and
  // the messages this device can open are upserted. The count of messages written.
  std::function<Result<std::size_t>(const ChatHistoryChunkPayload& chunk, std::string_view user_id)> apply_history_chunk;
};

// What a catch-up batch leaves for the next request.
struct CatchUpPosition {
  std::string sender_device_id;
  std::string current_change_id;
  std::int64_t current_version = 0;
  std::int64_t since_version = 0;
  bool has_more = false;
  bool retry_pass = false;
};

// The catch-up side: answers to requests, the application of batches and the cursor between them.
struct CatchUpAnswers {
  std::function<Result<SyncMessage>(const SyncRequestPayload& request)> build_catch_up_response;
  std::function<void(std::string_view marker, std::string_view peer_device_id, bool failed)> record_direction_failure;
  std::function<std::optional<SyncRequestPayload>(const CatchUpPosition& position)> read_catch_up_cursor;
  // A live change from the hosting device is sent once: when it fails here (its parent row not
  // here yet, say), the request from this device's cursor whose pages bring it again, or none while
  // an earlier such request is still unanswered. `answered` takes the sender of each page that came.
  std::function<std::optional<SyncRequestPayload>(std::string_view leader_device_id)> ask_again;
  std::function<void(std::string_view sender_device_id)> answered;
  CatchUpApply apply;
};

// What every task of one handler shares.
struct SyncBridgeContext {
  std::string own_device_id;
  std::string org_hash;  // of the organization the coordinator's sync runs for; empty when none
  std::shared_ptr<Replica> replica;
  std::shared_ptr<BridgeLink> link;
  ChatDelivery chat;
  CatchUpAnswers catch_up;
  // Re-verifies the device directory after a directory row changed (its outcome is not read).
  std::function<void(std::string_view org_hash, std::string_view own_device_id)> verify_device_directory;
  bool emit_events = true;
};

// The body of one message's task: takes exactly one path and logs every failure.
void sync_bridge_loop(const SyncBridgeContext& ctx, const SyncMessage& message);

class SyncBridgeHandler {
 public:
  SyncBridgeHandler(boost::asio::any_io_executor executor, std::shared_ptr<const SyncBridgeContext> ctx);
  // Starts the message's task and returns without waiting.
  void operator()(SyncMessage message) const;

 private:
  boost::asio::any_io_executor executor_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  // Chat frames keep their order among themselves (a room's key before its first envelope) without
  // waiting behind entity work.
  boost::asio::strand<boost::asio::any_io_executor> chat_strand_;
  std::shared_ptr<const SyncBridgeContext> ctx_;
};

// Whether a sync direction has stopped: a marker row with at least two failed passes.
Result<bool> count_stopped_directions(const db::PoolHandle& pool, std::string_view marker);

// Advances `it` just past the first element equal to `text` and answers true; false when none is.
template <class It>
bool find_text(It& it, It end, std::string_view text) {
  for (; it != end; ++it) {
    if (std::string_view(*it) == text) {
      ++it;
      return true;
    }
  }
  return false;
}

// Whether a peer device may answer this device's history request: the hosting device, or a verified
// device of this device's member.
bool history_responder_trusted(db::Connection& db, std::string_view responding_device_id,
                               const std::optional<std::string>& leader_device_id, std::string_view user_id);

// The chunk's room kind as this device takes it: private rooms only ("direct", else "group"), so that
// no history chunk can make a room the organization-wide one.
std::string clamp_history_room_kind(std::string_view kind);

}  // namespace kalvoro::local_sync
