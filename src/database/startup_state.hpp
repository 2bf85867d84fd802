#pragma once
// What the start-up task leaves for the page: the fatal error of this launch, if any, and one
// non-fatal warning the user may dismiss. Nothing of either is stored; each launch starts empty.
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace kalvoro::db {

// The failure keeps its kind: the page picks its screen by it (a newer program's file, a missing key).
class StartupErrorState {
 public:
  std::optional<Error> get() const {
    std::shared_lock lock(mutex_);
    return message_;
  }
  // Only the start-up task sets it; nothing clears it, so a reloaded page sees it again.
  void set(Error message) {
    std::unique_lock lock(mutex_);
    message_ = std::move(message);
  }
  void set(std::string message, ErrorKind kind = ErrorKind::Failed) { set(Error(std::move(message), kind)); }

 private:
  mutable std::shared_mutex mutex_;
  std::optional<Error> message_;
};

struct StartupWarning {
  std::string code;  // "restore_imaging_missing", "restore_imaging_failed", ...
  std::optional<std::string> detail;

  // {"code": <text>, "detail": <text or null>}
  nlohmann::ordered_json to_json() const;
  bool operator==(const StartupWarning&) const = default;
};

class StartupWarningState {
 public:
  std::optional<StartupWarning> get() const {
    std::shared_lock lock(mutex_);
    return warning_;
  }
  void set(StartupWarning warning) {
    std::unique_lock lock(mutex_);
    warning_ = std::move(warning);
  }
  void clear() {
    std::unique_lock lock(mutex_);
    warning_.reset();
  }

 private:
  mutable std::shared_mutex mutex_;
  std::optional<StartupWarning> warning_;
};

}  // namespace kalvoro::db
