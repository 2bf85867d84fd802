#include "domains/inventory/inventory.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/app_context.hpp"
#include "core/ids.hpp"
#include "core/number_bounds.hpp"
#include "core/time.hpp"
#include "core/text_fold.hpp"
#include "database/migrations/runner.hpp"
#include "domains/inventory/stock_effects.hpp"
#include "sync/natural_key.hpp"
#include "store/record.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::db::inventory {

namespace {

constexpr std::string_view kLive = "COALESCE(is_deleted, 0) = 0";
constexpr std::string_view kHighWaterKey = "inventory_expiry_high_water";

std::string trimmed(std::string_view text) { return trim_unicode_space(text); }

Result<Units> checked_units(double value, std::string_view what, std::string negative_message) {
  if (!std::isfinite(value)) return fail(fmt::format("{} must be a finite number (got {}).", what, value));
  if (value < 0) return fail(std::move(negative_message));
  if (value > kMaxQuantity)
    return fail(fmt::format("{} must be at most {} (got {}).", what, quantity_text(kMaxQuantity), quantity_text(value)));
  const double scaled = value * static_cast<double>(kUnitScale);
  const double whole = std::round(scaled);
  // The product of a six-decimal value and a million lies within a rounding error of a whole number.
  if (std::abs(scaled - whole) > 1e-3)
    return fail(fmt::format("{} can have at most six decimal places (got {}).", what, quantity_text(value)));
  return static_cast<Units>(whole);
}

Result<Units> optional_units(const std::optional<double>& value, std::string_view what) {
  if (!value) return Units{0};
  return to_units(*value, what);
}

Status check_name(const std::string& name, std::string_view what) {
  if (trimmed(name).empty()) return fail(fmt::format("{} name is required", what));
  return ok();
}

// "%Y-%m-%d" or nothing; anything else is refused with the text it got.
Status check_expiry(const std::optional<std::string>& expiry) {
  if (!expiry) return ok();
  if (!parse_iso_date(*expiry))
    return fail(fmt::format("Expiry date must be a calendar date written YYYY-MM-DD (got \"{}\").", *expiry));
  return ok();
}

std::string today_local(const AppContext& ctx) { return format_date(to_local(ctx.clock->wall()).date); }

Result<Units> read_units(Connection& db, std::string_view sql, std::string_view id, Units fallback) {
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(sql));
  st.bind(1, id);
  ASSIGN_OR_RETURN(bool row, st.step());
  if (!row || st.is_null(0)) return fallback;
  const Units v = stored_units(st.real(0));
  st.reset();
  return v;
}

void add_page(std::string& sql, const std::optional<PageRequest>& page) {
  if (page) sql += " LIMIT ? OFFSET ?";
}
void bind_page(Statement& st, int& index, const std::optional<PageRequest>& page) {
  if (!page) return;
  st.bind(index++, page->limit);
  st.bind(index++, page->offset);
}

Result<std::int64_t> count_of(Statement& st) {
  ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return std::int64_t{0};
  const auto n = st.int64(0);
  st.reset();
  return n;
}

// ----- items

constexpr std::string_view kViewColumns =
    "i.id, i.category_id, c.name, c.color, i.name, i.description, i.sku, i.unit, i.quantity_in_stock, "
    "i.reserved_quantity, i.min_stock_alert, i.cost_per_unit, i.supplier, i.image_url, i.is_active, i.created_at, "
    "i.updated_at";

InventoryItemView read_view(const Statement& st) {
  InventoryItemView v;
  v.id = st.text(0);
  v.category_id = st.opt_text(1);
  v.category_name = st.opt_text(2);
  v.category_color = st.opt_text(3);
  v.name = st.text(4);
  v.description = st.opt_text(5);
  v.sku = st.opt_text(6);
  v.unit = st.text(7);
  v.quantity_in_stock = st.real(8);
  v.reserved_quantity = st.opt_real(9);
  v.min_stock_alert = st.opt_real(10);
  v.cost_per_unit = st.real(11);
  v.supplier = st.opt_text(12);
  v.image_url = st.opt_text(13);
  if (auto a = st.opt_int64(14)) v.is_active = static_cast<std::int32_t>(*a);
  v.created_at = st.text(15);
  v.updated_at = st.text(16);
  v.stock_status = stock_status(v.quantity_in_stock, v.reserved_quantity, v.min_stock_alert);
  return v;
}

Result<std::vector<InventoryItemView>> read_views(Statement& st) {
  std::vector<InventoryItemView> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return out;
    out.push_back(read_view(st));
  }
}

std::string item_where(const ItemFilter& f) {
  std::string w = "i.is_active = 1 AND COALESCE(i.is_deleted, 0) = 0";
  switch (f.list) {
    case ItemList::Active:
      break;
    case ItemList::Category:
      w += " AND i.category_id = ?";
      break;
    case ItemList::Search:
      w += " AND (i.name LIKE ? ESCAPE '\\' OR i.sku LIKE ? ESCAPE '\\' OR i.description LIKE ? ESCAPE '\\')";
      break;
    case ItemList::LowStock:
      w += " AND (i.quantity_in_stock - COALESCE(i.reserved_quantity, 0)) <= COALESCE(i.min_stock_alert, 10)";
      break;
  }
  return w;
}

void bind_item_filter(Statement& st, const ItemFilter& f, int& index) {
  if (f.list == ItemList::Category) st.bind(index++, f.term);
  if (f.list == ItemList::Search) {
    const std::string pattern = "%" + escape_like_pattern(f.term) + "%";
    for (int k = 0; k < 3; ++k) st.bind(index++, pattern);
  }
}

Result<std::optional<InventoryItem>> read_item_row(Connection& db, std::string_view id) {
  return query_record<InventoryItem>(
      db, fmt::format("SELECT {} FROM inventory_items WHERE id = ?", record_columns<InventoryItem>()), id);
}

// ----- movements

enum class Direction { In, Out, Set, None };

Direction direction_of(std::string_view type) {
  if (type == "initial" || type == "add" || type == "restock" || type == "return") return Direction::In;
  if (type == "use" || type == "remove" || type == "waste" || type == "expired") return Direction::Out;
  if (type == "adjustment") return Direction::Set;
  return Direction::None;
}

struct MovementRow {
  std::string id;
  Units quantity = 0;
  std::optional<std::string> lot_id;
};

Status insert_movement(Connection& db, std::string_view item_id, std::string_view type, Units quantity,
                       const std::optional<std::string>& notes, std::string_view created_at,
                       const std::optional<std::string>& lot_id, const std::string& id,
                       std::optional<Units> applied = std::nullopt) {
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(
                                "INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, notes, "
                                "created_at, lot_id, applied_quantity) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"));
  std::optional<double> applied_number;
  if (applied) applied_number = to_number(*applied);
  st.bind_all(id, item_id, type, to_number(quantity), notes, created_at, lot_id, applied_number);
  return st.run();
}

Status set_item_stock(Connection& db, std::string_view item_id, Units stock, std::string_view now) {
  return db.execute("UPDATE inventory_items SET quantity_in_stock = ?, updated_at = ? WHERE id = ?", to_number(stock),
                    now, item_id);
}

Status set_lot_quantity(Connection& db, std::string_view lot_id, Units quantity, std::string_view now) {
  ASSIGN_OR_RETURN(auto st, db.prepare_cached("UPDATE inventory_lots SET quantity = ?, updated_at = ? WHERE id = ?"));
  st.bind_all(to_number(quantity), now, lot_id);
  return st.run();
}

Result<std::vector<std::pair<std::string, Units>>> lot_rows(Connection& db, std::string_view sql,
                                                            std::string_view item_id, std::string_view date) {
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(sql));
  st.bind_all(item_id, date);
  std::vector<std::pair<std::string, Units>> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return out;
    out.emplace_back(st.text(0), stored_units(st.real(1)));
  }
}

// Placements that count: live, at a live and active location.
constexpr std::string_view kCountedPlacements =
    "FROM inventory_stock s JOIN inventory_locations l ON l.id = s.location_id WHERE s.item_id = ? "
    "AND COALESCE(s.is_deleted, 0) = 0 AND COALESCE(l.is_deleted, 0) = 0 AND COALESCE(l.is_active, 1) = 1";

}  // namespace

// ---------------------------------------------------------------------------------------------

Result<Units> to_units(double value, std::string_view what) {
  return checked_units(value, what, fmt::format("{} must be zero or positive (got {}).", what, quantity_text(value)));
}

Units stored_units(double value) {
  if (!std::isfinite(value)) return 0;
  return static_cast<Units>(std::llround(value * static_cast<double>(kUnitScale)));
}

double to_number(Units units) { return static_cast<double>(units) / static_cast<double>(kUnitScale); }

std::string quantity_text(double value) { return fmt::format("{}", value); }

std::string stock_status(double quantity_in_stock, std::optional<double> reserved, std::optional<double> min_alert) {
  if (!std::isfinite(quantity_in_stock)) return "OUT";
  const Units available = std::max<Units>(0, stored_units(quantity_in_stock) - stored_units(reserved.value_or(0)));
  const Units alert = stored_units(min_alert.value_or(10));
  if (available <= 0) return "OUT";
  if (available * 4 <= alert) return "CRITICAL";
  if (available * 2 <= alert) return "LOW";
  if (available <= alert) return "OK";
  return "GOOD";
}

std::string escape_like_pattern(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

// ----- categories -----------------------------------------------------------------------------

Result<std::vector<InventoryCategory>> list_categories(Connection& db) {
  return query_records<InventoryCategory>(
      db, fmt::format("SELECT {} FROM inventory_categories WHERE is_active = 1 AND {} ORDER BY name, id",
                      record_columns<InventoryCategory>(), kLive));
}

Result<std::optional<InventoryCategory>> get_category(Connection& db, std::string_view id) {
  return query_record<InventoryCategory>(
      db, fmt::format("SELECT {} FROM inventory_categories WHERE id = ? AND {}", record_columns<InventoryCategory>(),
                      kLive),
      id);
}

Result<InventoryCategory> create_category(const AppContext& ctx, const PoolHandle& pool,
                                          const CreateCategoryInput& input, std::string id, std::string now) {
  RETURN_IF_ERROR(check_name(input.name, "Category"));
  auto c = record::from_input<InventoryCategory>(input);
  c.id = std::move(id);
  c.is_active = 1;
  c.created_at = now;
  c.updated_at = std::move(now);
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  RETURN_IF_ERROR(insert_record(tx.db(), c));
  RETURN_IF_ERROR(tx.created("inventory_categories", c.id, json::encode(c)));
  RETURN_IF_ERROR(tx.commit());
  return c;
}

Result<InventoryCategory> update_category(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                                          const UpdateCategoryInput& input, std::string now) {
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  ASSIGN_OR_RETURN(auto stored, query_record<InventoryCategory>(
                                    tx.db(),
                                    fmt::format("SELECT {} FROM inventory_categories WHERE id = ?",
                                                record_columns<InventoryCategory>()),
                                    id));
  if (!stored) return fail(std::string("Category not found"));
  InventoryCategory c = std::move(*stored);
  record::merge_update(c, input);
  RETURN_IF_ERROR(check_name(c.name, "Category"));
  c.updated_at = std::move(now);
  RETURN_IF_ERROR(update_record(tx.db(), c));
  RETURN_IF_ERROR(tx.updated("inventory_categories", c.id, json::encode(c)));
  RETURN_IF_ERROR(tx.commit());
  return c;
}

Status delete_category(const AppContext& ctx, const PoolHandle& pool, std::string_view id) {
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  ASSIGN_OR_RETURN(auto n, query_scalar<std::int64_t>(
                               tx.db(),
                               "SELECT COUNT(*) FROM inventory_items WHERE category_id = ? AND COALESCE(is_deleted, 0) = 0",
                               std::int64_t{0}, id));
  if (n > 0)
    return fail(fmt::format("Cannot delete category with {} active item(s). Please delete or reassign all items in "
                            "this category first.",
                            n));
  RETURN_IF_ERROR(tx.deleted("inventory_categories", id));
  return tx.commit();
}

// ----- locations ------------------------------------------------------------------------------

namespace {

// A parent that is the location itself or lies below it would close a loop.
Status check_parent(Connection& db, std::string_view id, const std::optional<std::string>& parent_id) {
  if (!parent_id) return ok();
  if (*parent_id == id) return fail(std::string("A location cannot be placed inside itself."));
  ASSIGN_OR_RETURN(auto loops,
                   query_scalar<std::int64_t>(
                       db,
                       "WITH RECURSIVE up(id) AS (SELECT ?1 UNION SELECT l.parent_id FROM inventory_locations l "
                       "JOIN up ON l.id = up.id WHERE l.parent_id IS NOT NULL) SELECT COUNT(*) FROM up WHERE id = ?2",
                       std::int64_t{0}, *parent_id, id));
  if (loops > 0) return fail(std::string("A location cannot be placed inside one of the places it holds."));
  return ok();
}

}  // namespace

Result<std::vector<InventoryLocation>> list_locations(Connection& db) {
  return query_records<InventoryLocation>(
      db, fmt::format("SELECT {} FROM inventory_locations WHERE is_active = 1 AND {} ORDER BY name, id",
                      record_columns<InventoryLocation>(), kLive));
}

Result<InventoryLocation> create_location(const AppContext& ctx, const PoolHandle& pool,
                                          const CreateLocationInput& input, std::string id, std::string now) {
  RETURN_IF_ERROR(check_name(input.name, "Location"));
  auto l = record::from_input<InventoryLocation>(input);
  l.id = std::move(id);
  if (!l.kind) l.kind = "storage";
  l.is_active = 1;
  l.created_at = now;
  l.updated_at = std::move(now);
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  RETURN_IF_ERROR(insert_record(tx.db(), l));
  RETURN_IF_ERROR(tx.created("inventory_locations", l.id, json::encode(l)));
  RETURN_IF_ERROR(tx.commit());
  return l;
}

Result<InventoryLocation> update_location(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                                          const UpdateLocationInput& input, std::string now) {
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  ASSIGN_OR_RETURN(auto stored, query_record<InventoryLocation>(
                                    tx.db(),
                                    fmt::format("SELECT {} FROM inventory_locations WHERE id = ?",
                                                record_columns<InventoryLocation>()),
                                    id));
  if (!stored) return fail(std::string("Location not found"));
  InventoryLocation l = std::move(*stored);
  record::merge_update(l, input);
  RETURN_IF_ERROR(check_name(l.name, "Location"));
  if (input.parent_id) RETURN_IF_ERROR(check_parent(tx.db(), l.id, l.parent_id));
  l.updated_at = std::move(now);
  RETURN_IF_ERROR(update_record(tx.db(), l));
  RETURN_IF_ERROR(tx.updated("inventory_locations", l.id, json::encode(l)));
  RETURN_IF_ERROR(tx.commit());
  return l;
}

Status delete_location(const AppContext& ctx, const PoolHandle& pool, std::string_view id) {
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  RETURN_IF_ERROR(tx.deleted("inventory_locations", id));
  return tx.commit();
}

// ----- items ----------------------------------------------------------------------------------

Result<std::vector<InventoryItemView>> list_items(Connection& db, const ItemFilter& filter,
                                                  const std::optional<PageRequest>& page) {
  // The list shows the category of a live category only; the category list keeps the name of the
  // category asked for even after that category was deleted.
  const std::string_view join = filter.list == ItemList::Category
                                    ? "LEFT JOIN inventory_categories c ON c.id = i.category_id"
                                    : "LEFT JOIN inventory_categories c ON c.id = i.category_id AND "
                                      "COALESCE(c.is_deleted, 0) = 0";
  const std::string_view order =
      filter.list == ItemList::LowStock
          ? "(i.quantity_in_stock - COALESCE(i.reserved_quantity, 0)), i.name, i.id"
          : "i.name, i.id";
  std::string sql = fmt::format("SELECT {} FROM inventory_items i {} WHERE {} ORDER BY {}", kViewColumns, join,
                                item_where(filter), order);
  add_page(sql, page);
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(sql));
  int index = 1;
  bind_item_filter(st, filter, index);
  bind_page(st, index, page);
  return read_views(st);
}

Result<std::int64_t> count_items(Connection& db, const ItemFilter& filter) {
  ASSIGN_OR_RETURN(auto st,
                   db.prepare_cached(fmt::format("SELECT COUNT(*) FROM inventory_items i WHERE {}", item_where(filter))));
  int index = 1;
  bind_item_filter(st, filter, index);
  return count_of(st);
}

const search::IndexDef& item_search_index() {
  static const search::IndexDef index{"inventory_item_search", "inventory_items", "{0}.name", {"name"}, {}, "name"};
  return index;
}

Result<std::vector<InventoryItemView>> search_active_items(Connection& db, const std::string& query,
                                                           std::optional<std::int64_t> limit) {
  const ItemFilter active{ItemList::Active, {}};
  search::ListShape list;
  list.table = "inventory_items";
  list.alias = "i";
  list.select = std::string(kViewColumns);
  list.joins = "LEFT JOIN inventory_categories c ON c.id = i.category_id AND COALESCE(c.is_deleted, 0) = 0";
  list.where = item_where(active);
  list.order = "i.name, i.id";
  list.walk_index = "idx_inventory_items_list";
  ASSIGN_OR_RETURN(auto st, search::search_statement(db, item_search_index(), list, {.query = query, .fields = {"i.name"}}, limit));
  return read_views(st);
}

Status install_item_search(const PoolHandle& pool) {
  auto conn = pool->acquire();
  if (!conn) return fail(conn.error());
  return search::install_index(conn->get(), item_search_index());
}

Result<std::optional<InventoryItemView>> get_item(Connection& db, std::string_view id) {
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(fmt::format(
                                "SELECT {} FROM inventory_items i LEFT JOIN inventory_categories c ON c.id = "
                                "i.category_id WHERE i.id = ? AND COALESCE(i.is_deleted, 0) = 0",
                                kViewColumns)));
  st.bind(1, id);
  ASSIGN_OR_RETURN(auto views, read_views(st));
  if (views.empty()) return std::optional<InventoryItemView>{};
  return std::optional<InventoryItemView>{std::move(views.front())};
}

Result<std::optional<InventoryItemView>> get_item_by_sku(Connection& db, std::string_view sku) {
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(fmt::format(
                                "SELECT {} FROM inventory_items i LEFT JOIN inventory_categories c ON c.id = "
                                "i.category_id WHERE i.sku = ? AND i.is_active = 1 AND COALESCE(i.is_deleted, 0) = 0 "
                                "ORDER BY i.name, i.id LIMIT 1",
                                kViewColumns)));
  st.bind(1, trimmed(sku));
  ASSIGN_OR_RETURN(auto views, read_views(st));
  if (views.empty()) return std::optional<InventoryItemView>{};
  return std::optional<InventoryItemView>{std::move(views.front())};
}

namespace {

Status check_item_values(const InventoryItem& item) {
  RETURN_IF_ERROR(check_name(item.name, "Item"));
  const double cost = item.cost_per_unit.value_or(0);
  if (!std::isfinite(cost) || cost < 0)
    return fail(fmt::format("Cost per unit must be zero or positive (got {}).", quantity_text(cost)));
  if (auto big = above_bound(cost, kMaxMoney, "Cost per unit")) return fail(*big);
  if (item.min_stock_alert) {
    ASSIGN_OR_RETURN(auto alert, checked_units(*item.min_stock_alert, "Low-stock threshold",
                                               fmt::format("Low-stock threshold must be zero or positive (got {}).",
                                                           quantity_text(*item.min_stock_alert))));
    (void)alert;
  }
  return ok();
}

}  // namespace

Result<InventoryItem> create_item(const AppContext& ctx, const PoolHandle& pool, const CreateItemInput& input,
                                  std::string id, std::string now) {
  auto item = record::from_input<InventoryItem>(input);
  item.id = std::move(id);
  if (!item.unit) item.unit = "unit";
  const double opening = item.quantity_in_stock.value_or(0);
  ASSIGN_OR_RETURN(Units quantity,
                   checked_units(opening, "Initial quantity",
                                 fmt::format("Initial quantity must be zero or positive (got {}).",
                                             quantity_text(opening))));
  item.quantity_in_stock = to_number(quantity);
  if (!item.cost_per_unit) item.cost_per_unit = 0.0;
  RETURN_IF_ERROR(check_item_values(item));
  item.reserved_quantity = 0;
  item.is_active = 1;
  item.created_at = now;
  item.updated_at = std::move(now);

  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  RETURN_IF_ERROR(insert_record(tx.db(), item));
  std::optional<std::string> movement;
  if (quantity > 0) {
    movement = new_uuid_v4();
    RETURN_IF_ERROR(insert_movement(tx.db(), item.id, "initial", quantity, std::string("Initial stock"),
                                    next_write_stamp(ctx), std::nullopt, *movement));
  }
  RETURN_IF_ERROR(tx.created("inventory_items", item.id, json::encode(item)));
  if (movement) RETURN_IF_ERROR(tx.log_change("inventory_transactions", *movement, "create"));
  RETURN_IF_ERROR(tx.commit());
  return item;
}

Result<InventoryItem> update_item(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                                  const UpdateItemInput& input, std::string now) {
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  ASSIGN_OR_RETURN(auto stored, read_item_row(tx.db(), id));
  if (!stored) return fail(std::string("Item not found"));
  InventoryItem item = std::move(*stored);
  record::merge_update(item, input);
  RETURN_IF_ERROR(check_item_values(item));
  item.updated_at = std::move(now);
  RETURN_IF_ERROR(update_record(tx.db(), item));
  RETURN_IF_ERROR(tx.updated("inventory_items", item.id, json::encode(item)));
  RETURN_IF_ERROR(tx.commit());
  return item;
}

Status delete_item(const AppContext& ctx, const PoolHandle& pool, std::string_view id) {
  // The checks and the delete share one transaction, so a reservation or a service added meanwhile
  // cannot slip between them.
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  ASSIGN_OR_RETURN(Units reserved,
                   read_units(tx.db(), "SELECT COALESCE(reserved_quantity, 0) FROM inventory_items WHERE id = ?", id, 0));
  if (reserved > 0)
    return fail(fmt::format("Cannot delete inventory item with active reservations. {} units are reserved for "
                            "upcoming appointments. Please cancel or complete those appointments first.",
                            quantity_text(to_number(reserved))));
  ASSIGN_OR_RETURN(auto live, query_scalar<std::int64_t>(
                                  tx.db(), "SELECT COUNT(*) FROM inventory_items WHERE id = ? AND COALESCE(is_deleted, 0) = 0",
                                  std::int64_t{0}, id));
  if (live == 0) return ok();
  ASSIGN_OR_RETURN(auto services,
                   query_column<std::string>(
                       tx.db(),
                       fmt::format("SELECT s.name FROM service_materials sm JOIN services s ON s.id = sm.service_id "
                                   "WHERE sm.item_id = ? AND COALESCE(sm.is_deleted, 0) = 0 AND "
                                   "COALESCE(s.is_deleted, 0) = 0 AND {} ORDER BY s.name COLLATE NOCASE",
                                   natural_key_visible_predicate(kServiceMaterialsKey, "sm")),
                       id));
  if (!services.empty())
    return fail(fmt::format("Cannot delete inventory item. These services still use it as a material: {}. Remove it "
                            "from each of them and try again.",
                            fmt::join(services, ", ")));
  RETURN_IF_ERROR(tx.deleted("inventory_items", id));
  return tx.commit();
}

// ----- movements ------------------------------------------------------------------------------

Result<std::vector<InventoryMovementView>> item_movements(Connection& db, std::string_view item_id,
                                                          std::optional<std::int64_t> limit, std::int64_t offset) {
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(
                                "SELECT t.id, t.item_id, t.transaction_type, t.quantity, t.notes, t.created_at, "
                                "l.lot_number, t.reference_type FROM inventory_transactions t LEFT JOIN inventory_lots "
                                "l ON l.id = t.lot_id WHERE t.item_id = ? AND COALESCE(t.is_deleted, 0) = 0 "
                                "ORDER BY t.created_at DESC, t.id DESC LIMIT ? OFFSET ?"));
  st.bind_all(item_id, limit.value_or(50), std::max<std::int64_t>(0, offset));
  std::vector<InventoryMovementView> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return out;
    out.push_back(InventoryMovementView{st.text(0), st.text(1), st.text(2), st.real(3), st.opt_text(4), st.text(5),
                                        st.opt_text(6), st.opt_text(7)});
  }
}

Result<std::int64_t> count_item_movements(Connection& db, std::string_view item_id) {
  ASSIGN_OR_RETURN(auto st, db.prepare_cached("SELECT COUNT(*) FROM inventory_transactions WHERE item_id = ? AND "
                                              "COALESCE(is_deleted, 0) = 0"));
  st.bind(1, item_id);
  return count_of(st);
}

Result<InventoryItem> adjust_stock(const AppContext& ctx, const PoolHandle& pool, const AdjustStockInput& input,
                                   std::string now) {
  // Read, check and write under one write lock: two devices or two windows moving the same item are
  // served one after the other, and the second sees what the first left.
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  Connection& db = tx.db();
  ASSIGN_OR_RETURN(auto stored, read_item_row(db, input.item_id));
  if (!stored) return fail(std::string("Item not found"));
  InventoryItem item = std::move(*stored);
  const double qn = input.quantity;
  ASSIGN_OR_RETURN(Units q, checked_units(qn, "Quantity",
                                          fmt::format("Quantity must be zero or positive (got {}). Use the correct "
                                                      "transaction type to add or remove.",
                                                      quantity_text(qn))));
  const std::string& type = input.transaction_type;
  const Direction dir = type == "initial" ? Direction::None : direction_of(type);
  if (dir == Direction::None) return fail(std::string("Invalid transaction type"));

  const Units stock = stored_units(item.quantity_in_stock.value_or(0));
  const Units reserved = stored_units(item.reserved_quantity);
  const std::string unit = item.unit.value_or("unit");
  Units after = stock;
  if (dir == Direction::Out) {
    if (reserved > stock - q)
      return fail(fmt::format("Cannot remove {} {} of {}. Total: {}, Reserved for upcoming appointments: {}, Available "
                              "to remove: {}",
                              quantity_text(to_number(q)), unit, item.name, quantity_text(to_number(stock)),
                              quantity_text(to_number(reserved)),
                              quantity_text(to_number(std::max<Units>(0, stock - reserved)))));
    after = stock - q;
  } else if (dir == Direction::Set) {
    if (reserved > q)
      return fail(fmt::format("Cannot set {} stock to {} {}: {} is currently reserved for upcoming appointments.",
                              item.name, quantity_text(to_number(q)), unit, quantity_text(to_number(reserved))));
    after = q;
  } else {
    after = stock + q;
    if (to_number(after) > kMaxQuantity * 1000)
      return fail(fmt::format("The stock of {} cannot grow beyond {} {}.", item.name,
                              quantity_text(kMaxQuantity * 1000), unit));
  }

  const std::string reference = advance_expiry_high_water(ctx, db);
  RETURN_IF_ERROR(set_item_stock(db, item.id, after, now));

  ASSIGN_OR_RETURN(auto tracked, query_scalar<std::int64_t>(
                                     db,
                                     "SELECT CASE WHEN COALESCE(tracks_lots, 0) <> 0 THEN 1 WHEN EXISTS (SELECT 1 FROM "
                                     "inventory_lots WHERE item_id = ?1 AND COALESCE(is_deleted, 0) = 0) THEN 1 ELSE 0 "
                                     "END FROM inventory_items WHERE id = ?1",
                                     std::int64_t{0}, item.id));
  std::vector<LotDraw> draws;
  if (tracked && dir != Direction::Set) {
    if (type == "expired") {
      ASSIGN_OR_RETURN(auto expired,
                       lot_rows(db,
                                "SELECT id, quantity FROM inventory_lots WHERE item_id = ? AND COALESCE(is_deleted, 0) "
                                "= 0 AND quantity > 0 AND expiry_date IS NOT NULL AND expiry_date < ? ORDER BY "
                                "expiry_date, created_at",
                                item.id, reference));
      Units rest = q;
      for (const auto& [lot, held] : expired) {
        if (rest <= 0) break;
        const Units take = std::min(rest, held);
        RETURN_IF_ERROR(set_lot_quantity(db, lot, held - take, now));
        draws.push_back(LotDraw{lot, take});
        rest -= take;
      }
      if (rest > 0)
        std::fprintf(stderr, "[inventory] %s of %s was recorded as expired with no expired batch to draw on\n",
                     quantity_text(to_number(rest)).c_str(), item.id.c_str());
    } else if (dir == Direction::Out) {
      ASSIGN_OR_RETURN(auto taken, withdraw_from_lots(db, item.id, q, reference, now));
      draws = std::move(taken.draws);
      if (taken.remainder > 0)
        std::fprintf(stderr, "[inventory] %s of %s came from stock with no unexpired lot to draw on\n",
                     quantity_text(to_number(taken.remainder)).c_str(), item.id.c_str());
    } else {
      ASSIGN_OR_RETURN(auto put, return_to_lot(db, item.id, q, reference, now));
      draws = std::move(put.draws);
    }
  }

  std::vector<MovementRow> rows;
  Units covered = 0;
  for (const auto& d : draws) {
    rows.push_back(MovementRow{new_uuid_v4(), d.quantity, d.lot_id});
    covered += d.quantity;
  }
  if (draws.empty() || q - covered > 0) rows.push_back(MovementRow{new_uuid_v4(), q - covered, std::nullopt});
  const std::string stamp = next_write_stamp(ctx);
  for (const auto& r : rows)
    RETURN_IF_ERROR(insert_movement(db, item.id, type, r.quantity, input.notes, stamp, r.lot_id, r.id));

  ASSIGN_OR_RETURN(auto fresh, read_item_row(db, item.id));
  if (!fresh) return fail(std::string(kNoRowsError), ErrorKind::NotFound);
  RETURN_IF_ERROR(tx.updated("inventory_items", item.id, json::encode(*fresh)));
  for (const auto& r : rows) RETURN_IF_ERROR(tx.log_change("inventory_transactions", r.id, "create"));
  if (auto c = tx.commit(); !c) return fail("Failed to commit adjust_stock tx: " + c.error());
  return std::move(*fresh);
}

Result<VoidMovementResult> void_movement(const AppContext& ctx, const PoolHandle& pool, std::string_view movement_id,
                                         std::string now) {
  auto begun = WriteTransaction::begin(ctx, pool);
  if (!begun) return fail("Failed to start void_inventory_movement tx: " + begun.error());
  auto& tx = *begun;
  Connection& db = tx.db();
  ASSIGN_OR_RETURN(auto st, db.prepare(
                                "SELECT item_id, reference_type FROM inventory_transactions WHERE id = ? AND "
                                "COALESCE(is_deleted, 0) = 0"));
  st.bind(1, movement_id);
  ASSIGN_OR_RETURN(bool found, st.step());
  if (!found) return fail(std::string("Movement not found or already voided"));
  const std::string item_id = st.text(0);
  const auto reference_type = st.opt_text(1);
  st.reset();
  if (reference_type)
    return fail(fmt::format("This movement was recorded by another record ({}), so it has to be corrected there. "
                            "Removing it here would restore the same stock twice.",
                            *reference_type));

  ASSIGN_OR_RETURN(bool voided, tx.delete_live("inventory_transactions", movement_id, now));
  if (!voided) return fail(std::string("Movement not found or already voided"));

  // Take the movement's effect back off the item and its lot, counting from the latest live count:
  // the same rule a peer's removal of the movement follows.
  ASSIGN_OR_RETURN(const bool requires_recount, unwind_movement(db, movement_id, now));

  ASSIGN_OR_RETURN(auto item, read_item_row(db, item_id));
  if (!item) return fail(std::string(kNoRowsError), ErrorKind::NotFound);
  RETURN_IF_ERROR(tx.updated("inventory_items", item_id, json::encode(*item)));
  if (auto c = tx.commit(); !c) return fail("Failed to commit void_inventory_movement tx: " + c.error());
  return VoidMovementResult{std::move(*item), requires_recount};
}

// ----- stock by location ----------------------------------------------------------------------

Result<ItemStockByLocation> stock_by_location(Connection& db, std::string_view item_id) {
  ItemStockByLocation out;
  out.item_id = std::string(item_id);
  ASSIGN_OR_RETURN(Units total, read_units(db, "SELECT quantity_in_stock FROM inventory_items WHERE id = ?", item_id, 0));
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(fmt::format(
                                "SELECT s.id, s.location_id, l.name, l.color, s.quantity, s.reorder_point {} "
                                "ORDER BY l.name, l.id",
                                kCountedPlacements)));
  st.bind(1, item_id);
  Units assigned = 0;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    const double q = st.real(4);
    assigned += stored_units(q);
    out.by_location.push_back(
        LocationStockView{st.text(0), st.text(1), st.text(2), st.opt_text(3), q, st.opt_real(5)});
  }
  out.total = to_number(total);
  out.assigned = to_number(assigned);
  out.unassigned = to_number(std::max<Units>(0, total - assigned));
  out.over_assigned = assigned > total;
  return out;
}

Result<ItemStockByLocation> set_stock_at_location(const AppContext& ctx, const PoolHandle& pool,
                                                  const SetStockInput& input, std::string now) {
  ASSIGN_OR_RETURN(Units q, checked_units(input.quantity, "Quantity", "Quantity cannot be negative"));
  if (input.reorder_point) RETURN_IF_ERROR(to_units(*input.reorder_point, "Reorder point"));
  auto begun = WriteTransaction::begin(ctx, pool);
  if (!begun) return fail("Failed to start stock placement tx: " + begun.error());
  auto& tx = *begun;
  Connection& db = tx.db();
  ASSIGN_OR_RETURN(Units total,
                   read_units(db, "SELECT quantity_in_stock FROM inventory_items WHERE id = ?", input.item_id, Units{-1}));
  if (total < 0) return fail(std::string("Item not found"));
  ASSIGN_OR_RETURN(auto st, db.prepare(fmt::format("SELECT s.location_id, s.quantity {}", kCountedPlacements)));
  st.bind(1, input.item_id);
  Units here = 0;
  Units elsewhere = 0;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    (st.text(0) == input.location_id ? here : elsewhere) += stored_units(st.real(1));
  }
  const Units placed = q + elsewhere;
  // A placement that stays the same or shrinks is always accepted, even while over-assigned.
  if (placed > here + elsewhere && placed > total)
    return fail(fmt::format("Cannot place {} here: only {} unassigned (total {}, {} already placed elsewhere).",
                            quantity_text(to_number(q)), quantity_text(to_number(std::max<Units>(0, total - elsewhere))),
                            quantity_text(to_number(total)), quantity_text(to_number(elsewhere))));
  const std::string id = "stk-" + input.item_id + "-" + input.location_id;
  ASSIGN_OR_RETURN(auto up, db.prepare(
                                "INSERT INTO inventory_stock (id, item_id, location_id, quantity, reorder_point, "
                                "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6) ON CONFLICT(item_id, "
                                "location_id) DO UPDATE SET quantity = excluded.quantity, reorder_point = "
                                "excluded.reorder_point, is_deleted = 0, updated_at = excluded.updated_at RETURNING id"));
  std::optional<double> reorder;
  if (input.reorder_point) reorder = to_number(stored_units(*input.reorder_point));
  up.bind_all(id, input.item_id, input.location_id, to_number(q), reorder, now);
  ASSIGN_OR_RETURN(bool returned, up.step());
  const std::string row_id = returned ? up.text(0) : id;
  up.reset();
  nlohmann::json data{{"item_id", input.item_id}, {"location_id", input.location_id}, {"quantity", to_number(q)},
                      {"reorder_point", reorder ? nlohmann::json(*reorder) : nlohmann::json(nullptr)},
                      {"is_deleted", 0}, {"updated_at", now}};
  RETURN_IF_ERROR(tx.updated("inventory_stock", row_id, data));
  ASSIGN_OR_RETURN(auto spread, stock_by_location(db, input.item_id));
  if (auto c = tx.commit(); !c) return fail("Failed to commit stock placement: " + c.error());
  return spread;
}

// ----- lots -----------------------------------------------------------------------------------

std::string advance_expiry_high_water(const AppContext& ctx, Connection& db) {
  const std::string today = today_local(ctx);
  std::optional<std::string> stored;
  if (auto v = db.query_value("SELECT value FROM settings WHERE key = ?", kHighWaterKey); v && *v) {
    if (auto* s = std::get_if<std::string>(&**v)) stored = *s;
  }
  // A stored text that is not a date is no high-water mark.
  const bool usable = stored && parse_iso_date(*stored).has_value();
  const std::string result = usable && *stored > today ? *stored : today;
  if (!usable || *stored != result) {
    (void)db.execute(
        "INSERT INTO settings (key, value, scope, updated_at) VALUES (?, ?, 'device', ?) ON CONFLICT(key) DO UPDATE "
        "SET value = excluded.value, updated_at = excluded.updated_at",
        kHighWaterKey, result, utc_timestamp_now(*ctx.clock));
  }
  return result;
}

Result<LotDraws> withdraw_from_lots(Connection& db, std::string_view item_id, Units quantity,
                                    std::string_view reference_date, std::string_view now) {
  LotDraws out;
  if (quantity <= 0) return out;
  ASSIGN_OR_RETURN(auto lots, lot_rows(db,
                                       "SELECT id, quantity FROM inventory_lots WHERE item_id = ? AND "
                                       "COALESCE(is_deleted, 0) = 0 AND quantity > 0 AND (expiry_date IS NULL OR "
                                       "expiry_date >= ?) ORDER BY expiry_date IS NULL, expiry_date, created_at",
                                       item_id, reference_date));
  Units remaining = quantity;
  for (const auto& [lot, held] : lots) {
    if (remaining <= 0) break;
    const Units take = std::min(remaining, held);
    RETURN_IF_ERROR(set_lot_quantity(db, lot, held - take, now));
    out.draws.push_back(LotDraw{lot, take});
    remaining -= take;
  }
  out.remainder = remaining;
  return out;
}

Result<LotDraws> return_to_lot(Connection& db, std::string_view item_id, Units quantity,
                               std::string_view reference_date, std::string_view now) {
  LotDraws out;
  if (quantity <= 0) return out;
  ASSIGN_OR_RETURN(auto lots, lot_rows(db,
                                       "SELECT id, quantity FROM inventory_lots WHERE item_id = ? AND "
                                       "COALESCE(is_deleted, 0) = 0 AND (expiry_date IS NULL OR expiry_date >= ?) "
                                       "ORDER BY expiry_date IS NULL, expiry_date DESC, created_at DESC LIMIT 1",
                                       item_id, reference_date));
  if (lots.empty()) {
    out.remainder = quantity;
    return out;
  }
  RETURN_IF_ERROR(set_lot_quantity(db, lots.front().first, lots.front().second + quantity, now));
  out.draws.push_back(LotDraw{lots.front().first, quantity});
  return out;
}

Result<std::vector<InventoryLot>> item_lots(Connection& db, std::string_view item_id) {
  return query_records<InventoryLot>(
      db,
      fmt::format("SELECT {} FROM inventory_lots WHERE item_id = ? AND {} ORDER BY expiry_date IS NULL, expiry_date, "
                  "lot_number, id",
                  record_columns<InventoryLot>(), kLive),
      item_id);
}

Result<InventoryLot> create_lot(const AppContext& ctx, const PoolHandle& pool, const CreateLotInput& input,
                                std::string id, std::string now) {
  auto lot = record::from_input<InventoryLot>(input);
  lot.id = std::move(id);
  lot.lot_number = trimmed(lot.lot_number);
  if (lot.lot_number.empty()) return fail(std::string("Lot number is required"));
  RETURN_IF_ERROR(check_expiry(lot.expiry_date));
  ASSIGN_OR_RETURN(Units quantity, optional_units(lot.quantity, "Quantity"));
  lot.quantity = to_number(quantity);
  lot.created_at = now;
  lot.updated_at = std::move(now);
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  ASSIGN_OR_RETURN(auto items, query_scalar<std::int64_t>(tx.db(), "SELECT COUNT(*) FROM inventory_items WHERE id = ?",
                                                          std::int64_t{0}, lot.item_id));
  if (items == 0) return fail(std::string("Item not found"));
  RETURN_IF_ERROR(insert_record(tx.db(), lot));
  RETURN_IF_ERROR(tx.created("inventory_lots", lot.id, json::encode(lot)));
  RETURN_IF_ERROR(tx.commit());
  return lot;
}

Result<InventoryLot> update_lot(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                                const UpdateLotInput& input, std::string now) {
  if (input.quantity) RETURN_IF_ERROR(to_units(*input.quantity, "Quantity"));
  auto begun = WriteTransaction::begin(ctx, pool);
  if (!begun) return fail("Failed to start batch update tx: " + begun.error());
  auto& tx = *begun;
  Connection& db = tx.db();
  ASSIGN_OR_RETURN(auto stored, query_record<InventoryLot>(
                                    db, fmt::format("SELECT {} FROM inventory_lots WHERE id = ?",
                                                    record_columns<InventoryLot>()),
                                    id));
  if (!stored) return fail(std::string("Lot not found"));
  InventoryLot lot = std::move(*stored);
  if (input.location_id.present()) lot.location_id = input.location_id.value_or_none();
  if (input.lot_number) lot.lot_number = trimmed(*input.lot_number);
  if (lot.lot_number.empty()) return fail(std::string("Lot number is required"));
  if (input.expiry_date.present()) {
    lot.expiry_date = input.expiry_date.value_or_none();
    RETURN_IF_ERROR(check_expiry(lot.expiry_date));
  }
  if (input.note.present()) lot.note = input.note.value_or_none();

  const Units held = stored_units(lot.quantity.value_or(0));
  Units wanted = held;
  if (input.quantity) {
    const Units given = stored_units(*input.quantity);
    // The quantity the form showed, sent back unchanged, keeps what was recorded meanwhile.
    if (!input.expected_quantity || stored_units(*input.expected_quantity) != given) wanted = given;
  }
  const Units delta = wanted - held;
  std::optional<std::string> movement;
  if (delta != 0) {
    movement = new_uuid_v4();
    const Units amount = delta > 0 ? delta : -delta;
    std::optional<Units> applied;
    ASSIGN_OR_RETURN(Units stock,
                     read_units(db, "SELECT quantity_in_stock FROM inventory_items WHERE id = ?", lot.item_id, Units{-1}));
    if (delta < 0 && stock >= 0 && amount > stock) applied = stock;
    RETURN_IF_ERROR(insert_movement(db, lot.item_id, delta > 0 ? "add" : "remove", amount, std::nullopt,
                                    next_write_stamp(ctx), lot.id, *movement, applied));
    if (stock >= 0) RETURN_IF_ERROR(set_item_stock(db, lot.item_id, std::max<Units>(0, stock + delta), now));
  }
  lot.quantity = to_number(wanted);
  lot.updated_at = std::move(now);
  RETURN_IF_ERROR(update_record(db, lot));
  RETURN_IF_ERROR(tx.updated("inventory_lots", lot.id, json::encode(lot)));
  if (movement) RETURN_IF_ERROR(tx.log_change("inventory_transactions", *movement, "create"));
  if (auto c = tx.commit(); !c) return fail("Failed to commit batch update: " + c.error());
  return lot;
}

Status delete_lot(const AppContext& ctx, const PoolHandle& pool, std::string_view id, std::string) {
  auto begun = WriteTransaction::begin(ctx, pool);
  if (!begun) return fail("Failed to start batch delete tx: " + begun.error());
  auto& tx = *begun;
  ASSIGN_OR_RETURN(Units held, read_units(tx.db(), "SELECT quantity FROM inventory_lots WHERE id = ? AND "
                                                   "COALESCE(is_deleted, 0) = 0",
                                          id, 0));
  if (held > 0)
    // The run of blanks is part of the text members and the page's translation know it by.
    return fail(fmt::format("This batch still holds {} units. Record it as waste or expired stock so the              "
                            "movement is on file, then it can be removed.",
                            quantity_text(to_number(held))));
  ASSIGN_OR_RETURN(auto exists, query_scalar<std::int64_t>(tx.db(), "SELECT COUNT(*) FROM inventory_lots WHERE id = ?",
                                                           std::int64_t{0}, id));
  if (exists == 0) return ok();
  RETURN_IF_ERROR(tx.deleted("inventory_lots", id));
  if (auto c = tx.commit(); !c) return fail("Failed to commit batch delete: " + c.error());
  return ok();
}

Result<std::vector<ExpiringLot>> expiring_lots(const AppContext& ctx, Connection& db, std::int64_t days,
                                               const std::optional<PageRequest>& page) {
  if (days < -kMaxExpiryWindowDays || days > kMaxExpiryWindowDays)
    return fail(fmt::format("The expiry window must be between {} and {} days (got {}).", -kMaxExpiryWindowDays,
                            kMaxExpiryWindowDays, days));
  const std::string reference = advance_expiry_high_water(ctx, db);
  auto ref_date = parse_iso_date(reference);
  const CivilDate base = ref_date ? *ref_date : to_local(ctx.clock->wall()).date;
  const std::string cutoff = format_date(civil_from_days(days_from_civil(base) + days));
  std::string sql =
      "SELECT l.id, l.item_id, i.name, l.lot_number, l.expiry_date, l.quantity, loc.name FROM inventory_lots l "
      "JOIN inventory_items i ON i.id = l.item_id LEFT JOIN inventory_locations loc ON loc.id = l.location_id "
      "WHERE COALESCE(l.is_deleted, 0) = 0 AND COALESCE(i.is_deleted, 0) = 0 AND l.quantity > 0 AND "
      "l.expiry_date IS NOT NULL AND l.expiry_date <= ? ORDER BY l.expiry_date, l.lot_number, l.id";
  add_page(sql, page);
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(sql));
  int index = 1;
  st.bind(index++, cutoff);
  bind_page(st, index, page);
  std::vector<ExpiringLot> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return out;
    out.push_back(
        ExpiringLot{st.text(0), st.text(1), st.text(2), st.text(3), st.opt_text(4), st.real(5), st.opt_text(6)});
  }
}

Result<std::vector<LotExposure>> lot_exposures(Connection& db, std::string_view lot_number,
                                               const std::optional<PageRequest>& page) {
  // Both sides are trimmed: rows arrive by replication too, and a recall that misses a batch because
  // of a stray space would wrongly say nobody received it.
  std::string sql =
      "SELECT t.id, l.id, l.lot_number, l.expiry_date, i.id, i.name, t.quantity, t.created_at, a.id, a.date, p.id, "
      "p.first_name, p.last_name FROM inventory_transactions t JOIN inventory_lots l ON l.id = t.lot_id "
      "JOIN inventory_items i ON i.id = t.item_id LEFT JOIN appointments a ON t.reference_type = 'appointment' AND "
      "a.id = t.reference_id LEFT JOIN patients p ON p.id = a.patient_id WHERE COALESCE(t.is_deleted, 0) = 0 AND "
      "TRIM(l.lot_number) = TRIM(?) COLLATE NOCASE ORDER BY t.created_at DESC, t.id DESC";
  add_page(sql, page);
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(sql));
  int index = 1;
  st.bind(index++, lot_number);
  bind_page(st, index, page);
  std::vector<LotExposure> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return out;
    out.push_back(LotExposure{st.text(0), st.text(1), st.text(2), st.opt_text(3), st.text(4), st.text(5), st.real(6),
                              st.text(7), st.opt_text(8), st.opt_text(9), st.opt_text(10), st.opt_text(11),
                              st.opt_text(12)});
  }
}

Status install_inventory_schema(Connection& db) {
  static constexpr std::string_view kStatements[] = {
      // The item lists walk these in name order, so a page never sorts the table.
      "CREATE INDEX IF NOT EXISTS idx_inventory_items_list ON inventory_items(is_active, name, id)",
      "CREATE INDEX IF NOT EXISTS idx_inventory_items_category_list ON inventory_items(category_id, is_active, name, "
      "id)",
      // An item's history, newest first, a page at a time.
      "CREATE INDEX IF NOT EXISTS idx_inv_trans_item_history ON inventory_transactions(item_id, created_at, id)",
      // A lot expiry is a calendar date or nothing: any other text stored earlier moves into the note.
      "UPDATE inventory_lots SET note = TRIM(COALESCE(note, '') || ' [expiry as entered: ' || expiry_date || ']'), "
      "expiry_date = NULL WHERE expiry_date IS NOT NULL AND (date(expiry_date) IS NULL OR date(expiry_date) <> "
      "expiry_date)",
  };
  for (auto sql : kStatements) RETURN_IF_ERROR(db.exec(sql));
  // A movement is a fact: it is voided, never rewritten. The guard goes under a name of this build's
  // own; the earlier build's name stays only in the files that build wrote last (its mark at 100).
  RETURN_IF_ERROR(db.exec(fmt::format("DROP TRIGGER IF EXISTS {}", migrations::kEarlierBuildMarker)));
  RETURN_IF_ERROR(db.exec(fmt::format("DROP TRIGGER IF EXISTS {}", migrations::kMovementGuardTrigger)));
  return db.exec(fmt::format(
      "CREATE TRIGGER {} BEFORE UPDATE OF item_id, transaction_type, quantity, created_at ON inventory_transactions "
      "WHEN OLD.item_id IS NOT NEW.item_id OR OLD.transaction_type IS NOT NEW.transaction_type OR OLD.quantity IS NOT "
      "NEW.quantity OR OLD.created_at IS NOT NEW.created_at BEGIN SELECT RAISE(ABORT, 'A stock movement cannot be "
      "changed; void it and record a new one.'); END",
      migrations::kMovementGuardTrigger));
}

}  // namespace kalvoro::db::inventory
