/*
 * Binds command names to the purchase-order functions of db::purchasing. The two reads run on a
 * plain connection, while create, update, delete and receive take a Writer and hand on its app
 * handle, pool and timestamp. The handlers keep no state between calls and pass results and errors
 * straight back.
 */
#include "domains/inventory/purchasing_commands.hpp"

#include <variant>

#include "core/ids.hpp"
#include "domains/inventory/purchase_orders.hpp"
#include "gateway/common.hpp"

namespace kalvoro::main {
namespace {

namespace po = db::purchasing;

inline constexpr std::int64_t kMaxOrderPage = 500;

struct OrderPage {
  std::vector<po::PurchaseOrder> purchase_orders;
  std::int64_t total = 0;
  KALVORO_JSON_RECORD(OrderPage, purchase_orders, total)
};
using OrderList = std::variant<std::vector<po::PurchaseOrder>, OrderPage>;

struct ListArgs {
  std::optional<PageArg> page;
  KALVORO_ARGS(ListArgs, page)
};
struct CreateArgs {
  po::PurchaseOrderInput input;
  KALVORO_ARGS(CreateArgs, input)
};
struct UpdateArgs {
  std::string id;
  po::PurchaseOrderInput input;
  KALVORO_ARGS(UpdateArgs, id, input)
};

}  // namespace

void register_purchasing_commands(CommandRegistry& registry) {
  registry.command("get_purchase_orders", [](db::Connection& db, ListArgs a) -> Result<OrderList> {
    // The page argument decides the reply's shape: without it the bare list of orders, with it a
    // record that also carries the total.
    if (!a.page) {
      ASSIGN_OR_RETURN(auto rows, po::list_purchase_orders(db));
      return OrderList{std::move(rows)};
    }
    // The page is checked before either query runs, so a refused page costs no read.
    RETURN_IF_ERROR(check_page(*a.page, kMaxOrderPage));
    ASSIGN_OR_RETURN(auto rows, po::list_purchase_orders(db, a.page->limit, a.page->offset));
    // The count takes neither limit nor offset, so a page of 20 orders can come with a total of
    // 130.
    ASSIGN_OR_RETURN(auto total, po::count_purchase_orders(db));
    return OrderList{OrderPage{std::move(rows), total}};
  });
  registry.command("create_purchase_order", [](Writer& w, CreateArgs a) {
    return po::create_purchase_order(w.app(), w.pool, a.input, new_uuid_v4(), w.now);
  });
  registry.command("update_purchase_order", [](Writer& w, UpdateArgs a) {
    return po::update_purchase_order(w.app(), w.pool, a.id, a.input, w.now);
  });
  registry.command("delete_purchase_order",
                   [](Writer& w, IdArgs a) { return po::delete_purchase_order(w.app(), w.pool, a.id, w.now); });
  registry.command("receive_purchase_order",
                   [](Writer& w, IdArgs a) { return po::receive_purchase_order(w.app(), w.pool, a.id, w.now); });
  registry.command("get_po_receipt_conflicts", [](db::Connection& db) { return po::po_receipt_conflicts(db); });
}

}  // namespace kalvoro::main
