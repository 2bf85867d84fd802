#pragma once
// Process-wide things live here and are passed down, so that tests can run several devices in one
// process with their own folders, keyring, device id and clock.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <memory>
#include <string>

#include "core/active_actor.hpp"
#include "core/clock.hpp"
#include "core/events.hpp"
#include "core/result.hpp"

namespace kalvoro::crypto {
class Keyring;
}

namespace kalvoro {

class WriteClock;  // core/ids.hpp: the hybrid logical clock behind write stamps

struct AppPaths {
  std::filesystem::path data_dir;  // $XDG_DATA_HOME/kalvoro (0700)
  std::filesystem::path temp_dir;  // $TMPDIR or /tmp
  std::filesystem::path log_dir;   // $XDG_STATE_HOME/kalvoro/logs (0700)
};

struct AppContext {
  std::shared_ptr<const Clock> clock;
  AppPaths paths;
  std::shared_ptr<crypto::Keyring> keyring;
  std::string device_id;  // 32 lower-case hex characters
  std::shared_ptr<WriteClock> write_clock;
  std::shared_ptr<EventSink> events;
  // Whom audit rows name; every context starts with nobody.
  std::shared_ptr<ActiveActor> active_actor = std::make_shared<ActiveActor>();

  void emit(std::string_view name, const nlohmann::ordered_json& payload) const {
    if (events) events->emit(name, payload);
  }

  // The real thing: system clock, XDG folders (created 0700), the process keyring, the machine's
  // device id and a sink that drops events until the shell installs its own.
  static Result<std::shared_ptr<AppContext>> from_environment();
  // For tests: everything under `root`, the in-memory keyring, a manual clock and a fixed device id.
  // Events are recorded (see recorded_events()).
  static std::shared_ptr<AppContext> for_tests(const std::filesystem::path& root,
                                               std::string device_id = "0123456789abcdef0123456789abcdef");

  // The manual clock of a test context, else null.
  ManualClock* manual_clock() const;
  // The recording sink of a test context, else null.
  RecordingEventSink* recorded_events() const;
};

// Folders of the real thing: data in $XDG_DATA_HOME/kalvoro (or ~/.local/share/kalvoro), logs in
// $XDG_STATE_HOME/kalvoro/logs (or ~/.local/state/kalvoro/logs), temporary files in $TMPDIR or /tmp.
// Only computes; nothing is created.
AppPaths app_paths_from_environment();
// Creates `dir` (and its parents) and makes it private to this user (0700).
Status ensure_private_dir(const std::filesystem::path& dir);

}  // namespace kalvoro
