#include "domains/inventory/purchase_orders.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_context.hpp"
#include "core/ids.hpp"
#include "core/number_bounds.hpp"
#include "core/creation_key.hpp"
#include "sync/intent.hpp"
#include "domains/inventory/inventory.hpp"
#include "store/record.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::db::purchasing {

namespace inv = db::inventory;

namespace {

constexpr std::string_view kNotFound = "Purchase order not found";
constexpr double kMaxUnitCost = kMaxMoney;

// A live receipt movement of the order under the alias po.
constexpr std::string_view kDeliveryTest =
    "EXISTS (SELECT 1 FROM inventory_transactions d WHERE d.reference_id = po.id AND d.reference_type = "
    "'purchase_order' AND d.transaction_type = 'add' AND COALESCE(d.is_deleted, 0) = 0)";

std::string order_columns() {
  return fmt::format(
      "po.id, po.vendor, po.status, po.order_date, po.expected_date, po.received_date, po.notes, po.lines, "
      "po.created_at, po.updated_at, CAST({} AS INTEGER) AS has_delivery",
      kDeliveryTest);
}

PurchaseOrder read_row(const Statement& st) {
  PurchaseOrder o;
  o.id = st.text(0);
  o.vendor = st.opt_text(1);
  o.status = st.text(2);
  o.order_date = st.opt_text(3);
  o.expected_date = st.opt_text(4);
  o.received_date = st.opt_text(5);
  o.notes = st.opt_text(6);
  o.lines = st.text(7);
  o.created_at = st.text(8);
  o.updated_at = st.text(9);
  o.has_delivery = st.int64(10) != 0;
  return o;
}

// Shortest text that reads back to the same double, keeping a fraction part on whole numbers.
std::string number_text(double v) {
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

Result<std::optional<std::string>> resolve(const json::Field<std::string>& given, std::optional<std::string> stored) {
  if (given.absent()) return stored;
  return given.value_or_none();
}

std::optional<std::string> field_or_null(const json::Field<std::string>& f) { return f.value_or_none(); }

nlohmann::json opt_json(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

}  // namespace

Result<std::string> encode_po_lines(const std::vector<POLine>& lines) {
  std::string out = "[";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& l = lines[i];
    if (l.item_id.empty()) return fail(fmt::format("Line {} names no item.", i + 1));
    auto units = inv::to_units(l.quantity, "Quantity");
    if (!units) return fail(fmt::format("Purchase order line items could not be saved ({}). Check the quantities and "
                                        "unit costs.",
                                        units.error()));
    if (*units <= 0)
      return fail(fmt::format("Purchase order line items could not be saved (Quantity must be above zero (got {}).). "
                              "Check the quantities and unit costs.",
                              inv::quantity_text(l.quantity)));
    if (l.unit_cost && (!std::isfinite(*l.unit_cost) || *l.unit_cost < 0 || *l.unit_cost > kMaxUnitCost))
      return fail(fmt::format("Purchase order line items could not be saved (Unit cost must be a finite amount of zero "
                              "or more (got {}).). Check the quantities and unit costs.",
                              *l.unit_cost));
    if (l.unit_cost && l.quantity * *l.unit_cost > kMaxMoney)
      return fail(fmt::format("Purchase order line items could not be saved (A line's total (quantity times unit cost) "
                              "must be at most {:.2f} (got {}).). Check the quantities and unit costs.",
                              kMaxMoney, l.quantity * *l.unit_cost));
    if (i) out += ',';
    out += "{\"item_id\":" + nlohmann::json(l.item_id).dump() + ",\"name\":" +
           (l.name ? nlohmann::json(*l.name).dump() : "null") + ",\"quantity\":" + number_text(l.quantity) +
           ",\"unit_cost\":" + (l.unit_cost ? number_text(*l.unit_cost) : "null") + "}";
  }
  return out + "]";
}

Result<std::vector<POLine>> decode_po_lines(std::string_view text) {
  auto v = json::decode_text<std::vector<POLine>>(text);
  if (!v) return fail("Purchase order line items could not be read (data may be corrupted): " + v.error());
  return v;
}

Result<PurchaseOrder> read_purchase_order(Connection& db, std::string_view id) {
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(fmt::format("SELECT {} FROM purchase_orders po WHERE po.id = ?",
                                                          order_columns())));
  st.bind(1, id);
  ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return fail(std::string(kNotFound));
  auto o = read_row(st);
  st.reset();
  return o;
}

Result<std::vector<PurchaseOrder>> list_purchase_orders(Connection& db, std::optional<std::int64_t> limit,
                                                        std::int64_t offset) {
  std::string sql = fmt::format(
      "SELECT {} FROM purchase_orders po WHERE COALESCE(po.is_deleted, 0) = 0 ORDER BY po.created_at DESC, po.id DESC",
      order_columns());
  if (limit) sql += " LIMIT ? OFFSET ?";
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(sql));
  if (limit) st.bind_all(*limit, offset);
  std::vector<PurchaseOrder> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return out;
    out.push_back(read_row(st));
  }
}

Result<std::int64_t> count_purchase_orders(Connection& db) {
  return query_scalar<std::int64_t>(db, "SELECT COUNT(*) FROM purchase_orders WHERE COALESCE(is_deleted, 0) = 0",
                                    std::int64_t{0});
}

Result<std::optional<bool>> derive_purchase_order_state(Connection& db, std::string_view id) {
  // Any receipt movement, voided or not, makes an order received; a withdrawal makes it cancelled.
  constexpr std::string_view kAnyDelivery =
      "EXISTS (SELECT 1 FROM inventory_transactions d WHERE d.reference_id = po.id AND d.reference_type = "
      "'purchase_order' AND d.transaction_type = 'add')";
  const std::string derived = fmt::format(
      "CASE WHEN COALESCE(po.withdrawal, 0) >= 1 THEN 'cancelled' WHEN {} THEN 'received' ELSE po.status END",
      kAnyDelivery);
  if (auto s = db.execute(fmt::format("UPDATE purchase_orders AS po SET status = {0} WHERE po.id = ? AND po.status IS "
                                      "NOT {0}",
                                      derived),
                          id);
      !s)
    return fail(fmt::format("deriving the status of purchase order {}: {}", id, s.error()));
  const std::string visible = fmt::format("CASE WHEN {} THEN 0 ELSE 1 END", kDeliveryTest);
  ASSIGN_OR_RETURN(auto st, db.prepare(fmt::format("UPDATE purchase_orders AS po SET is_deleted = {0} WHERE po.id = ? "
                                                   "AND COALESCE(po.withdrawal, 0) = 2 AND COALESCE(po.is_deleted, 0) "
                                                   "<> {0} RETURNING is_deleted",
                                                   visible)));
  st.bind(1, id);
  auto row = st.step();
  if (!row) return fail(fmt::format("deriving whether deleted purchase order {} stays live: {}", id, row.error()));
  if (!*row) return std::optional<bool>{};
  const bool deleted = st.int64(0) != 0;
  if (auto done = st.run(); !done)
    return fail(fmt::format("deriving whether deleted purchase order {} stays live: {}", id, done.error()));
  return std::optional<bool>{deleted};
}

Result<PurchaseOrder> create_purchase_order(const AppContext& ctx, const PoolHandle& pool,
                                            const PurchaseOrderInput& input, std::string id, std::string now) {
  const std::string status = input.status.value_or("draft");
  ASSIGN_OR_RETURN(auto lines, encode_po_lines(input.lines));
  const std::int64_t withdrawal = status == "cancelled" ? 1 : 0;
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  Connection& db = tx.db();
  RETURN_IF_ERROR(db.execute(
      "INSERT INTO purchase_orders (id, vendor, status, order_date, expected_date, notes, lines, created_at, "
      "updated_at, withdrawal) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      id, field_or_null(input.vendor), status, field_or_null(input.order_date), field_or_null(input.expected_date),
      field_or_null(input.notes), lines, now, now, withdrawal));
  ASSIGN_OR_RETURN(auto derived, derive_purchase_order_state(db, id));
  (void)derived;
  RETURN_IF_ERROR(tx.created("purchase_orders", id,
                             nlohmann::json{{"vendor", opt_json(field_or_null(input.vendor))},
                                            {"status", status},
                                            {"lines", lines}}));
  ASSIGN_OR_RETURN(auto order, read_purchase_order(db, id));
  RETURN_IF_ERROR(tx.commit());
  return order;
}

Result<PurchaseOrder> update_purchase_order(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                                            const PurchaseOrderInput& input, std::string now) {
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  Connection& db = tx.db();
  ASSIGN_OR_RETURN(auto stored, read_purchase_order(db, id));
  ASSIGN_OR_RETURN(auto live, query_scalar<std::int64_t>(
                                  db, "SELECT COALESCE(is_deleted, 0) FROM purchase_orders WHERE id = ?",
                                  std::int64_t{1}, id));
  if (live != 0) return fail(std::string(kNotFound));
  ASSIGN_OR_RETURN(auto withdrawal, query_scalar<std::int64_t>(
                                        db, "SELECT COALESCE(withdrawal, 0) FROM purchase_orders WHERE id = ?",
                                        std::int64_t{0}, id));
  const std::string status = input.status.value_or(stored.status);
  if (withdrawal > 0 && status != "cancelled")
    return fail(std::string(
        "This purchase order was cancelled and cannot be reopened. Copy it into a new order instead."));
  if (stored.has_delivery && status == "cancelled" && stored.status != "cancelled")
    return fail(std::string("This purchase order already has a delivery recorded, so it cannot be cancelled. If the "
                            "stock is wrong, correct it with Adjust Stock."));
  ASSIGN_OR_RETURN(auto vendor, resolve(input.vendor, stored.vendor));
  ASSIGN_OR_RETURN(auto order_date, resolve(input.order_date, stored.order_date));
  ASSIGN_OR_RETURN(auto expected_date, resolve(input.expected_date, stored.expected_date));
  ASSIGN_OR_RETURN(auto notes, resolve(input.notes, stored.notes));
  std::string lines = stored.lines;
  // Once a delivery is booked the lines are what was received; they no longer change.
  if (!stored.has_delivery) {
    ASSIGN_OR_RETURN(lines, encode_po_lines(input.lines));
  }
  RETURN_IF_ERROR(db.execute(
      "UPDATE purchase_orders SET vendor = ?, status = ?, order_date = ?, expected_date = ?, notes = ?, lines = ?, "
      "withdrawal = MAX(COALESCE(withdrawal, 0), ?), updated_at = ? WHERE id = ?",
      vendor, status, order_date, expected_date, notes, lines, std::int64_t{status == "cancelled" ? 1 : 0}, now, id));
  ASSIGN_OR_RETURN(auto derived, derive_purchase_order_state(db, id));
  (void)derived;
  ASSIGN_OR_RETURN(auto order, read_purchase_order(db, id));
  RETURN_IF_ERROR(tx.updated("purchase_orders", id,
                             nlohmann::json{{"vendor", opt_json(vendor)},
                                            {"status", order.status},
                                            {"order_date", opt_json(order_date)},
                                            {"expected_date", opt_json(expected_date)},
                                            {"notes", opt_json(notes)},
                                            {"lines", lines}}));
  RETURN_IF_ERROR(tx.commit());
  return order;
}

Status delete_purchase_order(const AppContext& ctx, const PoolHandle& pool, std::string_view id, std::string now) {
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  Connection& db = tx.db();
  ASSIGN_OR_RETURN(auto delivery,
                   query_scalar<std::int64_t>(
                       db,
                       fmt::format("SELECT CAST({} AS INTEGER) FROM purchase_orders po WHERE po.id = ? AND "
                                   "COALESCE(po.is_deleted, 0) = 0",
                                   kDeliveryTest),
                       std::int64_t{-1}, id));
  if (delivery < 0) return fail(std::string(kNotFound));
  if (delivery > 0)
    return fail(std::string("This purchase order already has a delivery recorded, so it cannot be deleted. If the "
                            "stock is wrong, correct it with Adjust Stock."));
  ASSIGN_OR_RETURN(auto raised, raise_intent(db, "purchase_order", id, "withdrawal", 2));
  (void)raised;
  ASSIGN_OR_RETURN(auto derived, derive_purchase_order_state(db, id));
  (void)derived;
  RETURN_IF_ERROR(db.execute("UPDATE purchase_orders SET updated_at = ? WHERE id = ?", now, id));
  RETURN_IF_ERROR(tx.updated("purchase_orders", id, nlohmann::json{{"status", "cancelled"}}));
  tx.audit("delete", "purchase_orders", id);
  return tx.commit();
}

Status record_receipt_baselines(Connection& db, std::string_view order_id, std::string_view item_id) {
  if (auto r = db.execute("INSERT OR IGNORE INTO po_receipt_baselines (purchase_order_id, item_id, lot_id, "
                          "value_before) SELECT ?, id, '', COALESCE(quantity_in_stock, 0) FROM inventory_items "
                          "WHERE id = ?",
                          order_id, item_id);
      !r) {
    return fail(fmt::format("recording the stock before order {}: {}", order_id, r.error()));
  }
  if (auto r = db.execute("INSERT OR IGNORE INTO po_receipt_baselines (purchase_order_id, item_id, lot_id, "
                          "value_before) SELECT ?, item_id, id, COALESCE(quantity, 0) FROM inventory_lots "
                          "WHERE item_id = ?",
                          order_id, item_id);
      !r) {
    return fail(fmt::format("recording the batches before order {}: {}", order_id, r.error()));
  }
  return {};
}

Result<POReceiveResult> receive_purchase_order(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                                               std::string now) {
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  Connection& db = tx.db();
  ASSIGN_OR_RETURN(auto order, read_purchase_order(db, id));
  if (order.status == "received") return fail(std::string("This purchase order has already been received."));
  if (order.status == "cancelled") return fail(std::string("This purchase order was cancelled and cannot be received."));
  ASSIGN_OR_RETURN(auto lines, decode_po_lines(order.lines));
  const std::string reference = inv::advance_expiry_high_water(ctx, db);

  ASSIGN_OR_RETURN(auto marked, query_scalar<std::int64_t>(
                                    db,
                                    "UPDATE purchase_orders SET status = 'received', received_date = ?, updated_at = ? "
                                    "WHERE id = ? AND status NOT IN ('received', 'cancelled') AND COALESCE(withdrawal, "
                                    "0) = 0 RETURNING 1",
                                    std::int64_t{0}, now, now, id));
  if (marked == 0) return fail(std::string("This purchase order can no longer be received."));
  ASSIGN_OR_RETURN(auto booked_before, query_scalar<std::int64_t>(
                                           db,
                                           "SELECT COUNT(*) FROM inventory_transactions WHERE reference_id = ? AND "
                                           "reference_type = 'purchase_order' AND transaction_type = 'add'",
                                           std::int64_t{0}, id));
  if (booked_before > 0)
    return fail(std::string("This purchase order's delivery is already recorded here, so it cannot be received again."));

  const std::string receipt = new_prefixed_id(ctx, "rc");
  const auto clock = parse_creation_key(receipt);
  if (!clock) return fail(fmt::format("minted receipt id {} carries no clock", receipt));
  const std::string stamp(*clock);
  const std::string note = order.vendor ? fmt::format("Received PO ({})", *order.vendor) : std::string("Received PO");

  POReceiveResult result;
  std::vector<std::string> items;
  std::vector<std::string> movements;
  for (const auto& line : lines) {
    auto q_or = inv::to_units(line.quantity, "Quantity");
    if (!q_or || *q_or <= 0) continue;  // stored before quantities were checked: nothing to book
    const inv::Units q = *q_or;
    ASSIGN_OR_RETURN(auto ist, db.prepare_cached(
                                   "SELECT name, CAST(COALESCE(is_deleted, 0) AS INTEGER), quantity_in_stock, "
                                   "CASE WHEN COALESCE(tracks_lots, 0) <> 0 THEN 1 WHEN EXISTS (SELECT 1 FROM "
                                   "inventory_lots l WHERE l.item_id = inventory_items.id AND COALESCE(l.is_deleted, "
                                   "0) = 0) THEN 1 ELSE 0 END FROM inventory_items WHERE id = ?"));
    ist.bind(1, line.item_id);
    ASSIGN_OR_RETURN(bool found, ist.step());
    const std::string line_name = line.name.value_or(line.item_id);
    if (!found) {
      result.skipped_lines.push_back(SkippedPOLine{line.item_id, line_name, line.quantity});
      continue;
    }
    const auto stored_name = ist.opt_text(0);
    const bool deleted = ist.int64(1) != 0;
    const inv::Units stock = ist.is_null(2) ? 0 : inv::stored_units(ist.real(2));
    const bool lot_aware = ist.int64(3) != 0;
    ist.reset();
    if (deleted) {
      std::string shown = line_name;
      if (stored_name && stored_name->find_first_not_of(" \t\r\n") != std::string::npos) shown = *stored_name;
      result.skipped_lines.push_back(SkippedPOLine{line.item_id, shown, line.quantity});
      continue;
    }
    RETURN_IF_ERROR(record_receipt_baselines(db, id, line.item_id));
    RETURN_IF_ERROR(db.execute("UPDATE inventory_items SET quantity_in_stock = ?, updated_at = ? WHERE id = ?",
                               inv::to_number(stock + q), now, line.item_id));
    std::vector<inv::LotDraw> draws;
    if (lot_aware) {
      ASSIGN_OR_RETURN(auto put, inv::return_to_lot(db, line.item_id, q, reference, now));
      draws = std::move(put.draws);
    }
    std::vector<std::pair<inv::Units, std::optional<std::string>>> rows;
    inv::Units covered = 0;
    for (const auto& d : draws) {
      rows.emplace_back(d.quantity, d.lot_id);
      covered += d.quantity;
    }
    if (draws.empty() || q - covered > 0) rows.emplace_back(q - covered, std::nullopt);
    for (const auto& [quantity, lot] : rows) {
      const std::string mid = new_uuid_v4();
      RETURN_IF_ERROR(db.execute(
          "INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity, reference_type, reference_id, "
          "notes, created_at, lot_id, receipt_id) VALUES (?, ?, 'add', ?, 'purchase_order', ?, ?, ?, ?, ?)",
          mid, line.item_id, inv::to_number(quantity), id, note, stamp, lot, receipt));
      movements.push_back(mid);
    }
    if (std::find(items.begin(), items.end(), line.item_id) == items.end()) items.push_back(line.item_id);
  }
  for (const auto& item : items) {
    ASSIGN_OR_RETURN(auto stock, query_scalar<double>(db, "SELECT quantity_in_stock FROM inventory_items WHERE id = ?",
                                                      0.0, item));
    if (auto b = tx.updated("inventory_items", item, nlohmann::json{{"quantity_in_stock", stock}}); !b)
      return fail("Failed to stamp inventory_items sync metadata after PO receive: " + b.error());
  }
  for (const auto& m : movements) RETURN_IF_ERROR(tx.log_change("inventory_transactions", m, "create"));
  ASSIGN_OR_RETURN(auto derived, derive_purchase_order_state(db, id));
  (void)derived;
  // The date is sent with the status: another device that received the order too keeps the pair
  // of the later receipt, not its own date beside the other's status.
  RETURN_IF_ERROR(tx.updated("purchase_orders", id, nlohmann::json{{"status", "received"}, {"received_date", now}}));
  ASSIGN_OR_RETURN(result.purchase_order, read_purchase_order(db, id));
  RETURN_IF_ERROR(tx.commit());
  return result;
}

Result<std::vector<POReceiptConflict>> po_receipt_conflicts(Connection& db) {
  struct Receipt {
    std::string receipt_id;
    double quantity = 0;
    std::optional<std::string> item_name;
  };
  std::map<std::pair<std::string, std::string>, std::vector<Receipt>> lines;
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(
                                "SELECT t.reference_id, t.item_id, t.receipt_id, CAST(SUM(t.quantity) AS REAL), "
                                "i.name FROM inventory_transactions t LEFT JOIN inventory_items i ON i.id = t.item_id "
                                "WHERE t.reference_type = 'purchase_order' AND t.transaction_type = 'add' AND "
                                "t.reference_id IS NOT NULL AND t.receipt_id IS NOT NULL AND t.reference_id IN "
                                "(SELECT id FROM purchase_orders WHERE COALESCE(is_deleted, 0) = 0) "
                                "GROUP BY t.reference_id, t.item_id, t.receipt_id"));
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    lines[{st.text(0), st.text(1)}].push_back(Receipt{st.text(2), st.real(3), st.opt_text(4)});
  }
  std::map<std::string, POReceiptConflict> reports;
  auto report_of = [&](const std::string& order) -> POReceiptConflict& {
    auto& r = reports[order];
    r.purchase_order_id = order;
    return r;
  };
  auto stamp_of = [](const std::string& receipt) {
    auto key = parse_creation_key(receipt);
    return key ? std::string(*key) : std::string();
  };
  for (auto& [key, receipts] : lines) {
    if (receipts.size() < 2) continue;
    std::stable_sort(receipts.begin(), receipts.end(),
                     [](const Receipt& a, const Receipt& b) { return a.receipt_id < b.receipt_id; });
    const Receipt& counted = receipts.front();
    for (std::size_t k = 1; k < receipts.size(); ++k) {
      if (std::abs(receipts[k].quantity - counted.quantity) <= 1e-9) continue;
      report_of(key.first).differences.push_back(POReceiptDifference{
          key.second, counted.item_name.value_or(key.second), counted.quantity, receipts[k].quantity,
          stamp_of(counted.receipt_id), stamp_of(receipts[k].receipt_id)});
    }
  }
  ASSIGN_OR_RETURN(auto held, db.prepare_cached(fmt::format(
                                  "SELECT po.id FROM purchase_orders po WHERE COALESCE(po.is_deleted, 0) = 0 AND "
                                  "COALESCE(po.withdrawal, 0) >= 1 AND {} ORDER BY po.id",
                                  kDeliveryTest)));
  for (;;) {
    ASSIGN_OR_RETURN(bool row, held.step());
    if (!row) break;
    report_of(held.text(0)).cancelled_holding_stock = true;
  }
  std::vector<POReceiptConflict> out;
  out.reserve(reports.size());
  for (auto& [order, report] : reports) out.push_back(std::move(report));
  return out;
}

}  // namespace kalvoro::db::purchasing
