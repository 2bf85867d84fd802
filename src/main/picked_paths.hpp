#pragma once
// The paths that the native open and save dialogs handed to the page during this run. The file
// commands accept only these (plus their own fixed folders): a page that was made to pass some other
// path gets "This file was not chosen in a file dialog."
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

namespace kalvoro::main {

inline constexpr std::string_view kNotPickedMessage = "This file was not chosen in a file dialog.";

class PickedPaths {
 public:
  void record(const std::filesystem::path& p) {
    std::lock_guard lock(mutex_);
    paths_.insert(p.lexically_normal().string());
  }
  bool contains(const std::filesystem::path& p) const {
    std::lock_guard lock(mutex_);
    return paths_.contains(p.lexically_normal().string());
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::string> paths_;
};

}  // namespace kalvoro::main
