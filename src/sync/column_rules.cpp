/*
 * Decides which column names and device-key writes are acceptable, sorts columns into groups, and
 * picks the winner of two stamped values. It works from its arguments, fixed tables and the
 * registry, and keeps no state between calls. The column groups can overlap:
 * inventory_transactions.quantity is both a movement fact and a count. The stamp functions build
 * on one another, from parsing to comparing to breaking ties by key.
 */
#include "sync/column_rules.hpp"

#include <algorithm>
#include <array>

#include "core/time.hpp"
#include "sync/registry.hpp"

namespace kalvoro::local_sync {

namespace {

// Folds only A to Z, as SQLite does for identifiers; other bytes pass unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_iequals(std::string_view a, std::string_view b) {
  // Sizes are compared first because this form of std::equal reads as many characters of b as a
  // has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool is_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

using SV = std::string_view;

constexpr std::array<SV, 10> kMovementFacts{"item_id",      "transaction_type", "quantity",   "lot_id",
                                            "reference_type", "reference_id",   "created_at", "receipt_id",
                                            "completion_id",  "applied_quantity"};

struct Pair {
  SV table;
  SV column;
};
constexpr std::array<Pair, 8> kCounts{{
    {"appointment_material_sources", "quantity"},
    {"appointment_materials_planned", "quantity_planned"},
    {"appointment_materials_used", "quantity_used"},
    {"inventory_items", "quantity_in_stock"},
    {"inventory_items", "reserved_quantity"},
    {"inventory_lots", "quantity"},
    {"inventory_stock", "quantity"},
    {"inventory_transactions", "quantity"},
}};

// The spans view the arrays below, which live as long as the program. Column names in them must be
// lower case, since is_parent_link_column lowers the name it is given before looking it up.
struct Fixed {
  SV table;
  std::span<const SV> columns;
};
constexpr std::array<SV, 1> kPaymentsFixed{"invoice_id"};
constexpr std::array<SV, 1> kRoomsFixed{"kind"};
constexpr std::array<SV, 3> kInvoiceItemsFixed{"invoice_id", "item_type", "reference_id"};
constexpr std::array<SV, 2> kDeviceKeysFixed{"user_id", "public_key_b64"};
constexpr std::array<SV, 2> kServiceMaterialsFixed{"service_id", "item_id"};
constexpr std::array<SV, 1> kCompletionsFixed{"appointment_id"};
constexpr std::array<SV, 2> kServiceLinesFixed{"service_id", "appointment_id"};
constexpr std::array<SV, 9> kCompletionLinesFixed{"completion_id", "appointment_id", "used_id",
                                                  "item_id",       "quantity_used",  "unit_cost",
                                                  "is_other_expense", "other_expense_description", "removed"};
constexpr std::array<SV, 2> kUsedFixed{"appointment_id", "completion_id"};
constexpr std::array<SV, 3> kSourcesFixed{"planned_id", "source_kind", "source_id"};
const std::array<Fixed, 10> kFixed{{
    {"payments", kPaymentsFixed},
    {"chat_rooms", kRoomsFixed},
    {"invoice_items", kInvoiceItemsFixed},
    {"org_device_keys", kDeviceKeysFixed},
    {"service_materials", kServiceMaterialsFixed},
    {"visit_completions", kCompletionsFixed},
    {"appointment_services", kServiceLinesFixed},
    {"visit_completion_lines", kCompletionLinesFixed},
    {"appointment_materials_used", kUsedFixed},
    {"appointment_material_sources", kSourcesFixed},
}};

// Byte-wise, then by length: true when a sorts after b.
bool bytes_after(std::string_view a, std::string_view b) { return a.compare(b) > 0; }

}  // namespace

bool is_safe_identifier(std::string_view name) {
  // The empty test comes first so that name[0] exists. "_x1" passes, "2nd" fails on its first
  // character, and a name of 65 characters fails on length.
  if (name.empty() || name.size() > 64) return false;
  if (!is_letter(name[0]) && name[0] != '_') return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return is_letter(c) || (c >= '0' && c <= '9') || c == '_';
  });
}

bool is_column_accepted(std::string_view table, std::string_view column) {
  const auto* entity = db::find_synced_entity_by_table(table);
  if (!entity) return false;
  // With a merge list the column must be in it, letter case included; without one, any well-formed
  // name passes. Listed names go through the identifier check as well.
  if (entity->merge_columns) {
    const auto& cols = *entity->merge_columns;
    if (std::find(cols.begin(), cols.end(), column) == cols.end()) return false;
  }
  return is_safe_identifier(column);
}

bool is_sync_metadata_column(std::string_view column) {
  // SQLite matches column names without regard to ASCII case, so "ID" and "Updated_At" must be
  // caught too.
  for (std::string_view m : {"id", "created_at", "updated_at", "sync_version", "last_modified_device", "is_deleted"})
    if (ascii_iequals(column, m)) return true;
  return false;
}

bool is_movement_fact_column(std::string_view table, std::string_view column) {
  if (table != "inventory_transactions") return false;
  // The list includes applied_quantity, so that column answers true here as well as in
  // is_applied_quantity_column; a caller that treats it differently must test for it first.
  return std::any_of(kMovementFacts.begin(), kMovementFacts.end(), [&](SV f) { return ascii_iequals(column, f); });
}

bool is_applied_quantity_column(std::string_view table, std::string_view column) {
  return table == "inventory_transactions" && ascii_iequals(column, "applied_quantity");
}

bool is_lot_quantity_column(std::string_view table, std::string_view column) {
  return table == "inventory_lots" && column == "quantity";
}

bool is_count_column(std::string_view table, std::string_view column) {
  return std::any_of(kCounts.begin(), kCounts.end(),
                     [&](const Pair& p) { return ascii_iequals(table, p.table) && ascii_iequals(column, p.column); });
}

bool is_parent_link_column(std::string_view table, std::string_view column) {
  // The first entry for a table decides, so a second entry for the same table would never be read.
  // For invoice_items, "Reference_ID" is lowered to "reference_id" and found.
  for (const auto& f : kFixed) {
    if (f.table != table) continue;
    std::string lower(column);
    for (char& c : lower) c = ascii_lower(c);
    return std::find(f.columns.begin(), f.columns.end(), lower) != f.columns.end();
  }
  return false;
}

bool is_public_key_column(std::string_view column) { return ascii_iequals(column, "public_key_b64"); }

bool has_public_key_column(std::span<const std::string> columns) {
  return std::any_of(columns.begin(), columns.end(), [](const std::string& c) { return is_public_key_column(c); });
}

bool has_password_hash_column(std::span<const std::string> columns) {
  return std::find(columns.begin(), columns.end(), "password_hash") != columns.end();
}

bool is_forbidden_device_key_write(RowWrite write, std::string_view entity_type, std::string_view row_id,
                                   std::string_view sending_device) {
  if (entity_type != "org_device_keys" && entity_type != "org_device_key") return false;
  // A change passes only for the row whose id is the sending device's own. A restore is refused
  // for every sender, and a delete is not refused here.
  switch (write) {
    case RowWrite::Change:
      return row_id != sending_device;
    case RowWrite::Restore:
      return true;
    case RowWrite::Delete:
      return false;
  }
  return false;
}

std::optional<StampMillis> parse_stamp_millis(std::string_view stamp) {
  auto t = parse_rfc3339(stamp);
  if (!t) return std::nullopt;
  // Splits the time without losing digits: 10 seconds and 123456789 nanoseconds give millis 10 *
  // 1000 + 123 = 10123 and sub_millis 456789.
  return StampMillis{t->unix_seconds * 1000 + static_cast<std::int64_t>(t->nanos / 1'000'000),
                     t->nanos % 1'000'000};
}

// True only when a is strictly later, so false can also mean equal. Times are compared when both
// stamps parse; if either does not, the two whole texts are compared by bytes instead.
bool compare_stamps(std::string_view a, std::string_view b) {
  const auto pa = parse_stamp_millis(a);
  const auto pb = parse_stamp_millis(b);
  if (pa && pb) {
    if (pa->millis != pb->millis) return pa->millis > pb->millis;
    return pa->sub_millis > pb->sub_millis;
  }
  return bytes_after(a, b);
}

bool incoming_wins(std::string_view stamp_a, std::string_view key_a, std::string_view stamp_b,
                   std::string_view key_b) {
  // Asking both ways finds a tie, where neither stamp is later; then the larger key wins, so
  // "dev-b" beats "dev-a" whichever of them is the incoming one. With equal stamps and equal keys
  // the answer is false, so a value never wins against itself.
  if (compare_stamps(stamp_a, stamp_b)) return true;
  if (compare_stamps(stamp_b, stamp_a)) return false;
  return bytes_after(key_a, key_b);
}

}  // namespace kalvoro::local_sync
