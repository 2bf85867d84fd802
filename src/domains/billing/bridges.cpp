#include "domains/billing/bridges.hpp"

#include <fmt/format.h>

#include <array>

#include "store/record.hpp"

#include "domains/billing/billing.hpp"
#include "sync/intent.hpp"

namespace kalvoro::db::billing {

namespace {

// The invoice a payment or line names: the stored row's, else the incoming row's.
Result<std::optional<std::string>> invoice_of(Connection& db, std::string_view table, std::string_view id,
                                              const nlohmann::json* incoming) {
  auto stored = query_scalar<std::optional<std::string>>(
      db, fmt::format("SELECT invoice_id FROM {} WHERE id = ?", table), std::nullopt, id);
  if (!stored) return fail(fmt::format("reading the invoice of {} {}: {}", table, id, stored.error()));
  if (*stored) return *stored;
  if (incoming && incoming->is_object()) {
    auto it = incoming->find("invoice_id");
    if (it != incoming->end() && it->is_string()) return std::optional<std::string>(it->get<std::string>());
  }
  return std::optional<std::string>{};
}

Status check_invoice_readable(Connection& db, std::string_view invoice_id) {
  ASSIGN_OR_RETURN(auto coverage, read_invoice_derivation(db, invoice_id));
  (void)coverage;
  return ok();
}

// The figures each device derives from the lines and payments it holds.
constexpr std::array<std::string_view, 5> kDerivedFigures{"subtotal", "tax_amount", "total", "amount_paid", "status"};

Result<nlohmann::json> read_figures(Connection& db, std::string_view invoice_id) {
  ASSIGN_OR_RETURN(auto text, query_scalar<std::optional<std::string>>(
                                  db,
                                  "SELECT json_object('subtotal', subtotal, 'tax_amount', tax_amount, 'total', total, "
                                  "'amount_paid', amount_paid, 'status', status) FROM invoices WHERE id = ?",
                                  std::nullopt, invoice_id));
  if (!text) return nlohmann::json::object();
  auto figures = nlohmann::json::parse(*text, nullptr, false);
  return figures.is_object() ? figures : nlohmann::json::object();
}

// Whether the invoice is held here and, after deriving it again, counts as deleted. A figure the
// derivation moved keeps its stamp but hashes what is held now: the stamp's value was the writer's,
// derived from rows this device may hold more or fewer of.
Result<std::optional<bool>> derive_invoice(BridgeScope& scope, std::string_view invoice_id) {
  ASSIGN_OR_RETURN(auto held, query_scalar<std::optional<std::int64_t>>(
                                  scope.db, "SELECT COALESCE(is_deleted, 0) FROM invoices WHERE id = ?", std::nullopt,
                                  invoice_id));
  if (!held) return std::optional<bool>{};
  ASSIGN_OR_RETURN(auto before, read_figures(scope.db, invoice_id));
  ASSIGN_OR_RETURN(auto liveness, rederive_invoice(scope.db, scope.ctx, invoice_id));
  (void)liveness;
  ASSIGN_OR_RETURN(auto after, read_figures(scope.db, invoice_id));
  for (std::string_view field : kDerivedFigures) {
    const std::string key(field);
    if (!after.contains(key) || (before.contains(key) && before[key] == after[key])) continue;
    if (auto r = scope.rehash_field("invoice", invoice_id, field, after[key]); !r)
      return fail(fmt::format("recording the derived {} of invoice {}: {}", field, invoice_id, r.error()));
  }
  ASSIGN_OR_RETURN(auto deleted, query_scalar<std::int64_t>(
                                     scope.db, "SELECT COALESCE(is_deleted, 0) FROM invoices WHERE id = ?", 0,
                                     invoice_id));
  return std::optional<bool>(deleted != 0);
}

// Derives the invoice again and logs it as moved by the peer's change: "delete" when it counts as
// deleted now, else "update". An invoice not held here is left for its own arrival.
Status relog_invoice(BridgeScope& scope, std::string_view invoice_id) {
  ASSIGN_OR_RETURN(auto deleted, derive_invoice(scope, invoice_id));
  if (!deleted) return ok();
  return scope.relog("invoices", invoice_id, *deleted ? "delete" : "update");
}

}  // namespace

EntityBridge invoice_bridge() {
  EntityBridge b;
  b.check = [](BridgeScope& scope, std::string_view id, const nlohmann::json&) {
    return check_invoice_readable(scope.db, id);
  };
  // The peer's withdrawal and derivation levels only ever rise; the invoice derives from them, and is
  // logged as deleted when it now counts as deleted.
  b.derive = [](BridgeScope& scope, std::string_view id, RowChange& change) -> Status {
    if (change.kind != PeerChange::Field && change.incoming)
      RETURN_IF_ERROR(apply_incoming_intents(scope.db, "invoice", id, *change.incoming));
    ASSIGN_OR_RETURN(auto deleted, derive_invoice(scope, id));
    if (change.kind != PeerChange::Field && deleted && *deleted) change.operation = "delete";
    return ok();
  };
  // A removed invoice is withdrawn: it stays on the books while it holds a live payment.
  b.remove = [](BridgeScope& scope, std::string_view id) {
    return scope.mark_removed("invoices", id, "withdrawal = 2", "COALESCE(withdrawal, 0) < 2");
  };
  b.removed = [](BridgeScope& scope, std::string_view id, RowChange& change) -> Status {
    ASSIGN_OR_RETURN(auto deleted, derive_invoice(scope, id));
    const bool gone = deleted && *deleted;
    if (change.kind == PeerChange::Deleted && !gone) change.operation = "update";
    // A withdrawn invoice stays withdrawn: bringing its row back does not bring it back.
    if (change.kind == PeerChange::Restored && gone) change.refused = true;
    return ok();
  };
  return b;
}

EntityBridge invoice_row_bridge(std::string_view table) {
  const std::string name(table);
  EntityBridge b;
  b.check = [name](BridgeScope& scope, std::string_view id, const nlohmann::json& incoming) -> Status {
    ASSIGN_OR_RETURN(auto invoice, invoice_of(scope.db, name, id, &incoming));
    if (!invoice) return ok();
    return check_invoice_readable(scope.db, *invoice);
  };
  auto relog_parent = [name](BridgeScope& scope, std::string_view id) -> Status {
    ASSIGN_OR_RETURN(auto invoice, invoice_of(scope.db, name, id, nullptr));
    if (!invoice) return ok();
    return relog_invoice(scope, *invoice);
  };
  b.derive = [relog_parent](BridgeScope& scope, std::string_view id, RowChange&) { return relog_parent(scope, id); };
  b.removed = [relog_parent](BridgeScope& scope, std::string_view id, RowChange& change) -> Status {
    if (change.kind == PeerChange::Tombstone) return ok();
    return relog_parent(scope, id);
  };
  return b;
}

EntityBridge payment_bridge() {
  EntityBridge b = invoice_row_bridge("payments");
  // The idempotency key names one recording: the same key recorded on two devices (an answer lost,
  // the payment entered again on another) is one payment on every device, the one whose id sorts
  // first; the other goes and the invoices derive again.
  b.clash = [](BridgeScope& scope, std::string_view id,
               const nlohmann::json& incoming) -> Result<std::optional<KeyClash>> {
    if (!incoming.is_object()) return std::optional<KeyClash>{};
    const auto it = incoming.find("idempotency_key");
    if (it == incoming.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
      return std::optional<KeyClash>{};
    const std::string key = it->get<std::string>();
    ASSIGN_OR_RETURN(auto held, query_scalar<std::optional<std::string>>(
                                    scope.db, "SELECT id FROM payments WHERE idempotency_key = ? AND id <> ? LIMIT 1",
                                    std::nullopt, key, id));
    if (!held) return std::optional<KeyClash>{};
    if (*held < id) return std::optional<KeyClash>(KeyClash{"idempotency_key", key, *held, std::string(id)});
    ASSIGN_OR_RETURN(auto invoice, invoice_of(scope.db, "payments", *held, nullptr));
    // What the invoice counts beyond its payment rows, read while the dropped one is still there: its
    // paid figure follows the rows left even when none is (the kept one may pay another invoice).
    std::optional<InvoiceRowGaps> gaps;
    if (invoice) {
      ASSIGN_OR_RETURN(auto figures, read_invoice_figures(scope.db, *invoice));
      gaps = figures;
    }
    RETURN_IF_ERROR(scope.drop_duplicate("payments", *held));
    if (invoice) {
      RETURN_IF_ERROR(recompute_invoice_payment_status(scope.db, *invoice, gaps->payments_gap.value_or(0.0)));
      RETURN_IF_ERROR(relog_invoice(scope, *invoice));
    }
    return std::optional<KeyClash>(KeyClash{"idempotency_key", key, std::string(id), *held});
  };
  return b;
}

EntityBridge service_material_bridge(std::shared_ptr<const ServiceMaterialHooks> hooks) {
  auto changed = [hooks](BridgeScope& scope, std::string_view id) -> Status {
    for (const auto& derive : hooks->changed) RETURN_IF_ERROR(derive(scope, id));
    return ok();
  };
  EntityBridge b;
  b.derive = [changed](BridgeScope& scope, std::string_view id, RowChange& change) -> Status {
    if (change.kind == PeerChange::Field) return ok();
    return changed(scope, id);
  };
  // An entry is keyed by its service and item: a removed one stays removed, and a new entry for the
  // same pair takes its place.
  b.keep = [](BridgeScope&, std::string_view id, PeerChange kind,
              const nlohmann::json*) -> Result<std::optional<std::string>> {
    if (kind != PeerChange::Restored) return std::optional<std::string>{};
    return std::optional<std::string>(fmt::format(
        "[sync] ignoring a restore of service_material {}: a removed service line or material entry stays removed",
        id));
  };
  b.removed = [changed](BridgeScope& scope, std::string_view id, RowChange&) { return changed(scope, id); };
  return b;
}

ImportHooks import_hooks() {
  ImportHooks h;
  h.invoices = [](ImportScope& import) -> Status {
    if (auto judged = judge_underived_invoices(import.bridge.db); !judged)
      return fail("Failed to judge the old invoices after import: " + judged.error());
    for (const auto& id : import.invoices_held_before)
      if (auto r = rederive_invoice(import.bridge.db, import.bridge.ctx, id); !r)
        return fail(fmt::format("Failed to re-derive invoice {} after import: {}", id, r.error()));
    return ok();
  };
  return h;
}

}  // namespace kalvoro::db::billing
