#include "domains/chat/chat_lan.hpp"

// g++ 12 pairs the coroutine frame's sized delete with the wrong allocation function when it
// inlines Asio's awaitable frames at -O2; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <future>
#include <iostream>

#include "core/app_context.hpp"
#include "core/blocking.hpp"
#include "domains/chat/apply.hpp"
#include "domains/chat/device_queue_drain.hpp"
#include "domains/chat/key_frames.hpp"
#include "domains/chat/outbox.hpp"
#include "domains/chat/relay.hpp"
#include "domains/chat/room_keys.hpp"
#include "domains/chat/rooms.hpp"
#include "gateway/app_handle.hpp"
#include "replication/active_db.hpp"
#include "replication/chat_requests.hpp"
#include "replication/coordinator_sends.hpp"
#include "replication/lan_state.hpp"
#include "replication/local_change.hpp"
#include "replication/spawn.hpp"

namespace kalvoro::chat {

using namespace local_sync;
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

void print(std::string_view line) { std::cerr << line << "\n"; }

bool organization_matches(const CoordinatorState& cs) {
  return cs.config->app && database_matches_sync_organization(*cs.config->app, cs.config->organization_id);
}

asio::awaitable<Status> envelope_on_road(SharedCoordinatorState state, ChatEnvelopePayload envelope) {
  auto pending = state->read();
  auto cs = co_await std::move(pending);
  if (cs->config) {
    if (!organization_matches(*cs)) co_return fail(std::string(kOrganizationMismatchError));
    const std::string& own = cs->config->device_id;
    std::erase(envelope.targets, own);
    envelope.sender_device_id = own;
  }
  if (cs->server) {
    if (!cs->config || !cs->config->app) co_return fail(std::string(kNotConnectedError));
    HostChat host{cs->config->app->context, cs->server->server_state, cs->config->device_id, true};
    auto relaying = relay_chat_envelope(std::move(host), std::move(envelope));
    co_await std::move(relaying);
    co_return ok();
  }
  if (cs->client) {
    auto queueing = queue_outgoing_message(cs->client->outgoing,
                                           SyncMessage::make<MessageKind::ChatEnvelope>(std::move(envelope)));
    co_return co_await std::move(queueing);
  }
  co_return fail(std::string(kNotConnectedError));
}

asio::awaitable<Status> envelope_within(SharedCoordinatorState state, ChatEnvelopePayload envelope) {
  asio::steady_timer timer(co_await asio::this_coro::executor, kSendDeadline);
  auto raced = co_await (envelope_on_road(std::move(state), std::move(envelope)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 1) co_return fail(std::string(kChatEnvelopeTimedOut));
  co_return std::get<0>(std::move(raced));
}

struct IssuerKey {
  std::int64_t epoch = 0;
  std::optional<crypto::Key32> key;
  std::vector<MemberDeviceKey> devices;
};

IssuerKey read_issuer_key(const AppContext& ctx, const db::PoolHandle& pool, const std::string& acting_user,
                          const std::string& room_id) {
  IssuerKey out;
  // Only the issuer's devices hand out a room's key.
  if (!issues_room_keys(pool, room_id, acting_user)) return out;
  out.epoch = room_key_epoch(pool, room_id);
  out.key = load_room_key(*ctx.keyring, room_id, static_cast<std::uint64_t>(out.epoch));
  if (out.key) out.devices = list_member_device_keys(pool, room_id);
  return out;
}

// The running session's context and this device's id; none while no session is configured.
asio::awaitable<std::pair<std::shared_ptr<const AppContext>, std::string>> running_as(SharedCoordinatorState state) {
  std::pair<std::shared_ptr<const AppContext>, std::string> out;
  auto pending = state->read();
  auto cs = co_await std::move(pending);
  if (cs->config && cs->config->app) out.first = cs->config->app->context;
  if (cs->config) out.second = cs->config->device_id;
  co_return out;
}

asio::awaitable<SharedCoordinatorState> state_of(std::shared_ptr<ManagedCoordinator> coordinator) {
  auto pending = coordinator->read();
  auto c = co_await std::move(pending);
  co_return c->state;
}

asio::awaitable<void> dispatch(std::shared_ptr<ManagedCoordinator> coordinator, ChatEnvelopePayload envelope) {
  auto reading = state_of(coordinator);
  auto state = co_await std::move(reading);
  auto sending = send_chat_envelope(std::move(state), std::move(envelope));
  // Each target's copy waits in the outbox for its acknowledgement and goes again with the next
  // connection's resend, or when the host admits that device.
  if (auto sent = co_await std::move(sending); !sent)
    print("[LocalSync] could not deliver a chat envelope now; it waits in the outbox for the next connection: " +
          log_text(sent.error()));
}

asio::awaitable<void> send_keys(std::shared_ptr<ManagedCoordinator> coordinator, std::vector<SyncMessage> messages) {
  auto reading = state_of(coordinator);
  auto state = co_await std::move(reading);
  for (auto& m : messages) {
    if (m.get<MessageKind::ChatRoomKeyRequest>()) {
      // Asked again by the catch-up of the next connection, which asks for every room's key.
      auto posting = post_sync_message(state, std::move(m));
      if (auto asked = co_await std::move(posting); !asked)
        print("[LocalSync] could not ask for a room key now; asked again at the next connection: " +
              log_text(asked.error()));
      continue;
    }
    auto* key = m.get<MessageKind::ChatRoomKey>();
    if (!key) continue;
    auto sending = send_chat_room_key(state, *key);
    if (auto sent = co_await std::move(sending); !sent)
      print("[LocalSync] could not deliver a rotated room key: " + log_text(sent.error()));
  }
}

// A typing notice is worth nothing late: it never waits for room in a queue, and one that could not
// go is dropped without a line.
asio::awaitable<void> typing(std::shared_ptr<ManagedCoordinator> coordinator, ChatTypingPayload notice) {
  auto reading = state_of(coordinator);
  auto state = co_await std::move(reading);
  auto sending = send_sync_message(std::move(state), SyncMessage::make<MessageKind::ChatTyping>(std::move(notice)),
                                   QueueWait::Never);
  (void)co_await std::move(sending);
}

asio::awaitable<void> seal_for_members(std::shared_ptr<ManagedCoordinator> coordinator, db::PoolHandle pool,
                                       std::string acting_user, std::string room_id) {
  auto reading = state_of(coordinator);
  auto state = co_await std::move(reading);
  auto sealing = seal_room_key_for_member_devices(std::move(state), std::move(pool), std::move(acting_user),
                                                  std::move(room_id));
  co_await std::move(sealing);
}

asio::awaitable<void> room_changes(std::shared_ptr<ManagedCoordinator> coordinator, db::PoolHandle pool,
                                   const db::BridgeRegistry* bridges, std::string room_id,
                                   std::vector<std::string> members) {
  auto reading = state_of(coordinator);
  auto state = co_await std::move(reading);
  auto sending = propagate_chat_room_changes(std::move(pool), bridges, std::move(state), std::move(room_id),
                                             std::move(members));
  co_await std::move(sending);
}

asio::awaitable<void> entity_change(std::shared_ptr<ManagedCoordinator> coordinator, db::PoolHandle pool,
                                    const db::BridgeRegistry* bridges, std::string type, std::string id) {
  auto reading = state_of(coordinator);
  auto state = co_await std::move(reading);
  auto sending = propagate_entity_change(std::move(pool), bridges, std::move(state), std::move(type), std::move(id));
  co_await std::move(sending);
}

// This device's chat sends leave one after the other in the order the commands made them, so a
// new room's key is handed on before its first envelope.
class SendOrder {
 public:
  using Task = std::function<asio::awaitable<void>()>;
  void submit(const asio::any_io_executor& executor, std::shared_ptr<LanLog> log, Task task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
      if (running_) return;
      running_ = true;
    }
    spawn_detached(executor, drain(this), std::move(log), "chat sends");
  }

 private:
  static asio::awaitable<void> drain(SendOrder* self) {
    for (;;) {
      Task next;
      {
        std::lock_guard lock(self->mutex_);
        if (self->tasks_.empty()) {
          self->running_ = false;
          co_return;
        }
        next = std::move(self->tasks_.front());
        self->tasks_.pop_front();
      }
      try {
        auto running = next();
        co_await std::move(running);
      } catch (const std::exception& e) {
        print(std::string("[LocalSync] a chat send ended: ") + e.what());
      }
    }
  }
  std::mutex mutex_;
  std::deque<Task> tasks_;
  bool running_ = false;
};

class CoordinatorChatLan final : public ChatLan {
 public:
  CoordinatorChatLan(std::shared_ptr<ManagedCoordinator> coordinator, std::shared_ptr<const LanSyncHost> host,
                     db::PoolHandle pool, std::string acting_user)
      : coordinator_(std::move(coordinator)),
        host_(std::move(host)),
        pool_(std::move(pool)),
        acting_user_(std::move(acting_user)) {}

  std::string sync_device_id() override {
    // The running session's id; without one (or while a start or stop holds the state) the kept LAN id.
    if (auto c = coordinator_->try_read())
      if (auto s = (*c)->state->try_read(); s && (*s)->config) return (*s)->config->device_id;
    if (auto kept = read_lan_device_id(host_->context->paths.data_dir); kept && *kept) return **kept;
    return host_->context->device_id;
  }
  void dispatch_chat_envelope(const ChatEnvelopePayload& envelope) override {
    in_order([c = coordinator_, envelope] { return dispatch(c, envelope); });
  }
  Status send_chat_envelope(const ChatEnvelopePayload& envelope) override {
    // The outbox resend waits for its answer; it runs on the blocking pool, never on the runtime.
    auto done = std::make_shared<std::promise<Status>>();
    auto answer = done->get_future();
    asio::co_spawn(asio::make_strand(host_->executor), send_with_state(coordinator_, envelope),
                   [done](std::exception_ptr e, Status s) {
                     done->set_value(e ? fail(std::string("the chat envelope send ended")) : std::move(s));
                   });
    if (answer.wait_for(kSendDeadline + std::chrono::seconds(2)) != std::future_status::ready)
      return fail(std::string(kChatEnvelopeTimedOut));
    return answer.get();
  }
  void propagate_entity_change(std::string_view type, std::string_view id) override {
    in_order([c = coordinator_, p = pool_, b = host_->bridges, t = std::string(type), i = std::string(id)] {
      return entity_change(c, p, b, t, i);
    });
  }
  void propagate_chat_room_changes(std::string_view room_id, const std::vector<std::string>& members) override {
    in_order([c = coordinator_, p = pool_, b = host_->bridges, r = std::string(room_id), members] {
      return room_changes(c, p, b, r, members);
    });
  }
  void seal_room_key_for_member_devices(std::string_view room_id) override {
    in_order([c = coordinator_, p = pool_, u = acting_user_, r = std::string(room_id)] {
      return seal_for_members(c, p, u, r);
    });
  }
  void send_room_keys(std::vector<SyncMessage> messages) override {
    in_order([c = coordinator_, m = std::move(messages)] { return send_keys(c, m); });
  }
  void send_chat_typing(const ChatTypingPayload& notice) override {
    in_order([c = coordinator_, notice] { return typing(c, notice); });
  }

 private:
  static asio::awaitable<Status> send_with_state(std::shared_ptr<ManagedCoordinator> coordinator,
                                                 ChatEnvelopePayload envelope) {
    auto reading = state_of(coordinator);
    auto state = co_await std::move(reading);
    auto sending = chat::send_chat_envelope(std::move(state), std::move(envelope));
    co_return co_await std::move(sending);
  }
  // The task is made when its turn comes: each holds only its own copies.
  template <class Make>
  void in_order(Make make) {
    host_->context->slot<SendOrder>().submit(host_->executor, host_->log, std::move(make));
  }

  std::shared_ptr<ManagedCoordinator> coordinator_;
  std::shared_ptr<const LanSyncHost> host_;
  db::PoolHandle pool_;
  std::string acting_user_;
};

// The resend pass's only way out: each envelope through the session, waited for.
class ResendLan final : public ChatLan {
 public:
  ResendLan(SharedCoordinatorState state, asio::any_io_executor executor)
      : state_(std::move(state)), executor_(std::move(executor)) {}
  std::string sync_device_id() override { return {}; }
  void dispatch_chat_envelope(const ChatEnvelopePayload&) override {}
  Status send_chat_envelope(const ChatEnvelopePayload& envelope) override {
    return waited(chat::send_chat_envelope(state_, envelope));
  }
  void propagate_entity_change(std::string_view, std::string_view) override {}
  void propagate_chat_room_changes(std::string_view, const std::vector<std::string>&) override {}
  void seal_room_key_for_member_devices(std::string_view) override {}
  void send_room_keys(std::vector<SyncMessage> messages) override {
    for (auto& m : messages) {
      auto* key = m.get<MessageKind::ChatRoomKey>();
      if (!key) continue;
      if (auto sent = waited(send_chat_room_key(state_, std::move(*key))); !sent)
        print("[LocalSync] could not resend a room key: " + log_text(sent.error()));
    }
  }
  void send_chat_typing(const ChatTypingPayload&) override {}

 private:
  Status waited(asio::awaitable<Status> send) {
    auto done = std::make_shared<std::promise<Status>>();
    auto answer = done->get_future();
    asio::co_spawn(asio::make_strand(executor_), std::move(send), [done](std::exception_ptr e, Status s) {
      done->set_value(e ? fail(std::string("the chat send ended")) : std::move(s));
    });
    if (answer.wait_for(kSendDeadline + std::chrono::seconds(2)) != std::future_status::ready)
      return fail(std::string(kChatEnvelopeTimedOut));
    return answer.get();
  }

  SharedCoordinatorState state_;
  asio::any_io_executor executor_;
};

}  // namespace

asio::awaitable<void> resend_outbox_over(db::PoolHandle pool, SharedCoordinatorState state, OutboxRows which) {
  if (!pool) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto blocking = blocking_pool_for(ex);
  // Waiting on the runtime's own thread for a send that needs that thread would never end.
  if (blocking == ex) co_return;
  auto reading = running_as(state);
  auto [context, own] = co_await std::move(reading);
  auto resending = run_blocking_on(blocking, [pool, state, ex, which, keys = issuer_keys_ahead(context, own)] {
    ResendLan lan(state, ex);
    resend_chat_outbox(pool, lan, keys, which);
  });
  co_await std::move(resending);
}

asio::awaitable<Status> send_chat_envelope(SharedCoordinatorState state, ChatEnvelopePayload envelope) {
  // The race against the deadline runs on a strand of its own, so the loser's cancellation never
  // overlaps its start.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, envelope_within(std::move(state), std::move(envelope)),
                                    asio::use_awaitable);
}

asio::awaitable<Status> send_chat_room_key(SharedCoordinatorState state, ChatRoomKeyPayload key) {
  auto pending = state->read();
  auto cs = co_await std::move(pending);
  if (cs->config) {
    if (!organization_matches(*cs)) co_return fail(std::string(kOrganizationMismatchError));
    key.sender_device_id = cs->config->device_id;
  }
  if (cs->server) {
    if (!cs->config || !cs->config->app) co_return fail(std::string(kNotConnectedError));
    HostChat host{cs->config->app->context, cs->server->server_state, cs->config->device_id, true};
    auto queueing = queue_room_key_frame(std::move(host), std::move(key));
    co_await std::move(queueing);
    co_return ok();
  }
  if (cs->client) {
    auto queueing = queue_outgoing_message(cs->client->outgoing, SyncMessage::make<MessageKind::ChatRoomKey>(std::move(key)));
    co_return co_await std::move(queueing);
  }
  co_return fail(std::string(kNotConnectedError));
}

asio::awaitable<void> seal_room_key_for_member_devices(SharedCoordinatorState state, db::PoolHandle pool,
                                                       std::string acting_user_id, std::string room_id) {
  auto asking = running_as(state);
  auto [context, own] = co_await std::move(asking);
  if (!context || !pool) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto reading = run_blocking_on(blocking_pool_for(ex), [context, pool, acting_user_id, room_id] {
    return read_issuer_key(*context, pool, acting_user_id, room_id);
  });
  IssuerKey issued = co_await std::move(reading);
  if (!issued.key) co_return;
  for (const auto& device : issued.devices) {
    // This device holds the key already; a copy queued for itself would never be drained.
    if (device.device_id == own) continue;
    auto sealed = seal_room_key(device.public_key_b64, issued.key->view());
    if (!sealed) {
      print("[LocalSync] could not seal a room key for a member device: " + log_text(sealed.error()));
      continue;
    }
    // The sender is written from the running configuration by the send itself.
    auto sending = send_chat_room_key(state, ChatRoomKeyPayload{room_id, issued.epoch, std::move(*sealed),
                                                                device.device_id, std::string()});
    (void)co_await std::move(sending);
  }
  sodium_memzero(issued.key->data(), crypto::kKeyBytes);
}

ChatDelivery follower_chat_delivery(std::shared_ptr<const AppContext> context, db::PoolHandle pool,
                                    std::string own_device_id) {
  ChatDelivery out;
  if (!context || !pool) return out;
  out.receive_room_key = [context, pool, own_device_id](const SyncMessage& message) {
    return take_room_key_message(*context, pool, message, own_device_id, true);
  };
  out.apply_chat_envelope = [context, pool, own_device_id](const ChatEnvelopePayload& envelope) {
    return take_chat_envelope(*context, pool, envelope, own_device_id);
  };
  out.answer_unopened_envelope = [context, pool, own_device_id](const ChatEnvelopePayload& envelope) {
    return answer_unopened_envelope(*context, pool, envelope, own_device_id);
  };
  out.rotate_room_key = [context, pool, own_device_id](const ChatEnvelopePayload& envelope) {
    return rotate_room_key(*context, pool, envelope.room_id, own_device_id);
  };
  out.clear_outbox_entry = [pool](std::string_view message_id, std::string_view by_device_id) {
    return clear_outbox_entry(pool, message_id, by_device_id);
  };
  return out;
}

namespace {

// What was queued for devices this device has just come to trust goes out through the running
// session: the hosting device hands each of them its own unacknowledged envelopes (their rooms' keys
// ahead); another device runs a resend pass of its outbox toward the host.
asio::awaitable<void> send_to_new_devices(std::weak_ptr<ManagedCoordinator> weak,
                                          std::shared_ptr<const AppContext> context,
                                          std::vector<std::string> devices, std::vector<SyncMessage> keys) {
  auto coordinator = weak.lock();
  if (!coordinator) co_return;
  if (!keys.empty()) {
    auto handing = send_keys(coordinator, std::move(keys));
    co_await std::move(handing);
  }
  auto reading = state_of(coordinator);
  auto state = co_await std::move(reading);
  std::optional<SharedServerState> server;
  db::PoolHandle follower_pool;
  std::string own;
  {
    auto pending = state->read();
    auto cs = co_await std::move(pending);
    if (cs->config) own = cs->config->device_id;
    if (cs->server) server = cs->server->server_state;
    else if (cs->client) follower_pool = cs->client->pool;
  }
  if (server) {
    for (auto& device : devices) {
      auto draining = drain_device_queues(*server, std::move(device), issuer_keys_ahead(context, own));
      co_await std::move(draining);
    }
  } else if (follower_pool) {
    auto resending = resend_outbox_over(follower_pool, state, OutboxRows::All);
    co_await std::move(resending);
  }
}

// The throttle of the hosting device's own asks made when a device is admitted.
struct HostAsks {
  AskThrottle throttle = std::make_shared<RwLocked<AskTable>>();
};

}  // namespace

asio::awaitable<void> after_admission(std::weak_ptr<ManagedCoordinator> weak, std::shared_ptr<const AppContext> context,
                                      SharedServerState server, std::string device_id, std::string own_device_id) {
  auto passing = pass_held_history_asks(server, device_id);
  co_await std::move(passing);
  auto draining = drain_device_queues(server, std::move(device_id), issuer_keys_ahead(context, own_device_id));
  co_await std::move(draining);
  auto coordinator = weak.lock();
  if (!coordinator || !context) co_return;
  auto reading = state_of(coordinator);
  auto state = co_await std::move(reading);
  ChatCatchUp work;
  work.device_id = std::move(own_device_id);
  work.coordinator_state = state;
  work.ask_throttle = context->slot<HostAsks>().throttle;
  {
    auto pending = state->read();
    auto cs = co_await std::move(pending);
    if (!cs->server || cs->server->server_state != server || !cs->config) co_return;
    work.user_id = cs->config->user_id;
  }
  {
    auto pending = server->read();
    auto s = co_await std::move(pending);
    work.pool = s->pool;
    work.org_hash = s->org_hash;
  }
  if (!work.pool) co_return;
  auto asking = request_missing_room_keys(work);
  co_await std::move(asking);
  auto asking_history = request_chat_history(work);
  co_await std::move(asking_history);
}

void hand_over_to_new_devices(const NewDeviceHandover& handover, const db::PoolHandle& pool,
                              std::string_view own_device_id, std::vector<std::string> devices) {
  if (devices.empty() || !handover.context || !pool) return;
  auto keys = issuer_keys_for_new_devices(*handover.context, pool, own_device_id, devices);
  const std::size_t queued = queue_for_new_devices(*handover.context->keyring, pool, own_device_id, devices);
  if (keys.empty() && queued == 0) return;
  after_earlier_chat_sends(*handover.context, handover.executor, handover.log,
                           [weak = handover.coordinator, context = handover.context, devices = std::move(devices),
                            keys = std::move(keys)] { return send_to_new_devices(weak, context, devices, keys); });
}

void after_earlier_chat_sends(const AppContext& context, const asio::any_io_executor& executor,
                              std::shared_ptr<LanLog> log, std::function<asio::awaitable<void>()> task) {
  context.slot<SendOrder>().submit(executor, std::move(log), std::move(task));
}

std::shared_ptr<ChatLan> coordinator_chat_lan(main::AppHandle& app, db::PoolHandle pool, std::string acting_user_id) {
  auto coordinator = app.try_state<ManagedCoordinator>();
  auto host = app.try_state<LanSyncHost>();
  if (!coordinator || !host || !host->context) return nullptr;
  return std::make_shared<CoordinatorChatLan>(std::move(coordinator), std::move(host), std::move(pool),
                                              std::move(acting_user_id));
}

}  // namespace kalvoro::chat
