#include "sync/natural_key.hpp"

#include <algorithm>

#include "sync/write_path.hpp"

namespace kalvoro::db {

const NaturalKeySpec kAppointmentServicesKey{"appointment_services", "appointment_id", "service_id", "sk-",
                                             "service"};
const NaturalKeySpec kServiceMaterialsKey{"service_materials", "service_id", "item_id", "sk-", std::nullopt};

namespace {

const NaturalKeySpec* const kSpecs[] = {&kAppointmentServicesKey, &kServiceMaterialsKey};

std::string prefix_test(const NaturalKeySpec& spec, std::string_view alias) {
  return "substr(" + std::string(alias) + ".id, 1, " + std::to_string(spec.id_prefix.size()) + ") = '" +
         std::string(spec.id_prefix) + "'";
}

bool is_key_id(const NaturalKeySpec& spec, std::string_view id) { return id.starts_with(spec.id_prefix); }

}  // namespace

std::string natural_key_other_row_sql(const NaturalKeySpec& spec, std::string_view alias) {
  const std::string a(alias), o = "nk_o_" + a, p(spec.parent_column), c(spec.child_column);
  return "SELECT 1 FROM " + std::string(spec.table_name) + " " + o + " WHERE " + o + "." + p + " = " + a + "." + p +
         " AND " + o + "." + c + " = " + a + "." + c + " AND COALESCE(" + o + ".is_deleted, 0) = 0 AND (NOT " +
         prefix_test(spec, o) + " OR " + o + ".id < " + a + ".id)";
}

std::string natural_key_visible_predicate(const NaturalKeySpec& spec, std::string_view alias) {
  const std::string a(alias);
  return "(COALESCE(" + a + ".is_deleted, 0) = 0 AND (NOT " + prefix_test(spec, a) + " OR NOT EXISTS (" +
         natural_key_other_row_sql(spec, a) + ")))";
}

std::string natural_key_duplicate_sql(const NaturalKeySpec& spec) {
  return "(COALESCE(h.is_deleted, 0) = 0 AND " + prefix_test(spec, "h") + " AND EXISTS (" +
         natural_key_other_row_sql(spec, "h") + "))";
}

std::string natural_key_source_predicate() {
  std::vector<std::string> clauses;
  for (const auto* spec : kSpecs) {
    if (!spec->source_kind) continue;
    clauses.push_back("NOT (s.source_kind = '" + std::string(*spec->source_kind) + "' AND substr(s.source_id, 1, " +
                      std::to_string(spec->id_prefix.size()) + ") = '" + std::string(spec->id_prefix) +
                      "' AND EXISTS (SELECT 1 FROM " + std::string(spec->table_name) +
                      " nk_j WHERE nk_j.id = s.source_id AND NOT " + natural_key_visible_predicate(*spec, "nk_j") +
                      "))");
  }
  if (clauses.empty()) return "1";
  std::string out = "(";
  for (std::size_t i = 0; i < clauses.size(); ++i) out += (i ? " AND " : "") + clauses[i];
  return out + ")";
}

Result<std::optional<KeyRows>> live_rows_by_natural_key(Connection& db, const NaturalKeySpec& spec,
                                                        std::string_view row_id) {
  const std::string t(spec.table_name), p(spec.parent_column), c(spec.child_column);
  std::string parent, child;
  {
    auto st = db.prepare("SELECT " + p + ", " + c + " FROM " + t + " WHERE id = ? AND COALESCE(is_deleted, 0) = 0");
    if (!st) return fail(st.error());
    st->bind(1, row_id);
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<KeyRows>{};
    parent = st->text(0);
    child = st->text(1);
  }
  std::vector<std::string> all;
  {
    auto st = db.prepare("SELECT id FROM " + t + " WHERE " + p + " = ? AND " + c +
                         " = ? AND COALESCE(is_deleted, 0) = 0 /* natural-key: every live row - key-level removal "
                         "must see hidden rows */");
    if (!st) return fail(st.error());
    st->bind_all(parent, child);
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      all.push_back(st->text(0));
    }
  }
  std::sort(all.begin(), all.end());
  std::vector<std::string> plain, keyed;
  for (auto& id : all) (is_key_id(spec, id) ? keyed : plain).push_back(id);
  const std::string given(row_id);
  KeyRows out;
  if (!is_key_id(spec, given)) {
    out.ids.push_back(given);
    bool other_plain = std::any_of(plain.begin(), plain.end(), [&](const std::string& id) { return id != given; });
    if (!other_plain) out.ids.insert(out.ids.end(), keyed.begin(), keyed.end());
    out.survivor = given;
  } else if (!plain.empty()) {
    out.ids.push_back(given);
  } else {
    out.ids = keyed;
    if (!keyed.empty()) out.survivor = keyed.front();
  }
  return std::optional<KeyRows>{std::move(out)};
}

Result<std::vector<std::string>> remove_by_natural_key(Connection& db, const AppContext& ctx,
                                                       const NaturalKeySpec& spec,
                                                       const std::vector<std::string>& ids,
                                                       const std::optional<std::string>& survivor) {
  std::vector<std::string> order;
  for (const auto& id : ids)
    if (!survivor || id != *survivor) order.push_back(id);
  std::sort(order.begin(), order.end(), [&](const std::string& a, const std::string& b) {
    bool ka = is_key_id(spec, a), kb = is_key_id(spec, b);
    if (ka != kb) return ka;  // natural-key rows first
    return a > b;             // newest first
  });
  order.erase(std::unique(order.begin(), order.end()), order.end());
  if (survivor && std::find(ids.begin(), ids.end(), *survivor) != ids.end()) order.push_back(*survivor);

  std::vector<std::string> removed;
  const std::string live = "SELECT 1 FROM " + std::string(spec.table_name) + " WHERE id = ? AND COALESCE(is_deleted, 0) = 0";
  for (const auto& id : order) {
    auto v = db.query_value(live, id);
    if (!v) return fail(v.error());
    if (!*v) continue;
    auto r = soft_delete_row(db, ctx, spec.table_name, id);
    if (!r) return fail(r.error());
    removed.push_back(id);
  }
  return removed;
}

}  // namespace kalvoro::db
