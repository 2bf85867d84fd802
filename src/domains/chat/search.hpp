#pragma once
// Word search over the full-text index of readable message bodies, limited in the statement itself
// to rooms the user sees and to messages that still exist.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "store/pool.hpp"

namespace kalvoro::chat {

inline constexpr std::string_view kSearchFailed = "Could not run the message search.";
inline constexpr std::int64_t kMaxSearchHits = 100;

struct ChatSearchHit {
  std::string message_id;
  std::string room_id;
  std::optional<std::string> room_title;
  std::string sender_user_id;
  std::string sent_at;
  std::string snippet;
  bool operator==(const ChatSearchHit&) const = default;
  KALVORO_JSON_RECORD(ChatSearchHit, message_id, room_id, room_title, sender_user_id, sent_at, snippet)
};

// Each maximal run of letters and digits as a quoted prefix term, joined by " AND "; empty when the
// query holds none.
std::string fts_prefix_query(std::string_view query);

// Newest first, at most 100; a query without letters or digits answers nothing without a read.
Result<std::vector<ChatSearchHit>> search_messages(const db::PoolHandle& pool, std::string_view user_id,
                                                   std::string_view query,
                                                   const std::optional<std::string>& room_id);

}  // namespace kalvoro::chat
