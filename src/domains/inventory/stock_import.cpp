#include "domains/inventory/stock_import.hpp"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "domains/inventory/stock_effects.hpp"

namespace kalvoro::db::inventory {

namespace {

struct LocalMovement {
  std::string id;
  bool deleted = false;
  bool receipt = false;
  bool voided = false;  // deleted here, and the last delete-or-restore logged for it is a delete
};

struct LocalBatch {
  std::string id;
  double seed = 0;
};

// What was read before the rows landed, and the work once they are in.
struct StockImportWork {
  PlaceMovement place;
  ImportedStock stock;
  std::unordered_map<std::string, bool> document_state;  // movement id -> deleted in the document
  std::vector<LocalMovement> local;
  std::vector<LocalBatch> batches;

  Status read(BridgeScope& scope) {
    Connection& db = scope.db;
    for (const auto& m : stock.movements) document_state.insert_or_assign(m.id, m.deleted);
    const std::unordered_set<std::string> document_lots(stock.lots.begin(), stock.lots.end());
    const std::string history_sql = fmt::format(
        "SELECT t.id, COALESCE(t.is_deleted, 0), CASE WHEN {} THEN 1 ELSE 0 END, (SELECT c.operation FROM "
        "sync_changelog c WHERE c.entity_id = t.id AND c.entity_type IN ('inventory_transaction', "
        "'inventory_transactions') AND c.operation IN ('delete', 'restore') ORDER BY c.rowid DESC LIMIT 1) FROM "
        "inventory_transactions t WHERE t.item_id = ? ORDER BY t.rowid",
        "reference_type = 'purchase_order' AND transaction_type = 'add' AND reference_id IS NOT NULL AND receipt_id "
        "IS NOT NULL");
    for (const auto& item : stock.items) {
      auto history = [&]() -> Status {
        ASSIGN_OR_RETURN(auto st, db.prepare_cached(history_sql));
        st.bind(1, item);
        for (;;) {
          ASSIGN_OR_RETURN(bool row, st.step());
          if (!row) return ok();
          LocalMovement m{st.text(0), st.int64(1) != 0, st.int64(2) != 0, false};
          m.voided = m.deleted && st.opt_text(3) == std::optional<std::string>("delete");
          local.push_back(std::move(m));
        }
      }();
      if (!history)
        return fail(fmt::format("reading the stock history of item {} before an import: {}", item, history.error()));

      std::vector<std::pair<std::string, double>> held;
      auto lots = [&]() -> Status {
        ASSIGN_OR_RETURN(auto st, db.prepare_cached("SELECT id, quantity FROM inventory_lots WHERE item_id = ? ORDER BY rowid"));
        st.bind(1, item);
        for (;;) {
          ASSIGN_OR_RETURN(bool row, st.step());
          if (!row) return ok();
          held.emplace_back(st.text(0), st.real(1));
        }
      }();
      if (!lots) return fail(fmt::format("reading the batches of item {} before an import: {}", item, lots.error()));
      // A batch the document lacks keeps only what it held before this device's movements: they are
      // applied to it again once the history is back.
      for (const auto& [lot, quantity] : held) {
        if (document_lots.contains(lot)) continue;
        ASSIGN_OR_RETURN(double seed, lot_quantity_from_movements(db, lot, quantity));
        batches.push_back(LocalBatch{lot, seed});
      }
    }
    return ok();
  }

  Status replace_baselines(Connection& db) {
    const std::unordered_set<std::string> items(stock.items.begin(), stock.items.end());
    for (const auto& item : stock.items)
      if (auto r = db.execute("DELETE FROM po_receipt_baselines WHERE item_id = ?", item); !r)
        return fail(fmt::format("replacing the receipt baselines of item {}: {}", item, r.error()));
    for (const auto& b : stock.baselines) {
      if (!items.contains(b.item_id)) continue;
      if (auto r = db.execute("INSERT OR REPLACE INTO po_receipt_baselines (purchase_order_id, item_id, lot_id, "
                              "value_before) VALUES (?, ?, ?, ?)",
                              b.purchase_order_id, b.item_id, b.lot_id, b.value_before);
          !r)
        return fail("recording the source's receipt baselines: " + r.error());
    }
    return ok();
  }

  Status resequence(BridgeScope& scope) {
    Connection& db = scope.db;
    if (auto r = db.exec("DROP TABLE IF EXISTS temp.po_resequence"); !r) return fail("preparing the re-sequence: " + r.error());
    std::vector<std::string_view> marks(stock.items.size(), "?");
    const std::string in_list = fmt::format("{}", fmt::join(marks, ", "));
    auto over_items = [&](std::string_view sql, std::string_view what) -> Status {
      auto st = db.prepare(fmt::format("{} WHERE item_id IN ({})", sql, in_list));
      if (!st) return fail(std::string(what) + st.error());
      for (std::size_t i = 0; i < stock.items.size(); ++i) st->bind(static_cast<int>(i + 1), stock.items[i]);
      if (auto r = st->run(); !r) return fail(std::string(what) + r.error());
      return ok();
    };
    RETURN_IF_ERROR(over_items("CREATE TEMP TABLE po_resequence AS SELECT * FROM inventory_transactions",
                               "copying the stock history aside: "));
    RETURN_IF_ERROR(over_items("DELETE FROM inventory_transactions", "clearing the stock history: "));

    auto lay_back = [&](std::string_view id) -> Result<bool> {
      RETURN_IF_ERROR(db.execute("INSERT INTO inventory_transactions SELECT * FROM temp.po_resequence WHERE id = ?", id));
      return db.changes() > 0;
    };
    for (const auto& m : stock.movements) {
      auto copied = lay_back(m.id);
      if (!copied) return fail(fmt::format("laying movement {} back in the source's order: {}", m.id, copied.error()));
      if (!*copied) continue;
      if (auto r = db.execute("UPDATE inventory_transactions SET is_deleted = ? WHERE id = ?",
                              static_cast<std::int64_t>(m.deleted ? 1 : 0), m.id);
          !r)
        return fail(fmt::format("restoring the source's state of movement {}: {}", m.id, r.error()));
    }
    for (const auto& b : batches)
      if (auto r = db.execute("UPDATE inventory_lots SET quantity = ? WHERE id = ?", b.seed, b.id); !r)
        return fail(fmt::format("seeding batch {}: {}", b.id, r.error()));
    for (const auto& m : local) {
      if (document_state.contains(m.id)) continue;
      // A receipt belongs to its order's settlement, which keeps it live; other movements keep their state.
      const bool counts = m.receipt || !m.deleted;
      auto copied = lay_back(m.id);
      if (!copied) return fail(fmt::format("laying movement {} back: {}", m.id, copied.error()));
      if (auto r = db.execute("UPDATE inventory_transactions SET applied_quantity = NULL, is_deleted = ? WHERE id = ?",
                              static_cast<std::int64_t>(counts ? 0 : 1), m.id);
          !r)
        return fail(fmt::format("resetting movement {}: {}", m.id, r.error()));
      if (!counts) continue;
      RETURN_IF_ERROR(place(scope, m.id));
    }
    for (const auto& m : local) {
      auto there = document_state.find(m.id);
      if (!m.voided || there == document_state.end() || there->second) continue;
      // This device's void of a movement wins over the source's live copy.
      if (auto r = db.execute("UPDATE inventory_transactions SET is_deleted = 1 WHERE id = ? AND COALESCE(is_deleted, 0) = 0",
                              m.id);
          !r)
        return fail(fmt::format("taking void {} back out: {}", m.id, r.error()));
      ASSIGN_OR_RETURN(bool recount, unwind_movement(db, m.id, scope.time()));
      (void)recount;
    }
    if (auto r = db.exec("DROP TABLE IF EXISTS temp.po_resequence"); !r) return fail("finishing the re-sequence: " + r.error());
    return ok();
  }

  Status finish(BridgeScope& scope) {
    RETURN_IF_ERROR(replace_baselines(scope.db));
    // Without movements of its own for these items, the history stays as the rows left it.
    if (local.empty()) return ok();
    return resequence(scope);
  }
};

}  // namespace

Result<std::function<Status(BridgeScope&)>> prepare_stock_import(PlaceMovement place, BridgeScope& scope,
                                                                ImportedStock stock) {
  auto work = std::make_shared<StockImportWork>();
  work->place = std::move(place);
  work->stock = std::move(stock);
  RETURN_IF_ERROR(work->read(scope));
  return std::function<Status(BridgeScope&)>([work](BridgeScope& s) { return work->finish(s); });
}

}  // namespace kalvoro::db::inventory
