#pragma once
// Inventory: categories, locations, items, stock movements, stock by location and lots.
//
// Quantities are exact: every amount is checked (finite, not negative, at most six decimal places,
// at most kMaxQuantity) and all stock arithmetic runs on whole millionths of a unit (`Units`), so
// 0.1 + 0.2 places exactly 0.3 and a guard never lets a rounding error through. The columns keep the
// nearest double of those exact values, which reads back to the same count of millionths.
//
// The stock of an item changes only through movements: each write reads, checks and writes inside
// one BEGIN IMMEDIATE transaction with its bookkeeping, and a movement is never edited, only voided.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/record.hpp"
#include "core/result.hpp"
#include "store/pool.hpp"
#include "store/sqlite.hpp"
#include "store/substring_search.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::db::inventory {

// ---------------------------------------------------------------------------------------------
// Exact quantities.

using Units = std::int64_t;  // millionths of the item's unit
inline constexpr Units kUnitScale = 1'000'000;
inline constexpr double kMaxQuantity = 1e9;

// `value` as millionths, or the error "<what> must be ... (got <value>)."
Result<Units> to_units(double value, std::string_view what);
// A stored column value as millionths (rounded to the nearest).
Units stored_units(double value);
double to_number(Units units);
// Plain decimal, the fewest digits that read back to the same value ("2", "2.5", "0.1").
std::string quantity_text(double value);

// ---------------------------------------------------------------------------------------------
// Records.

#define KALVORO_INVENTORY_CATEGORY_FIELDS(F) \
  F(Key, std::string, id)                    \
  F(Required, std::string, name)             \
  F(Clearable, std::string, description)     \
  F(Clearable, std::string, color)           \
  F(Clearable, std::string, image_url)       \
  F(Editable, std::int32_t, is_active)       \
  F(Created, std::string, created_at)        \
  F(Stamp, std::string, updated_at)

struct InventoryCategory {
  KALVORO_ROW(InventoryCategory, "inventory_categories", KALVORO_INVENTORY_CATEGORY_FIELDS)
};
struct CreateCategoryInput {
  KALVORO_CREATE_INPUT(CreateCategoryInput, KALVORO_INVENTORY_CATEGORY_FIELDS)
};
struct UpdateCategoryInput {
  KALVORO_UPDATE_INPUT(UpdateCategoryInput, KALVORO_INVENTORY_CATEGORY_FIELDS)
};

// A location's kind, parent, colour and image are kept when an update leaves them out or sends null.
#define KALVORO_INVENTORY_LOCATION_FIELDS(F) \
  F(Key, std::string, id)                    \
  F(Required, std::string, name)             \
  F(Optional, std::string, kind)             \
  F(Optional, std::string, parent_id)        \
  F(Optional, std::string, color)            \
  F(Optional, std::string, image_url)        \
  F(Editable, std::int32_t, is_active)       \
  F(Created, std::string, created_at)        \
  F(Stamp, std::string, updated_at)

struct InventoryLocation {
  KALVORO_ROW(InventoryLocation, "inventory_locations", KALVORO_INVENTORY_LOCATION_FIELDS)
};
struct CreateLocationInput {
  KALVORO_CREATE_INPUT(CreateLocationInput, KALVORO_INVENTORY_LOCATION_FIELDS)
};
struct UpdateLocationInput {
  KALVORO_UPDATE_INPUT(UpdateLocationInput, KALVORO_INVENTORY_LOCATION_FIELDS)
};

// The opening stock is given at creation only; afterwards the stock and the reservation change only
// through movements and reservations, never through an update.
#define KALVORO_INVENTORY_ITEM_FIELDS(F)  \
  F(Key, std::string, id)                 \
  F(Clearable, std::string, category_id)  \
  F(Required, std::string, name)          \
  F(Clearable, std::string, description)  \
  F(Clearable, std::string, sku)          \
  F(Optional, std::string, unit)          \
  F(FixedOpt, double, quantity_in_stock)  \
  F(Created, double, reserved_quantity)   \
  F(Optional, double, min_stock_alert)    \
  F(Optional, double, cost_per_unit)      \
  F(Clearable, std::string, supplier)     \
  F(Clearable, std::string, image_url)    \
  F(Editable, std::int32_t, is_active)    \
  F(Created, std::string, created_at)     \
  F(Stamp, std::string, updated_at)

struct InventoryItem {
  KALVORO_ROW(InventoryItem, "inventory_items", KALVORO_INVENTORY_ITEM_FIELDS)
};
struct CreateItemInput {
  KALVORO_CREATE_INPUT(CreateItemInput, KALVORO_INVENTORY_ITEM_FIELDS)
};
struct UpdateItemInput {
  KALVORO_UPDATE_INPUT(UpdateItemInput, KALVORO_INVENTORY_ITEM_FIELDS)
};

// "OUT", "CRITICAL", "LOW", "OK" or "GOOD".
std::string stock_status(double quantity_in_stock, std::optional<double> reserved, std::optional<double> min_alert);

struct InventoryItemView {
  std::string id;
  std::optional<std::string> category_id;
  std::optional<std::string> category_name;
  std::optional<std::string> category_color;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> sku;
  std::string unit;
  double quantity_in_stock = 0;
  std::optional<double> reserved_quantity;
  std::optional<double> min_stock_alert;
  double cost_per_unit = 0;
  std::optional<std::string> supplier;
  std::optional<std::string> image_url;
  std::optional<std::int32_t> is_active;
  std::string stock_status;
  std::string created_at;
  std::string updated_at;
  KALVORO_JSON_RECORD(InventoryItemView, id, category_id, category_name, category_color, name, description, sku, unit,
                      quantity_in_stock, reserved_quantity, min_stock_alert, cost_per_unit, supplier, image_url,
                      is_active, stock_status, created_at, updated_at)
};

struct InventoryMovementView {
  std::string id;
  std::string item_id;
  std::string transaction_type;
  double quantity = 0;
  std::optional<std::string> notes;
  std::string created_at;
  std::optional<std::string> lot_number;
  std::optional<std::string> reference_type;
  KALVORO_JSON_RECORD(InventoryMovementView, id, item_id, transaction_type, quantity, notes, created_at, lot_number,
                      reference_type)
};

struct AdjustStockInput {
  std::string item_id;
  double quantity = 0;
  std::string transaction_type;
  std::optional<std::string> notes;
  KALVORO_JSON_RECORD(AdjustStockInput, item_id, quantity, transaction_type, notes)
};

struct VoidMovementResult {
  InventoryItem item;
  bool requires_recount = false;
  KALVORO_JSON_RECORD(VoidMovementResult, item, requires_recount)
};

struct LocationStockView {
  std::string id;
  std::string location_id;
  std::string location_name;
  std::optional<std::string> location_color;
  double quantity = 0;
  std::optional<double> reorder_point;
  KALVORO_JSON_RECORD(LocationStockView, id, location_id, location_name, location_color, quantity, reorder_point)
};

struct ItemStockByLocation {
  std::string item_id;
  double total = 0;
  double assigned = 0;
  double unassigned = 0;
  bool over_assigned = false;
  std::vector<LocationStockView> by_location;
  KALVORO_JSON_RECORD(ItemStockByLocation, item_id, total, assigned, unassigned, over_assigned, by_location)
};

struct SetStockInput {
  std::string item_id;
  std::string location_id;
  double quantity = 0;
  std::optional<double> reorder_point;
  KALVORO_JSON_RECORD(SetStockInput, item_id, location_id, quantity, reorder_point)
};

#define KALVORO_INVENTORY_LOT_FIELDS(F)  \
  F(Key, std::string, id)                \
  F(Fixed, std::string, item_id)         \
  F(Clearable, std::string, location_id) \
  F(Required, std::string, lot_number)   \
  F(Clearable, std::string, expiry_date) \
  F(Optional, double, quantity)          \
  F(Clearable, std::string, note)        \
  F(Created, std::string, created_at)    \
  F(Stamp, std::string, updated_at)

struct InventoryLot {
  KALVORO_ROW(InventoryLot, "inventory_lots", KALVORO_INVENTORY_LOT_FIELDS)
};
struct CreateLotInput {
  KALVORO_CREATE_INPUT(CreateLotInput, KALVORO_INVENTORY_LOT_FIELDS)
};

// The lot edit: every key may be absent; `quantity` is booked as a movement only when it differs
// from `expected_quantity` (what the form showed), so movements recorded meanwhile are kept.
struct UpdateLotInput {
  json::Field<std::string> location_id;
  std::optional<std::string> lot_number;
  json::Field<std::string> expiry_date;
  json::Field<std::string> note;
  std::optional<double> quantity;
  std::optional<double> expected_quantity;
  KALVORO_JSON_RECORD(UpdateLotInput, location_id, lot_number, expiry_date, note, quantity, expected_quantity)
};

struct ExpiringLot {
  std::string id;
  std::string item_id;
  std::string item_name;
  std::string lot_number;
  std::optional<std::string> expiry_date;
  double quantity = 0;
  std::optional<std::string> location_name;
  KALVORO_JSON_RECORD(ExpiringLot, id, item_id, item_name, lot_number, expiry_date, quantity, location_name)
};

struct LotExposure {
  std::string transaction_id;
  std::string lot_id;
  std::string lot_number;
  std::optional<std::string> expiry_date;
  std::string item_id;
  std::string item_name;
  double quantity = 0;
  std::string used_at;
  std::optional<std::string> appointment_id;
  std::optional<std::string> appointment_date;
  std::optional<std::string> patient_id;
  std::optional<std::string> patient_first_name;
  std::optional<std::string> patient_last_name;
  KALVORO_JSON_RECORD(LotExposure, transaction_id, lot_id, lot_number, expiry_date, item_id, item_name, quantity,
                      used_at, appointment_id, appointment_date, patient_id, patient_first_name, patient_last_name)
};

struct PageRequest {
  std::int64_t offset = 0;
  std::int64_t limit = 50;
};
inline constexpr std::int64_t kMaxPageLimit = 500;

// ---------------------------------------------------------------------------------------------
// Categories.

Result<std::vector<InventoryCategory>> list_categories(Connection& db);
Result<std::optional<InventoryCategory>> get_category(Connection& db, std::string_view id);
Result<InventoryCategory> create_category(const AppContext& ctx, const PoolHandle& pool,
                                          const CreateCategoryInput& input, std::string id, std::string now);
Result<InventoryCategory> update_category(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                                          const UpdateCategoryInput& input, std::string now);
// Refused while an item that is not deleted (inactive ones included) belongs to the category.
Status delete_category(const AppContext& ctx, const PoolHandle& pool, std::string_view id);

// ---------------------------------------------------------------------------------------------
// Locations.

Result<std::vector<InventoryLocation>> list_locations(Connection& db);
Result<InventoryLocation> create_location(const AppContext& ctx, const PoolHandle& pool,
                                          const CreateLocationInput& input, std::string id, std::string now);
Result<InventoryLocation> update_location(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                                          const UpdateLocationInput& input, std::string now);
Status delete_location(const AppContext& ctx, const PoolHandle& pool, std::string_view id);

// ---------------------------------------------------------------------------------------------
// Items.

enum class ItemList { Active, Search, Category, LowStock };
struct ItemFilter {
  ItemList list = ItemList::Active;
  std::string term;  // the search text or the category id
};
// Active live items: by name (byte order), or for LowStock by (stock - reserved) smallest first.
Result<std::vector<InventoryItemView>> list_items(Connection& db, const ItemFilter& filter,
                                                  const std::optional<PageRequest>& page = std::nullopt);
Result<std::int64_t> count_items(Connection& db, const ItemFilter& filter);
// The active items whose name holds `query` in lower case, in the list's order, at most `limit`.
Result<std::vector<InventoryItemView>> search_active_items(Connection& db, const std::string& query,
                                                           std::optional<std::int64_t> limit);
const search::IndexDef& item_search_index();
Status install_item_search(const PoolHandle& pool);
// The live item, active or not; its category's name and colour even when that category is deleted.
Result<std::optional<InventoryItemView>> get_item(Connection& db, std::string_view id);
Result<std::optional<InventoryItemView>> get_item_by_sku(Connection& db, std::string_view sku);
// Backslash, "%" and "_" escaped for LIKE ... ESCAPE '\'.
std::string escape_like_pattern(std::string_view text);

Result<InventoryItem> create_item(const AppContext& ctx, const PoolHandle& pool, const CreateItemInput& input,
                                  std::string id, std::string now);
Result<InventoryItem> update_item(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                                  const UpdateItemInput& input, std::string now);
// Refused while the item holds a reservation or a live service uses it as a material.
Status delete_item(const AppContext& ctx, const PoolHandle& pool, std::string_view id);

// ---------------------------------------------------------------------------------------------
// Movements.

// Live movements of the item, newest first; `limit` 50 when absent, a negative limit means all.
Result<std::vector<InventoryMovementView>> item_movements(Connection& db, std::string_view item_id,
                                                          std::optional<std::int64_t> limit,
                                                          std::int64_t offset = 0);
Result<std::int64_t> count_item_movements(Connection& db, std::string_view item_id);

Result<InventoryItem> adjust_stock(const AppContext& ctx, const PoolHandle& pool, const AdjustStockInput& input,
                                   std::string now);
Result<VoidMovementResult> void_movement(const AppContext& ctx, const PoolHandle& pool, std::string_view movement_id,
                                         std::string now);

// ---------------------------------------------------------------------------------------------
// Stock by location.

Result<ItemStockByLocation> stock_by_location(Connection& db, std::string_view item_id);
Result<ItemStockByLocation> set_stock_at_location(const AppContext& ctx, const PoolHandle& pool,
                                                  const SetStockInput& input, std::string now);

// ---------------------------------------------------------------------------------------------
// Lots.

struct LotDraw {
  std::string lot_id;
  Units quantity = 0;
};
struct LotDraws {
  std::vector<LotDraw> draws;
  Units remainder = 0;
};
// The reference date for expiry: the later of today (local) and the stored high-water date, which
// is raised to today when today is later. A stored text that is not a date counts as absent.
std::string advance_expiry_high_water(const AppContext& ctx, Connection& db);
// On the caller's transaction: first expiry first out over the unexpired live lots.
Result<LotDraws> withdraw_from_lots(Connection& db, std::string_view item_id, Units quantity,
                                    std::string_view reference_date, std::string_view now);
// On the caller's transaction: the whole quantity into the unexpired live lot with the latest expiry.
Result<LotDraws> return_to_lot(Connection& db, std::string_view item_id, Units quantity,
                               std::string_view reference_date, std::string_view now);

Result<std::vector<InventoryLot>> item_lots(Connection& db, std::string_view item_id);
Result<InventoryLot> create_lot(const AppContext& ctx, const PoolHandle& pool, const CreateLotInput& input,
                                std::string id, std::string now);
Result<InventoryLot> update_lot(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                                const UpdateLotInput& input, std::string now);
Status delete_lot(const AppContext& ctx, const PoolHandle& pool, std::string_view id, std::string now);

// Live lots of live items holding stock and expiring on or before the reference date + `days`.
inline constexpr std::int64_t kMaxExpiryWindowDays = 36'500;
Result<std::vector<ExpiringLot>> expiring_lots(const AppContext& ctx, Connection& db, std::int64_t days,
                                               const std::optional<PageRequest>& page = std::nullopt);
// Every live movement that drew on or filled a lot of that number (trimmed, ASCII case ignored).
Result<std::vector<LotExposure>> lot_exposures(Connection& db, std::string_view lot_number,
                                               const std::optional<PageRequest>& page = std::nullopt);

// The indexes that serve the paged lists, lot expiry as a date or nothing, and movements kept
// append-only; made at every opening, outside the numbered schema (inventory_derived.hpp).
Status install_inventory_schema(Connection& db);

}  // namespace kalvoro::db::inventory
