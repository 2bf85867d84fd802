/*
 * Picks the road for one outgoing message from the coordinator's state: the server's broadcast
 * when there is a server, else the client's outgoing queue, else an error. send_sync_message goes
 * through send_within, which races send_on_road against a timer, while post_sync_message walks the
 * same roads without the race. The sends share the state's read lock. Failures come back as a
 * Status value, and the directed send gives back target names instead.
 */
#include "replication/coordinator_sends.hpp"

// g++ 12 pairs the coroutine frame's sized delete with the wrong allocation function when it
// inlines Asio's awaitable frames at -O2; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "replication/active_db.hpp"
#include "replication/routing.hpp"

namespace kalvoro::local_sync {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// With no configuration there is nothing to compare and the send may go on; a configuration
// without an app counts as a mismatch.
bool organization_matches(const CoordinatorState& cs) {
  if (!cs.config) return true;
  return cs.config->app && database_matches_sync_organization(*cs.config->app, cs.config->organization_id);
}

asio::awaitable<Status> send_on_road(SharedCoordinatorState state, SyncMessage message, QueueWait wait,
                                     bool check_organization) {
  // The read guard lives in this coroutine's frame until it returns, so server and client cannot
  // be replaced under a send still in progress.
  auto pending = state->read();
  auto cs = co_await std::move(pending);
  if (check_organization && !organization_matches(*cs)) co_return fail(std::string(kOrganizationMismatchError));
  if (cs->server) {
    auto sending = broadcast_sync_message(cs->server->server_state, std::move(message));
    co_return co_await std::move(sending);
  }
  if (cs->client) {
    auto queueing = queue_outgoing_message(cs->client->outgoing, std::move(message), wait);
    co_return co_await std::move(queueing);
  }
  co_return fail(std::string(kNotConnectedError));
}

asio::awaitable<Status> send_within(SharedCoordinatorState state, SyncMessage message, QueueWait wait,
                                    std::chrono::milliseconds deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // The first branch to finish cancels the other. A refusal is an ordinary Status value, so a full
  // queue or a wrong organization ends the race at once instead of waiting out the timer. The wait
  // for the read lock lies inside the raced branch and so counts against the deadline.
  auto raced = co_await (send_on_road(std::move(state), std::move(message), wait, true) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 1) co_return fail(std::string(kSendTimedOutError));
  co_return std::get<0>(std::move(raced));
}

}  // namespace

asio::awaitable<Status> queue_outgoing_message(Sender<SyncMessage> outgoing, SyncMessage message, QueueWait wait) {
  if (wait == QueueWait::Never) {
    // An offer never suspends, so its three outcomes are answered here and the waiting send below
    // is for ForRoom alone.
    switch (outgoing.offer(std::move(message))) {
      case OfferResult::Sent:
        co_return ok();
      case OfferResult::Full:
        co_return fail(std::string(kOutgoingQueueFullError));
      case OfferResult::Closed:
        co_return fail(std::string("Failed to queue message: channel closed"));
    }
  }
  auto sending = outgoing.send(std::move(message), asio::as_tuple(asio::use_awaitable));
  // Two separate failures: ec reports an error of the wait itself, while sent is false when the
  // channel is closed.
  auto [ec, sent] = co_await std::move(sending);
  if (ec) co_return fail("Failed to queue message: " + ec.message());
  if (!sent) co_return fail(std::string("Failed to queue message: channel closed"));
  co_return ok();
}

asio::awaitable<Status> send_sync_message(SharedCoordinatorState state, SyncMessage message, QueueWait wait,
                                          std::chrono::milliseconds deadline) {
  // The race of the send against its deadline runs on a strand of its own, whatever the caller's
  // executor, so that the losing branch's cancellation never overlaps its start.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // send_within takes its timer's executor from the coroutine it runs in, so spawning it on the
  // strand puts both branches there.
  co_return co_await asio::co_spawn(strand, send_within(std::move(state), std::move(message), wait, deadline),
                                    asio::use_awaitable);
}

asio::awaitable<Status> post_sync_message(SharedCoordinatorState state, SyncMessage message) {
  auto pending = state->read();
  auto cs = co_await std::move(pending);
  if (cs->server) {
    auto sending = broadcast_sync_message(cs->server->server_state, std::move(message));
    co_return co_await std::move(sending);
  }
  if (cs->client) {
    // Waits for room by default, and with no timer here that wait has no limit of its own.
    auto queueing = queue_outgoing_message(cs->client->outgoing, std::move(message));
    co_return co_await std::move(queueing);
  }
  co_return fail(std::string(kNotConnectedError));
}

asio::awaitable<std::vector<std::string>> send_directed_sync_message(SharedCoordinatorState state,
                                                                     std::vector<std::string> targets,
                                                                     SyncMessage message) {
  std::optional<SharedServerState> server;
  {
    auto pending = state->read();
    auto cs = co_await std::move(pending);
    // Only the server's state handle is taken out of the block, so the read lock is released
    // before the frames go out, unlike in the other sends.
    if (cs->server) server = cs->server->server_state;
  }
  if (!server) co_return targets;
  auto sending = send_directed_frame(std::move(*server), std::move(targets), std::move(message));
  co_return co_await std::move(sending);
}

}  // namespace kalvoro::local_sync
