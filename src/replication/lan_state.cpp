/*
 * Gives sync modes and statuses their fixed display names, and rewrites text that came from peers
 * so that it stays on one log line. The functions are pure and share no state.
 */
#include "replication/lan_state.hpp"

#include <fmt/format.h>

namespace kalvoro::local_sync {

std::string_view mode_name(SyncMode mode) {
  switch (mode) {
    case SyncMode::Local: return "Local";
    case SyncMode::Remote: return "Remote";
    case SyncMode::Offline: return "Offline";
  }
  // Reached only by a value outside the enumerators, which thus reads as the default mode of
  // LocalSyncState.
  return "Offline";
}

std::string_view status_name(const SyncStatus& status) {
  switch (status.kind) {
    case SyncStatus::Kind::Stopped: return "Stopped";
    case SyncStatus::Kind::Discovering: return "Discovering";
    case SyncStatus::Kind::Connected: return "Connected";
    case SyncStatus::Kind::Leader: return "Leader";
    case SyncStatus::Kind::Error: return "Error";
  }
  return "Stopped";
}

std::string log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // A C1 control, U+0080..U+009F, as its two UTF-8 bytes.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      // The second byte is already written as part of the escape, so it is skipped here.
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace kalvoro::local_sync
