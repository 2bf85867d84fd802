#include "domains/scheduling/used_materials.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "core/number_bounds.hpp"
#include "core/app_context.hpp"
#include "core/ids.hpp"
#include "core/text_fold.hpp"
#include "domains/inventory/inventory.hpp"
#include "domains/inventory/inventory_ledger.hpp"
#include "store/record.hpp"
#include "domains/inventory/reservations.hpp"
#include "sync/write_path.hpp"
#include "domains/scheduling/visit_completion.hpp"

namespace kalvoro::db::used {

namespace {

constexpr std::string_view kLive = "COALESCE(is_deleted, 0) = 0";
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

double number_of(const std::optional<Value>& v) {
  if (!v) return 0;
  if (auto* d = std::get_if<double>(&*v)) return *d;
  if (auto* i = std::get_if<std::int64_t>(&*v)) return static_cast<double>(*i);
  return 0;
}

std::string trimmed(std::string_view text) { return trim_unicode_space(text); }


struct ItemRow {
  std::string name;
  std::optional<std::string> unit;
  double stock = 0;
  double reserved = 0;
  double cost = 0;
};

Result<std::optional<ItemRow>> read_item(Connection& db, std::string_view item_id) {
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(
                                "SELECT name, unit, CAST(COALESCE(quantity_in_stock, 0) AS REAL), "
                                "CAST(COALESCE(reserved_quantity, 0) AS REAL), CAST(COALESCE(cost_per_unit, 0) AS "
                                "REAL) FROM inventory_items WHERE id = ?"));
  st.bind(1, item_id);
  ASSIGN_OR_RETURN(bool found, st.step());
  if (!found) return std::optional<ItemRow>{};
  return std::optional<ItemRow>{ItemRow{st.text(0), st.opt_text(1), st.real(2), st.real(3), st.real(4)}};
}

Result<double> used_total(Connection& db, std::string_view appointment_id, std::string_view item_id,
                          const std::optional<std::string>& except_line) {
  ASSIGN_OR_RETURN(auto v, db.query_value(fmt::format("SELECT CAST(COALESCE(SUM(quantity_used), 0) AS REAL) FROM "
                                                      "appointment_materials_used WHERE appointment_id = ? AND "
                                                      "item_id = ? AND {} AND id IS NOT ?",
                                                      kLive),
                                          appointment_id, item_id, except_line));
  return number_of(v);
}

Result<inventory::Units> units_of(double quantity) { return inventory::to_units(quantity, "Quantity used"); }

// The stored live line, or none.
Result<std::optional<AppointmentMaterialUsed>> read_line(Connection& db, std::string_view id, bool live_only) {
  return query_record<AppointmentMaterialUsed>(
      db,
      fmt::format("SELECT {} FROM appointment_materials_used WHERE id = ?{}", record_columns<AppointmentMaterialUsed>(),
                  live_only ? std::string(" AND ") + std::string(kLive) : std::string()),
      id);
}

bool same_text(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

}  // namespace

std::string number_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (res.ec != std::errc()) return fmt::format("{}", value);
  return std::string(buf, res.ptr);
}

Status check_positive_quantity(std::string_view label, double value) {
  if (!std::isfinite(value) || !(value > 0))
    return fail(fmt::format("{} must be a finite, positive number (got {}).", label, number_text(value)));
  if (value > inventory::kMaxQuantity)
    return fail(fmt::format("{} must be at most {} (got {}).", label, number_text(inventory::kMaxQuantity),
                            number_text(value)));
  const double scaled = value * static_cast<double>(inventory::kUnitScale);
  if (std::abs(scaled - std::round(scaled)) > 1e-3 || std::round(scaled) < 1)
    return fail(fmt::format("{} can have at most six decimal places (got {}).", label, number_text(value)));
  return ok();
}

Status check_unit_cost(double value) {
  if (!std::isfinite(value) || value < 0)
    return fail(fmt::format("Unit cost must be a finite, non-negative number (got {}).", number_text(value)));
  if (auto big = above_bound(value, kMaxMoney, "Unit cost")) return fail(*big);
  return ok();
}

Result<bool> is_visit_closed(Connection& db, std::string_view appointment_id) {
  ASSIGN_OR_RETURN(auto visit, appointments::read_visit_state(db, appointment_id));
  // A removed visit holds no stock either (as the reservation recount counts).
  return visit && !visit->holds_stock();
}

Result<PlannedSum> sum_planned_for_item(Connection& db, std::string_view appointment_id, std::string_view item_id) {
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(fmt::format(
                                "SELECT CAST(COALESCE(SUM(quantity_planned), 0) AS REAL), COUNT(*) FROM "
                                "appointment_materials_planned WHERE appointment_id = ? AND item_id = ? AND {}",
                                kLive)));
  st.bind_all(appointment_id, item_id);
  ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return PlannedSum{};
  return PlannedSum{st.int64(1) > 0, st.real(0)};
}

Result<StockWithdrawal> withdraw_used_material(WriteTransaction& tx, std::string_view appointment_id,
                                               std::string_view item_id, double quantity,
                                               const std::optional<std::string>& notes,
                                               const std::optional<std::string>& completion_id, std::string_view now,
                                               std::string_view expiry_cutoff,
                                               const std::optional<std::string>& changed_line_id) {
  Connection& db = tx.db();
  ASSIGN_OR_RETURN(auto item, read_item(db, item_id));
  if (!item) return fail(std::string(kItemNotFound));
  ASSIGN_OR_RETURN(const inventory::Units q, units_of(quantity));
  const inventory::Units stock = inventory::stored_units(item->stock);
  if (q > stock)
    return fail(fmt::format("Insufficient stock for {}. Total: {} {}, Reserved: {}, Available: {}, Requested: {}",
                            item->name, number_text(item->stock), item->unit.value_or(""),
                            number_text(item->reserved), number_text(item->stock - item->reserved),
                            number_text(quantity)));
  ASSIGN_OR_RETURN(auto moved, inventory::withdraw_for_visit(
                                   tx, {std::string(appointment_id), std::string(item_id), q, notes, completion_id,
                                        std::string(now), std::string(expiry_cutoff)}));

  ASSIGN_OR_RETURN(auto plan, sum_planned_for_item(db, appointment_id, item_id));
  if (plan.planned) {
    ASSIGN_OR_RETURN(bool closed, is_visit_closed(db, appointment_id));
    if (!closed) {
      ASSIGN_OR_RETURN(double u, used_total(db, appointment_id, item_id, changed_line_id));
      const double release = std::min(plan.total, u + quantity) - std::min(plan.total, u);
      if (release > 0) RETURN_IF_ERROR(release_reservation(tx, item_id, release));
    }
  }

  StockWithdrawal out;
  out.movement_ids = std::move(moved.movement_ids);
  out.item_name = item->name;
  out.uncovered = moved.tracked ? inventory::to_number(moved.uncovered) : 0;
  out.item_cost = item->cost;
  return out;
}

Result<std::vector<std::string>> return_used_material(WriteTransaction& tx, std::string_view appointment_id,
                                                      std::string_view item_id, double quantity,
                                                      const std::optional<std::string>& completion_id,
                                                      std::string_view now, std::string_view expiry_cutoff) {
  Connection& db = tx.db();
  const inventory::Units q = inventory::stored_units(quantity);
  ASSIGN_OR_RETURN(auto moved, inventory::return_for_visit(
                                   tx, {std::string(appointment_id), std::string(item_id), q, std::nullopt,
                                        completion_id, std::string(now), std::string(expiry_cutoff)}));
  ASSIGN_OR_RETURN(auto plan, sum_planned_for_item(db, appointment_id, item_id));
  if (plan.planned) {
    ASSIGN_OR_RETURN(bool closed, is_visit_closed(db, appointment_id));
    if (!closed) {
      ASSIGN_OR_RETURN(double u, used_total(db, appointment_id, item_id, std::nullopt));
      const double u0 = std::max(0.0, u - quantity);
      const double reserve = std::min(plan.total, u0 + quantity) - std::min(plan.total, u0);
      if (reserve > 0) RETURN_IF_ERROR(reserve_material(tx, item_id, reserve));
    }
  }
  return std::move(moved.movement_ids);
}

Status restamp_inventory_item(WriteTransaction& tx, std::string_view item_id) {
  ASSIGN_OR_RETURN(auto n, query_scalar<std::int64_t>(tx.db(), "SELECT COUNT(*) FROM inventory_items WHERE id = ?",
                                                      std::int64_t{0}, item_id));
  if (n == 0) return ok();
  return stamp_inventory_item_sync(tx, item_id);
}

Status record_line_on_completion(WriteTransaction& tx, const AppointmentMaterialUsed& line, bool removed,
                                 std::string_view now) {
  if (!line.completion_id) return ok();
  visits::CompletionLineData data{line.item_id, line.quantity_used, line.unit_cost,
                                  line.is_other_expense.value_or(0) == 1 ? 1 : 0, line.other_expense_description};
  return visits::insert_visit_completion_line(tx, *line.completion_id, line.appointment_id, line.id, data, removed, now);
}

nlohmann::json used_line_json(const AppointmentMaterialUsed& line) {
  auto text = [](const std::optional<std::string>& s) { return s ? nlohmann::json(*s) : nlohmann::json(nullptr); };
  nlohmann::json j = nlohmann::json::object();
  j["id"] = line.id;
  j["appointment_id"] = line.appointment_id;
  j["item_id"] = text(line.item_id);
  j["quantity_used"] = line.quantity_used;
  j["unit_cost"] = line.unit_cost;
  j["is_other_expense"] = line.is_other_expense ? nlohmann::json(*line.is_other_expense) : nlohmann::json(nullptr);
  j["other_expense_description"] = text(line.other_expense_description);
  j["notes"] = text(line.notes);
  j["created_at"] = line.created_at;
  j["completion_id"] = text(line.completion_id);
  return j;
}

Result<std::string> take_expiry_cutoff(const AppContext& ctx, const PoolHandle& pool) {
  auto c = pool->acquire();
  if (!c) return fail(c.error());
  return inventory::advance_expiry_high_water(ctx, c->get());
}

Result<AppointmentMaterialUsed> add_used_material(const AppContext& ctx, const PoolHandle& pool,
                                                  const AddUsedMaterialInput& input, const std::string& now) {
  RETURN_IF_ERROR(check_positive_quantity("Quantity used", input.quantity_used));
  if (input.unit_cost) RETURN_IF_ERROR(check_unit_cost(*input.unit_cost));
  const bool other = input.is_other_expense.value_or(false);
  AppointmentMaterialUsed line;
  line.id = new_uuid_v4();
  line.appointment_id = input.appointment_id;
  line.quantity_used = input.quantity_used;
  line.other_expense_description = input.other_expense_description;
  line.notes = input.notes;
  line.created_at = now;
  ASSIGN_OR_RETURN(const std::string cutoff, take_expiry_cutoff(ctx, pool));

  auto begun = WriteTransaction::begin(ctx, pool);
  if (!begun) return fail("Failed to start transaction: " + begun.error());
  Connection& db = begun->db();
  RETURN_IF_ERROR(appointments::require_live_appointment(db, input.appointment_id));
  ASSIGN_OR_RETURN(line.completion_id, visits::find_counting_completion(db, input.appointment_id));
  if (other) {
    line.unit_cost = input.unit_cost.value_or(0);
    line.is_other_expense = 1;
  } else {
    if (!input.item_id) return fail(std::string(kItemRequired));
    line.item_id = input.item_id;
    ASSIGN_OR_RETURN(auto w, withdraw_used_material(*begun, line.appointment_id, *line.item_id, line.quantity_used,
                                                    line.notes, line.completion_id, now, cutoff));
    line.unit_cost = input.unit_cost.value_or(w.item_cost);
    line.is_other_expense = 0;
  }
  RETURN_IF_ERROR(insert_record(db, line));
  if (line.item_id) RETURN_IF_ERROR(restamp_inventory_item(*begun, *line.item_id));
  RETURN_IF_ERROR(begun->updated("appointment_materials_used", line.id, used_line_json(line)));
  RETURN_IF_ERROR(record_line_on_completion(*begun, line, false, now));
  if (auto c = begun->commit(); !c) return fail("Failed to commit transaction: " + c.error());
  return line;
}

Status remove_used_material(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                            const std::string& now) {
  ASSIGN_OR_RETURN(const std::string cutoff, take_expiry_cutoff(ctx, pool));
  auto begun = WriteTransaction::begin(ctx, pool);
  if (!begun) return fail("Failed to start transaction: " + begun.error());
  Connection& db = begun->db();
  ASSIGN_OR_RETURN(auto line, read_line(db, id, true));
  if (!line) return fail(std::string(kMaterialAlreadyRemoved));
  const bool material = line->is_other_expense.value_or(0) != 1 && line->item_id;
  if (material) {
    RETURN_IF_ERROR(return_used_material(*begun, line->appointment_id, *line->item_id, line->quantity_used,
                                         line->completion_id, now, cutoff));
  }
  ASSIGN_OR_RETURN(bool removed, begun->delete_live("appointment_materials_used", id, now));
  if (!removed) return fail(std::string(kMaterialAlreadyRemoved));
  if (material) RETURN_IF_ERROR(restamp_inventory_item(*begun, *line->item_id));
  RETURN_IF_ERROR(record_line_on_completion(*begun, *line, true, now));
  if (auto c = begun->commit(); !c) return fail("Failed to commit transaction: " + c.error());
  return ok();
}

Result<std::vector<UsedMaterialView>> list_used_material_views(Connection& db, std::string_view appointment_id) {
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(
                                "SELECT m.id, m.appointment_id, m.item_id, i.name, i.unit, CAST(m.quantity_used AS "
                                "REAL), CAST(m.unit_cost AS REAL), m.is_other_expense, m.other_expense_description, "
                                "m.notes FROM appointment_materials_used m LEFT JOIN inventory_items i ON i.id = "
                                "m.item_id WHERE m.appointment_id = ? AND COALESCE(m.is_deleted, 0) = 0 ORDER BY "
                                "m.created_at, m.id"));
  st.bind(1, appointment_id);
  std::vector<UsedMaterialView> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return out;
    UsedMaterialView v;
    v.id = st.text(0);
    v.appointment_id = st.text(1);
    v.item_id = st.opt_text(2);
    v.quantity_used = st.real(5);
    v.unit_cost = st.real(6);
    v.total_cost = v.quantity_used * v.unit_cost;
    v.is_other_expense = st.opt_int64(7).value_or(0) == 1;
    v.other_expense_description = st.opt_text(8);
    v.notes = st.opt_text(9);
    if (v.is_other_expense) {
      v.item_name = v.other_expense_description;
      v.item_unit = "expense";
    } else if (v.item_id) {
      v.item_name = st.opt_text(3);
      v.item_unit = st.opt_text(4);
    }
    out.push_back(std::move(v));
  }
}

Result<ReplaceUsedMaterialsResult> replace_used_materials_tx(const AppContext& ctx, const PoolHandle& pool,
                                                             std::string_view appointment_id,
                                                             const std::vector<ReplaceUsedMaterialLine>& lines,
                                                             const std::string& now) {
  std::set<std::string> given;
  for (const auto& l : lines) {
    if (trimmed(l.id).empty())
      return fail(std::string("Every used-material line needs a stable id so a retry cannot record it twice."));
    if (!given.insert(l.id).second)
      return fail(fmt::format("Used-material line {} appears twice in the same request.", l.id));
    RETURN_IF_ERROR(check_positive_quantity("Quantity used", l.quantity_used));
    if (l.unit_cost) RETURN_IF_ERROR(check_unit_cost(*l.unit_cost));
    if (!l.is_other_expense.value_or(false) && !l.item_id) return fail(std::string(kItemRequired));
  }
  ASSIGN_OR_RETURN(const std::string cutoff, take_expiry_cutoff(ctx, pool));
  auto begun = WriteTransaction::begin(ctx, pool);
  if (!begun) return fail("Failed to start transaction: " + begun.error());
  Connection& db = begun->db();
  RETURN_IF_ERROR(appointments::require_live_appointment(db, appointment_id));
  ASSIGN_OR_RETURN(auto stored,
                   query_records<AppointmentMaterialUsed>(
                       db,
                       fmt::format("SELECT {} FROM appointment_materials_used WHERE appointment_id = ? AND {}",
                                   record_columns<AppointmentMaterialUsed>(), kLive),
                       appointment_id));
  ASSIGN_OR_RETURN(auto counting, visits::find_counting_completion(db, appointment_id));

  WriteTransaction& tx = *begun;
  std::vector<std::string> touched, restored;
  std::vector<AppointmentMaterialUsed> written;
  ReplaceUsedMaterialsResult out;

  for (const auto& s : stored) {
    if (given.contains(s.id)) continue;
    if (s.is_other_expense.value_or(0) != 1 && s.item_id) {
      RETURN_IF_ERROR(return_used_material(tx, s.appointment_id, *s.item_id, s.quantity_used, s.completion_id, now,
                                           cutoff));
      touched.push_back(*s.item_id);
    }
    ASSIGN_OR_RETURN(bool removed, tx.delete_live("appointment_materials_used", s.id, now));
    (void)removed;  // read live in this transaction
    RETURN_IF_ERROR(record_line_on_completion(tx, s, true, now));
  }

  for (const auto& l : lines) {
    const bool other = l.is_other_expense.value_or(false);
    const AppointmentMaterialUsed* current = nullptr;
    for (const auto& s : stored)
      if (s.id == l.id) current = &s;
    const std::optional<std::string> item = other ? std::nullopt : l.item_id;
    if (current) {
      const bool unchanged =
          same_text(current->item_id, item) && std::abs(current->quantity_used - l.quantity_used) <= kEpsilon &&
          same_text(current->other_expense_description, l.other_expense_description) &&
          same_text(current->notes, l.notes) && (current->is_other_expense.value_or(0) == 1) == other &&
          (!l.unit_cost || std::abs(current->unit_cost - *l.unit_cost) <= kEpsilon);
      if (unchanged) {
        out.used_materials.push_back(*current);
        continue;
      }
    }
    AppointmentMaterialUsed rec;
    rec.id = l.id;
    rec.appointment_id = std::string(appointment_id);
    bool is_new = false;
    bool is_restored = false;
    if (current) {
      rec.completion_id = current->completion_id;
      rec.created_at = current->created_at;
      if (current->is_other_expense.value_or(0) != 1 && current->item_id) {
        RETURN_IF_ERROR(return_used_material(tx, appointment_id, *current->item_id, current->quantity_used,
                                             current->completion_id, now, cutoff));
        touched.push_back(*current->item_id);
      }
    } else {
      ASSIGN_OR_RETURN(auto row, read_line(db, l.id, false));
      rec.created_at = now;
      if (!row) {
        is_new = true;
        rec.completion_id = counting;
      } else if (row->appointment_id != appointment_id) {
        return fail(fmt::format("Used-material line {} belongs to another appointment.", l.id));
      } else if (!row->completion_id || row->completion_id == counting) {
        is_restored = true;
        rec.completion_id = row->completion_id;
      } else {
        return fail(std::string("This material was set aside because this visit was completed more than once, so "
                                "it cannot be restored. Add it again as a new line."));
      }
    }
    std::optional<double> cost = l.unit_cost;
    if (!cost && current) cost = current->unit_cost;
    if (item) {
      ASSIGN_OR_RETURN(auto w, withdraw_used_material(tx, appointment_id, *item, l.quantity_used, l.notes,
                                                      rec.completion_id, now, cutoff,
                                                      current ? std::optional<std::string>(l.id) : std::nullopt));
      if (w.uncovered > 0) out.unattributed.push_back(UnattributedUsage{*item, w.item_name, w.uncovered});
      touched.push_back(*item);
      if (!cost) cost = w.item_cost;
    }
    rec.item_id = item;
    rec.quantity_used = l.quantity_used;
    rec.unit_cost = cost.value_or(0);
    rec.is_other_expense = other ? 1 : 0;
    rec.other_expense_description = l.other_expense_description;
    rec.notes = l.notes;
    if (is_new) {
      RETURN_IF_ERROR(insert_record(db, rec));
    } else {
      RETURN_IF_ERROR(db.execute("UPDATE appointment_materials_used SET item_id = ?, quantity_used = ?, unit_cost = "
                                 "?, is_other_expense = ?, other_expense_description = ?, notes = ?, is_deleted = 0, "
                                 "updated_at = ? WHERE id = ?",
                                 rec.item_id, rec.quantity_used, rec.unit_cost, *rec.is_other_expense,
                                 rec.other_expense_description, rec.notes, now, rec.id));
      if (is_restored) restored.push_back(rec.id);
    }
    written.push_back(rec);
    out.used_materials.push_back(rec);
  }

  std::set<std::string> stamped;
  for (const auto& item : touched)
    if (stamped.insert(item).second) RETURN_IF_ERROR(restamp_inventory_item(tx, item));
  for (const auto& rec : written) {
    RETURN_IF_ERROR(tx.updated("appointment_materials_used", rec.id, used_line_json(rec)));
    RETURN_IF_ERROR(record_line_on_completion(tx, rec, false, now));
  }
  for (const auto& id : restored) RETURN_IF_ERROR(tx.log_change("appointment_materials_used", id, "restore"));
  if (auto c = tx.commit(); !c) return fail("Failed to commit transaction: " + c.error());
  return out;
}

}  // namespace kalvoro::db::used
