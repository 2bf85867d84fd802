#pragma once
// Typed reads of one result column that refuse a value of the wrong storage class instead of
// converting it, naming the column and what it held ("mismatched types: column `x` holds real,
// expected text"). Record readers call one overload per field in column order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "store/sqlite.hpp"

namespace kalvoro::db {

std::string column_type_mismatch(const Statement& st, int column, std::string_view expected);

Status read_column(const Statement& st, int column, std::string& out);
Status read_column(const Statement& st, int column, std::optional<std::string>& out);
// Integers are accepted as reals.
Status read_column(const Statement& st, int column, std::optional<double>& out);
// Refuses an integer outside the 32-bit range.
Status read_column(const Statement& st, int column, std::optional<std::int32_t>& out);
Status read_column(const Statement& st, int column, std::int32_t& out);
Status read_column(const Statement& st, int column, std::int64_t& out);
Status read_column(const Statement& st, int column, std::optional<std::int64_t>& out);
Status read_column(const Statement& st, int column, double& out);
// 0 and 1 (any integer: not zero is true).
Status read_column(const Statement& st, int column, bool& out);
Status read_column(const Statement& st, int column, std::optional<bool>& out);

// A text column's text without a copy (valid until the statement steps or resets); none for NULL
// when `nullable`. Another storage class fails as read_column does for a std::string (or an
// optional one).
Result<std::optional<std::string_view>> column_text_view(const Statement& st, int column, bool nullable);

}  // namespace kalvoro::db
