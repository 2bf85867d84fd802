#pragma once
// Intent columns: small levels that record one-way decisions about a row (an invoice or purchase
// order withdrawn, an invoice's derived values to be worked out again). A level only ever rises, on
// this device or from a peer, so a decision made anywhere survives concurrent edits elsewhere.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "store/sqlite.hpp"

namespace kalvoro::db {

struct IntentColumn {
  std::string_view table_name;
  std::string_view column_name;
  std::int64_t max_level;
};

// The intent columns of a table (by entity type, alias or table name), in table order.
std::vector<IntentColumn> intent_columns_for(std::string_view name);
// The column, ASCII case ignored, is one of them.
bool is_intent_column(std::string_view name, std::string_view column);

// The member whose name equals `column` ignoring ASCII case; several: the first in byte order.
const nlohmann::json* find_json_field_ignoring_case(const nlohmann::json& value, std::string_view column);
// A level from 0 to `max` out of whatever JSON a peer sent.
std::int64_t intent_level_from_json(const nlohmann::json* value, std::int64_t max);

// Raises the column to `level` unless it already holds as much; the rows changed (0 or 1).
Result<std::int64_t> write_intent_level(Connection& db, const IntentColumn& column, std::string_view id,
                                        std::int64_t level);
Result<std::int64_t> raise_intent(Connection& db, std::string_view name, std::string_view id,
                                  std::string_view column, std::int64_t level);
// Whether the peer's row knows of a higher level than the stored one.
Result<bool> incoming_raises_intent(Connection& db, std::string_view entity_type, std::string_view id,
                                    const nlohmann::json& incoming);
// Applies the peer's levels; the total rows changed.
Result<std::int64_t> apply_incoming_intents(Connection& db, std::string_view entity_type, std::string_view id,
                                            const nlohmann::json& incoming);

}  // namespace kalvoro::db
