#pragma once
// The follower's door into replication: every message its session hands on goes to one sync-bridge
// handler per client session (so the session's entity work keeps its order), whose context applies
// to the follower's own pool, answers the hosting device's catch-up asks from this device's log and
// sends its answers and asks up the session's outgoing queue.
#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/app_context.hpp"
#include "replication/lan_host.hpp"
#include "replication/sync_bridge.hpp"

namespace kalvoro::db {
class BridgeRegistry;
}

namespace kalvoro::local_sync {

// The link of one follower session: it follows the hosting device and never hosts; everything it
// sends goes up the outgoing queue without waiting (a full queue is an error the caller logs).
class FollowerLink : public BridgeLink {
 public:
  FollowerLink(Sender<SyncMessage> to_leader, std::optional<std::string> leader_device_id,
               std::optional<std::string> user_id);
  bool follows_leader() const override;
  bool hosts_sync() const override { return false; }
  std::optional<std::string> member_user_id() const override { return user_id_; }
  std::optional<std::string> leader_device_id() const override { return leader_device_id_; }
  Status queue_to_leader(const SyncMessage& message) override;
  void post(const SyncMessage& message) override;
  void send_directed(std::string_view device_id, const SyncMessage& message) override;
  Status send_chat_room_key(const SyncMessage& message) override { return queue_to_leader(message); }

 private:
  mutable Sender<SyncMessage> to_leader_;
  std::optional<std::string> leader_device_id_;
  std::optional<std::string> user_id_;
};

struct FollowerBridgeSetup {
  std::shared_ptr<const AppContext> context;
  const db::BridgeRegistry* bridges = nullptr;
  // Where the handlers run their database work (the blocking pool).
  boost::asio::any_io_executor executor;
  ChatDelivery chat;
  // The chat's delivery on one session's pool and device id; when set it is used instead of `chat`.
  std::function<ChatDelivery(const SyncBridgeSpawner&)> chat_for;
  // Fills in the chat parts that work on the session's own pool.
  std::function<void(ChatDelivery&, const db::PoolHandle&)> chat_on_pool;
  // The program's directory check, called after a directory row changed.
  std::function<void(const db::PoolHandle&, const std::string& org_hash, const std::string& device_id)>
      verify_device_directory;
};

// The context of one session's handler over the spawner's pool and queue.
std::shared_ptr<const SyncBridgeContext> make_follower_bridge_context(const FollowerBridgeSetup& setup,
                                                                      const SyncBridgeSpawner& spawner);

// What `LanSyncHost::start_sync_bridge` is on a follower. The handler is made at a session's first
// message and kept while that session's spawner lives; a new session gets a new one.
std::function<void(const SyncBridgeSpawner&, SyncMessage)> make_follower_bridge(FollowerBridgeSetup setup);

}  // namespace kalvoro::local_sync
