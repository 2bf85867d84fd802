/*
 * Moves chat envelopes and room keys between devices through the host, which also takes in what is
 * addressed to itself. An envelope is filtered to known devices, applied here first when this
 * device is a target, sent to the connected targets and written to a database queue for the rest;
 * a room key takes a similar path to its single device. Queueing is followed by a drain for
 * targets that connected in the meantime, so the order check, send, queue, drain matters. The
 * coroutines copy what they need out of the shared server state and push database work to the
 * blocking pool. The frame handlers installed at the end feed all of this.
 */
#include "domains/chat/relay.hpp"

// g++ 12 pairs the coroutine frame's sized delete with the wrong allocation function when it
// inlines Asio's awaitable frames at -O2; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <span>
#include <vector>

#include "core/app_context.hpp"
#include "core/blocking.hpp"
#include "domains/chat/apply.hpp"
#include "domains/chat/device_queue_drain.hpp"
#include "domains/chat/key_frames.hpp"
#include "domains/chat/room_keys.hpp"
#include "domains/chat/outbox.hpp"
#include "domains/chat/rooms.hpp"
#include "replication/chat_requests.hpp"
#include "replication/leader_messages.hpp"
#include "replication/lan_state.hpp"
#include "replication/routing.hpp"

namespace kalvoro::chat {

using namespace local_sync;
namespace asio = boost::asio;

namespace {

// Copies of the two things a relay needs from the server state, so that a coroutine can go on
// using them across later awaits. The pool may be null and callers check it; the log is not null,
// because view_of substitutes a fresh one.
struct HostView {
  db::PoolHandle pool;
  std::shared_ptr<LanLog> log;
};

asio::awaitable<HostView> view_of(const SharedServerState& server) {
  auto pending = server->read();
  auto s = co_await std::move(pending);
  co_return HostView{s->pool, s->log ? s->log : std::make_shared<LanLog>()};
}

// Ids of the devices that have a send queue at this moment; an entry without one counts as away.
// The answer can be out of date as soon as it is returned, so callers still handle targets that
// the send itself could not reach.
asio::awaitable<std::set<std::string>> connected_now(const SharedServerState& server) {
  std::set<std::string> out;
  auto pending = server->read();
  auto s = co_await std::move(pending);
  for (const auto& [id, device] : s->connected)
    if (device.queue) out.insert(id);
  co_return out;
}

// A device whose connection put its queue in place while rows for it were being written: its drain
// at admission may have read the queues before they were there, so they go now. A device still
// away keeps them for its next admission.
asio::awaitable<void> drain_those_now_connected(SharedServerState server, std::vector<std::string> targets) {
  auto checking = connected_now(server);
  // One snapshot serves the whole list, and the targets are drained one after another.
  const std::set<std::string> now = co_await std::move(checking);
  for (const auto& target : targets) {
    if (!now.contains(target)) continue;
    auto draining = drain_device_queues(server, target);
    co_await std::move(draining);
  }
}

// A failed read is the empty set: then nobody is dropped for being unknown.
std::set<std::string> live_device_ids(const db::PoolHandle& pool) {
  // The set stays empty when no connection is to be had or the query fails, and also when the
  // table holds no live row. Callers can't tell these apart and treat each as "no filter".
  std::set<std::string> out;
  auto conn = pool->acquire();
  if (!conn) return out;
  auto ids = db::query_column<std::string>(conn->get(), "SELECT id FROM org_device_keys WHERE is_deleted = 0");
  if (ids) out.insert(ids->begin(), ids->end());
  return out;
}

// Device "d1" with seq 7 gives "d1:7". The id is unique within a queue table as long as seq is
// unique per device there.
std::string queue_row_id(std::string_view device, std::int64_t seq) { return fmt::format("{}:{}", device, seq); }

// Statements whose failure only leaves a queue a little longer until the next queueing.
template <class... Args>
void best_effort(db::Connection& conn, std::string_view sql, const Args&... args) {
  (void)conn.execute(sql, args...);
}

// What the blocking job brings back to the coroutine, so that logging, events and sends happen
// there and not on the pool thread. When error is set, taken keeps its default and means nothing.
struct Applied {
  EnvelopeTaken taken = EnvelopeTaken::Ignored;  // changed, or held here already: acknowledged either way
  std::optional<std::string> error;
  std::optional<std::string> mention_sender;  // set when this device's user is mentioned
  std::vector<SyncMessage> rotated;
};

// Blocking database work, to be run on the blocking pool.
Applied apply_here(const HostChat& host, const db::PoolHandle& pool, const ChatEnvelopePayload& envelope) {
  Applied out;
  auto applied = take_chat_envelope(*host.context, pool, envelope, host.own_device_id);
  if (!applied) {
    out.error = std::string(applied.error());
    return out;
  }
  out.taken = *applied;
  // Only a row that changed something can mention the user or rotate a key. An envelope sent again
  // therefore neither notifies twice nor makes a second new key.
  if (out.taken != EnvelopeTaken::Changed) return out;
  // If this device's user can't be found there is no mention. If only the sender's user can't be
  // found, the mention still goes out with an empty sender id, since an empty string still sets
  // the optional.
  if (!envelope.mentions.empty()) {
    auto me = device_user_id(pool, host.own_device_id);
    if (me && std::find(envelope.mentions.begin(), envelope.mentions.end(), *me) != envelope.mentions.end())
      out.mention_sender = device_user_id(pool, envelope.sender_device_id).value_or("");
  }
  // The key is rotated once the departure has been applied. The frames made here are only
  // collected; the caller hands them out.
  if (is_departure_kind(envelope.kind)) out.rotated = rotate_room_key(*host.context, pool, envelope.room_id, host.own_device_id);
  return out;
}

}  // namespace

Status queue_envelope_for(const db::PoolHandle& pool, const std::string& target, const ChatEnvelopePayload& envelope) {
  // Serialized before a connection is taken, so a failure here costs no database work.
  auto json = write_record(envelope);
  if (!json) return fail(fmt::format("serialize envelope: {}", json.error()));
  auto conn = pool->acquire();
  if (!conn) return fail(fmt::format("begin queue txn: {}", conn.error()));
  {
    auto tx = db::Transaction::begin(conn->get());
    if (!tx) return fail(fmt::format("begin queue txn: {}", tx.error()));
    // A view into json, not a copy: json must outlive the statements below. The duplicate check
    // and the insert bind these same bytes, so two envelopes count as the same only when their
    // whole serialized text is equal.
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(json->data()), json->size());
    // An envelope sent again while its copy still waits here (its sender's outbox goes again until
    // the device acknowledges it) keeps that copy and its place.
    auto waiting = db::query_scalar<std::int64_t>(
        conn->get(),
        "SELECT EXISTS (SELECT 1 FROM chat_delivery_queue WHERE target_device_id = ? AND sealed_envelope = ?)", 0,
        target, bytes);
    if (!waiting) return fail(fmt::format("read queue: {}", waiting.error()));
    // Success, not an error: the copy already queued will serve, and nothing has been written that
    // would need a commit.
    if (*waiting == 1) return ok();
    // An empty queue starts at 1, and one whose highest seq is 7 goes on with 8. The number is
    // read in the same transaction as the insert that uses it.
    auto seq = db::query_scalar<std::int64_t>(
        conn->get(), "SELECT COALESCE(MAX(seq), 0) + 1 FROM chat_delivery_queue WHERE target_device_id = ?", 0, target);
    if (!seq) return fail(fmt::format("read queue seq: {}", seq.error()));
    auto inserted = conn->get().execute(
        "INSERT INTO chat_delivery_queue (id, target_device_id, seq, sealed_envelope) VALUES (?, ?, ?, ?)",
        queue_row_id(target, *seq), target, *seq, bytes);
    if (!inserted) return fail(fmt::format("queue for offline: {}", inserted.error()));
    if (auto committed = tx->commit(); !committed) return fail(fmt::format("commit queue txn: {}", committed.error()));
  }
  // Pruning starts after the commit, so a failed delete can't take the newly queued envelope with
  // it.
  db::Connection& c = conn->get();
  // SQLite's datetime('now', '-30 days') is UTC text, so queued_at has to hold the same text
  // format for this comparison to order correctly.
  best_effort(c,
              fmt::format("DELETE FROM chat_delivery_queue WHERE target_device_id = ? AND queued_at < datetime('now', "
                          "'-{} days')",
                          kQueueMaxAgeDays),
              target);
  // The subquery finds the first row beyond the limit, counted from the newest. With seq 1 to 501
  // and a limit of 500 it yields 1, and only that row goes. With 500 rows or fewer it yields NULL,
  // the comparison is not true, and nothing is deleted.
  best_effort(c,
              "DELETE FROM chat_delivery_queue WHERE target_device_id = ? AND seq <= (SELECT seq FROM "
              "chat_delivery_queue WHERE target_device_id = ? ORDER BY seq DESC LIMIT 1 OFFSET ?)",
              target, target, kEnvelopesPerDevice);
  // This limit spans all devices, so queueing for one can push out the oldest rows of another.
  // rowid settles the order of rows with the same queued_at.
  best_effort(c,
              "DELETE FROM chat_delivery_queue WHERE rowid NOT IN (SELECT rowid FROM chat_delivery_queue ORDER BY "
              "queued_at DESC, rowid DESC LIMIT ?)",
              kEnvelopesInAll);
  return ok();
}

Status queue_room_key_for(const db::PoolHandle& pool, const ChatRoomKeyPayload& frame) {
  auto conn = pool->acquire();
  if (!conn) return fail(fmt::format("begin key queue txn: {}", conn.error()));
  {
    auto tx = db::Transaction::begin(conn->get());
    if (!tx) return fail(fmt::format("begin key queue txn: {}", tx.error()));
    auto seq = db::query_scalar<std::int64_t>(
        conn->get(), "SELECT COALESCE(MAX(seq), 0) + 1 FROM chat_room_key_queue WHERE for_device_id = ?", 0,
        frame.for_device_id);
    if (!seq) return fail(fmt::format("read key queue seq: {}", seq.error()));
    // When the conflict clause skips the insert, the statement still succeeds, the seq just
    // computed goes unused and the caller sees success. A key of another epoch is a separate row.
    auto inserted = conn->get().execute(
        "INSERT INTO chat_room_key_queue (id, for_device_id, seq, room_id, key_epoch, sealed_key_b64, "
        "sender_device_id) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(for_device_id, room_id, key_epoch) DO NOTHING",
        queue_row_id(frame.for_device_id, *seq), frame.for_device_id, *seq, frame.room_id, frame.epoch,
        frame.sealed_key_b64, frame.sender_device_id);
    if (!inserted) return fail(fmt::format("queue room key for offline: {}", inserted.error()));
    if (auto committed = tx->commit(); !committed)
      return fail(fmt::format("commit key queue txn: {}", committed.error()));
  }
  db::Connection& c = conn->get();
  best_effort(c,
              fmt::format("DELETE FROM chat_room_key_queue WHERE for_device_id = ? AND queued_at < datetime('now', "
                          "'-{} days')",
                          kQueueMaxAgeDays),
              frame.for_device_id);
  // Works as in the envelope queue: the row at the offset and everything older goes, and a NULL
  // from a shorter queue deletes nothing.
  best_effort(c,
              "DELETE FROM chat_room_key_queue WHERE for_device_id = ? AND seq <= (SELECT seq FROM "
              "chat_room_key_queue WHERE for_device_id = ? ORDER BY seq DESC LIMIT 1 OFFSET ?)",
              frame.for_device_id, frame.for_device_id, kRoomKeysPerDevice);
  return ok();
}

// Both parameters are taken by value because the coroutine outlives the caller's expressions;
// callers pass frames that sit inside a message.
asio::awaitable<void> queue_room_key_frame(HostChat host, ChatRoomKeyPayload frame) {
  auto viewing = view_of(host.server);
  const HostView view = co_await std::move(viewing);
  if (!view.pool) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto reading = run_blocking_on(blocking_pool_for(ex), [pool = view.pool] { return live_device_ids(pool); });
  const std::set<std::string> live = co_await std::move(reading);
  // An empty set means the directory could not be read or has no live row, so the key is let
  // through instead of being dropped.
  if (!live.empty() && !live.contains(frame.for_device_id)) {
    view.log->err("[LocalSync] chat room-key frame for an unknown device id, dropped");
    co_return;
  }
  auto checking = connected_now(host.server);
  if ((co_await std::move(checking)).contains(frame.for_device_id)) {
    auto sending = send_directed_frame(host.server, {frame.for_device_id}, SyncMessage::make<MessageKind::ChatRoomKey>(frame));
    // The send returns the devices it did not reach. Empty means the key was handed over and needs
    // no queue row; otherwise the key falls through to the queue like that of a device that is
    // away.
    if ((co_await std::move(sending)).empty()) co_return;
  }
  auto queueing = run_blocking_on(blocking_pool_for(ex), [pool = view.pool, frame]() -> std::optional<std::string> {
    if (auto r = queue_room_key_for(pool, frame); !r) return std::string(r.error());
    return std::nullopt;
  });
  if (auto error = co_await std::move(queueing)) {
    view.log->err(fmt::format("[LocalSync] could not queue a chat room-key frame: {}", log_text(*error)));
    co_return;
  }
  // The device may have connected between the check above and the insert. Without this its key
  // would wait for the next admission.
  auto draining = drain_those_now_connected(host.server, {frame.for_device_id});
  co_await std::move(draining);
}

asio::awaitable<void> relay_chat_envelope(HostChat host, ChatEnvelopePayload envelope) {
  auto viewing = view_of(host.server);
  const HostView view = co_await std::move(viewing);
  if (!view.pool) co_return;
  LanLog& log = *view.log;
  auto ex = co_await asio::this_coro::executor;
  auto blocking = blocking_pool_for(ex);

  auto reading = run_blocking_on(blocking, [pool = view.pool] { return live_device_ids(pool); });
  const std::set<std::string> live = co_await std::move(reading);
  // Only kept decides who is served below. The envelope itself is passed on with its target list
  // unchanged.
  std::vector<std::string> kept;
  for (const auto& t : envelope.targets)
    if (live.empty() || live.contains(t)) kept.push_back(t);
  if (kept.size() != envelope.targets.size())
    log.err(fmt::format("[LocalSync] chat envelope {} addressed {} unknown device id(s), dropped",
                        log_text(envelope.message_id), envelope.targets.size() - kept.size()));

  // Awaited before anything is forwarded, so the keys rotated on a departure are sent or queued
  // ahead of the departure envelope itself.
  if (std::find(kept.begin(), kept.end(), host.own_device_id) != kept.end()) {
    auto applying = run_blocking_on(blocking, [host, pool = view.pool, envelope] { return apply_here(host, pool, envelope); });
    Applied applied = co_await std::move(applying);
    if (applied.error) {
      log.err(fmt::format("[LocalSync] leader could not apply chat envelope {}: {}", log_text(envelope.message_id),
                          log_text(*applied.error)));
    } else if (applied.taken == EnvelopeTaken::KeyLacking || applied.taken == EnvelopeTaken::KeyDiffers) {
      // As a following device does: the room's key asked of the others (or, for an envelope that
      // does not open under the key held here, this device's key sent to its sender where this
      // member issues the room's keys), the envelope left for the sender's resend.
      if (host.context && host.context->slot<EnvelopeKeyAsks>().due(envelope.room_id, std::chrono::steady_clock::now())) {
        // Reached only when the room is due for another ask. Otherwise neither the log line nor
        // any frame goes out, and the envelope is simply not acknowledged.
        std::vector<SyncMessage> answer;
        if (applied.taken == EnvelopeTaken::KeyDiffers) {
          log.err(fmt::format("[LocalSync] chat envelope {} does not open under the room's key held here",
                              log_text(envelope.message_id)));
          auto answering = run_blocking_on(blocking, [host, pool = view.pool, envelope] {
            return answer_unopened_envelope(*host.context, pool, envelope, host.own_device_id);
          });
          answer = co_await std::move(answering);
        } else {
          answer.push_back(SyncMessage::make<MessageKind::ChatRoomKeyRequest>(
              ChatRoomKeyRequestPayload{envelope.room_id, host.own_device_id}));
        }
        // A key is meant for one device and takes the key path with its queue; any other answer is
        // broadcast to the connected devices and is not queued here.
        for (auto& m : answer) {
          if (auto* key = m.get<MessageKind::ChatRoomKey>()) {
            auto handing = queue_room_key_frame(host, *key);
            co_await std::move(handing);
          } else {
            auto asking = broadcast_sync_message(host.server, m);
            (void)co_await std::move(asking);
          }
        }
      }
    } else if (applied.taken != EnvelopeTaken::Ignored) {
      // The page hears only of real changes. A row already held goes straight to the
      // acknowledgement.
      if (applied.taken == EnvelopeTaken::Changed) {
        if (host.emit_events && host.context) {
          host.context->emit("sync://data-updated", {{"entityType", "chat_message"}, {"id", envelope.message_id}});
          if (applied.mention_sender)
            host.context->emit("chat://mention",
                               {{"roomId", envelope.room_id},
                                {"messageId", envelope.message_id},
                                {"roomTitle", envelope.room_title ? nlohmann::ordered_json(*envelope.room_title)
                                                                  : nlohmann::ordered_json()},
                                {"senderUserId", *applied.mention_sender}});
        }
      }
      // A row held here already is acknowledged too, so that its sender stops sending it.
      auto acking = send_directed_frame(
          host.server, {envelope.sender_device_id},
          SyncMessage::make<MessageKind::ChatAck>(
              ChatAckPayload{envelope.message_id, host.own_device_id, envelope.sender_device_id}));
      (void)co_await std::move(acking);
      // Empty unless a departure was applied. Each key frame names its own device, so each is
      // delivered or queued separately; other kinds of message are skipped.
      for (auto& m : applied.rotated) {
        auto* key = m.get<MessageKind::ChatRoomKey>();
        if (!key) continue;
        auto queueing = queue_room_key_frame(host, *key);
        co_await std::move(queueing);
      }
    }
  }

  std::vector<std::string> connected, offline;
  // Read afresh here, because applying and handing out keys may have taken a while and devices may
  // have come or gone.
  auto checking = connected_now(host.server);
  const std::set<std::string> now = co_await std::move(checking);
  for (auto& t : kept) {
    // This device had its turn above. With targets A, B and C, where A is this device and only B
    // is connected, B is sent to and C queued; if the send reports B as not reached, B joins C in
    // offline.
    if (t == host.own_device_id) continue;
    (now.contains(t) ? connected : offline).push_back(t);
  }
  if (!connected.empty()) {
    auto sending = send_directed_frame(host.server, connected, SyncMessage::make<MessageKind::ChatEnvelope>(envelope));
    for (auto& left : co_await std::move(sending)) offline.push_back(std::move(left));
  }
  if (offline.empty()) co_return;
  // One blocking job covers all the targets, but each gets its own transaction, so a failure for
  // one leaves the rows of the others in place.
  auto queueing = run_blocking_on(blocking, [pool = view.pool, offline, envelope] {
    std::vector<std::pair<std::string, std::string>> failures;
    for (const auto& target : offline)
      if (auto r = queue_envelope_for(pool, target, envelope); !r) failures.emplace_back(target, std::string(r.error()));
    return failures;
  });
  const auto failures = co_await std::move(queueing);
  for (const auto& [target, error] : failures)
    log.err(fmt::format("[LocalSync] could not queue chat envelope {} for {}: {}", log_text(envelope.message_id),
                        log_text(target), log_text(error)));
  // Targets whose row could not be written have nothing new to drain. The relay does not retry
  // them.
  std::erase_if(offline, [&](const std::string& t) {
    return std::any_of(failures.begin(), failures.end(), [&](const auto& f) { return f.first == t; });
  });
  auto draining = drain_those_now_connected(host.server, offline);
  co_await std::move(draining);
}

asio::awaitable<void> take_room_key_frame(HostChat host, SyncMessage message) {
  auto viewing = view_of(host.server);
  const HostView view = co_await std::move(viewing);
  if (!view.pool || !host.context) co_return;
  auto ex = co_await asio::this_coro::executor;
  // A request is not a ChatRoomKey, so frame is null for it and it goes on to be answered below.
  if (auto* frame = message.get<MessageKind::ChatRoomKey>(); frame && frame->for_device_id != host.own_device_id) {
    auto queueing = queue_room_key_frame(host, *frame);
    co_await std::move(queueing);
    co_return;
  }
  // The job captures a copy of message, because the original is still needed after the await to
  // tell a request from a key and to pass it on.
  auto taking = run_blocking_on(blocking_pool_for(ex), [host, pool = view.pool, message] {
    return take_room_key_message(*host.context, pool, message, host.own_device_id, host.emit_events);
  });
  // Taking a message in can yield keys for other devices and envelopes. Both go through the same
  // relay paths as frames from outside, including their queues.
  for (auto& answer : co_await std::move(taking)) {
    if (auto* key = answer.get<MessageKind::ChatRoomKey>()) {
      auto queueing = queue_room_key_frame(host, *key);
      co_await std::move(queueing);
    } else if (auto* envelope = answer.get<MessageKind::ChatEnvelope>()) {
      auto relaying = relay_chat_envelope(host, *envelope);
      co_await std::move(relaying);
    }
  }
  // A key addressed to this device ends here; only a request travels further, and it does so after
  // this device's own answers have been handed out.
  if (!message.get<MessageKind::ChatRoomKeyRequest>()) co_return;
  // The other devices may hold the key this device lacks, or issue it.
  auto relaying = relay_sync_message(host.server, std::move(message));
  co_await std::move(relaying);
}

namespace {

HostChat host_of(const AdmissionSetup& setup) {
  return HostChat{setup.app ? setup.app->context : nullptr, setup.server_state, setup.device_id, true};
}

// Adapts the relay to the handler's Status result. Relay problems are logged where they occur, so
// the status returned is ok.
asio::awaitable<Status> envelope_frame(HostChat host, ChatEnvelopePayload envelope) {
  auto relaying = relay_chat_envelope(std::move(host), std::move(envelope));
  co_await std::move(relaying);
  co_return ok();
}

asio::awaitable<Status> room_key_frame(HostChat host, SyncMessage message) {
  auto taking = take_room_key_frame(std::move(host), std::move(message));
  co_await std::move(taking);
  co_return ok();
}

}  // namespace

// Without an app context no handler is set and work is left as it was.
void add_host_chat_work(const AdmissionSetup& setup, LeaderWork& work) {
  if (!setup.app || !setup.app->context) return;
  // Each frame handler holds its own copy of host, so it does not depend on setup staying alive.
  const HostChat host = host_of(setup);
  // The payload pointer is dereferenced unchecked: this handler must be called only with a
  // ChatEnvelope frame.
  work.chat_envelope = [host](const LeaderFrame& f) {
    return envelope_frame(host, *f.message.get<MessageKind::ChatEnvelope>());
  };
  work.chat_room_key = [host](const LeaderFrame& f) { return room_key_frame(host, f.message); };
  // Needs nothing from host. The acknowledging device is the target whose outbox row is cleared,
  // so rows for the message's other targets are not addressed by this call.
  work.clear_outbox_entry = [](const db::PoolHandle& pool, const std::string& message_id,
                               const std::string& by_device_id) {
    return clear_outbox_entry(pool, message_id, by_device_id);
  };
}

}  // namespace kalvoro::chat
