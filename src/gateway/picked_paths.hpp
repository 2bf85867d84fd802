#pragma once
// The paths that the native open and save dialogs handed to the page during this run. The file
// commands accept only these (plus their own fixed folders): a page that was made to pass some other
// path gets "This file was not chosen in a file dialog."
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "file_io.hpp"

namespace kalvoro::main {

inline constexpr std::string_view kNotPickedMessage = "This file was not chosen in a file dialog.";

// Which dialog handed the path over: an open dialog's may be read, a save dialog's written.
enum class PickedFor { Reading, Writing };

class PickedPaths {
 public:
  // Kept as the system resolves it now: where reading it leads (a picked link is read through), or
  // where writing it lands (a picked link is replaced, its target never written).
  void record(const std::filesystem::path& p, PickedFor use = PickedFor::Reading) {
    auto resolved = use == PickedFor::Reading ? file_io::resolve_path(p) : file_io::resolve_write_target(p);
    if (resolved.empty()) return;
    std::lock_guard lock(mutex_);
    paths_.insert(resolved.string());
  }
  // `resolved` as file_io::resolve_path or resolve_write_target gave it.
  bool contains(const std::filesystem::path& resolved) const {
    std::lock_guard lock(mutex_);
    return paths_.contains(resolved.string());
  }
  // Whether some picked path lies directly in `folder` (resolved): a save dialog's file names the
  // folder it is written to.
  bool holds_entry_in(const std::filesystem::path& folder) const {
    std::lock_guard lock(mutex_);
    for (const auto& p : paths_) {
      if (std::filesystem::path(p).parent_path() == folder) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::string> paths_;
};

}  // namespace kalvoro::main
