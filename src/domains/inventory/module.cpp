#include "domains/inventory/module.hpp"

#include "domains/inventory/bridges.hpp"
#include "domains/inventory/inventory_commands.hpp"
#include "domains/inventory/inventory.hpp"
#include "domains/inventory/inventory_derived.hpp"
#include "domains/inventory/purchasing_commands.hpp"
#include "domains/inventory/sample_rows.hpp"

namespace kalvoro::main {

void register_inventory_module(ModuleRegistry& registry) {
  registry.begin("inventory");
  registry.sample_rows(db::inventory::insert_sample_rows);
  register_inventory_commands(registry.commands());
  register_purchasing_commands(registry.commands());
  registry.owns("inventory_categories");
  registry.owns("inventory_locations");
  registry.owns("inventory_stock");
  registry.owns("inventory_transactions", db::inventory::movement_bridge(registry.hooks<db::inventory::MovementHooks>()));
  registry.owns("inventory_lots", db::inventory::lot_bridge());
  registry.after_import(db::inventory::import_hooks(registry.hooks<db::inventory::MovementHooks>()));
  registry.owns("purchase_orders", db::inventory::purchase_order_bridge());
  registry.owns("inventory_items");
  registry.owns_local("po_receipt_baselines");
  registry.derived("inventory lists and append-only movements",
                   static_cast<Status (*)(const db::PoolHandle&)>(db::inventory::install_inventory_structures));
  registry.derived("inventory item search index", db::inventory::install_item_search);
}

}  // namespace kalvoro::main
