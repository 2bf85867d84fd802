#pragma once
// Purchase orders: what the practice ordered from a vendor, booking a delivery into stock, and the
// report of deliveries that disagree across devices.
//
// An order's `withdrawal` only rises (1 cancelled, 2 deleted); its `status` and, for a deleted order,
// whether it stays visible are derived from that level and from the order's receipt movements, so
// an order cancelled on one device and received on another ends the same everywhere. Each write
// reads, checks and writes inside one BEGIN IMMEDIATE transaction with its bookkeeping.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "store/pool.hpp"
#include "store/sqlite.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::db::purchasing {

struct POLine {
  std::string item_id;
  std::optional<std::string> name;
  double quantity = 0;
  std::optional<double> unit_cost;
  KALVORO_JSON_RECORD(POLine, item_id, name, quantity, unit_cost)
};

struct PurchaseOrderInput {
  json::Field<std::string> vendor;
  std::optional<std::string> status;
  json::Field<std::string> order_date;
  json::Field<std::string> expected_date;
  json::Field<std::string> notes;
  std::vector<POLine> lines;
  KALVORO_JSON_RECORD(PurchaseOrderInput, vendor, status, order_date, expected_date, notes, lines)
};

struct PurchaseOrder {
  std::string id;
  std::optional<std::string> vendor;
  std::string status;
  std::optional<std::string> order_date;
  std::optional<std::string> expected_date;
  std::optional<std::string> received_date;
  std::optional<std::string> notes;
  std::string lines;  // the stored JSON text
  std::string created_at;
  std::string updated_at;
  bool has_delivery = false;
  KALVORO_JSON_RECORD(PurchaseOrder, id, vendor, status, order_date, expected_date, received_date, notes, lines,
                      created_at, updated_at, has_delivery)
};

struct SkippedPOLine {
  std::string item_id;
  std::string item_name;
  double quantity = 0;
  KALVORO_JSON_RECORD(SkippedPOLine, item_id, item_name, quantity)
};

struct POReceiveResult {
  PurchaseOrder purchase_order;
  std::vector<SkippedPOLine> skipped_lines;
  KALVORO_JSON_RECORD(POReceiveResult, purchase_order, skipped_lines)
};

struct POReceiptDifference {
  std::string item_id;
  std::string item_name;
  double counted_quantity = 0;
  double set_aside_quantity = 0;
  std::string counted_at;
  std::string set_aside_at;
  KALVORO_JSON_RECORD(POReceiptDifference, item_id, item_name, counted_quantity, set_aside_quantity, counted_at,
                      set_aside_at)
};

struct POReceiptConflict {
  std::string purchase_order_id;
  std::vector<POReceiptDifference> differences;
  bool cancelled_holding_stock = false;
  KALVORO_JSON_RECORD(POReceiptConflict, purchase_order_id, differences, cancelled_holding_stock)
};

// The stored form of order lines: compact JSON, keys item_id, name, quantity, unit_cost; whole
// numbers keep a fraction part ("quantity":10.0). Quantities must be finite, above zero and exact to
// six places; unit costs finite and not negative. An empty list is "[]".
Result<std::string> encode_po_lines(const std::vector<POLine>& lines);
Result<std::vector<POLine>> decode_po_lines(std::string_view text);

// The order, deleted or not; "Purchase order not found" without a row.
Result<PurchaseOrder> read_purchase_order(Connection& db, std::string_view id);
// Live orders, newest first (created_at, then id).
Result<std::vector<PurchaseOrder>> list_purchase_orders(Connection& db, std::optional<std::int64_t> limit = std::nullopt,
                                                        std::int64_t offset = 0);
Result<std::int64_t> count_purchase_orders(Connection& db);

// On the caller's transaction: status from the withdrawal level and the receipt movements, and
// whether a deleted order stays visible. Returns the new deleted flag when that changed.
Result<std::optional<bool>> derive_purchase_order_state(Connection& db, std::string_view id);

Result<PurchaseOrder> create_purchase_order(const AppContext& ctx, const PoolHandle& pool,
                                            const PurchaseOrderInput& input, std::string id, std::string now);
Result<PurchaseOrder> update_purchase_order(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                                            const PurchaseOrderInput& input, std::string now);
Status delete_purchase_order(const AppContext& ctx, const PoolHandle& pool, std::string_view id, std::string now);
// Books the whole order into stock under one receipt id ("rc-<stamp>-<uuid>").
Result<POReceiveResult> receive_purchase_order(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                                               std::string now);

// On the caller's transaction, before a receipt first changes the item's stock: the stock the item
// held before this order, and each of its lots' quantities (deleted lots too), kept once per order,
// item and lot (lot '' for the item itself). Rows already kept stay as they are, so an order received
// again on another device settles against what stood on the shelf before its first delivery here.
Status record_receipt_baselines(Connection& db, std::string_view order_id, std::string_view item_id);

// Order lines whose receipts disagree, and withdrawn orders that a live delivery keeps holding stock.
Result<std::vector<POReceiptConflict>> po_receipt_conflicts(Connection& db);

}  // namespace kalvoro::db::purchasing
