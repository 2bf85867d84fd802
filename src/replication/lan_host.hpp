#pragma once
// What LAN sync reaches of the program: the device's context (clock, keyring, folders, key caches),
// which database is open, the executor its tasks run on, and the calls into parts above it that
// the program registers at start-up (the device directory, chat, the transport's accept loop and
// client). An empty call is skipped: the part that fills it has not been built yet.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/app_context.hpp"
#include "core/result.hpp"
#include "crypto/secret.hpp"
#include "database/active_database.hpp"
#include "database/attachments.hpp"
#include "replication/admission_checks.hpp"
#include "replication/async_toolkit.hpp"
#include "replication/directed_frames.hpp"
#include "replication/lan_log.hpp"
#include "replication/lan_state.hpp"
#include "replication/transport_state.hpp"
#include "store/pool.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::db {
class BridgeRegistry;
}

namespace kalvoro::local_sync {

struct CoordinatorState;
using SharedCoordinatorState = std::shared_ptr<RwLocked<CoordinatorState>>;

// When the chat catch-up tasks last asked for a room's key or history, by their keys.
using AskThrottle = std::shared_ptr<RwLocked<std::map<std::string, std::chrono::steady_clock::time_point>>>;

// What a revocation's replication is signed with: this device's id, the org hash and its sync secret.
struct RevocationSigner {
  std::string device_id;
  std::string org_hash;
  crypto::Key32 secret;
};

// The spawner the follower session hands each decoded message that replication must see; every
// task it starts shares its apply lock.
struct SyncBridgeSpawner {
  std::string device_id;
  std::string org_hash;
  std::shared_ptr<AsyncMutex> apply_lock;
  db::PoolHandle pool;
  SharedCoordinatorState coordinator_state;
  std::function<void(const SyncBridgeSpawner&, SyncMessage)> start;  // empty: nothing is started
  // The session's way up: the outgoing queue toward the hosting device, that device, and this
  // device's member (none when nobody is signed in).
  Sender<SyncMessage> to_leader;
  std::optional<std::string> leader_device_id;
  std::optional<std::string> user_id;
  void operator()(SyncMessage message) const {
    if (start) start(*this, std::move(message));
  }
};

struct LanSyncHost;
struct AdmissionSetup;
struct LeaderWork;

// A peer's catch-up position as this device keeps it: 0 and "" when none is stored.
struct PeerCursor {
  std::int64_t since_version = 0;
  std::string since_change_id;
};

// Everything the accept loop takes over when this device starts hosting.
struct ServerStart {
  std::shared_ptr<const LanSyncHost> app;
  asio::ip::tcp::acceptor listener;
  StopReceiver shutdown;
  SharedServerState server_state;
  std::shared_ptr<RwLocked<LocalSyncState>> sync_state;
  std::string device_id;
  std::string org_hash;
  std::shared_ptr<db::SqlAttachmentStore> attachments;  // null: attachments are not served
};

// How often a following device tells its host it is still there.
inline constexpr std::chrono::seconds kPingInterval{30};

// Everything the client takes over when this device starts following `leader_address`.
struct ClientStart {
  std::shared_ptr<const LanSyncHost> app;
  std::string leader_address;
  std::uint16_t leader_port = 0;
  std::string device_id;
  std::string org_hash;
  std::optional<std::string> device_name;
  std::optional<std::string> user_id;
  std::optional<std::string> user_display_name;
  std::optional<std::string> invite_code;
  db::PoolHandle pool;
  std::shared_ptr<db::SqlAttachmentStore> attachments;
  SyncBridgeSpawner bridge;
  std::shared_ptr<RwLocked<LocalSyncState>> sync_state;
  SharedClientState client_state;
  StopReceiver shutdown;
  Receiver<SyncMessage> outgoing;
  std::chrono::milliseconds ping_interval = kPingInterval;
  // Called each time a session with the host completes its handshake, the client's own reconnections
  // included: what waits to go (the chat outbox) goes again over the new session.
  std::function<void()> on_session_ready;
};

struct ChatCatchUp {
  std::string device_id;
  std::optional<std::string> user_id;
  std::string org_hash;
  db::PoolHandle pool;
  SharedCoordinatorState coordinator_state;
  AskThrottle ask_throttle;
  // The hosting device a follower's asks go toward; none on the hosting device itself.
  std::string leader_device_id;
};

struct LanSyncHost {
  std::shared_ptr<AppContext> context;
  std::shared_ptr<db::ActiveDatabase> active_database;
  asio::any_io_executor executor;
  std::shared_ptr<LanLog> log = std::make_shared<LanLog>();
  // The cloud API's base; its presence makes a lone device Remote rather than Offline.
  std::optional<std::string> api_base_url;

  // The transport. Until it is installed, a hosting device holds its listener and a follower its pool
  // until they are stopped.
  std::function<asio::awaitable<void>(ServerStart)> run_sync_server;
  std::function<asio::awaitable<void>(ClientStart)> run_sync_client;
  std::function<void(const SyncBridgeSpawner&, SyncMessage)> start_sync_bridge;
  // The hosting device's checks of a device that comes on its directory row; without them such a
  // device cannot prove its key.
  DirectoryChecks directory_checks;
  // Where this device's catch-up from a peer stands (the position and its change id); without it
  // a peer is asked from the start.
  std::function<PeerCursor(const db::PoolHandle&, const std::string& peer_device_id)> read_peer_cursor;
  // The tables' owners: how rows are shaped when they leave and applied when they come; without
  // them the hosting device does not take changes from its followers.
  const db::BridgeRegistry* bridges = nullptr;
  // Whether the hosting device takes `sender`'s removal of the directory row `target` (the judge
  // tells the sender itself when not); without it no device's removal is taken.
  std::function<asio::awaitable<bool>(SharedServerState server, std::optional<std::string> token, std::string sender,
                                      std::string target, DirectedFrameSender send_directed)>
      judge_device_removal;
  // The hosting device's handling of chat frames from its devices, added to each server's work.
  std::function<void(const AdmissionSetup&, LeaderWork&)> add_chat_work;
  // Sends what the chat queued for a device while it was away, once it is admitted again; the
  // hosting device's own id last.
  std::function<asio::awaitable<void>(SharedServerState server, std::string device_id, std::string own_device_id)>
      drain_device_queues;

  // At start: this device's row of the device directory (when both a signed-in member and a device
  // key are known), then the private rooms' departed members. Both report their own failures.
  std::function<void(const db::PoolHandle&, const std::string& device_id, const std::optional<std::string>& user_id,
                     const std::optional<std::string>& public_key_b64)>
      publish_device_key;
  std::function<void(const db::PoolHandle&, const SharedCoordinatorState&)> prune_departed_room_members;

  // The revocation replay: marks one device's directory row deleted inside `tx`, signed; gives the
  // rows changed.
  std::function<Result<std::int64_t>(db::WriteTransaction& tx, const std::string& device_id, const std::string& now,
                                     const RevocationSigner& signer)>
      delete_device_key_row;

  // The chat work after a server or client start, each run once; each reports its own failures.
  std::function<void(const db::PoolHandle&, const std::string& org_hash, const std::string& device_id)>
      verify_device_directory;
  std::function<asio::awaitable<void>(const ChatCatchUp&)> request_missing_room_keys;
  std::function<asio::awaitable<void>(const ChatCatchUp&)> request_chat_history;
  // The chunks of a member's chat history this device can seal; without it the hosting device only
  // passes history requests on.
  std::function<Result<std::vector<ChatHistoryChunkPayload>>(const db::PoolHandle&, const ChatHistoryRequestPayload&,
                                                             const std::string& user_id)>
      build_history_chunks;
  // Takes in a checked history chunk addressed to this device for the member; the messages written.
  std::function<Result<std::size_t>(const db::PoolHandle&, const ChatHistoryChunkPayload&, const std::string& user_id)>
      apply_history_chunk;
  std::function<asio::awaitable<void>(const db::PoolHandle&, const SharedCoordinatorState&)> resend_chat_outbox;
  // The same pass for the rows due again only, run now and then while a session runs.
  std::function<asio::awaitable<void>(const db::PoolHandle&, const SharedCoordinatorState&)> resend_due_chat_outbox;
  // After a snapshot is imported: its readable chat messages enter the search index at once.
  std::function<void(const db::PoolHandle&)> index_landed_chat_messages;
};

}  // namespace kalvoro::local_sync
