#pragma once
// Chat history catch-up: the past of a member's private rooms, built for a device of that member
// that was away or joined later, and taken in on the device that asked.
//
// Building: one room after another, only rooms the member is active in and whose current key this
// device holds; each message row sealed under the key of its own epoch when held, else the current
// one. A room whose rows do not fit one sealed frame is split over several chunks, `is_last` on the
// room's last. Taking in: rows only fill gaps (an id already here is left as it is), every row is
// bound to the chunk's room, and each message that lands enters the search index at once.
//
// Table names reach SQL only when they are replicated tables we own; column names only when the
// table has them and they are plain identifiers.
#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "replication/sync_bridge.hpp"
#include "replication/wire_messages.hpp"
#include "store/pool.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::chat {

// The rows of `table` matching `condition` (one "?" bound to `value`), each as column -> text or null.
Result<std::vector<json::Json>> read_rows_text_columns(db::Connection& db, std::string_view table,
                                                       std::string_view condition, std::string_view value);

Result<std::set<std::string>> read_table_columns(db::Connection& db, std::string_view table);

// Inserts the row unless its id exists; 1 when written, 0 when the id was already there. Members
// outside `columns`, and the two bookkeeping columns every device keeps for itself, are left out.
Result<int> upsert_history_row(db::Connection& db, std::string_view table, const std::set<std::string>& columns,
                               const json::Json& row);

// The chunks for `user_id`'s asking device, in the order of the member's rooms, each room's chunks in
// `sent_at` order. `responding_device_id` is left for the sender. `frame_limit` bounds the sealed
// frame that carries one chunk.
Result<std::vector<local_sync::ChatHistoryChunkPayload>> build_history_chunks(
    const AppContext& ctx, const db::PoolHandle& pool, const local_sync::ChatHistoryRequestPayload& request,
    std::string_view user_id, std::size_t frame_limit = local_sync::kMaxFrameBytes);

// Takes in one chunk for `user_id` from a device the caller already trusts to answer. Nothing is
// written for a room the member left or was removed from, nor for the organization room. Gives the
// number of messages written.
Result<std::size_t> apply_history_chunk(const AppContext& ctx, const db::PoolHandle& pool,
                                        const local_sync::ChatHistoryChunkPayload& chunk, std::string_view user_id);

// Answers and takes in history on a follower's session pool.
void install_history_delivery(std::shared_ptr<const AppContext> ctx, local_sync::ChatDelivery& chat,
                              const db::PoolHandle& pool);

// The length of the frame that carries `chunk` sealed with the practice's key.
Result<std::size_t> sealed_chunk_length(const local_sync::ChatHistoryChunkPayload& chunk);

}  // namespace kalvoro::chat
