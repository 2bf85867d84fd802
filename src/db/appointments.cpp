#include "db/appointments.hpp"

#include "db/inventory_ledger.hpp"

namespace kalvoro::db::appointments {

bool is_closed_status(std::string_view status) {
  return status == "completed" || status == "cancelled" || status == "no-show";
}

std::vector<std::pair<std::string, double>> collect_item_quantities(
    const std::vector<std::pair<std::optional<std::string>, double>>& rows) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& [item, quantity] : rows)
    if (item) out.emplace_back(*item, quantity);
  return out;
}

std::vector<std::pair<std::string, double>> compute_reservation_release(
    const std::vector<std::pair<std::string, double>>& used, const std::map<std::string, double>& planned) {
  std::map<std::string, double> used_sums;
  for (const auto& [item, quantity] : used) used_sums[item] += quantity;
  std::vector<std::pair<std::string, double>> out;
  for (const auto& [item, sum] : used_sums) {
    auto p = planned.find(item);
    const double total = p == planned.end() ? 0.0 : p->second;
    if (total > sum) out.emplace_back(item, total - sum);
  }
  return out;
}

namespace {

Result<std::vector<std::pair<std::optional<std::string>, double>>> read_rows(Connection& db, std::string_view sql,
                                                                               std::string_view appointment_id) {
  auto st = db.prepare(sql);
  if (!st) return fail(st.error());
  st->bind(1, appointment_id);
  std::vector<std::pair<std::optional<std::string>, double>> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return out;
    out.emplace_back(st->opt_text(0), st->real(1));
  }
}

}  // namespace

Result<std::vector<std::string>> release_appointment_reservations(Connection& db, const AppContext& ctx,
                                                                  std::string_view appointment_id) {
  auto planned_rows = read_rows(db,
                                "SELECT item_id, quantity_planned FROM appointment_materials_planned "
                                "WHERE appointment_id = ? AND (is_deleted = 0 OR is_deleted IS NULL)",
                                appointment_id);
  if (!planned_rows) return fail(planned_rows.error());
  std::map<std::string, double> planned;
  for (const auto& [item, quantity] : collect_item_quantities(*planned_rows)) planned[item] += quantity;

  auto used_rows = read_rows(db,
                             "SELECT item_id, quantity_used FROM appointment_materials_used "
                             "WHERE appointment_id = ? AND (is_deleted = 0 OR is_deleted IS NULL)",
                             appointment_id);
  if (!used_rows) return fail(used_rows.error());
  const auto used = collect_item_quantities(*used_rows);

  std::vector<std::string> released;
  for (const auto& [item, quantity] : compute_reservation_release(used, planned)) {
    if (auto r = release_reservation(db, ctx, item, quantity); !r) return fail(r.error());
    released.push_back(item);
  }
  // Items planned but never used give back their whole plan.
  for (const auto& [item, total] : planned) {
    bool was_used = false;
    for (const auto& u : used) was_used = was_used || u.first == item;
    if (was_used) continue;
    if (auto r = release_reservation(db, ctx, item, total); !r) return fail(r.error());
    released.push_back(item);
  }
  return released;
}

}  // namespace kalvoro::db::appointments
