/*
 * Handles sync messages on a device that follows a host. The function it returns receives each
 * message with the spawner of its session, builds one handler per session and reuses it until the
 * session changes. That handler's context joins the local replica, the chat, the catch-up answers
 * and a link whose messages all go into the queue toward the leader.
 */
#include "replication/follower_bridge.hpp"

#include <fmt/format.h>

#include <mutex>

#include "replication/apply.hpp"
#include "replication/batch_apply.hpp"
#include "replication/replication_log.hpp"
#include "sync/entity_bridge.hpp"

namespace kalvoro::local_sync {

FollowerLink::FollowerLink(Sender<SyncMessage> to_leader, std::optional<std::string> leader_device_id,
                           std::optional<std::string> user_id)
    : to_leader_(std::move(to_leader)), leader_device_id_(std::move(leader_device_id)), user_id_(std::move(user_id)) {}

// The queue is the only sign of the connection: once it is closed, this device counts as following
// nobody.
bool FollowerLink::follows_leader() const { return !to_leader_.is_closed(); }

Status FollowerLink::queue_to_leader(const SyncMessage& message) {
  // Sent means placed in the queue, not delivered. Full and Closed get separate messages, since
  // the first can pass while the session lives.
  switch (to_leader_.offer(message)) {
    case OfferResult::Sent:
      return ok();
    case OfferResult::Full:
      return fail(fmt::format("the queue toward the hosting device is full; {} not sent", kind_name(message.kind())));
    case OfferResult::Closed:
      break;
  }
  return fail(fmt::format("not connected to the hosting device; {} not sent", kind_name(message.kind())));
}

void FollowerLink::post(const SyncMessage& message) {
  // The caller learns nothing of a failure here, as it is only logged; code that must know calls
  // queue_to_leader.
  if (auto r = queue_to_leader(message); !r) log_line("[LocalSync] could not send to the leader: " + r.error());
}

void FollowerLink::send_directed(std::string_view device_id, const SyncMessage& message) {
  // Only the hosting device sends to one device; a follower's copy goes up instead.
  (void)device_id;
  post(message);
}

std::shared_ptr<const SyncBridgeContext> make_follower_bridge_context(const FollowerBridgeSetup& setup,
                                                                      const SyncBridgeSpawner& spawner) {
  auto ctx = std::make_shared<SyncBridgeContext>();
  ctx->own_device_id = spawner.device_id;
  ctx->org_hash = spawner.org_hash;
  ctx->replica = std::make_shared<Replica>(setup.context, spawner.pool, *setup.bridges);
  ctx->link = std::make_shared<FollowerLink>(spawner.to_leader, spawner.leader_device_id, spawner.user_id);
  ctx->chat = setup.chat_for ? setup.chat_for(spawner) : setup.chat;
  if (setup.chat_on_pool) setup.chat_on_pool(ctx->chat, spawner.pool);
  ctx->catch_up = catch_up_answers(ctx->replica, spawner.device_id);
  if (setup.verify_device_directory) {
    // Holds copies of the function and the pool, because `setup` and `spawner` are references that
    // may end before the context does.
    ctx->verify_device_directory = [verify = setup.verify_device_directory, pool = spawner.pool](
                                       std::string_view org_hash, std::string_view own) {
      verify(pool, std::string(org_hash), std::string(own));
    };
  }
  return ctx;
}

std::function<void(const SyncBridgeSpawner&, SyncMessage)> make_follower_bridge(FollowerBridgeSetup setup) {
  struct Current {
    std::mutex mutex;
    // Weak, so this field does not keep an ended session's lock alive.
    std::weak_ptr<AsyncMutex> session;  // the apply lock of the session the handler serves
    std::shared_ptr<const SyncBridgeHandler> handler;
  };
  auto current = std::make_shared<Current>();
  auto shared_setup = std::make_shared<const FollowerBridgeSetup>(std::move(setup));
  return [current, shared_setup](const SyncBridgeSpawner& spawner, SyncMessage message) {
    if (!shared_setup->bridges || !shared_setup->context || !spawner.pool) {
      log_line(fmt::format("[SyncBridge] {} dropped: replication is not set up on this device",
                           kind_name(message.kind())));
      return;
    }
    std::shared_ptr<const SyncBridgeHandler> handler;
    {
      std::lock_guard lock(current->mutex);
      auto held = current->session.lock();
      // The apply lock identifies the session. After a reconnect with a new lock the handler is
      // rebuilt; the old one would still post into the former queue.
      if (!current->handler || !held || held != spawner.apply_lock) {
        current->session = spawner.apply_lock;
        current->handler = std::make_shared<const SyncBridgeHandler>(
            shared_setup->executor, make_follower_bridge_context(*shared_setup, spawner));
      }
      // Copied under the mutex and called outside it, so a rebuild on another thread cannot
      // destroy a handler in use.
      handler = current->handler;
    }
    (*handler)(std::move(message));
  };
}

}  // namespace kalvoro::local_sync
