/*
 * Does the hosting device's share of the work when a follower pushes a change, sends a page of
 * rows or asks to catch up, and fills the handler table that routes those frames here. Pushed
 * changes and pages share one path: judge what was sent, apply it under the server's apply lock,
 * record the rows that stuck or cleared, then relay what landed to the other followers. Database
 * work runs on the blocking pool while the coroutines hold the locks and do the sending. The
 * catch-up asks kept per peer in the server state decide whether a page is followed by another
 * request.
 */
#include "replication/leader_work.hpp"

// g++ 12 pairs the coroutine frame's sized delete with the wrong allocation function when it
// inlines Asio's awaitable frames at -O2; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/blocking.hpp"
#include "replication/attachment_work.hpp"
#include "replication/batch_apply.hpp"
#include "replication/catch_up.hpp"
#include "replication/chat_requests.hpp"
#include "replication/frames.hpp"
#include "replication/merge.hpp"
#include "replication/relay_rules.hpp"
#include "replication/routing.hpp"
#include "replication/share_predicates.hpp"
#include "replication/snapshot_serving.hpp"
#include "replication/stuck_changes.hpp"
#include "replication/undelivered_report.hpp"
#include "sync/column_rules.hpp"

namespace kalvoro::local_sync {

namespace {

// Both spellings count as the device directory, so a row sent under either one gets the removal
// judgement and the directory check.
bool is_device_key_type(std::string_view type) { return type == "org_device_keys" || type == "org_device_key"; }

// The four change kinds reduced to what the checks need, so that pushed frames and page deletions
// can go through the same judgement.
struct ChangeFacts {
  std::string entity_type;
  std::string entity_id;
  RowWrite write = RowWrite::Change;
  std::optional<nlohmann::json> sent;  // the row as sent, for judging its room
  // Set for deletions alone; it is handed on to the removal judgement as it came.
  std::optional<std::string> authority;
};

// Any other message kind gives empty names and a plain Change, so callers must pass one of the
// four kinds.
ChangeFacts facts_of(const SyncMessage& m) {
  ChangeFacts f;
  if (const auto* c = m.get<MessageKind::FieldChange>()) {
    f.entity_type = c->entity_type;
    f.entity_id = c->entity_id;
    // A single field is judged as a row holding just that field: a change of "title" to "A"
    // becomes {"title": "A"}.
    f.sent = nlohmann::json::object();
    (*f.sent)[c->field_name] = sorted_value(c->field_value.value);
  } else if (const auto* e = m.get<MessageKind::EntitySync>()) {
    f.entity_type = e->entity_type;
    f.entity_id = e->entity_id;
    f.sent = sorted_value(e->entity_data.value);
  } else if (const auto* d = m.get<MessageKind::EntityDelete>()) {
    f.entity_type = d->entity_type;
    f.entity_id = d->entity_id;
    f.write = RowWrite::Delete;
    // A deletion may come without its row; then nothing is sent to judge by and the stored row has
    // to decide.
    if (d->body) f.sent = sorted_value(d->body->entity_data.value);
    f.authority = d->authority;
  } else if (const auto* r = m.get<MessageKind::EntityRestore>()) {
    f.entity_type = r->entity_type;
    f.entity_id = r->entity_id;
    f.write = RowWrite::Restore;
  }
  return f;
}

// Copies of the shared fields, taken in one short read so that no server lock is held during the
// slow steps that follow.
struct ServerView {
  db::PoolHandle pool;
  std::shared_ptr<AsyncMutex> apply_lock;
  std::string org_hash;
};

asio::awaitable<ServerView> view_of(const SharedServerState& server) {
  auto pending = server->read();
  auto s = co_await std::move(pending);
  co_return ServerView{s->pool, s->apply_lock, s->org_hash};
}

// The signal carries a reason but no device id, so it goes to the server as a whole and not to one
// connection.
asio::awaitable<void> raise_close_signal(const SharedServerState& server) {
  auto pending = server->read();
  auto s = co_await std::move(pending);
  s->close_signal.send(CloseReason::Revoked);
}


// What the blocking pool gives back (default-constructible for the hand-over).
struct Judged {
  // Empty means that judging itself failed, and the error then says why; a verdict of Unknown is a
  // different case.
  std::optional<SentRowJudgement> verdict;
  std::string error;
};
struct Applied {
  bool ok = false;
  std::string error;
};
struct Built {
  std::optional<SyncResponsePayload> page;
  std::string error;
};

// Decides whether a device key deletion may go ahead. Without an installed judge the answer is no,
// so a host that cannot judge removals keeps the row and logs that it did.
asio::awaitable<bool> removal_taken(const AdmissionSetup& setup, const std::string& peer, const ChangeFacts& f) {
  if (!setup.app->judge_device_removal) {
    setup.app->log->err(fmt::format("[LocalSync] did not take the removal of {} from {}: this hosting device cannot "
                                    "judge removals",
                                    log_text(f.entity_id), log_text(peer)));
    co_return false;
  }
  auto judging = setup.app->judge_device_removal(setup.server_state, f.authority, peer, f.entity_id,
                                                 directed_sender(setup.server_state));
  co_return co_await std::move(judging);
}

// Reads the stored key row on the blocking pool. Callers ask before the deletion is applied,
// because afterwards the row no longer shows that the device was live.
asio::awaitable<bool> live_on(db::PoolHandle pool, std::string device_id) {
  auto ex = co_await asio::this_coro::executor;
  auto work = [pool, device_id]() -> bool { return is_device_key_live(pool, device_id); };
  auto pending = run_blocking_on(blocking_pool_for(ex), std::move(work));
  co_return co_await std::move(pending);
}

// Takes both lists by value because the job runs on another thread. Rows in the first list went
// through, rows in the second did not; a true result makes take_follower_change send the peer a
// fresh undelivered report.
asio::awaitable<bool> record_stuck(const AdmissionSetup& setup, db::PoolHandle pool, std::string peer,
                                   std::vector<ChangeKey> processed, std::vector<ChangeKey> stuck) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<const Clock> clock = setup.app->context->clock;
  auto work = [pool, clock, peer, processed, stuck]() -> bool {
    return record_stuck_changes(pool, *clock, peer, processed, stuck);
  };
  auto pending = run_blocking_on(blocking_pool_for(ex), std::move(work));
  co_return co_await std::move(pending);
}

asio::awaitable<void> report_undelivered(const AdmissionSetup& setup, const std::string& peer) {
  auto sending = send_undelivered_report(setup.server_state, peer, directed_sender(setup.server_state));
  co_await std::move(sending);
}

// A refused change goes nowhere; its sender hears of it and is asked for its changes again.
asio::awaitable<void> refuse_change(const AdmissionSetup& setup, db::PoolHandle pool, std::string peer,
                                    const ChangeFacts& f, std::string error) {
  LanLog& log = *setup.app->log;
  log.err(fmt::format("[LocalSync] leader could not apply {} {} from {}; not relaying it: {}", log_text(f.entity_type),
                      log_text(f.entity_id), log_text(peer), error));
  // The result is dropped because the report below goes out in either case.
  auto recording = record_stuck(setup, pool, peer, {}, {ChangeKey{f.entity_type, f.entity_id}});
  (void)co_await std::move(recording);
  auto reporting = report_undelivered(setup, peer);
  co_await std::move(reporting);

  auto rejected = SyncMessage::make<MessageKind::ChangeRejected>(ChangeRejectedPayload{f.entity_type, f.entity_id});
  // Used for two sends: the first takes a copy, the second moves it.
  std::vector<std::string> sender_only{peer};
  auto telling = send_directed_frame(setup.server_state, sender_only, std::move(rejected));
  const auto untold = co_await std::move(telling);
  // The send gives back the devices it did not reach, so an empty list means that the peer was
  // told.
  if (!untold.empty()) {
    log.err(fmt::format("[LocalSync] could not tell {} that {} {} was not applied", log_text(peer),
                        log_text(f.entity_type), log_text(f.entity_id)));
  }

  // The refused row exists on the sender but not here, so its changes are asked for again. When
  // the plan yields no request, the refusal ends here.
  auto planning = plan_catch_up_request(setup.app, peer, setup.server_state, false);
  auto request = co_await std::move(planning);
  if (!request) co_return;
  auto ask = SyncMessage::make<MessageKind::SyncRequest>(std::move(*request));
  auto asking = send_directed_frame(setup.server_state, std::move(sender_only), std::move(ask));
  const auto unasked = co_await std::move(asking);
  if (unasked.empty()) co_return;
  log.err(fmt::format("[LocalSync] could not ask {} for its changes after a refused one", log_text(peer)));
  // The request did not go out, so the peer's entry is removed; otherwise it would stand for an
  // answer that nobody is going to send.
  auto pending = setup.server_state->write();
  auto s = co_await std::move(pending);
  s->catch_up_asks.erase(peer);
}

}  // namespace

namespace {

// Turns the list of missed devices into a plain yes or no for one target: with one name in, an
// empty list back means delivered.
asio::awaitable<bool> send_to_one(SharedServerState server, std::string to, SyncMessage message) {
  std::vector<std::string> targets{std::move(to)};
  auto sending = send_directed_frame(std::move(server), std::move(targets), std::move(message));
  const auto missed = co_await std::move(sending);
  co_return missed.empty();
}

}  // namespace

DirectedFrameSender directed_sender(SharedServerState server) {
  // Not a coroutine itself: each call's task holds its own copies.
  return [server = std::move(server)](std::string to, SyncMessage message) {
    return send_to_one(server, std::move(to), std::move(message));
  };
}

// Takes one pushed change through to its end, which is one of three: dropped with a log line,
// refused with word to the sender, or applied and relayed. The order matters: the checks come
// before the apply, and the relay comes last so that followers hear of a row only once it is
// stored here.
asio::awaitable<void> take_follower_change(AdmissionSetup setup, std::shared_ptr<Replica> replica, std::string peer,
                                           SyncMessage change) {
  LanLog& log = *setup.app->log;
  auto viewing = view_of(setup.server_state);
  const ServerView view = co_await std::move(viewing);
  const ChangeFacts f = facts_of(change);
  auto ex = co_await asio::this_coro::executor;

  // Judged by the stored row first, so that what a device sends cannot make a private row public.
  auto judge = [pool = view.pool, type = f.entity_type, id = f.entity_id, sent = f.sent]() -> Judged {
    auto r = is_sent_row_shareable(pool, type, id, sent ? &*sent : nullptr);
    if (!r) return {std::nullopt, std::string(r.error())};
    return {*r, {}};
  };
  auto judging = run_blocking_on(blocking_pool_for(ex), std::move(judge));
  const Judged judged = co_await std::move(judging);
  // Collects the reason for a refusal instead of acting at once, because the device key check
  // below must still be able to drop the frame without an answer.
  std::optional<std::string> refusal;
  if (!judged.verdict) {
    refusal = judged.error;
  } else if (*judged.verdict == SentRowJudgement::NotShareable) {
    log.out(fmt::format("[LocalSync] dropped member-scoped chat frame {} {} from {} (not stored, not relayed)",
                        log_text(f.entity_type), log_text(f.entity_id), log_text(peer)));
    // A row that must not be shared is dropped without a ChangeRejected, so its sender is neither
    // told nor asked for its changes again.
    co_return;
  } else if (*judged.verdict == SentRowJudgement::Unknown) {
    refusal = std::string(kNoRoomToJudgeBy);
  }

  // Runs even when a refusal is already noted. A forbidden write to a device key thus ends as a
  // drop and does not start the refusal and the new catch-up request.
  if (is_forbidden_device_key_write(f.write, f.entity_type, f.entity_id, peer)) {
    log.out(fmt::format("[LocalSync] dropped org_device_keys frame for {} from {} (a device may only write its own "
                        "row, and a restore comes only from the leader)",
                        log_text(f.entity_id), log_text(peer)));
    co_return;
  }

  // Remembered from before the apply and used after it, so that connections are closed only for a
  // removal that took a live key away.
  bool live_row_removed = false;
  if (f.write == RowWrite::Delete && is_device_key_type(f.entity_type)) {
    auto taking = removal_taken(setup, peer, f);
    // A removal that is not taken ends here: nothing is applied, recorded or relayed.
    if (!co_await std::move(taking)) co_return;
    auto checking = live_on(view.pool, f.entity_id);
    live_row_removed = co_await std::move(checking);
  }

  // A change refused by the judgement skips the apply and goes straight to the refusal below.
  if (!refusal) {
    if (!replica) {
      refusal = std::string("this hosting device cannot apply changes");
    } else {
      // Waits for the lock without blocking the thread and keeps it across the pool job. The guard
      // ends with this block, so refusing, reporting and relaying run with the lock free.
      auto locking = view.apply_lock->lock();
      auto guard = co_await std::move(locking);
      // Works on its own copy of the change, because the original is still needed for the relay at
      // the end.
      auto apply = [replica, own = setup.device_id, change]() -> Applied {
        auto r = handle_sync_message(*replica, own, change);
        if (!r) return {false, std::string(r.error())};
        return {true, {}};
      };
      auto applying = run_blocking_on(blocking_pool_for(ex), std::move(apply));
      const Applied applied = co_await std::move(applying);
      if (!applied.ok) refusal = applied.error;
    }
  }
  if (refusal) {
    auto refusing = refuse_change(setup, view.pool, peer, f, *refusal);
    co_await std::move(refusing);
    co_return;
  }

  // The row is listed as processed with nothing stuck, which lets an earlier stuck entry for it be
  // settled; the peer gets a new report only if the call returns true.
  auto recording = record_stuck(setup, view.pool, peer, {ChangeKey{f.entity_type, f.entity_id}}, {});
  if (co_await std::move(recording)) {
    auto reporting = report_undelivered(setup, peer);
    co_await std::move(reporting);
  }
  // A directory row can alter which devices are trusted, so the directory is checked again after
  // the row is stored and before the change is relayed.
  if (is_device_key_type(f.entity_type)) {
    if (setup.app->verify_device_directory) {
      auto verify = [app = setup.app, pool = view.pool, org = view.org_hash, own = setup.device_id]() {
        app->verify_device_directory(pool, org, own);
      };
      auto verifying = run_blocking_on(blocking_pool_for(ex), std::move(verify));
      co_await std::move(verifying);
    }
    if (live_row_removed) {
      auto closing = raise_close_signal(setup.server_state);
      co_await std::move(closing);
    }
  }
  auto relaying = relay_sync_message(setup.server_state, std::move(change));
  co_await std::move(relaying);
  log.out(fmt::format("[LocalSync] relayed {} {} from {}", log_text(f.entity_type), log_text(f.entity_id),
                      log_text(peer)));
}

// Applies a page that this host pulled from a follower and gives back the next request to send, or
// nothing when the peer has no more to be asked for. Pages differ from pushed changes in that one
// bad row does not stop the others: rows are refused or held back one by one.
asio::awaitable<std::optional<SyncRequestPayload>> apply_follower_page(AdmissionSetup setup,
                                                                        std::shared_ptr<Replica> replica,
                                                                        std::string peer, SyncResponsePayload page) {
  auto viewing = view_of(setup.server_state);
  const ServerView view = co_await std::move(viewing);
  auto ex = co_await asio::this_coro::executor;
  // The page moves this peer's cursor only: what it says about its sender is not taken on trust.
  page.sender_device_id = peer;

  bool live_row_removed = false;
  std::vector<EntityDeletePayload> deletions;
  for (auto& d : page.deletions) {
    if (is_device_key_type(d.entity_type)) {
      ChangeFacts f{d.entity_type, d.entity_id, RowWrite::Delete, std::nullopt, d.authority};
      auto taking = removal_taken(setup, peer, f);
      // Leaves out this deletion alone; the rest of the page goes on.
      if (!co_await std::move(taking)) continue;
      auto checking = live_on(view.pool, d.entity_id);
      if (co_await std::move(checking)) live_row_removed = true;
    }
    deletions.push_back(std::move(d));
  }
  page.deletions = std::move(deletions);

  // The rows that may be applied, and the keys of those held back, which the apply step is told
  // about separately.
  struct Admitted {
    SyncResponsePayload page;
    std::vector<ChangeKey> held;
  };
  // Mutable because the job filters the page it owns in place and then moves it out.
  auto admit = [pool = view.pool, peer, page = std::move(page)]() mutable -> Admitted {
    Admitted out;
    // Filters one list of the page. Of three rows judged Take, Refuse and HoldBack, the first
    // stays, the second vanishes without a trace and the third leaves only its key in the held
    // list.
    auto keep = [&](auto& rows, RowWrite kind, auto sent_of) {
      std::decay_t<decltype(rows)> kept;
      for (auto& row : rows) {
        const std::optional<nlohmann::json> sent = sent_of(row);
        switch (admit_pulled_row(pool, kind, row.entity_type, row.entity_id, peer, sent ? &*sent : nullptr)) {
          case PulledRowAdmission::Take:
            kept.push_back(std::move(row));
            break;
          case PulledRowAdmission::Refuse:
            break;
          case PulledRowAdmission::HoldBack:
            out.held.emplace_back(row.entity_type, row.entity_id);
            break;
        }
      }
      rows = std::move(kept);
    };
    using Sent = std::optional<nlohmann::json>;
    keep(page.changes, RowWrite::Change, [](const EntitySyncPayload& r) -> Sent { return sorted_value(r.entity_data.value); });
    keep(page.deletions, RowWrite::Delete, [](const EntityDeletePayload& r) -> Sent {
      if (!r.body) return std::nullopt;
      return sorted_value(r.body->entity_data.value);
    });
    // A restoration carries no row content, so it is judged without any, like a deletion that came
    // without its body.
    keep(page.restorations, RowWrite::Restore, [](const EntityRestorePayload&) -> Sent { return std::nullopt; });
    out.page = std::move(page);
    return out;
  };
  auto admitting = run_blocking_on(blocking_pool_for(ex), std::move(admit));
  Admitted admitted = co_await std::move(admitting);

  // Both stay empty without a replica: nothing is relayed, and no further page is asked for from a
  // page that was not applied.
  std::optional<SyncRequestPayload> next;
  std::vector<SyncMessage> relays;
  if (replica) {
    // One apply lock for pushed changes and pulled pages, so the two never apply at once.
    auto locking = view.apply_lock->lock();
    auto guard = co_await std::move(locking);
    struct PageApplied {
      std::optional<SyncRequestPayload> next;
      std::vector<SyncMessage> relays;
    };
    auto apply = [replica, own = setup.device_id, pool = view.pool, admitted = std::move(admitted),
                  emit = static_cast<bool>(setup.app->context), app = setup.app, org = view.org_hash]() -> PageApplied {
      const BatchOutcome outcome = apply_sync_response(ApplyScope{*replica, emit}, own, admitted.page, admitted.held);
      // The rows that landed go on to the other followers as a pushed change would: a follower
      // that stays connected never asks for what the host pulled from another one.
      const std::set<ChangeKey> landed(outcome.processed.begin(), outcome.processed.end());
      PageApplied out;
      // Filters what is relayed by what was applied: if a page brings rows A, B and C and only A
      // and C were processed, two messages go out. They are ordered as changes, deletions, then
      // restorations.
      const auto landed_row = [&](const auto& row) { return landed.contains(ChangeKey{row.entity_type, row.entity_id}); };
      for (const auto& row : admitted.page.changes)
        if (landed_row(row)) out.relays.push_back(SyncMessage::make<MessageKind::EntitySync>(row));
      for (const auto& row : admitted.page.deletions)
        if (landed_row(row)) out.relays.push_back(SyncMessage::make<MessageKind::EntityDelete>(row));
      for (const auto& row : admitted.page.restorations)
        if (landed_row(row)) out.relays.push_back(SyncMessage::make<MessageKind::EntityRestore>(row));
      // Read after the apply, in the same job and under the same lock, so the cursor reflects this
      // page.
      out.next = read_catch_up_cursor(pool, admitted.page);
      // A directory row that landed by a page is judged now, as a pushed one is; otherwise its
      // device stays untrusted here until the next start.
      const bool directory = std::any_of(outcome.processed.begin(), outcome.processed.end(),
                                         [](const ChangeKey& k) { return is_device_key_type(k.first); });
      if (directory && app->verify_device_directory) app->verify_device_directory(pool, org, own);
      return out;
    };
    auto applying = run_blocking_on(blocking_pool_for(ex), std::move(apply));
    PageApplied applied = co_await std::move(applying);
    next = std::move(applied.next);
    relays = std::move(applied.relays);
  }
  // The apply lock is free again by now, so slow followers do not hold up the next change.
  if (!relays.empty()) {
    const std::size_t count = relays.size();
    for (auto& message : relays) {
      auto relaying = relay_sync_message(setup.server_state, std::move(message));
      co_await std::move(relaying);
    }
    setup.app->log->out(fmt::format("[LocalSync] relayed {} row{} of the page from {}", count, count == 1 ? "" : "s",
                                    log_text(peer)));
  }

  auto reporting = report_undelivered(setup, peer);
  co_await std::move(reporting);
  if (live_row_removed) {
    auto closing = raise_close_signal(setup.server_state);
    co_await std::move(closing);
  }

  // Carried out of the block below, so that the write lock on the server state is released before
  // a new request is planned.
  bool ask_deferred = false;
  {
    auto pending = setup.server_state->write();
    auto s = co_await std::move(pending);
    if (next) {
      const auto now = setup.app->context->clock->monotonic();
      // Renews the time of a running ask but keeps its deferred flag. An entry {10 s, deferred}
      // met at 14 s becomes {14 s, deferred}, so the postponed ask is still there when the last
      // page arrives.
      auto [it, inserted] = s->catch_up_asks.try_emplace(peer, CatchUpAsk{now, false});
      if (!inserted) it->second.at = now;
      co_return next;
    }
    // No further page is due, so the ask is over. Its flag is read before the entry is erased,
    // because an ask postponed in the meantime has to be planned now.
    if (auto it = s->catch_up_asks.find(peer); it != s->catch_up_asks.end()) {
      ask_deferred = it->second.deferred;
      s->catch_up_asks.erase(it);
    }
  }
  if (!ask_deferred) co_return std::nullopt;
  auto planning = plan_catch_up_request(setup.app, peer, setup.server_state, true);
  co_return co_await std::move(planning);
}

// Builds one page on the blocking pool, seals it for the peer and writes it to the connection the
// request came on. A failure to build ends with an ok status, whereas a failure to seal or send is
// returned as an error.
asio::awaitable<Status> answer_catch_up_request(AdmissionSetup setup, std::string peer, SyncRequestPayload request,
                                                WsStream& sink) {
  LanLog& log = *setup.app->log;
  log.out(fmt::format("[LocalSync] Received sync request from {} since version {}", log_text(peer),
                      request.since_version));
  auto viewing = view_of(setup.server_state);
  const ServerView view = co_await std::move(viewing);
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<const Clock> clock = setup.app->context->clock;
  // Captures the clock as a shared pointer, so it outlives the job that borrows it as a raw
  // pointer.
  auto build = [pool = view.pool, bridges = setup.app->bridges, clock, request, own = setup.device_id,
                peer]() -> Built {
    Built out;
    auto page = build_catch_up_response(CatchUpSource{pool, bridges, clock.get(), kMaxFrameBytes}, request, own,
                                        kCatchUpByteBudget);
    if (page) {
      out.page = std::move(*page);
    } else {
      out.error = page.error();
    }
    // A page that cannot be built stays visible as a stuck direction until one is.
    record_direction_failure(pool, *clock, kCatchUpNotBuilt, peer, !page);
    return out;
  };
  auto building = run_blocking_on(blocking_pool_for(ex), std::move(build));
  Built built = co_await std::move(building);
  if (!built.page) {
    log.err(fmt::format("[LocalSync] Could not build the catch-up for {}; sending none so its cursor stays put: {}",
                        log_text(peer), built.error));
    co_return ok();
  }
  // Refers into the built page, so the counts must be logged before the page is moved into the
  // message below.
  const auto& p = *built.page;
  log.out(fmt::format("[LocalSync] Sending sync response: {} changes, {} deletions, {} restorations, up to {} (more "
                      "to follow: {})",
                      p.changes.size(), p.deletions.size(), p.restorations.size(), p.current_version, p.has_more));
  auto sealing = seal_for_peer(setup.server_state, SyncMessage::make<MessageKind::SyncResponse>(std::move(*built.page)));
  auto sealed = co_await std::move(sealing);
  if (!sealed) co_return fail(sealed.error());
  // Must stay a named local: the write only borrows these bytes, and the coroutine keeps them
  // alive until it completes.
  const std::string text = serialize_sync_message(*sealed);
  sink.text(true);
  // Gives a write error back as a value instead of throwing it, so it can be turned into a status.
  auto [ec, n] = co_await sink.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return fail(fmt::format("Failed to send sync response: {}", ec.message()));
  co_return ok();
}

namespace {

// Gives ok whatever became of the change, since a refusal reaches the sender as a message of its
// own and not through this status.
asio::awaitable<Status> change_frame(AdmissionSetup setup, std::shared_ptr<Replica> replica, std::string peer,
                                     SyncMessage change) {
  auto taking = take_follower_change(std::move(setup), std::move(replica), std::move(peer), std::move(change));
  co_await std::move(taking);
  co_return ok();
}

// Logs the counts before the page is moved away, then sends any follow-up request over the same
// connection, so a long catch-up runs page by page.
asio::awaitable<Status> page_frame(AdmissionSetup setup, std::shared_ptr<Replica> replica, std::string peer,
                                   SyncResponsePayload page, WsStream& sink) {
  setup.app->log->out(fmt::format("[LocalSync] page from {}: {} changes, {} deletions, {} restorations, up to {}",
                                  log_text(peer), page.changes.size(), page.deletions.size(),
                                  page.restorations.size(), page.current_version));
  auto applying = apply_follower_page(setup, std::move(replica), peer, std::move(page));
  auto next = co_await std::move(applying);
  if (next) {
    auto asking = ask_peer_for_changes(std::move(*next), peer, setup.server_state, sink, *setup.app->log);
    co_await std::move(asking);
  }
  co_return ok();
}

asio::awaitable<Status> history_frame(AdmissionSetup setup, ChatHistoryRequestPayload request) {
  auto answering = answer_history_request(setup.server_state, std::move(request), setup.device_id,
                                          setup.app->build_history_chunks);
  co_await std::move(answering);
  co_return ok();
}

// The handler dereferences the payload unchecked, so it may be installed only for frames of this
// kind. The payload is copied into the call because the frame holds mere references.
LeaderWork::Handler answer_history_requests(const AdmissionSetup& setup) {
  return [setup](const LeaderFrame& f) { return history_frame(setup, *f.message.get<MessageKind::ChatHistoryRequest>()); };
}

asio::awaitable<Status> history_chunk_frame(AdmissionSetup setup, std::string peer, ChatHistoryChunkPayload chunk) {
  auto taking = take_history_chunk_here(setup.server_state, std::move(peer), std::move(chunk), setup.device_id,
                                        setup.app->apply_history_chunk, setup.app->context);
  co_await std::move(taking);
  co_return ok();
}

LeaderWork::Handler take_history_chunks_here(const AdmissionSetup& setup) {
  return [setup](const LeaderFrame& f) {
    return history_chunk_frame(setup, f.peer_device_id, *f.message.get<MessageKind::ChatHistoryChunk>());
  };
}

}  // namespace

// Fills the table of handlers according to what the program has installed. Chat work is added
// first, so the handlers set below replace any that it put in the same places.
std::shared_ptr<LeaderWork> make_leader_work(const AdmissionSetup& setup, const db::PoolHandle& pool) {
  auto work = std::make_shared<LeaderWork>();
  if (setup.app->add_chat_work) setup.app->add_chat_work(setup, *work);
  // Handlers are not coroutines themselves: each call's task holds its own copies.
  work->catch_up_request = [setup](const LeaderFrame& f) {
    return answer_catch_up_request(setup, f.peer_device_id, *f.message.get<MessageKind::SyncRequest>(), f.sink);
  };
  // Without a context the slot is not filled here.
  if (setup.app->context) {
    work->snapshot_request = [setup](const LeaderFrame& f) {
      return serve_snapshot(setup, f.peer_device_id, *f.message.get<MessageKind::SnapshotRequest>(), f.sink);
    };
  }
  work->attachment = [setup](const LeaderFrame& f) {
    return handle_follower_attachment_frame(setup, f.peer_device_id, f.message, f.sink);
  };
  work->history_request = answer_history_requests(setup);
  // Installed only when there is something to apply a chunk with.
  if (setup.app->apply_history_chunk) work->history_chunk = take_history_chunks_here(setup);
  // A replica needs the bridges, the context and the pool together. If one is missing, pushed
  // changes and pages get no handler here, while catch-up requests and attachments are still
  // answered.
  if (!setup.app->bridges || !setup.app->context || !pool) return work;
  // One replica is shared by both handlers, which keep it alive; the apply lock keeps them from
  // using it at the same time.
  auto replica = std::make_shared<Replica>(setup.app->context, pool, *setup.app->bridges);
  work->follower_change = [setup, replica](const LeaderFrame& f) {
    return change_frame(setup, replica, f.peer_device_id, f.message);
  };
  work->follower_page = [setup, replica](const LeaderFrame& f) {
    return page_frame(setup, replica, f.peer_device_id, *f.message.get<MessageKind::SyncResponse>(), f.sink);
  };
  return work;
}

// Starts the server with the given handlers, or with the ones made here when none are given, and
// finishes when the server does.
asio::awaitable<void> run_hosting_server(ServerStart start, std::shared_ptr<const LeaderWork> work) {
  // Takes what it needs from the start data now, because that is moved into the server at the end.
  AdmissionSetup setup{start.app,         start.server_state, start.device_id, start.org_hash,
                       start.sync_state, start.attachments};
  if (!work) {
    // Nothing else holds the fresh server's state yet.
    db::PoolHandle pool;
    // If the state cannot be read at once, the pool stays empty, and make_leader_work then leaves
    // out the handlers for changes and pages.
    if (auto s = start.server_state->try_read()) pool = (*s)->pool;
    work = make_leader_work(setup, pool);
  }
  auto after = serve_admitted_peers(setup, make_leader_message_handler(setup, std::move(work)));
  auto running = run_sync_server(std::move(start), std::move(after));
  co_await std::move(running);
}

}  // namespace kalvoro::local_sync
