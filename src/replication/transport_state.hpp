#pragma once
// What the coordination loop hands the transport when this device hosts sync (the server's shared
// state, its listener bound to the announced port, the leader's pool) or follows the host (the
// client's shared state and outgoing queue, the follower's pool, the bridge spawner), and the
// handles the coordinator keeps to stop them. The accept loop and the client themselves take these
// over; until they run, a hosting device keeps its port bound and a follower keeps its pool.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "database/attachments.hpp"
#include "replication/async_toolkit.hpp"
#include "replication/lan_log.hpp"
#include "replication/lan_state.hpp"
#include "replication/org_channel_key.hpp"
#include "replication/wire_messages.hpp"
#include "store/pool.hpp"

namespace kalvoro::local_sync {

inline constexpr std::size_t kRelayChannelSlots = 1024;
inline constexpr std::size_t kCloseSignalSlots = 8;
inline constexpr std::size_t kOutgoingQueueSlots = 100;
inline constexpr std::size_t kConnectionQueueSlots = 64;

// Why the server drops every connection, for the line each connection leaves: a revocation (here or
// replicated) has its own; the key's replacement, the server's stop and a missed signal the key's.
enum class CloseReason { KeyReplaced, Revoked };

// One admitted connection on the host, keyed by device id in the connected-device table.
struct ConnectedDevice {
  std::string device_id;
  std::optional<std::string> user_id;
  std::string connected_at;
  Sender<std::string> queue;  // directed frames, never waited on; null until the connection made it
  std::optional<std::string> device_name;
  std::optional<std::string> user_display_name;
  std::int64_t last_sync_version = 0;
  bool supports_encryption = false;
  bool is_away = false;
};

// The connection that owns a device id now: a newer one of the same device wakes the older one
// through its close handle, and the number tells the two apart at clean-up.
struct CurrentConnection {
  std::shared_ptr<Notify> close;
  std::uint64_t number = 0;
};

// When the host last asked a device for its changes, and whether another ask was wanted meanwhile.
struct CatchUpAsk {
  std::chrono::steady_clock::time_point at;
  bool deferred = false;
};

// A member's ask for their rooms' history that no device of theirs could take when it came: the
// next of their devices admitted is handed it.
struct HeldHistoryAsk {
  ChatHistoryRequestPayload request;
  std::string user_id;
  std::chrono::steady_clock::time_point at;
};

// The shared state of the running server on the hosting device.
struct SyncServerState {
  std::map<std::string, ConnectedDevice, std::less<>> connected;
  std::map<std::string, CurrentConnection, std::less<>> current;
  BroadcastSender<std::string> relay{kRelayChannelSlots};
  BroadcastSender<CloseReason> close_signal{kCloseSignalSlots};
  db::PoolHandle pool;
  std::shared_ptr<AsyncMutex> apply_lock = std::make_shared<AsyncMutex>();
  std::vector<AdmissionRefusal> admission_refusals;  // one per device
  std::vector<RemovalRefusal> removal_refusals;
  std::map<std::string, CatchUpAsk, std::less<>> catch_up_asks;
  // What the routes seal with: the practice's org hash and the device's key store (none: no key).
  std::string org_hash;
  std::optional<OrgKeyStore> keys;
  std::shared_ptr<LanLog> log = std::make_shared<LanLog>();
  // The practice a snapshot is exported for.
  std::string organization_id;
  // When each device last asked for a snapshot that passed the rate limit.
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> snapshot_requests;
  // By asking device: its latest history ask that nobody could answer yet.
  std::map<std::string, HeldHistoryAsk, std::less<>> held_history_asks;
};
using SharedServerState = std::shared_ptr<RwLocked<SyncServerState>>;

// The follower client's shared record.
struct SyncClientState {
  // 0 no session, 1 connecting the first time, 2 in a session (the handshake through), 3 connecting again.
  int phase = 0;
  bool in_session() const { return phase == 2; }
  std::optional<std::string> leader_device_id;
  std::int64_t last_sync_version = 0;
  // The practice came by snapshot on one of this client's connections: later ones do not ask again.
  bool snapshot_imported = false;
};
using SharedClientState = std::shared_ptr<RwLocked<SyncClientState>>;

struct SyncServerHandle {
  StopSender shutdown;
  SharedServerState server_state;
  std::uint16_t port = 0;
};

struct SyncClientHandle {
  StopSender shutdown;
  Sender<SyncMessage> outgoing;
  SharedClientState client_state;
  db::PoolHandle pool{};  // the follower's pool, which the loop's refresh reuses
};

// Sends a unit signal on the server's close signal (every connection ends), then on its stop
// channel, waiting for room there.
asio::awaitable<void> stop_sync_server(SyncServerHandle handle);

// Replaces the org channel key (the replaced one kept as the previous key, the epoch one higher) and,
// when this device runs the server, drops every connection so that each device reconnects and
// picks up the new key. Gives the number of devices asked to rekey (0 without a server).
asio::awaitable<Result<std::size_t>> rotate_org_channel_key(OrgKeyStore keys, std::string org_hash,
                                                           SharedServerState server);

}  // namespace kalvoro::local_sync
