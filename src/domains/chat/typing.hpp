#pragma once
// The typing notice handed to the LAN side, and the sweep of opened attachment copies.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string_view>

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::chat {

class ChatLan;

// Hands {room, user} to the LAN side; nothing is checked or stored.
void send_typing(ChatLan& lan, std::string_view room_id, std::string_view user_id);

inline constexpr std::chrono::seconds kAttachmentCopyMaxAge{86'400};

// Removes the folder's entries (not descending, links as links) modified before `now` minus the
// age limit; nothing is reported. Answers how many entries were removed.
std::size_t sweep_attachment_copies(const std::filesystem::path& folder, std::filesystem::file_time_type now);
// The same on this user's folder of opened copies, now, when it is a real folder owned by this user.
void sweep_attachment_temp_dir(const AppContext& ctx);

}  // namespace kalvoro::chat
