#pragma once
// Catch-up answers from the change log, and the per-peer cursors of how far a device has read each
// peer's log. An answer covers one page of log positions (rowids of `sync_changelog`) and carries
// the newest state of every row the page touched: rows whole with their field stamps, deletions and
// restorations. The change id recorded with a cursor lets the answering device notice that its log
// is no longer the one the asker read (restored from a backup) and answer from the start.
//
// Everything here reads the pool outside any transaction and runs synchronously; callers on the
// runtime's threads hand it to the blocking pool.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "replication/merge.hpp"
#include "replication/wire_messages.hpp"
#include "store/pool.hpp"
#include "sync/entity_bridge.hpp"
#include "sync/registry.hpp"

namespace kalvoro::local_sync {

inline constexpr std::int64_t kMaxPagePositions = 2048;
inline constexpr std::size_t kCatchUpByteBudget = 16'777'216;

// The position key of a peer's cursor is this, a colon and the peer's device id; alone it is the
// device-wide cursor kept before cursors were kept per peer.
inline constexpr std::string_view kLastVersionKey = "lan_sync_last_version";
inline constexpr std::string_view kCursorChangeKeyPrefix = "lan_sync_cursor_change:";

// What the answer reads besides the pool: the owners' shaping of outgoing rows and the clock for
// deletions of rows no longer stored.
struct CatchUpSource {
  db::PoolHandle pool;
  const db::BridgeRegistry* bridges = nullptr;  // null: rows leave as stored
  const Clock* clock = nullptr;                 // null: the system clock
  std::size_t frame_limit = kMaxFrameBytes;     // what one sealed frame may carry
};

// The span of the page built again after a page of `span` positions came to `length` bytes against
// `budget`: in proportion, at most half, at least one position.
std::int64_t shrunk_page_span(std::int64_t span, std::size_t budget, std::size_t length);

// The registry row by entity type or plural alias, then by table name.
const db::SyncedEntity* find_catch_up_entity(std::string_view name);

// The id of the newest log entry at or below `position`; none at 0 or below or in an empty stretch.
Result<std::optional<std::string>> changelog_id_at(db::Connection& db, std::int64_t position);
// The highest rowid, 0 for an empty log.
Result<std::int64_t> read_changelog_head(db::Connection& db);

using LoggedPair = std::pair<std::string, std::string>;  // entity type as logged, entity id
// The pairs whose latest entry in (start, end] is not a delete, in order of their first entry there.
Result<std::vector<LoggedPair>> read_changed_entities(db::Connection& db, std::int64_t start, std::int64_t end);

struct BroadcastRow {
  nlohmann::json row;
  std::int64_t sync_version = 0;
  bool deleted = false;
};
// The stored row as it leaves the device: only its replicated members (and a lot's quantity from
// before its movements). None for a type outside the registry or a row not stored.
Result<std::optional<BroadcastRow>> read_broadcast_row(const CatchUpSource& source, db::Connection& db,
                                                       std::string_view entity_type, std::string_view id);
// The same for a live row, or a removed one that a settlement set aside (it still travels as a row).
Result<std::optional<BroadcastRow>> load_entity_for_broadcast(const CatchUpSource& source, db::Connection& db,
                                                              std::string_view entity_type, std::string_view id);
// True for a soft-deleted row that a visit or receipt settlement set aside rather than a user deleted.
Result<bool> is_set_aside_row(db::Connection& db, std::string_view entity_type, std::string_view id);
// The body of a deletion: the removed row with its stamps; none for a live or unshareable row.
Result<std::optional<EntityDeleteBody>> load_entity_change(const CatchUpSource& source, db::Connection& db,
                                                           std::string_view entity_type, std::string_view id);
// The row's stamps, only those of replicated members.
Result<StampMap> read_entity_field_stamps(db::Connection& db, const db::SyncedEntity& entity, std::string_view id);
// The stamp a delete or restore of the row goes out with: its stamp of the removal flag, when one
// reads as a time after the epoch; none otherwise (the caller then sends the time it always sent).
Result<std::optional<FieldTimestamp>> outgoing_removal_stamp(db::Connection& db, std::string_view entity_type,
                                                             std::string_view id);
// Whether a row of a catch-up type stands removed here; none for a row not held or a type without
// removal state.
Result<std::optional<bool>> removed_here(db::Connection& db, std::string_view entity_type, std::string_view id);
// The removal token logged with the newest delete of a directory row; none otherwise.
std::optional<std::string> read_removal_authority(db::Connection& db, std::string_view entity_type,
                                                  std::string_view id);

// One page of the log from the request's position, within `budget` bytes of JSON whenever the page
// spans two positions or more. A single position that cannot fit in one sealed frame is an error,
// so that the caller records the direction as stuck rather than dropping the connection with it.
Result<SyncResponsePayload> build_catch_up_response(const CatchUpSource& source, const SyncRequestPayload& request,
                                                    std::string_view own_device_id,
                                                    std::size_t budget = kCatchUpByteBudget);

// Per-peer cursors. Reads never fail (0 and the empty text), writes are dropped silently; an empty
// peer id has no cursor.
std::int64_t read_peer_cursor(const db::PoolHandle& pool, std::string_view peer);
std::string read_cursor_change_id(const db::PoolHandle& pool, std::string_view peer);
void write_peer_cursor(const db::PoolHandle& pool, const Clock& clock, std::string_view peer, std::int64_t position,
                       std::string_view change_id);
// The same on a connection that may hold the caller's write transaction; the write's failure is
// the caller's to judge.
std::int64_t read_peer_cursor(db::Connection& db, std::string_view peer);
Status write_peer_cursor(db::Connection& db, const Clock& clock, std::string_view peer, std::int64_t position,
                         std::string_view change_id);

// The first request to the hosting device after admission: the device-wide cursor moves under the
// host's id once (a cursor already there wins), and a cursor beyond the host's head starts over.
SyncRequestPayload carry_catch_up_cursor(const db::PoolHandle& pool, const Clock& clock, std::string_view host_id,
                                         std::int64_t host_head);

// A request from the position stored for `peer`.
SyncRequestPayload request_from_cursor(const db::PoolHandle& pool, std::string_view peer);

// The request that follows an applied answer from its sender, or none.
std::optional<SyncRequestPayload> read_catch_up_cursor(const db::PoolHandle& pool, const SyncResponsePayload& answer);

}  // namespace kalvoro::local_sync
