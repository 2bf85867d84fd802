#include "domains/chat/typing.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "domains/chat/attachments.hpp"
#include "domains/chat/lan_sends.hpp"

namespace kalvoro::chat {

void send_typing(ChatLan& lan, std::string_view room_id, std::string_view user_id) {
  lan.send_chat_typing(local_sync::ChatTypingPayload{std::string(room_id), std::string(user_id)});
}

std::size_t sweep_attachment_copies(const std::filesystem::path& folder, std::filesystem::file_time_type now) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  const auto cutoff = now - kAttachmentCopyMaxAge;
  std::size_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    // The entry itself: a link is judged and removed as a link, its target untouched.
    const auto status = fs::symlink_status(entry, ec);
    if (ec) continue;
    if (fs::is_directory(status)) continue;
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) continue;
    const auto modified = fs::file_time_type::clock::from_sys(
        std::chrono::system_clock::time_point{std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds{st.st_mtim.tv_sec} + std::chrono::nanoseconds{st.st_mtim.tv_nsec})});
    if (modified >= cutoff) continue;
    if (::unlink(entry.c_str()) == 0) ++removed;
  }
  return removed;
}

void sweep_attachment_temp_dir(const AppContext& ctx) {
  const auto folder = db::chat::attachments_temp_dir(ctx);
  // The temporary folder is shared: only our own real folder is swept, never one a link points at.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  (void)sweep_attachment_copies(folder, std::filesystem::file_time_type::clock::now());
}

}  // namespace kalvoro::chat
