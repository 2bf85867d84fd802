#pragma once
// Process-wide things live here and are passed down, so that tests can run several devices in one
// process with their own folders, keyring, device id and clock.
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/active_actor.hpp"
#include "core/clock.hpp"
#include "core/events.hpp"
#include "core/result.hpp"

namespace kalvoro::crypto {
class Keyring;
}

namespace kalvoro {

class WriteClock;  // core/ids.hpp: the hybrid logical clock behind write stamps

// The name of the application's folder in the data home.
inline constexpr std::string_view kAppFolderName = "com.talmerin.kalvoro";

struct AppPaths {
  std::filesystem::path data_dir;  // $XDG_DATA_HOME/com.talmerin.kalvoro (0700)
  std::filesystem::path temp_dir;  // $TMPDIR or /tmp
  std::filesystem::path log_dir;   // <data_dir>/logs (0700)
  // A try-out's (the keyring ends with the process): data_dir is a throw-away folder of its own,
  // removed when the program ends, and the real data folder is never touched.
  bool tryout = false;
};

// Why the application context could not be made (kept so the start-up error can name the cause).
struct AppContextFailure {
  std::string reason;
};

// Objects a higher layer keeps per device rather than per process (LAN sync's key caches, say), made on
// first use: two contexts in one process never share them.
class ContextSlots {
 public:
  template <class T>
  T& get() {
    std::lock_guard lock(mutex_);
    auto& slot = slots_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return *static_cast<T*>(slot.get());
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> slots_;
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
  std::shared_ptr<ContextSlots> slots = std::make_shared<ContextSlots>();

  // This context's object of type T (default-constructed on first use).
  template <class T>
  T& slot() const {
    return slots->get<T>();
  }

  void emit(std::string_view name, const nlohmann::ordered_json& payload) const {
    if (events) events->emit(name, payload);
  }

  // The real thing: system clock, XDG folders (created 0700, an earlier version's folders adopted
  // first, see adopt_earlier_folders), the process keyring, the machine's device id and a sink that
  // drops events until the shell installs its own. What the adoption did is written to `notes`.
  // With the in-memory keyring (a try-out) the data goes to tryout_paths instead, whose keys end
  // with the process, and nothing of the real folders is read, adopted or made.
  static Result<std::shared_ptr<AppContext>> from_environment(std::ostream* notes = nullptr);
  // For tests: everything under `root`, the in-memory keyring, a manual clock and a fixed device id.
  // Events are recorded (see recorded_events()).
  static std::shared_ptr<AppContext> for_tests(const std::filesystem::path& root,
                                               std::string device_id = "0123456789abcdef0123456789abcdef");

  // The manual clock of a test context, else null.
  ManualClock* manual_clock() const;
  // The recording sink of a test context, else null.
  RecordingEventSink* recorded_events() const;
};

// The device's write clock through its context.
std::string next_write_stamp(const AppContext& ctx);
std::string new_prefixed_id(const AppContext& ctx, std::string_view prefix);
void observe_peer_clock(const AppContext& ctx, std::string_view peer_stamp);

// Folders of the real thing: data in $XDG_DATA_HOME/com.talmerin.kalvoro (or
// ~/.local/share/com.talmerin.kalvoro), logs in its "logs" folder, temporary files in $TMPDIR or
// /tmp. Only computes; nothing is created.
AppPaths app_paths_from_environment();

// A try-out's folders: one throw-away folder per process, made under `real.temp_dir` as
// "kalvoro-tryout-XXXXXX" (0700, a fresh random name) the first time it is asked for and the same one
// after, as the process's in-memory keyring is; the logs in its "logs" folder.
Result<AppPaths> tryout_paths(const AppPaths& real);
// Removes a try-out's folder with everything in it, when the program ends; nothing for real folders.
void remove_tryout_folder(const AppPaths& paths);
// Removes the try-out folders in `temp_dir` that this user's earlier try-outs left when they were
// killed: those whose process no longer holds their lock. Every start of the program does this.
void sweep_abandoned_tryout_folders(const std::filesystem::path& temp_dir);

// Where earlier versions kept their data ($XDG_DATA_HOME/kalvoro) and the page's log
// ($XDG_STATE_HOME/kalvoro/logs).
struct EarlierFolders {
  std::filesystem::path data_dir;
  std::filesystem::path log_dir;
};
EarlierFolders earlier_folders_from_environment();

// Brings an earlier version's folders to `paths`, so that an upgrade finds its databases, keys'
// recovery file, session and logs: the earlier data folder is renamed to the data folder whole
// when that holds no data yet (only what the window keeps there: "webview", "webview-cache",
// "logs", which move into it first); the page's log file moves when the new log folder has none.
// Nothing is ever deleted or overwritten: when both folders hold data, or a name is taken, the
// earlier folder stays as it is and a note says so. A run interrupted half-way is finished by the
// next. Returns one note per thing done or left.
std::vector<std::string> adopt_earlier_folders(const AppPaths& paths, const EarlierFolders& earlier);
// Creates `dir` (and its parents) and makes it private to this user (0700).
Status ensure_private_dir(const std::filesystem::path& dir);

}  // namespace kalvoro
