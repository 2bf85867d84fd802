#pragma once
// What a row from another device may change on this one, column by column, and how the write stamps
// of two devices are ordered. Pure: nothing here reads the database. Table arguments are table names
// as the registry spells them ("inventory_transactions"), never the entity type a frame carries.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kalvoro::local_sync {

// 1 to 64 bytes; the first an ASCII letter or "_", every byte an ASCII letter, digit or "_".
bool is_safe_identifier(std::string_view name);

// False for a table outside the registry; with the row's merge column list, only those columns
// (exact match); otherwise any safe identifier.
bool is_column_accepted(std::string_view table, std::string_view column);

// id, created_at, updated_at, sync_version, last_modified_device, is_deleted (ASCII case ignored).
bool is_sync_metadata_column(std::string_view column);

// The recorded facts of a stock movement: once a movement exists nothing but a void changes them.
// The table compares exactly, the column with ASCII case ignored.
bool is_movement_fact_column(std::string_view table, std::string_view column);
// The device's own record of what a withdrawal took; never taken from a peer.
bool is_applied_quantity_column(std::string_view table, std::string_view column);
// inventory_lots.quantity, both exact: a lot's quantity travels only with a row this device lacks.
bool is_lot_quantity_column(std::string_view table, std::string_view column);
// Columns counting things, which can never be negative (both compared with ASCII case ignored).
bool is_count_column(std::string_view table, std::string_view column);
// A row's link to its parent, or content it keeps from its creation on. The table compares exactly,
// the column after lower-casing.
bool is_parent_link_column(std::string_view table, std::string_view column);
bool is_public_key_column(std::string_view column);
bool has_public_key_column(std::span<const std::string> columns);
bool has_password_hash_column(std::span<const std::string> columns);

// What a frame does to a row, for the device-key rule.
enum class RowWrite { Change = 0, Delete = 1, Restore = 2 };
// A device may write only its own key row (its id is the device id), and a restore of a key row
// comes only from the hosting device: true when such a frame must be dropped. `entity_type` is the
// frame's ("org_device_keys" or "org_device_key"); other types are never forbidden here.
bool is_forbidden_device_key_write(RowWrite write, std::string_view entity_type, std::string_view row_id,
                                   std::string_view sending_device);

// Write stamps.
//
// A stamp is RFC 3339 text, normally this program's own 30-character form. Ordered by the instant
// (milliseconds, then the part below the millisecond); a text that does not read as a time is
// ordered against the other byte for byte, the longer winning when one is a prefix of the other.

struct StampMillis {
  std::int64_t millis;       // Unix milliseconds, UTC
  std::uint32_t sub_millis;  // nanoseconds below the millisecond, 0..999,999
};
std::optional<StampMillis> parse_stamp_millis(std::string_view stamp);
// True when `a` is later than `b`.
bool compare_stamps(std::string_view a, std::string_view b);
// True when (stamp a, key a) comes after (stamp b, key b): the later stamp; equal stamps by the key,
// byte for byte, then the longer; equal keys: false. Merges key by device id, stock code by
// movement id.
bool incoming_wins(std::string_view stamp_a, std::string_view key_a, std::string_view stamp_b,
                   std::string_view key_b);

}  // namespace kalvoro::local_sync
