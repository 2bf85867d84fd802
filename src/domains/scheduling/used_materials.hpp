#pragma once
// What a visit actually used: its used-material and other-expense lines, the stock each material
// takes out (first expiry first out, never from an expired lot) and gives back, and the part of the
// visit's reservation a use gives back while the visit is open. Uses that no unexpired lot covers
// still leave stock and are reported as usage without a lot.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/record.hpp"
#include "core/result.hpp"
#include "domains/inventory/visit_stock.hpp"
#include "domains/scheduling/appointments.hpp"
#include "store/pool.hpp"
#include "store/sqlite.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::db::used {

#define KALVORO_USED_MATERIAL_FIELDS(F)          \
  F(Key, std::string, id)                        \
  F(Fixed, std::string, appointment_id)          \
  F(Kept, std::string, item_id)                  \
  F(Required, double, quantity_used)             \
  F(Required, double, unit_cost)                 \
  F(Kept, std::int32_t, is_other_expense)        \
  F(Kept, std::string, other_expense_description) \
  F(Kept, std::string, notes)                    \
  F(Created, std::string, created_at)            \
  F(Kept, std::string, completion_id)

struct AppointmentMaterialUsed {
  KALVORO_ROW(AppointmentMaterialUsed, "appointment_materials_used", KALVORO_USED_MATERIAL_FIELDS)
};

struct UsedMaterialView {
  std::string id;
  std::string appointment_id;
  std::optional<std::string> item_id;
  std::optional<std::string> item_name;
  std::optional<std::string> item_unit;
  double quantity_used = 0;
  double unit_cost = 0;
  double total_cost = 0;
  bool is_other_expense = false;
  std::optional<std::string> other_expense_description;
  std::optional<std::string> notes;
  KALVORO_JSON_RECORD(UsedMaterialView, id, appointment_id, item_id, item_name, item_unit, quantity_used, unit_cost,
                      total_cost, is_other_expense, other_expense_description, notes)
};

// What the page gives for one used line, whether it adds it to a visit or rewrites the visit's
// lines: the item (none for an other expense), the quantity and what it cost.
#define KALVORO_USED_LINE_INPUT_FIELDS(F)              \
  F(Optional, std::string, item_id)                    \
  F(Required, double, quantity_used)                   \
  F(Optional, double, unit_cost)                       \
  F(Optional, bool, is_other_expense)                  \
  F(Optional, std::string, other_expense_description)  \
  F(Optional, std::string, notes)

// A line added to the visit it names.
#define KALVORO_ADD_USED_MATERIAL_FIELDS(F) \
  F(Fixed, std::string, appointment_id)     \
  KALVORO_USED_LINE_INPUT_FIELDS(F)

// A line of the visit's new list, under the id it keeps (or takes, when new).
#define KALVORO_REPLACE_USED_LINE_FIELDS(F) \
  F(Required, std::string, id)              \
  KALVORO_USED_LINE_INPUT_FIELDS(F)

struct AddUsedMaterialInput {
  KALVORO_CREATE_INPUT(AddUsedMaterialInput, KALVORO_ADD_USED_MATERIAL_FIELDS)
};

struct ReplaceUsedMaterialLine {
  KALVORO_CREATE_INPUT(ReplaceUsedMaterialLine, KALVORO_REPLACE_USED_LINE_FIELDS)
};

struct UnattributedUsage {
  std::string item_id;
  std::string item_name;
  double quantity = 0;
  KALVORO_JSON_RECORD(UnattributedUsage, item_id, item_name, quantity)
};

struct ReplaceUsedMaterialsResult {
  std::vector<AppointmentMaterialUsed> used_materials;
  std::vector<UnattributedUsage> unattributed;
  KALVORO_JSON_RECORD(ReplaceUsedMaterialsResult, used_materials, unattributed)
};

inline constexpr std::string_view kItemNotFound = "Item not found";
inline constexpr std::string_view kItemRequired = "Item ID required for non-other expenses";
using appointments::kAppointmentRemoved;
inline constexpr std::string_view kMaterialAlreadyRemoved =
    "This material was already removed. Refresh and try again.";
using inventory::kNoUnexpiredLot;

// A number as the shortest decimal that reads back the same, without an exponent ("5", "2.5",
// "0.1"); "inf", "-inf" and "NaN" for the others.
std::string number_text(double value);

// "<label> must be a finite, positive number (got <value>)." unless finite and above 0. The stock
// works in millionths of a unit, so a quantity must also be one (at most six decimal places, at
// most a thousand million).
Status check_positive_quantity(std::string_view label, double value);
// "Unit cost must be a finite, non-negative number (got <value>)." unless finite and not below 0.
Status check_unit_cost(double value);

struct StockWithdrawal {
  std::vector<std::string> movement_ids;
  std::string item_name;
  double uncovered = 0;
  double item_cost = 0;
};

// On the caller's transaction. `changed_line_id` names a stored line being rewritten, which then
// does not count in the visit's used total.
Result<StockWithdrawal> withdraw_used_material(WriteTransaction& tx, std::string_view appointment_id,
                                               std::string_view item_id, double quantity,
                                               const std::optional<std::string>& notes,
                                               const std::optional<std::string>& completion_id, std::string_view now,
                                               std::string_view expiry_cutoff,
                                               const std::optional<std::string>& changed_line_id = std::nullopt);
// On the caller's transaction; the line given back must still be live.
Result<std::vector<std::string>> return_used_material(WriteTransaction& tx, std::string_view appointment_id,
                                                      std::string_view item_id,
                                                      double quantity, const std::optional<std::string>& completion_id,
                                                      std::string_view now, std::string_view expiry_cutoff);

using inventory::is_lot_tracked_item;
// Whether the visit holds no stock: completed, cancelled, no-show or removed.
Result<bool> is_visit_closed(Connection& db, std::string_view appointment_id);
struct PlannedSum {
  bool planned = false;
  double total = 0;
};
Result<PlannedSum> sum_planned_for_item(Connection& db, std::string_view appointment_id, std::string_view item_id);

// Bookkeeping every writer of used lines does after its stock and line changes.
Status restamp_inventory_item(WriteTransaction& tx, std::string_view item_id);
Status record_line_on_completion(WriteTransaction& tx, const AppointmentMaterialUsed& line,
                                 bool removed, std::string_view now);

// The line as a JSON object value, the ten fields with their nulls.
nlohmann::json used_line_json(const AppointmentMaterialUsed& line);

Result<AppointmentMaterialUsed> add_used_material(const AppContext& ctx, const PoolHandle& pool,
                                                  const AddUsedMaterialInput& input, const std::string& now);
Status remove_used_material(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                            const std::string& now);
Result<std::vector<UsedMaterialView>> list_used_material_views(Connection& db, std::string_view appointment_id);
Result<ReplaceUsedMaterialsResult> replace_used_materials_tx(const AppContext& ctx, const PoolHandle& pool,
                                                             std::string_view appointment_id,
                                                             const std::vector<ReplaceUsedMaterialLine>& lines,
                                                             const std::string& now);

// The expiry cut-off of one command, taken before its transaction.
Result<std::string> take_expiry_cutoff(const AppContext& ctx, const PoolHandle& pool);

}  // namespace kalvoro::db::used
