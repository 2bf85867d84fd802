#include "sync/intent.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "sync/registry.hpp"

namespace kalvoro::db {

namespace {

constexpr std::array<IntentColumn, 3> kIntentColumns{{
    {"invoices", "withdrawal", 2},
    {"invoices", "derivation", 2},
    {"purchase_orders", "withdrawal", 2},
}};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::int64_t raw_level(const nlohmann::json* v) {
  if (!v) return 0;
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (v->is_number_float()) {
    double d = std::trunc(v->get<double>());
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
  }
  if (v->is_string()) {
    std::string_view s = v->get_ref<const std::string&>();
    auto ws = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);  // from_chars takes "-" but not "+"
    if (s.empty() || s == "-") return 0;
    std::int64_t out = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec != std::errc() || p != s.data() + s.size()) return 0;
    return out;
  }
  return 0;
}

}  // namespace

std::vector<IntentColumn> intent_columns_for(std::string_view name) {
  const auto* e = find_synced_entity_by_type(name);
  if (!e) e = find_synced_entity_by_table(name);
  std::vector<IntentColumn> out;
  if (!e) return out;
  for (const auto& c : kIntentColumns)
    if (c.table_name == e->table_name) out.push_back(c);
  return out;
}

bool is_intent_column(std::string_view name, std::string_view column) {
  for (const auto& c : intent_columns_for(name))
    if (iequals(c.column_name, column)) return true;
  return false;
}

const nlohmann::json* find_json_field_ignoring_case(const nlohmann::json& value, std::string_view column) {
  if (!value.is_object()) return nullptr;
  // Members come in byte order, so the first match is the one wanted.
  for (auto it = value.begin(); it != value.end(); ++it)
    if (iequals(it.key(), column)) return &*it;
  return nullptr;
}

std::int64_t intent_level_from_json(const nlohmann::json* value, std::int64_t max) {
  std::int64_t l = raw_level(value);
  if (l < 0) return 0;
  return l > max ? max : l;
}

Result<std::int64_t> write_intent_level(Connection& db, const IntentColumn& column, std::string_view id,
                                        std::int64_t level) {
  const std::string col(column.column_name), table(column.table_name);
  auto r = db.execute("UPDATE " + table + " SET " + col + " = ? WHERE id = ? AND COALESCE(" + col + ", 0) < ?", level,
                      id, level);
  if (!r) return fail("raising " + table + "." + col + " of " + std::string(id) + ": " + r.error());
  return db.changes();
}

Result<std::int64_t> raise_intent(Connection& db, std::string_view name, std::string_view id,
                                  std::string_view column, std::int64_t level) {
  for (const auto& c : intent_columns_for(name))
    if (c.column_name == column) return write_intent_level(db, c, id, std::clamp<std::int64_t>(level, 0, c.max_level));
  return fail(std::string(name) + " has no intent column " + std::string(column));
}

Result<bool> incoming_raises_intent(Connection& db, std::string_view entity_type, std::string_view id,
                                    const nlohmann::json& incoming) {
  for (const auto& c : intent_columns_for(entity_type)) {
    std::int64_t level = intent_level_from_json(find_json_field_ignoring_case(incoming, c.column_name), c.max_level);
    if (level == 0) continue;
    const std::string col(c.column_name), table(c.table_name);
    auto v = db.query_value("SELECT COALESCE(" + col + ", 0) FROM " + table + " WHERE id = ?", id);
    if (!v) return fail("reading " + table + "." + col + " of " + std::string(id) + ": " + v.error());
    if (!*v) continue;
    std::int64_t stored = 0;
    if (auto* i = std::get_if<std::int64_t>(&**v)) stored = *i;
    else if (auto* d = std::get_if<double>(&**v)) stored = static_cast<std::int64_t>(*d);
    if (stored < level) return true;
  }
  return false;
}

Result<std::int64_t> apply_incoming_intents(Connection& db, std::string_view entity_type, std::string_view id,
                                            const nlohmann::json& incoming) {
  std::int64_t total = 0;
  for (const auto& c : intent_columns_for(entity_type)) {
    std::int64_t level = intent_level_from_json(find_json_field_ignoring_case(incoming, c.column_name), c.max_level);
    if (level == 0) continue;
    auto n = write_intent_level(db, c, id, level);
    if (!n) return n;
    total += *n;
  }
  return total;
}

}  // namespace kalvoro::db
