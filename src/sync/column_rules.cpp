#include "sync/column_rules.hpp"

#include <algorithm>

#include "sync/registry.hpp"

namespace kalvoro::local_sync {

namespace {
bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}
bool is_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
}  // namespace

bool is_safe_identifier(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  if (!is_letter(name[0]) && name[0] != '_') return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return is_letter(c) || (c >= '0' && c <= '9') || c == '_';
  });
}

bool is_column_accepted(std::string_view table, std::string_view column) {
  const auto* entity = db::find_synced_entity_by_table(table);
  if (!entity) return false;
  if (entity->merge_columns) {
    const auto& cols = *entity->merge_columns;
    if (std::find(cols.begin(), cols.end(), column) == cols.end()) return false;
  }
  return is_safe_identifier(column);
}

bool is_sync_metadata_column(std::string_view column) {
  for (std::string_view m : {"id", "created_at", "updated_at", "sync_version", "last_modified_device", "is_deleted"})
    if (ascii_iequals(column, m)) return true;
  return false;
}

}  // namespace kalvoro::local_sync
