#pragma once
// Which rows may ride the org-wide channel. Private chat rooms belong to their members and travel
// sealed by the chat's own delivery; their rows never go out as ordinary replicated rows, never come
// back in a catch-up answer and are never taken from a peer's pull.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "store/pool.hpp"
#include "sync/column_rules.hpp"
#include "sync/registry.hpp"

namespace kalvoro::local_sync {

// Whether the stored row satisfies its table's share predicate (true for tables without one; false
// for a row not stored here).
Result<bool> row_matches_share_predicate(db::Connection& db, const db::SyncedEntity& entity, std::string_view id);

// True when the stored row must not be sent. A failed check withholds it (logged).
bool is_row_withheld(const db::PoolHandle& pool, std::string_view entity_type, std::string_view id);

enum class SentRowJudgement { Shareable, NotShareable, Unknown };
// Whether a row a device sent may be stored and relayed. The stored row is judged first, so what a
// peer sends cannot make a private row shareable; otherwise the sent room (or kind) decides, and
// with neither the answer is unknown.
Result<SentRowJudgement> is_sent_row_shareable(const db::PoolHandle& pool, std::string_view entity_type,
                                               std::string_view id, const nlohmann::json* sent);

enum class PulledRowAdmission { Take, Refuse, HoldBack };
// The hosting device's decision on one row of a pull; refusals and hold-backs are logged.
PulledRowAdmission admit_pulled_row(const db::PoolHandle& pool, RowWrite kind, std::string_view entity_type,
                                    std::string_view id, std::string_view from, const nlohmann::json* sent);

}  // namespace kalvoro::local_sync
