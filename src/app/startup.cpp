#include "app/startup.hpp"

#include <boost/asio/post.hpp>
#include <iostream>

namespace kalvoro::main {

void run_startup_task(const StartupTask& task) {
  std::ostream& out = task.out ? *task.out : std::cout;
  std::ostream& err = task.err ? *task.err : std::cerr;
  std::shared_ptr<const Clock> clock = task.clock ? task.clock : std::make_shared<SystemClock>();

  // 1. The previous run's crash note, read once and then removed.
  std::optional<std::string> crash_note = task.read_crash_note ? task.read_crash_note() : std::nullopt;
  if (crash_note && crash_note->find_first_not_of(" \t\r\n") == std::string::npos) crash_note.reset();
  if (task.remove_crash_log) task.remove_crash_log();

  // 2. A staged restore. Its own duration is not limited.
  RestoreOutcome restore = task.restore ? task.restore() : RestoreOutcome::nothing_staged();
  switch (restore.kind) {
    case RestoreOutcome::Kind::NothingStaged:
      break;
    case RestoreOutcome::Kind::Failed:
      err << "Failed to check pending restore: " << restore.message << std::endl;
      if (task.warning) task.warning->set({"restore_failed", restore.message});
      break;
    case RestoreOutcome::Kind::Restored:
      out << "Database restored from backup" << std::endl;
      if (restore.warning) {
        err << "[startup] restore warning: " << restore.warning->code << std::endl;
        if (task.warning) task.warning->set(*restore.warning);
      }
      break;
    case RestoreOutcome::Kind::Aborted:
      break;
  }

  // 3. The database set-up, limited from the end of the restore step.
  std::optional<Error> failure;
  if (restore.kind == RestoreOutcome::Kind::Aborted) {
    failure = restore.message;
  } else {
    const auto deadline = clock->monotonic() + task.limit;
    auto promise = std::make_shared<std::promise<Status>>();
    std::shared_future<Status> done = promise->get_future().share();
    auto set_up = [promise, initialise = task.initialise] {
      try {
        promise->set_value(initialise ? initialise() : Status(fail("no database set-up is installed")));
      } catch (const std::exception& e) {
        promise->set_value(fail(e.what()));
      }
    };
    if (task.background) {
      boost::asio::post(task.background, std::move(set_up));
    } else {
      promise->set_value(fail("no executor for the database set-up is installed"));
    }
    auto until = deadline;
    bool finished = false;
    for (;;) {
      finished = task.wait ? task.wait(done, until) : done.wait_until(until) == std::future_status::ready;
      if (finished || !task.last_progress) break;
      // A set-up that moved since the limit started gets the whole limit again from there.
      const auto moved = task.last_progress();
      if (!moved || *moved + task.limit <= until) break;
      until = *moved + task.limit;
    }
    if (!finished) {
      failure = std::string(kDatabaseTimeoutError);
    } else if (const Status& status = done.get(); !status) {
      failure = "Failed to initialize database: " + status.error();
    }
  }

  // 4. The outcome: an error (with the crash that preceded it) for the page, or a note on stderr.
  if (failure) {
    Error message = *failure;
    if (crash_note) message += "\n\nThe previous launch also crashed before the UI could load:\n" + *crash_note;
    err << message << std::endl;
    if (task.error) task.error->set(message);
  } else if (crash_note) {
    err << "[startup] previous launch crashed (recovered; database initialized normally):\n" << *crash_note << std::endl;
  }
}

}  // namespace kalvoro::main
