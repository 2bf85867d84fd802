#include "domains/inventory/inventory_commands.hpp"

#include <variant>

#include "access_gate/access_cache.hpp"
#include "core/ids.hpp"
#include "domains/inventory/inventory.hpp"
#include "gateway/common.hpp"

namespace kalvoro::main {
namespace {

namespace inv = db::inventory;

// Without `page` a list answers the whole array; with it, {"<items>": [...], "total": n}.
struct ItemPage {
  std::vector<inv::InventoryItemView> items;
  std::int64_t total = 0;
  KALVORO_JSON_RECORD(ItemPage, items, total)
};
using ItemList = std::variant<std::vector<inv::InventoryItemView>, ItemPage>;

struct MovementPage {
  std::vector<inv::InventoryMovementView> transactions;
  std::int64_t total = 0;
  KALVORO_JSON_RECORD(MovementPage, transactions, total)
};
using MovementList = std::variant<std::vector<inv::InventoryMovementView>, MovementPage>;

struct ExpiringPage {
  std::vector<inv::ExpiringLot> lots;
  std::int64_t total = 0;
  KALVORO_JSON_RECORD(ExpiringPage, lots, total)
};
using ExpiringList = std::variant<std::vector<inv::ExpiringLot>, ExpiringPage>;

struct ExposurePage {
  std::vector<inv::LotExposure> exposures;
  bool has_more = false;
  KALVORO_JSON_RECORD(ExposurePage, exposures, has_more)
};
using ExposureList = std::variant<std::vector<inv::LotExposure>, ExposurePage>;

struct PageOnlyArgs {
  std::optional<PageArg> page;
  KALVORO_ARGS(PageOnlyArgs, page)
};
// `query` narrows the list to the items whose name holds it, at most `limit`.
struct ItemListArgs {
  std::optional<PageArg> page;
  std::optional<std::string> query;
  std::optional<std::int64_t> limit;
  KALVORO_ARGS(ItemListArgs, page, query, limit)
};
struct CategoryItemsArgs {
  std::string category_id;
  std::optional<PageArg> page;
  KALVORO_ARGS(CategoryItemsArgs, category_id, page)
};
struct SearchArgs {
  std::string query;
  std::optional<PageArg> page;
  KALVORO_ARGS(SearchArgs, query, page)
};
struct SkuArgs {
  std::string sku;
  KALVORO_ARGS(SkuArgs, sku)
};
struct ItemIdArgs {
  std::string item_id;
  KALVORO_ARGS(ItemIdArgs, item_id)
};
struct HistoryArgs {
  std::string item_id;
  std::optional<std::int64_t> limit;
  std::optional<PageArg> page;
  KALVORO_ARGS(HistoryArgs, item_id, limit, page)
};
struct MovementArgs {
  std::string movement_id;
  KALVORO_ARGS(MovementArgs, movement_id)
};
struct ExpiringArgs {
  std::optional<std::int64_t> days_ahead;
  std::optional<PageArg> page;
  KALVORO_ARGS(ExpiringArgs, days_ahead, page)
};
struct ExposureArgs {
  std::string lot_number;
  std::optional<PageArg> page;
  KALVORO_ARGS(ExposureArgs, lot_number, page)
};
struct CreateCategoryArgs {
  inv::CreateCategoryInput input;
  KALVORO_ARGS(CreateCategoryArgs, input)
};
struct UpdateCategoryArgs {
  std::string id;
  inv::UpdateCategoryInput input;
  KALVORO_ARGS(UpdateCategoryArgs, id, input)
};
struct CreateLocationArgs {
  inv::CreateLocationInput input;
  KALVORO_ARGS(CreateLocationArgs, input)
};
struct UpdateLocationArgs {
  std::string id;
  inv::UpdateLocationInput input;
  KALVORO_ARGS(UpdateLocationArgs, id, input)
};
struct CreateItemArgs {
  inv::CreateItemInput input;
  KALVORO_ARGS(CreateItemArgs, input)
};
struct UpdateItemArgs {
  std::string id;
  inv::UpdateItemInput input;
  KALVORO_ARGS(UpdateItemArgs, id, input)
};
struct AdjustArgs {
  inv::AdjustStockInput input;
  KALVORO_ARGS(AdjustArgs, input)
};
struct SetStockArgs {
  inv::SetStockInput input;
  KALVORO_ARGS(SetStockArgs, input)
};
struct CreateLotArgs {
  inv::CreateLotInput input;
  KALVORO_ARGS(CreateLotArgs, input)
};
struct UpdateLotArgs {
  std::string id;
  inv::UpdateLotInput input;
  KALVORO_ARGS(UpdateLotArgs, id, input)
};

Result<std::optional<inv::PageRequest>> page_request(const std::optional<PageArg>& page) {
  if (!page) return std::optional<inv::PageRequest>{};
  RETURN_IF_ERROR(check_page(*page, inv::kMaxPageLimit));
  return std::optional<inv::PageRequest>{inv::PageRequest{page->offset, page->limit}};
}

Result<ItemList> items(db::Connection& db, const inv::ItemFilter& filter, const std::optional<PageArg>& page) {
  ASSIGN_OR_RETURN(auto request, page_request(page));
  ASSIGN_OR_RETURN(auto rows, inv::list_items(db, filter, request));
  if (!request) return ItemList{std::move(rows)};
  ASSIGN_OR_RETURN(auto total, inv::count_items(db, filter));
  return ItemList{ItemPage{std::move(rows), total}};
}

// The recall list names patients; without the right to see patients the names stay out.
Status hide_patients_unless_allowed(CommandContext& ctx, std::vector<inv::LotExposure>& rows) {
  ASSIGN_OR_RETURN(auto access, ctx.state<access_gate::AccessCache>(state_name<access_gate::AccessCache>));
  if (access->permits("patients:view")) return ok();
  for (auto& r : rows) {
    r.patient_first_name.reset();
    r.patient_last_name.reset();
  }
  return ok();
}

}  // namespace

void register_inventory_commands(CommandRegistry& registry) {
  // Categories.
  registry.command("get_inventory_categories", [](db::Connection& db) { return inv::list_categories(db); });
  registry.command("get_inventory_category", [](db::Connection& db, IdArgs a) { return inv::get_category(db, a.id); });
  registry.command("create_inventory_category", [](Writer& w, CreateCategoryArgs a) {
    return inv::create_category(w.app(), w.pool, a.input, new_uuid_v4(), w.now);
  });
  registry.command("update_inventory_category", [](Writer& w, UpdateCategoryArgs a) {
    return inv::update_category(w.app(), w.pool, a.id, a.input, w.now);
  });
  registry.command("delete_inventory_category",
                   [](Writer& w, IdArgs a) { return inv::delete_category(w.app(), w.pool, a.id); });

  // Locations.
  registry.command("get_inventory_locations", [](db::Connection& db) { return inv::list_locations(db); });
  registry.command("create_inventory_location", [](Writer& w, CreateLocationArgs a) {
    return inv::create_location(w.app(), w.pool, a.input, new_uuid_v4(), w.now);
  });
  registry.command("update_inventory_location", [](Writer& w, UpdateLocationArgs a) {
    return inv::update_location(w.app(), w.pool, a.id, a.input, w.now);
  });
  registry.command("delete_inventory_location",
                   [](Writer& w, IdArgs a) { return inv::delete_location(w.app(), w.pool, a.id); });

  // Items.
  registry.command("get_inventory_items", [](db::Connection& db, ItemListArgs a) -> Result<ItemList> {
    RETURN_IF_ERROR(check_search(a.query, a.limit, a.page.has_value()));
    if (!a.query) return items(db, inv::ItemFilter{inv::ItemList::Active, {}}, a.page);
    ASSIGN_OR_RETURN(auto found, inv::search_active_items(db, *a.query, a.limit));
    return ItemList{std::move(found)};
  });
  registry.command("get_inventory_by_category", [](db::Connection& db, CategoryItemsArgs a) {
    return items(db, inv::ItemFilter{inv::ItemList::Category, a.category_id}, a.page);
  });
  registry.command("search_inventory_items", [](db::Connection& db, SearchArgs a) {
    return items(db, inv::ItemFilter{inv::ItemList::Search, a.query}, a.page);
  });
  registry.command("get_low_stock_items", [](db::Connection& db, PageOnlyArgs a) {
    return items(db, inv::ItemFilter{inv::ItemList::LowStock, {}}, a.page);
  });
  registry.command("get_inventory_item", [](db::Connection& db, IdArgs a) { return inv::get_item(db, a.id); });
  registry.command("get_inventory_item_by_sku",
                   [](db::Connection& db, SkuArgs a) { return inv::get_item_by_sku(db, a.sku); });
  registry.command("create_inventory_item", [](Writer& w, CreateItemArgs a) {
    return inv::create_item(w.app(), w.pool, a.input, new_uuid_v4(), w.now);
  });
  registry.command("update_inventory_item", [](Writer& w, UpdateItemArgs a) {
    return inv::update_item(w.app(), w.pool, a.id, a.input, w.now);
  });
  registry.command("delete_inventory_item", [](Writer& w, IdArgs a) { return inv::delete_item(w.app(), w.pool, a.id); });

  // Movements.
  registry.command("get_item_transactions", [](db::Connection& db, HistoryArgs a) -> Result<MovementList> {
    if (!a.page) {
      ASSIGN_OR_RETURN(auto rows, inv::item_movements(db, a.item_id, a.limit));
      return MovementList{std::move(rows)};
    }
    RETURN_IF_ERROR(check_page(*a.page, inv::kMaxPageLimit));
    ASSIGN_OR_RETURN(auto rows, inv::item_movements(db, a.item_id, a.page->limit, a.page->offset));
    ASSIGN_OR_RETURN(auto total, inv::count_item_movements(db, a.item_id));
    return MovementList{MovementPage{std::move(rows), total}};
  });
  registry.command("adjust_stock",
                   [](Writer& w, AdjustArgs a) { return inv::adjust_stock(w.app(), w.pool, a.input, w.now); });
  registry.command("void_inventory_movement", [](Writer& w, MovementArgs a) {
    return inv::void_movement(w.app(), w.pool, a.movement_id, w.now);
  });

  // Stock by location.
  registry.command("get_item_stock_by_location",
                   [](db::Connection& db, ItemIdArgs a) { return inv::stock_by_location(db, a.item_id); });
  registry.command("set_item_stock_at_location", [](Writer& w, SetStockArgs a) {
    return inv::set_stock_at_location(w.app(), w.pool, a.input, w.now);
  });

  // Lots.
  registry.command("get_item_lots", [](db::Connection& db, ItemIdArgs a) { return inv::item_lots(db, a.item_id); });
  registry.command("create_inventory_lot", [](Writer& w, CreateLotArgs a) {
    return inv::create_lot(w.app(), w.pool, a.input, new_uuid_v4(), w.now);
  });
  registry.command("update_inventory_lot", [](Writer& w, UpdateLotArgs a) {
    return inv::update_lot(w.app(), w.pool, a.id, a.input, w.now);
  });
  registry.command("delete_inventory_lot",
                   [](Writer& w, IdArgs a) { return inv::delete_lot(w.app(), w.pool, a.id, w.now); });
  registry.command("get_expiring_lots",
                   [](const AppContext& app, db::Connection& db, ExpiringArgs a) -> Result<ExpiringList> {
                     ASSIGN_OR_RETURN(auto request, page_request(a.page));
                     ASSIGN_OR_RETURN(auto rows, inv::expiring_lots(app, db, a.days_ahead.value_or(30), request));
                     if (!request) return ExpiringList{std::move(rows)};
                     // The total of a page comes from the same window, counted without a limit.
                     ASSIGN_OR_RETURN(auto all, inv::expiring_lots(app, db, a.days_ahead.value_or(30)));
                     return ExpiringList{ExpiringPage{std::move(rows), static_cast<std::int64_t>(all.size())}};
                   });
  registry.command("get_lot_exposures",
                   [](CommandContext& ctx, db::Connection& db, ExposureArgs a) -> Result<ExposureList> {
                     ASSIGN_OR_RETURN(auto request, page_request(a.page));
                     if (request) ++request->limit;  // one more row tells whether another page follows
                     ASSIGN_OR_RETURN(auto rows, inv::lot_exposures(db, a.lot_number, request));
                     RETURN_IF_ERROR(hide_patients_unless_allowed(ctx, rows));
                     if (!request) return ExposureList{std::move(rows)};
                     const bool more = static_cast<std::int64_t>(rows.size()) >= request->limit;
                     if (more) rows.pop_back();
                     return ExposureList{ExposurePage{std::move(rows), more}};
                   });
}

}  // namespace kalvoro::main
