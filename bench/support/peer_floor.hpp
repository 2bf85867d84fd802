#pragma once
// The floor of applying a peer's row, as plain SQL on the program's own schema and file: what a
// merge cannot do without. The row's field stamps are read, the fields whose incoming stamp wins are
// kept, and those are written (the row inserted or updated) with their stamps and one change-log
// row; a row that wins nothing writes nothing. The file's triggers and indexes run as they do for
// the program's apply. Statements are prepared once per connection and kept.
#include <cstdint>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kalvoro::db {
class Connection;
}

namespace kalvoro::bench {

struct FloorField {
  std::string_view name;
  const nlohmann::json* value;
  std::string_view stamp;   // the field's RFC 3339 stamp
  std::string_view device;  // the device of the stamp
};

struct FloorRow {
  std::string_view entity_type;  // as stamps and the change log name it
  std::string_view table;
  std::string_view id;
  std::int64_t sync_version = 1;
  std::string_view device;  // the writing device, for the row and its change-log row
  std::span<const FloorField> fields;
};

// Applies `row` on `db` inside the caller's transaction; answers whether anything was written.
bool floor_apply_row(db::Connection& db, const FloorRow& row, std::string_view now);

}  // namespace kalvoro::bench
