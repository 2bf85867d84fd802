#pragma once
// The hosting device tells a follower how many of its changes it failed to take five times or more,
// per entity type; an empty report says nothing is stuck any more.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "replication/coordinator_state.hpp"
#include "replication/directed_frames.hpp"

namespace kalvoro::local_sync {

// Reads the counts on the running server's pool and sends them; failures are logged, nothing is
// retried (the next report carries the counts of then).
boost::asio::awaitable<void> send_undelivered_report(std::shared_ptr<ManagedCoordinator> coordinator, std::string peer,
                                                     DirectedFrameSender send_directed);
// The same on the running server's state.
boost::asio::awaitable<void> send_undelivered_report(SharedServerState server, std::string peer,
                                                     DirectedFrameSender send_directed);

}  // namespace kalvoro::local_sync
