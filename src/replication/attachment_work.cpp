/*
 * Asks the peer on a connection for attachments this device lacks, answers the peer's own requests
 * in chunks, and stores what arrives. Both roles follow one path: a look for missing ids on the
 * blocking pool, a request frame per id, then chunks fed to an AttachmentInbox until one completes
 * and goes to the store. The host role finds its inbox through a process-wide map keyed by stream
 * address, so a ConnectionInbox must exist for the stream beforehand; the follower role carries
 * inbox, store and pool in FollowerAttachments. Failed looks and stores are only logged, while the
 * host role reports failed answer writes as a Status.
 */
#include "replication/attachment_work.hpp"

// g++ 12 pairs the coroutine frame's sized delete with the wrong allocation function when it
// inlines Asio's awaitable frames at -O2; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <map>
#include <mutex>

#include "core/blocking.hpp"
#include "replication/routing.hpp"
#include "replication/sealed_frame.hpp"

namespace kalvoro::local_sync {

namespace {

// Guards the map below, not the inboxes it points to. Being a function-local static, it is built
// on first use, whichever thread comes first.
std::mutex& inboxes_mutex() {
  static std::mutex m;
  return m;
}

// Call only with inboxes_mutex() held. Shared ownership lets a coroutine that already looked up
// its inbox go on using it after the entry is erased.
std::map<const WsStream*, std::shared_ptr<AttachmentInbox>>& inboxes() {
  static std::map<const WsStream*, std::shared_ptr<AttachmentInbox>> m;
  return m;
}

// By value: the caller's temporaries are gone by the time the write is awaited.
asio::awaitable<bool> write_text(WsStream& ws, std::string text, LanLog& log, std::string failed) {
  ws.text(true);
  // as_tuple delivers a write error as `ec` instead of throwing, so callers get a plain false and
  // decide whether to go on.
  auto [ec, n] = co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) log.err(fmt::format("{}{}", failed, ec.message()));
  co_return !ec;
}

// What the blocking pool hands back (its results must be default constructible).
struct Missing {
  std::vector<std::string> ids;
  std::string error;
};
struct Served {
  // Empty both when there is nothing to serve and when reading failed; only a failure also fills
  // `error`.
  std::optional<std::vector<AttachmentChunkPayload>> chunks;
  std::string error;
};
struct Stored {
  std::string error;  // empty: stored
};

// Database work runs on the blocking pool so it does not hold up the connection's executor. The
// lambda owns copies of the shared pointers, which keeps the store and the look state alive for
// the job. The look state has no lock of its own, so two calls sharing one `missing` must not
// overlap.
asio::awaitable<Missing> missing_on_pool(std::shared_ptr<db::SqlAttachmentStore> store, db::PoolHandle pool,
                                         std::shared_ptr<MissingAttachments> missing) {
  const auto ex = co_await asio::this_coro::executor;
  auto listing = run_blocking_on(blocking_pool_for(ex), [store, pool, missing]() {
    Missing out;
    auto ids = missing->look(pool, *store);
    if (ids) {
      out.ids = std::move(*ids);
    } else {
      out.error = ids.error();
    }
    return out;
  });
  co_return co_await std::move(listing);
}

asio::awaitable<Served> serve_on_pool(std::shared_ptr<db::SqlAttachmentStore> store, db::PoolHandle pool,
                                      std::string id) {
  const auto ex = co_await asio::this_coro::executor;
  auto serving = run_blocking_on(blocking_pool_for(ex), [store, pool, id]() {
    Served out;
    auto chunks = serve_attachment(*store, pool, id);
    if (chunks) {
      out.chunks = std::move(*chunks);
    } else {
      out.error = chunks.error();
    }
    return out;
  });
  co_return co_await std::move(serving);
}

// The job and the caller share one const assembly: the bytes are not copied, and the caller can
// still read the id for its log line after the job ends.
asio::awaitable<Stored> store_on_pool(std::shared_ptr<db::SqlAttachmentStore> store, db::PoolHandle pool,
                                      std::shared_ptr<const AttachmentAssembly> transfer) {
  const auto ex = co_await asio::this_coro::executor;
  auto storing = run_blocking_on(blocking_pool_for(ex), [store, pool, transfer]() {
    Stored out;
    if (auto done = store_received_attachment(*transfer, pool, *store); !done) out.error = done.error();
    return out;
  });
  co_return co_await std::move(storing);
}

// What read() yields is released when this coroutine ends, so callers keep just the pool handle
// during long database and socket waits.
asio::awaitable<db::PoolHandle> server_pool(const SharedServerState& server) {
  auto pending = server->read();
  auto s = co_await std::move(pending);
  co_return s->pool;
}

// The inbox's verdict on one chunk, logged; the complete transfer when there is one to store.
std::shared_ptr<const AttachmentAssembly> take_chunk(AttachmentInbox& inbox, const AttachmentChunkPayload& chunk,
                                                    const std::string& peer, LanLog& log, std::string_view bad) {
  auto taken = inbox.take(chunk);
  using O = AttachmentInbox::Outcome;
  // Null means there is nothing to store, not that something failed: an ordinary Partial gives it
  // too. An unrequested answer of 40 chunks logs one line, for index 0, and drops the other 39
  // silently.
  switch (taken.outcome) {
    case O::NotAsked:
      // One line per answer, not per chunk.
      if (chunk.chunk_index == 0)
        log.err(fmt::format("[LocalSync] dropping attachment chunks for {} from {}: not asked for on this connection",
                            log_text(chunk.attachment_id), log_text(peer)));
      return nullptr;
    case O::TooMany:
      log.err(fmt::format("[LocalSync] {} has {} unfinished attachment transfers; refusing another", log_text(peer),
                          inbox.unfinished()));
      return nullptr;
    case O::Refused:
      log.err(fmt::format("{}{}: {}", bad, log_text(chunk.attachment_id), taken.error));
      return nullptr;
    case O::Partial:
      return nullptr;
    case O::Complete:
      // Relies on the inbox filling `transfer` whenever the outcome is Complete. The inbox has let
      // go of the transfer by now, so this pointer is its sole owner.
      return std::make_shared<const AttachmentAssembly>(std::move(*taken.transfer));
  }
  return nullptr;
}

}  // namespace

// Assignment replaces an inbox already registered under this address, so a connection starts with
// no requests or partial bytes carried over. Keep one ConnectionInbox per stream: the first of two
// to be destroyed would erase the entry for both.
ConnectionInbox::ConnectionInbox(const WsStream& stream) : stream_(&stream) {
  std::lock_guard lock(inboxes_mutex());
  inboxes()[stream_] = std::make_shared<AttachmentInbox>();
}

// Erasing the entry keeps a later stream at the same address from picking up this connection's
// requests.
ConnectionInbox::~ConnectionInbox() {
  std::lock_guard lock(inboxes_mutex());
  inboxes().erase(stream_);
}

// Null when no ConnectionInbox is registered for the stream; callers check for that. The stream
// serves purely as a key here.
std::shared_ptr<AttachmentInbox> ConnectionInbox::of(const WsStream& stream) {
  std::lock_guard lock(inboxes_mutex());
  auto it = inboxes().find(&stream);
  return it == inboxes().end() ? nullptr : it->second;
}

// One pass over the missing ids. `ws` is held by reference across every await, so the caller must
// keep the stream alive until the pass ends.
asio::awaitable<void> pull_attachments_from_follower(AdmissionSetup setup, std::string device_id, WsStream& ws,
                                                     std::shared_ptr<MissingAttachments> missing) {
  auto inbox = ConnectionInbox::of(ws);
  if (!setup.attachments || !inbox || !missing) co_return;
  LanLog& log = *setup.app->log;
  auto pooling = server_pool(setup.server_state);
  db::PoolHandle pool = co_await std::move(pooling);
  if (!pool) co_return;
  auto listing = missing_on_pool(setup.attachments, pool, std::move(missing));
  Missing lacking = co_await std::move(listing);
  if (!lacking.error.empty()) {
    log.err(fmt::format("[LocalSync] could not compute missing attachments: {}", lacking.error));
    co_return;
  }
  for (auto& id : lacking.ids) {
    // Skips only transfers that have begun. If A and B were asked for and only A has a chunk so
    // far, the next pass asks for B again and leaves A alone.
    if (inbox->receiving(id)) continue;
    auto sealing = seal_for_peer(setup.server_state,
                                 SyncMessage::make<MessageKind::AttachmentRequest>(AttachmentRequestPayload{id}));
    auto sealed = co_await std::move(sealing);
    // A request that cannot be sealed skips just this id; the rest are still tried.
    if (!sealed) {
      log.err(fmt::format("[LocalSync] not requesting attachment: {}", sealed.error()));
      continue;
    }
    // Marked before the write is awaited, because the answer may be handled while this coroutine
    // is suspended, and chunks for an unmarked id are dropped as NotAsked.
    inbox->asked(id);
    auto writing = write_text(ws, serialize_sync_message(*sealed), log,
                              fmt::format("[LocalSync] failed to request attachment from {}: ", log_text(device_id)));
    // A failed write ends the pass. The remaining ids are still absent from the store, so a later
    // look lists them again.
    if (!co_await std::move(writing)) co_return;
  }
}

// Fails only when an answer cannot be written or a not-found reply cannot be sealed. Refused
// chunks and failed stores are logged and return ok. `message` and `ws` must outlive the
// coroutine.
asio::awaitable<Status> handle_follower_attachment_frame(AdmissionSetup setup, std::string peer,
                                                         const SyncMessage& message, WsStream& ws) {
  LanLog& log = *setup.app->log;
  if (const auto* request = message.get<MessageKind::AttachmentRequest>()) {
    const std::string id = request->attachment_id;
    // Stays empty without a store, when the id is not served, or after an error. In all three
    // cases the peer gets AttachmentNotFound, which lets it forget the request instead of waiting.
    std::optional<std::vector<AttachmentChunkPayload>> chunks;
    if (setup.attachments) {
      auto pooling = server_pool(setup.server_state);
      db::PoolHandle pool = co_await std::move(pooling);
      auto serving = serve_on_pool(setup.attachments, pool, id);
      Served served = co_await std::move(serving);
      if (!served.error.empty())
        log.err(fmt::format("[LocalSync] failed to serve attachment {}: {}", log_text(id), served.error));
      chunks = std::move(served.chunks);
    }
    if (!chunks) {
      // Sealed like any other frame once the practice holds its key.
      auto sealing = seal_for_peer(setup.server_state,
                                   SyncMessage::make<MessageKind::AttachmentNotFound>(AttachmentRequestPayload{id}));
      auto sealed = co_await std::move(sealing);
      if (!sealed) co_return fail(sealed.error());
      const std::string text = serialize_sync_message(*sealed);
      ws.text(true);
      auto [ec, n] = co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) co_return fail(fmt::format("Failed to send attachment not found: {}", ec.message()));
      co_return ok();
    }
    log.out(fmt::format("[LocalSync] serving attachment {} to {} ({} chunks)", log_text(id), log_text(peer),
                        chunks->size()));
    // Each write is awaited before the next chunk is sealed, so chunks leave in index order with
    // one write pending from this loop. The chunks are moved from and cannot be reused afterwards.
    for (auto& chunk : *chunks) {
      auto sealing = seal_for_peer(setup.server_state, SyncMessage::make<MessageKind::AttachmentChunk>(std::move(chunk)));
      auto sealed = co_await std::move(sealing);
      // A sealing failure ends the answer but returns ok, unlike the not-found reply above, where
      // it is returned as an error.
      if (!sealed) {
        log.err(fmt::format("[LocalSync] refusing to serve attachment unsealed: {}", sealed.error()));
        co_return ok();
      }
      const std::string text = serialize_sync_message(*sealed);
      ws.text(true);
      auto [ec, n] = co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) co_return fail(fmt::format("Failed to send attachment chunk: {}", ec.message()));
    }
    co_return ok();
  }
  auto inbox = ConnectionInbox::of(ws);
  if (const auto* gone = message.get<MessageKind::AttachmentNotFound>()) {
    if (inbox) inbox->not_found(gone->attachment_id);
    co_return ok();
  }
  const auto* chunk = message.get<MessageKind::AttachmentChunk>();
  // Messages of any other kind also end here, ignored with ok.
  if (!chunk || !setup.attachments || !inbox) co_return ok();
  auto complete = take_chunk(*inbox, *chunk, peer, log, "[LocalSync] bad attachment chunk from follower for ");
  if (!complete) co_return ok();
  auto pooling = server_pool(setup.server_state);
  db::PoolHandle pool = co_await std::move(pooling);
  // The transfer has already left the inbox, so a failed store discards its bytes; the id stays
  // missing and can be requested again.
  auto storing = store_on_pool(setup.attachments, pool, complete);
  Stored stored = co_await std::move(storing);
  if (stored.error.empty()) {
    log.out(fmt::format("[LocalSync] attachment {} pulled from follower", log_text(complete->attachment_id())));
  } else {
    log.err(fmt::format("[LocalSync] failed to store pulled attachment {}: {}", log_text(complete->attachment_id()),
                        stored.error));
  }
  co_return ok();
}

namespace {

// Sealed with the session's key copy; `plain_without_key`: sent plain when there is none or sealing fails.
std::optional<std::string> follower_text(const FollowerAttachments& side, const std::optional<crypto::Key32>& key,
                                         SyncMessage message) {
  // Without a value the caller must send nothing.
  switch (classify_outgoing(message.kind(), key.has_value())) {
    case Outgoing::Refuse:
      return std::nullopt;
    case Outgoing::SendPlain:
      return serialize_sync_message(message);
    case Outgoing::Seal:
      break;
  }
  // Dereferencing `key` relies on classify_outgoing answering Seal only when told a key is
  // present.
  auto sealed = encrypt_sync_message(key->view(), side.org_hash, message);
  // A frame that fails to seal yields no text, so it is never sent plain from here.
  if (sealed) return serialize_sync_message(*sealed);
  side.log->err(fmt::format("[LocalSync] refusing to send an attachment frame unsealed: {}", sealed.error()));
  return std::nullopt;
}

}  // namespace

// The follower's counterpart of the host's pull. It asks for nothing until the session has a key,
// and `side`, `key` and `ws` are references that must outlive it.
asio::awaitable<void> sweep_attachments_from_host(FollowerAttachments& side, const std::optional<crypto::Key32>& key,
                                                 WsStream& ws) {
  if (!side.store || !side.pool || !key || !side.missing) co_return;
  auto listing = missing_on_pool(side.store, side.pool, side.missing);
  Missing missing = co_await std::move(listing);
  if (!missing.error.empty()) {
    side.log->err(fmt::format("[LocalSync] could not compute missing attachments: {}", missing.error));
    co_return;
  }
  for (auto& id : missing.ids) {
    if (side.inbox.receiving(id)) continue;
    auto text = follower_text(side, key, SyncMessage::make<MessageKind::AttachmentRequest>(AttachmentRequestPayload{id}));
    // Ends the whole sweep rather than skipping one id, since every request here uses the same
    // session key.
    if (!text) co_return;
    // Marked before the write for the same reason as in the host's pull: the answer must find its
    // id already asked for.
    side.inbox.asked(id);
    auto writing = write_text(ws, *text, *side.log, "[LocalSync] failed to request attachment: ");
    if (!co_await std::move(writing)) co_return;
  }
}

// Returns no status: write failures are logged by write_text and simply end the answer.
asio::awaitable<void> handle_host_attachment_frame(FollowerAttachments& side, const std::optional<crypto::Key32>& key,
                                                  WsStream& ws, const SyncMessage& message) {
  if (!side.store) co_return;
  LanLog& log = *side.log;
  if (const auto* request = message.get<MessageKind::AttachmentRequest>()) {
    // Without a key or pool the request goes unanswered; not even a not-found reply is sent.
    if (!key || !side.pool) co_return;
    const std::string id = request->attachment_id;
    auto serving = serve_on_pool(side.store, side.pool, id);
    Served served = co_await std::move(serving);
    if (!served.error.empty()) log.err(fmt::format("[LocalSync] failed to serve attachment {}: {}", log_text(id), served.error));
    if (!served.chunks) {
      auto text = follower_text(side, key, SyncMessage::make<MessageKind::AttachmentNotFound>(AttachmentRequestPayload{id}));
      if (!text) co_return;
      auto writing = write_text(ws, *text, log, "[LocalSync] failed to answer an attachment request: ");
      // The result is ignored because nothing follows this write, and a failure has already been
      // logged.
      co_await std::move(writing);
      co_return;
    }
    log.out(fmt::format("[LocalSync] serving attachment {} to the host ({} chunks)", log_text(id),
                        served.chunks->size()));
    for (auto& chunk : *served.chunks) {
      auto text = follower_text(side, key, SyncMessage::make<MessageKind::AttachmentChunk>(std::move(chunk)));
      if (!text) co_return;
      auto writing = write_text(ws, *text, log, "[LocalSync] failed to send attachment chunk: ");
      if (!co_await std::move(writing)) co_return;
    }
    co_return;
  }
  if (const auto* gone = message.get<MessageKind::AttachmentNotFound>()) {
    side.inbox.not_found(gone->attachment_id);
    co_return;
  }
  const auto* chunk = message.get<MessageKind::AttachmentChunk>();
  // Checked before the inbox sees the chunk: storing needs the pool to look up the digest in this
  // device's rows, so without one no bytes are gathered.
  if (!chunk || !side.pool) co_return;
  auto complete = take_chunk(side.inbox, *chunk, "the host", log, "[LocalSync] bad attachment chunk for ");
  if (!complete) co_return;
  auto storing = store_on_pool(side.store, side.pool, complete);
  Stored stored = co_await std::move(storing);
  if (stored.error.empty()) {
    log.out(fmt::format("[LocalSync] attachment {} replicated locally", log_text(complete->attachment_id())));
  } else {
    log.err(fmt::format("[LocalSync] failed to store replicated attachment {}: {}", log_text(complete->attachment_id()),
                        stored.error));
  }
}

}  // namespace kalvoro::local_sync
