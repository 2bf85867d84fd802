#pragma once
// Detached LAN sync tasks: each on a strand of its own (its waits combine safely), and a task that
// ends with an exception says so on standard error instead of vanishing.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "replication/lan_log.hpp"

namespace kalvoro::local_sync {

template <class Executor, class Awaitable>
void spawn_detached(const Executor& executor, Awaitable task, std::shared_ptr<LanLog> log, std::string name) {
  boost::asio::co_spawn(boost::asio::make_strand(executor), std::move(task),
                        [log = std::move(log), name = std::move(name)](std::exception_ptr error) {
                          if (!error || !log) return;
                          try {
                            std::rethrow_exception(error);
                          } catch (const std::exception& e) {
                            log->err("[LocalSync] " + name + " ended: " + e.what());
                          } catch (...) {
                            log->err("[LocalSync] " + name + " ended");
                          }
                        });
}

}  // namespace kalvoro::local_sync
