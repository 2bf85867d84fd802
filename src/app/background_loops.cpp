/*
 * Runs repeated work as timer chains on an Asio executor. start() posts the first arm() to the
 * loop's own strand; arm() waits, runs the pass and arms itself again. Whichever way a chain ends,
 * it goes through finished() once, and stop() waits for that count to reach zero. mutex_ guards
 * the list, the count and stopped_, while a loop's timer and cancelled flag are used on its
 * strand.
 */
#include "app/background_loops.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace kalvoro::main {

using namespace std::chrono_literals;

std::vector<LoopSpec> standard_loops(const BackgroundWork& work) {
  return {
      {"backup-scheduler", 5s, 60s, work.backup_scheduler_tick},
      {"calendar-sync", 0s, 60s, work.calendar_drain_pass},
      {"crypto-reconcile", 15s, 300s, work.key_envelope_reconcile_pass},
      {"attachment-sweep", 0s, std::nullopt, work.attachment_temp_sweep},
      {"notification-scan", 60s, 1800s, work.notification_scan_pass},
  };
}

struct BackgroundLoops::Loop {
  Loop(boost::asio::any_io_executor ex, LoopSpec s)
      : strand(boost::asio::make_strand(ex)), timer(strand), spec(std::move(s)) {}
  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::steady_timer timer;
  LoopSpec spec;
  bool cancelled = false;  // on the strand only
};

BackgroundLoops::BackgroundLoops(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

BackgroundLoops::~BackgroundLoops() { stop(); }

void BackgroundLoops::start(LoopSpec spec) {
  std::shared_ptr<Loop> loop;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    loop = std::make_shared<Loop>(executor_, std::move(spec));
    loops_.push_back(loop);
    // Counted before the post, so a stop() that comes in between still waits for this loop.
    ++running_;
  }
  boost::asio::post(loop->strand, [this, loop] { arm(loop, loop->spec.first_delay); });
}

// On the loop's strand.
void BackgroundLoops::arm(const std::shared_ptr<Loop>& loop, std::chrono::milliseconds delay) {
  if (loop->cancelled) return finished();
  loop->timer.expires_after(delay);
  loop->timer.async_wait([this, loop](const boost::system::error_code& ec) {
    if (ec || loop->cancelled) return finished();
    if (loop->spec.work) {
      try {
        loop->spec.work();
      } catch (...) {
        // A failed pass is the owner's to report; the loop keeps its rhythm.
      }
    }
    if (!loop->spec.pause) return finished();
    // The pause runs from the end of a pass: with 60 s and a pass of 5 s, starts are 65 s apart.
    arm(loop, *loop->spec.pause);
  });
}

void BackgroundLoops::finished() {
  std::lock_guard lock(mutex_);
  --running_;
  if (running_ == 0) idle_.notify_all();
}

void BackgroundLoops::stop() {
  std::vector<std::shared_ptr<Loop>> loops;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    loops = loops_;
  }
  for (const auto& loop : loops) {
    boost::asio::post(loop->strand, [loop] {
      // cancel() can't recall a wait that has already expired and queued its handler, nor a first
      // arm() still to run; the flag ends both.
      loop->cancelled = true;
      loop->timer.cancel();
    });
  }
  std::unique_lock lock(mutex_);
  // A pass must not call stop(): its own loop stays counted until the pass returns.
  idle_.wait(lock, [this] { return running_ == 0; });
  loops_.clear();
}

std::size_t BackgroundLoops::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

}  // namespace kalvoro::main
