#include "replication/peer_connection.hpp"

// g++ 12 pairs the coroutine frame's sized delete with the wrong allocation function when it
// inlines Asio's awaitable frames at -O2; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include <atomic>

#include "core/time.hpp"
#include "replication/attachment_work.hpp"
#include "replication/relay_rules.hpp"
#include "replication/routing.hpp"
#include "replication/snapshot_serving.hpp"
#include "replication/spawn.hpp"

namespace kalvoro::local_sync {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using namespace boost::asio::experimental::awaitable_operators;

std::uint64_t next_connection_number() {
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}

namespace {

// Everything the loop waits for arrives as one of these, through one channel: only the pumps below
// wait on several things at once, and they are stopped only when the connection ends anyway.
struct Event {
  enum class Kind { Text, Binary, End, ReadError, Superseded, ServerClosing, Queued, QueueClosed, Relayed, Lagged,
                    RelayClosed, AttachmentPull };
  Kind kind = Kind::End;
  std::string text;
  std::uint64_t skipped = 0;
  CloseReason reason = CloseReason::KeyReplaced;  // of ServerClosing
};

using Events = Sender<Event>;
using Stop = BroadcastSender<Unit>;

// Delivers one event unless the connection is ending; false: stop pumping.
asio::awaitable<bool> deliver(Events& events, BroadcastReceiver<Unit>& stop, Event event) {
  auto sent = co_await (events.send(std::move(event), asio::as_tuple(asio::use_awaitable)) || stop.any());
  if (sent.index() == 1) co_return false;
  auto [ec, taken] = std::get<0>(sent);
  co_return !ec && taken;
}

asio::awaitable<void> read_frames(WsStream& ws, Events events, BroadcastReceiver<Unit> stop, Sender<Unit> finished) {
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    Event e;
    if (ec == websocket::error::closed || ec == asio::error::eof) {
      e.kind = Event::Kind::End;
    } else if (ec) {
      e.kind = Event::Kind::ReadError;
      e.text = ec.message();
    } else if (ws.got_text()) {
      e.kind = Event::Kind::Text;
      e.text = beast::buffers_to_string(buffer.data());
    } else {
      e.kind = Event::Kind::Binary;
    }
    const bool last = e.kind == Event::Kind::End || e.kind == Event::Kind::ReadError;
    if (!co_await deliver(events, stop, std::move(e)) || last) break;
  }
  finished.offer(Unit{});
}

asio::awaitable<void> pump_close_handle(std::shared_ptr<Notify> close, Events events, BroadcastReceiver<Unit> stop,
                                        Sender<Unit> finished) {
  auto woke = co_await (close->notified(asio::as_tuple(asio::use_awaitable)) || stop.any());
  if (woke.index() == 0) {
    Event e{Event::Kind::Superseded, {}, 0};
    co_await deliver(events, stop, std::move(e));
  }
  finished.offer(Unit{});
}

// A missed value or the end still drops the connection; the reason is then the key's.
asio::awaitable<CloseReason> close_reason(BroadcastReceiver<CloseReason>& signal) {
  auto pending = signal.recv();
  auto got = co_await std::move(pending);
  co_return std::holds_alternative<CloseReason>(got) ? std::get<CloseReason>(got) : CloseReason::KeyReplaced;
}

asio::awaitable<void> pump_close_signal(BroadcastReceiver<CloseReason> signal, Events events,
                                        BroadcastReceiver<Unit> stop, Sender<Unit> finished) {
  auto woke = co_await (close_reason(signal) || stop.any());
  if (woke.index() == 0) {
    Event e{Event::Kind::ServerClosing, {}, 0, std::get<0>(woke)};
    co_await deliver(events, stop, std::move(e));
  }
  finished.offer(Unit{});
}

asio::awaitable<void> pump_queue(Receiver<std::string> queue, Events events, BroadcastReceiver<Unit> stop,
                                 Sender<Unit> finished) {
  for (;;) {
    auto got = co_await (queue.recv(asio::as_tuple(asio::use_awaitable)) || stop.any());
    if (got.index() == 1) break;
    auto [ec, text] = std::move(std::get<0>(got));
    // Named first: a temporary inside a co_await expression is not safe with this compiler.
    Event e{ec || !text ? Event::Kind::QueueClosed : Event::Kind::Queued, {}, 0};
    if (e.kind == Event::Kind::Queued) e.text = std::move(*text);
    const bool delivered = co_await deliver(events, stop, std::move(e));
    if (!delivered || ec || !text) break;
  }
  finished.offer(Unit{});
}

asio::awaitable<void> pump_relay(BroadcastReceiver<std::string> relay, Events events, BroadcastReceiver<Unit> stop,
                                 Sender<Unit> finished) {
  for (;;) {
    // The operators flatten the received variant: a text, a lag, the end, then the stop.
    auto got = co_await (relay.recv() || stop.any());
    if (got.index() == 3) break;
    Event e;
    if (got.index() == 0) {
      e = Event{Event::Kind::Relayed, std::move(std::get<0>(got)), 0};
    } else if (got.index() == 1) {
      e = Event{Event::Kind::Lagged, {}, std::get<1>(got).skipped};
    } else {
      e = Event{Event::Kind::RelayClosed, {}, 0};
    }
    const bool last = e.kind != Event::Kind::Relayed;
    if (!co_await deliver(events, stop, std::move(e)) || last) break;
  }
  finished.offer(Unit{});
}

// The pull of missing attachments: at once, then every period.
asio::awaitable<void> pump_attachment_pull(Events events, BroadcastReceiver<Unit> stop, Sender<Unit> finished) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (bool first = true;; first = false) {
    if (!first) {
      timer.expires_after(kAttachmentPullInterval);
      auto woke = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || stop.any());
      if (woke.index() == 1) break;
    }
    Event e{Event::Kind::AttachmentPull, {}, 0};
    if (!co_await deliver(events, stop, std::move(e))) break;
  }
  finished.offer(Unit{});
}

asio::awaitable<beast::error_code> send_frame(WsStream& ws, const std::string& text) {
  ws.text(true);
  auto [ec, n] = co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return ec;
}

asio::awaitable<void> serve(WsStream& ws, AdmittedPeer peer, BroadcastReceiver<CloseReason> close_signal,
                            AdmissionSetup setup, LeaderMessageHandler handler) {
  LanLog& log = *setup.app->log;
  const HandshakePayload& hs = peer.handshake;
  const std::string id = hs.device_id;
  const std::uint64_t number = next_connection_number();
  // What a snapshot request on this connection may be served, from its handshake.
  const SnapshotGrantScope snapshot_grant(ws, snapshot_grant_of(peer));
  auto close = std::make_shared<Notify>();
  {
    auto pending = setup.server_state->write();
    auto s = co_await std::move(pending);
    std::erase_if(s->admission_refusals, [&](const AdmissionRefusal& r) { return r.device_id == id; });
    if (auto it = s->current.find(id); it != s->current.end()) {
      log.out(fmt::format("[LocalSync] {} connected again; closing its older connection", log_text(id)));
      it->second.close->notify_one();
    }
    s->current[id] = CurrentConnection{close, number};
    ConnectedDevice record;
    record.device_id = id;
    // The user is the verified one when the directory vouched for it.
    record.user_id = peer.verified_user_id ? peer.verified_user_id : hs.user_id;
    record.connected_at = utc_timestamp_now(*setup.app->context->clock);
    record.device_name = hs.device_name;
    if (hs.user_display_name) record.user_display_name = clean_display_name(*hs.user_display_name);
    record.last_sync_version = hs.last_sync_version;
    record.supports_encryption = hs.supports_encryption;
    s->connected[id] = std::move(record);
    log.out(fmt::format("[LocalSync] Client registered: {} ({})", log_text(id),
                        hs.device_name ? "\"" + log_text(*hs.device_name) + "\"" : std::string("no name")));
  }
  BroadcastReceiver<std::string> relay;
  {
    auto pending = setup.server_state->read();
    auto s = co_await std::move(pending);
    relay = s->relay.subscribe();
  }
  auto [queue_tx, queue_rx] = make_channel<std::string>(kConnectionQueueSlots);
  {
    auto pending = setup.server_state->write();
    auto s = co_await std::move(pending);
    if (auto it = s->current.find(id); it != s->current.end() && it->second.number == number) {
      s->connected[id].queue = std::move(queue_tx);
    }
  }
  queue_tx = Sender<std::string>();  // the record's sender is the only one left
  // Queued room keys and envelopes go out through the queue just installed, beside the loop.
  if (setup.app->drain_device_queues) {
    const auto drain_executor = co_await asio::this_coro::executor;
    spawn_detached(drain_executor, setup.app->drain_device_queues(setup.server_state, id, setup.device_id), setup.app->log,
                   "device queue drain");
  }
  {
    auto roster = broadcast_peer_roster(setup.device_id, setup.server_state, setup.sync_state);
    co_await std::move(roster);
  }
  // A joiner by invite code cannot seal an answer before its keys come with the snapshot: it is
  // asked once they have gone out (snapshot serving).
  if (peer.route != AdmissionRoute::ByInviteCode) {
    auto asking = ask_peer_for_changes_now(setup.app, id, setup.server_state, ws, log);
    co_await std::move(asking);
  }

  // The pumps, and the reader, which alone touches the read half.
  const auto executor = co_await asio::this_coro::executor;
  Stop stop{1};
  auto [events_tx, events] = make_channel<Event>(1);
  auto [finished_tx, finished] = make_channel<Unit>(8);
  asio::co_spawn(executor, read_frames(ws, events_tx, stop.subscribe(), finished_tx), asio::detached);
  asio::co_spawn(executor, pump_close_handle(close, events_tx, stop.subscribe(), finished_tx), asio::detached);
  asio::co_spawn(executor, pump_close_signal(std::move(close_signal), events_tx, stop.subscribe(), finished_tx),
                 asio::detached);
  asio::co_spawn(executor, pump_queue(std::move(queue_rx), events_tx, stop.subscribe(), finished_tx), asio::detached);
  asio::co_spawn(executor, pump_relay(std::move(relay), events_tx, stop.subscribe(), finished_tx), asio::detached);
  int pumps = 5;
  // The attachment transfers of this connection, found by the leader's handling through the stream.
  const ConnectionInbox attachments(ws);
  const auto missing_attachments = std::make_shared<MissingAttachments>();
  if (setup.attachments) {
    asio::co_spawn(executor, pump_attachment_pull(events_tx, stop.subscribe(), finished_tx), asio::detached);
    ++pumps;
  }
  events_tx = Sender<Event>();
  finished_tx = Sender<Unit>();

  using K = Event::Kind;
  for (bool running = true; running;) {
    auto [ec, got] = co_await events.recv(asio::as_tuple(asio::use_awaitable));
    if (ec || !got) break;
    Event& e = *got;
    switch (e.kind) {
      case K::Text: {
        if (!handler) break;
        auto handled = co_await handler(id, std::move(e.text), ws);
        if (!handled) {
          log.err(fmt::format("[LocalSync] Error handling message from {}: {}", log_text(id), log_text(handled.error())));
          if (std::string_view(handled.error()).starts_with(kStaleKeyErrorPrefix)) {
            log.out(fmt::format("[LocalSync] dropping {} so it reconnects and picks up the current key", log_text(id)));
            running = false;
          }
        }
        break;
      }
      case K::Binary:
      case K::QueueClosed:
        break;
      case K::End:
        log.out(fmt::format("[LocalSync] Client disconnected: {}", log_text(id)));
        running = false;
        break;
      case K::ReadError:
        log.err(fmt::format("[LocalSync] Read error from {}: {}", log_text(id), e.text));
        running = false;
        break;
      case K::Superseded:
        log.out(fmt::format("[LocalSync] closing an older connection of {}: it connected again", log_text(id)));
        running = false;
        break;
      case K::ServerClosing:
        switch (e.reason) {
          case CloseReason::Revoked:
            log.out(fmt::format("[LocalSync] a device was revoked; dropping {} so its admission is checked again",
                                log_text(id)));
            break;
          case CloseReason::KeyReplaced:
            log.out(fmt::format("[LocalSync] org key replaced; dropping {} so it reconnects and rekeys", log_text(id)));
            break;
        }
        running = false;
        break;
      case K::Queued:
        if (auto sent = co_await send_frame(ws, e.text)) {
          log.err(fmt::format("[LocalSync] directed send to {} failed: {}", log_text(id), sent.message()));
          running = false;
        }
        break;
      case K::Relayed:
        if (auto sent = co_await send_frame(ws, e.text)) {
          log.err(fmt::format("[LocalSync] Failed to send broadcast to {}: {}", log_text(id), sent.message()));
          running = false;
        }
        break;
      case K::Lagged:
        log.err(fmt::format(
            "[LocalSync] Broadcast lagged for {} by {} frames; dropping the connection so it reconnects and catches up",
            log_text(id), e.skipped));
        running = false;
        break;
      case K::RelayClosed:
        running = false;
        break;
      case K::AttachmentPull: {
        auto pulling = pull_attachments_from_follower(setup, id, ws, missing_attachments);
        co_await std::move(pulling);
        break;
      }
    }
  }

  {
    auto pending = setup.server_state->write();
    auto s = co_await std::move(pending);
    if (auto it = s->current.find(id); it != s->current.end() && it->second.number == number) {
      s->current.erase(it);
      s->connected.erase(id);
      s->catch_up_asks.erase(id);
    }
  }
  // End the pumps and the reader, and wait for them: the reader holds the stream. The stop is closed
  // rather than sent: a wait that took a sent stop but lost its race would throw it away, and the
  // pump's next wait would then never end; every wait sees a closed one.
  stop = Stop();
  error_code ignored;
  beast::get_lowest_layer(ws).socket().close(ignored);
  for (int ended = 0; ended < pumps;) {
    auto [ec, got] = co_await finished.recv(asio::as_tuple(asio::use_awaitable));
    if (ec || !got) break;
    ++ended;
  }
}

}  // namespace

AfterAdmission serve_admitted_peers(AdmissionSetup setup, LeaderMessageHandler handler) {
  return [setup = std::move(setup), handler = std::move(handler)](WsStream& ws, AdmittedPeer peer,
                                                                  BroadcastReceiver<CloseReason> close_signal) {
    return serve(ws, std::move(peer), std::move(close_signal), setup, handler);
  };
}

}  // namespace kalvoro::local_sync
