#pragma once
// The start-up task: the previous run's crash note, a staged restore, then the database set-up under
// a time limit, leaving the outcome in StartupErrorState and StartupWarningState and in lines on the
// standard streams. Nothing here stops the start: every failure becomes state for the page to show.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "database/startup_state.hpp"

namespace kalvoro::main {

inline constexpr std::chrono::seconds kDatabaseSetupLimit{60};
inline constexpr std::string_view kDatabaseTimeoutError =
    "Database initialization timed out after 60 seconds. Check that the app data directory is reachable.";

// What applying a staged restore came to. The backup module produces it.
struct RestoreOutcome {
  enum class Kind {
    NothingStaged,
    Restored,  // possibly with a warning (imaging files missing or not restored)
    Failed,    // the restore did not happen; the current database is still in place
    Aborted,   // the swap could not be made safe; the database must not be opened this run
  };
  Kind kind = Kind::NothingStaged;
  std::optional<db::StartupWarning> warning;  // Restored only
  std::string message;                        // Failed and Aborted

  static RestoreOutcome nothing_staged() { return {}; }
  static RestoreOutcome restored(std::optional<db::StartupWarning> warning = std::nullopt) {
    return {Kind::Restored, std::move(warning), {}};
  }
  static RestoreOutcome failed(std::string message) { return {Kind::Failed, std::nullopt, std::move(message)}; }
  static RestoreOutcome aborted(std::string message) { return {Kind::Aborted, std::nullopt, std::move(message)}; }
};

// The restore step; an empty function means nothing can be staged.
using ApplyPendingRestore = std::function<RestoreOutcome()>;
// Opens, encrypts when needed, migrates and initialises the active organization's database.
using DatabaseInitialiser = std::function<Status()>;
// Blocks until `done` is ready (true) or the deadline of the task's clock has passed (false).
using DeadlineWait =
    std::function<bool(std::shared_future<Status>& done, std::chrono::steady_clock::time_point deadline)>;

struct StartupTask {
  std::shared_ptr<const Clock> clock;  // its monotonic reading counts the limit
  DeadlineWait wait;                   // empty: wait on the real steady clock
  std::function<std::optional<std::string>()> read_crash_note;
  std::function<void()> remove_crash_log;
  ApplyPendingRestore restore;
  DatabaseInitialiser initialise;
  // When the set-up last showed progress (the in-place encryption writing, a schema step beginning,
  // a derived structure being made), on the task's clock; empty, or answering none: the limit
  // counts from the end of the restore step only.
  std::function<std::optional<std::chrono::steady_clock::time_point>()> last_progress;
  // How long the set-up may go without progress (test builds shorten it).
  std::chrono::milliseconds limit = kDatabaseSetupLimit;
  std::shared_ptr<db::StartupErrorState> error;
  std::shared_ptr<db::StartupWarningState> warning;
  std::ostream* out = nullptr;  // standard output unless set
  std::ostream* err = nullptr;  // standard error unless set
  // Where the set-up runs: the runtime's blocking pool (AppSetup puts it in when none is given).
  boost::asio::any_io_executor background;
};

// Runs the task to its end on the calling thread. The set-up runs on `background`: when it outlives
// the limit it is left running there (the runtime's shutdown waits for it), and the task goes on
// with the time-out stored. Progress shown by the set-up starts the limit over from that moment.
void run_startup_task(const StartupTask& task);

}  // namespace kalvoro::main
