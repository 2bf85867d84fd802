#include "replication/undelivered_report.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "core/blocking.hpp"
#include "replication/stuck_changes.hpp"

namespace kalvoro::local_sync {

namespace {

struct Counted {
  std::optional<UndeliveredReportPayload> report;
  std::string error;
};

// Counts on the blocking pool, then sends.
asio::awaitable<void> count_and_send(db::PoolHandle pool, std::shared_ptr<LanLog> log, std::string peer,
                                     DirectedFrameSender send_directed) {
  if (!log) log = std::make_shared<LanLog>();
  auto ex = co_await asio::this_coro::executor;
  auto work = [pool, peer]() -> Counted {
    if (!pool) return {std::nullopt, "Failed to count the stuck changes: this device does not host sync"};
    auto counted = count_undelivered_changes(pool, peer);
    if (!counted) return {std::nullopt, std::string(counted.error())};
    return {std::move(*counted), {}};
  };
  auto pending_count = run_blocking_on(blocking_pool_for(ex), std::move(work));
  Counted counted = co_await std::move(pending_count);
  if (!counted.report) {
    log->err(fmt::format("[LocalSync] could not count the changes of {} still not taken; its next report will: {}",
                         log_text(peer), counted.error));
    co_return;
  }
  bool sent = false;
  if (send_directed) {
    auto pending_send =
        send_directed(peer, SyncMessage::make<MessageKind::UndeliveredReport>(std::move(*counted.report)));
    sent = co_await std::move(pending_send);
  }
  if (!sent)
    log->err(fmt::format("[LocalSync] could not send {} its undelivered report; the next one replaces it",
                         log_text(peer)));
}

}  // namespace

asio::awaitable<void> send_undelivered_report(std::shared_ptr<ManagedCoordinator> coordinator, std::string peer,
                                              DirectedFrameSender send_directed) {
  db::PoolHandle pool;
  std::shared_ptr<LanLog> log;
  {
    auto pending = coordinator->read();
    auto c = co_await std::move(pending);
    auto pending_state = c->state->read();
    auto cs = co_await std::move(pending_state);
    if (cs->config && cs->config->app) log = cs->config->app->log;
    if (cs->server && cs->server->server_state) {
      auto pending_server = cs->server->server_state->read();
      auto s = co_await std::move(pending_server);
      pool = s->pool;
    }
  }
  auto sending = count_and_send(std::move(pool), std::move(log), std::move(peer), std::move(send_directed));
  co_await std::move(sending);
}

asio::awaitable<void> send_undelivered_report(SharedServerState server, std::string peer,
                                              DirectedFrameSender send_directed) {
  db::PoolHandle pool;
  std::shared_ptr<LanLog> log;
  if (server) {
    auto pending = server->read();
    auto s = co_await std::move(pending);
    pool = s->pool;
    log = s->log;
  }
  auto sending = count_and_send(std::move(pool), std::move(log), std::move(peer), std::move(send_directed));
  co_await std::move(sending);
}

}  // namespace kalvoro::local_sync
