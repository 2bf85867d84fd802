/*
 * Puts messages on their way out of the hosting device, with one sealing rule in front of every
 * path. Each send copies a Route out of the server state, runs the message through
 * apply_sealing_rule and then publishes the text, offers it to single queues or gives the message
 * back. The paths differ mainly in how they report trouble: as an error, a log line or a list of
 * unserved targets. The peer roster is built from the same server state and leaves through the
 * relay path.
 */
#include "replication/routing.hpp"

#include <algorithm>

// g++ 12 pairs the coroutine frame's sized delete with the wrong allocation function when it
// inlines Asio's awaitable frames at -O2; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "replication/sealed_frame.hpp"

namespace kalvoro::local_sync {

// The message must come in unsealed: with a key held, an Encrypted one would be sealed a second
// time, and acts_on_opened turns down the inner frame at the receiver. Both successful exits leave
// outcome at its default, Ready.
SealedOutgoing apply_sealing_rule(const std::optional<OrgKeyStore>& keys, const std::string& org_hash,
                                  const SyncMessage& message) {
  SealedOutgoing out;
  // A key that cannot be read counts as no key: nothing is ever sent plain that needs one.
  KeyLoad key;
  // Without a key store or with an empty org hash the lookup is skipped and key stays not found,
  // so the rule below refuses patient data and lets other kinds go plain.
  if (keys && !org_hash.empty()) key = keys->load_org_channel_key(org_hash);
  switch (classify_outgoing(message.kind(), key.found())) {
    case Outgoing::Refuse:
      out.outcome = SealedOutgoing::Outcome::NoKey;
      return out;
    case Outgoing::SendPlain:
      out.message = message;
      return out;
    case Outgoing::Seal:
      break;
  }
  // Reached only for Seal, which classify_outgoing gives only when the key was found, so key.key
  // holds a loaded key here.
  auto sealed = encrypt_sync_message(key.key.view(), org_hash, message);
  if (!sealed) {
    out.outcome = SealedOutgoing::Outcome::SealFailed;
    out.error = sealed.error();
    return out;
  }
  out.message = std::move(*sealed);
  return out;
}

namespace {

// What a send copies out of the server state before it seals.
struct Route {
  std::string org_hash;
  std::optional<OrgKeyStore> keys;
  std::shared_ptr<LanLog> log;
  BroadcastSender<std::string> relay;
};

// The server is taken by reference, so the caller's own copy must stay alive until the await ends;
// each caller here awaits at once, with the pointer in its coroutine frame.
asio::awaitable<Route> take_route(const SharedServerState& server) {
  auto pending = server->read();
  auto s = co_await std::move(pending);
  // The guard s lives until the Route is built, so the four copies belong to one state; the lock
  // is gone when the caller resumes.
  co_return Route{s->org_hash, s->keys, s->log, s->relay};
}

}  // namespace

asio::awaitable<Status> broadcast_sync_message(SharedServerState server, SyncMessage message) {
  auto taking = take_route(server);
  Route route = co_await std::move(taking);
  auto sealed = apply_sealing_rule(route.keys, route.org_hash, message);
  if (sealed.outcome == SealedOutgoing::Outcome::NoKey) {
    co_return fail(std::string("refusing to broadcast patient data before the org channel key is established"));
  }
  if (sealed.outcome == SealedOutgoing::Outcome::SealFailed) {
    co_return fail(fmt::format("refusing to broadcast unencrypted (encrypt failed): {}", sealed.error));
  }
  auto text = write_sync_message(sealed.message);
  if (!text) co_return fail(fmt::format("Failed to serialize message: {}", text.error()));
  // A count of 0 from the channel becomes an error here, while relay_sync_message ignores the same
  // result.
  if (route.relay.send(std::move(*text)) == 0) co_return fail(std::string(kNoDeviceReceivedError));
  co_return ok();
}

asio::awaitable<void> relay_sync_message(SharedServerState server, SyncMessage message) {
  auto taking = take_route(server);
  Route route = co_await std::move(taking);
  auto sealed = apply_sealing_rule(route.keys, route.org_hash, message);
  if (sealed.outcome == SealedOutgoing::Outcome::NoKey) {
    route.log->err("[LocalSync] dropping relayed entity-data frame: no org channel key to encrypt with");
    co_return;
  }
  if (sealed.outcome == SealedOutgoing::Outcome::SealFailed) {
    route.log->err(fmt::format("[LocalSync] dropping a relayed frame that failed to encrypt: {}", sealed.error));
    co_return;
  }
  route.relay.send(serialize_sync_message(sealed.message));
}

// Works in three steps: seal once, copy the queues under the lock, offer after releasing it. With
// targets A, B and C, where B is not connected and C's queue is full, it gives back B and C.
asio::awaitable<std::vector<std::string>> send_directed_frame(SharedServerState server,
                                                              std::vector<std::string> targets, SyncMessage message) {
  auto taking = take_route(server);
  Route route = co_await std::move(taking);
  auto sealed = apply_sealing_rule(route.keys, route.org_hash, message);
  if (sealed.outcome == SealedOutgoing::Outcome::NoKey) {
    route.log->err("[LocalSync] dropping directed entity-data frame: no org channel key to encrypt with");
    // Nothing was offered yet, so the whole list goes back as undelivered.
    co_return targets;
  }
  if (sealed.outcome == SealedOutgoing::Outcome::SealFailed) {
    route.log->err(fmt::format("[LocalSync] dropping a directed frame that failed to encrypt: {}", sealed.error));
    co_return targets;
  }
  // Serialized and sealed once, whatever the number of targets.
  const std::string text = serialize_sync_message(sealed.message);
  // Runs parallel to targets: queues[i] belongs to targets[i], and an empty one marks a device
  // that is not connected or has no queue.
  std::vector<Sender<std::string>> queues(targets.size());
  {
    auto pending = server->read();
    auto s = co_await std::move(pending);
    for (std::size_t i = 0; i < targets.size(); ++i) {
      auto it = s->connected.find(targets[i]);
      if (it != s->connected.end() && it->second.queue) queues[i] = it->second.queue;
    }
  }
  std::vector<std::string> undelivered;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (!queues[i]) {
      undelivered.push_back(targets[i]);
      continue;
    }
    const OfferResult offered = queues[i].offer(text);
    // Sent means the queue took the frame. A full or closed queue, such as one closed after the
    // lock was released, puts the target on the returned list.
    if (offered == OfferResult::Sent) continue;
    route.log->err(fmt::format("[LocalSync] directed frame not delivered to {} (will re-queue): {}", log_text(targets[i]),
                               offered == OfferResult::Full ? "no available capacity" : "channel closed"));
    undelivered.push_back(targets[i]);
  }
  co_return undelivered;
}

// Gives back a message, not text: serializing and writing it is left to the caller.
asio::awaitable<Result<SyncMessage>> seal_for_peer(SharedServerState server, SyncMessage message) {
  auto taking = take_route(server);
  Route route = co_await std::move(taking);
  auto sealed = apply_sealing_rule(route.keys, route.org_hash, message);
  if (sealed.outcome == SealedOutgoing::Outcome::NoKey) {
    co_return fail(std::string("refusing to send patient data before the org channel key is established"));
  }
  if (sealed.outcome == SealedOutgoing::Outcome::SealFailed) {
    co_return fail(fmt::format("refusing to send unencrypted (encrypt failed): {}", sealed.error));
  }
  co_return std::move(sealed.message);
}

// Reads server.connected and live without locking, so the caller holds the server lock or passes
// private copies. Two connected devices give three entries, and only the last has the leader flag
// set.
PeerRosterPayload build_peer_roster(const std::string& device_id, const SyncServerState& server,
                                    const LocalSyncState& live) {
  PeerRosterPayload roster;
  for (const auto& [id, device] : server.connected) {
    roster.entries.push_back(PeerRosterEntry{id, device.user_id, device.user_display_name, false, device.is_away});
  }
  roster.entries.push_back(PeerRosterEntry{device_id, live.user_id, live.user_display_name, true, live.is_idle});
  return roster;
}

// The locks are taken one after another, each released before the next is awaited: own state read,
// server read, own state write, then the server read inside the relay. Nesting them could deadlock
// against code that takes them in the other order.
asio::awaitable<void> broadcast_peer_roster(std::string device_id, SharedServerState server,
                                            std::shared_ptr<RwLocked<LocalSyncState>> live) {
  LocalSyncState own;
  if (live) {
    auto pending = live->read();
    auto s = co_await std::move(pending);
    // Just the fields build_peer_roster reads are copied. Without live they keep their defaults,
    // and the roster still goes out.
    own.user_id = s->user_id;
    own.user_display_name = s->user_display_name;
    own.is_idle = s->is_idle;
  }
  PeerRosterPayload roster;
  {
    auto pending = server->read();
    auto s = co_await std::move(pending);
    roster = build_peer_roster(device_id, *s, own);
  }
  // The host's own list of peers learns from its connections whose devices they are, as the
  // followers do from this roster: its chat shows their members' presence.
  if (live) {
    auto pending = live->write();
    auto s = co_await std::move(pending);
    for (const auto& e : roster.entries) {
      if (e.is_leader) continue;
      auto it = std::find_if(s->peers.begin(), s->peers.end(), [&](const LanPeer& p) { return p.device_id == e.device_id; });
      // Devices missing from the peer list are skipped, not added, and peers without a connection
      // keep their former values.
      if (it == s->peers.end()) continue;
      it->user_id = e.user_id;
      it->user_display_name = e.user_display_name;
      it->is_away = e.is_away;
    }
  }
  // Moves the roster away, so this has to stay after the loop that reads its entries.
  auto message = SyncMessage::make<MessageKind::PeerRoster>(std::move(roster));
  auto relaying = relay_sync_message(std::move(server), std::move(message));
  co_await std::move(relaying);
}

}  // namespace kalvoro::local_sync
