// Invoices move to the withdrawal model: levels set from the old flags, deleted invoices that still
// hold live payments brought back, statuses derived, missing tax rates filled and old invoices
// judged against their rows.
#include <vector>

#include <fmt/format.h>

#include "domains/billing/billing.hpp"
#include "database/migrations/runner.hpp"
#include "database/migrations/schema.hpp"
#include "database/migrations/steps.hpp"

namespace kalvoro::db::migrations {

Status step_94(Connection& db, const StepContext& ctx) {
  static constexpr std::string_view kColumns[][2] = {
      {"withdrawal", "ALTER TABLE invoices ADD COLUMN withdrawal INTEGER NOT NULL DEFAULT 0"},
      {"derivation", "ALTER TABLE invoices ADD COLUMN derivation INTEGER NOT NULL DEFAULT 0"},
  };
  for (const auto& [column, alter] : kColumns) {
    auto v = db.query_value("SELECT COUNT(*) FROM pragma_table_info('invoices') WHERE name = ?", column);
    if (!v) return fail(v.error());
    if (*v && std::holds_alternative<std::int64_t>(**v) && std::get<std::int64_t>(**v) > 0) continue;
    if (auto r = db.exec(alter); !r) return r;
  }
  if (auto r = ensure_tax_rounding_column(db, "invoices"); !r) return r;
  if (auto r = db.exec(
          "CREATE INDEX IF NOT EXISTS idx_invoice_items_reference ON invoice_items(reference_id);"
          "CREATE TABLE IF NOT EXISTS legacy_invoice_rows (invoice_id TEXT PRIMARY KEY REFERENCES invoices(id) ON "
          "DELETE CASCADE, lines_complete INTEGER NOT NULL, payments_complete INTEGER NOT NULL)");
      !r) {
    return r;
  }

  return in_transaction(db, [&](Connection& c) -> Status {
    if (auto r = c.exec("UPDATE invoices SET withdrawal = 2 WHERE COALESCE(is_deleted, 0) = 1 AND withdrawal < 2"); !r)
      return r;
    if (auto r = c.exec("UPDATE invoices SET withdrawal = 1 WHERE status = 'cancelled' AND withdrawal = 0"); !r) return r;
    std::vector<std::string> revive;
    {
      auto st = c.prepare(
          "SELECT id FROM invoices WHERE withdrawal = 2 AND COALESCE(is_deleted, 0) = 1 AND EXISTS (SELECT 1 FROM "
          "payments p WHERE p.invoice_id = invoices.id AND COALESCE(p.is_deleted, 0) = 0) ORDER BY rowid");
      if (!st) return fail(st.error());
      for (;;) {
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        revive.push_back(st->text(0));
      }
    }
    if (auto r = c.exec("UPDATE invoices SET status = 'cancelled' WHERE withdrawal >= 1 AND status <> 'cancelled'"); !r)
      return r;
    for (const auto& id : revive) {
      if (auto r = apply_invoice_withdrawal(c, id); !r) return fail("v94 revival: " + r.error());
      auto version = c.query_value("SELECT COALESCE(sync_version, 0) FROM invoices WHERE id = ?", id);
      if (!version) return fail(version.error());
      const std::int64_t v =
          *version && std::holds_alternative<std::int64_t>(**version) ? std::get<std::int64_t>(**version) : 0;
      if (auto r = ctx.write_sync_change(c, SyncChange{"invoice", id, "update", "{}", v, ctx.device_id}); !r) return r;
    }

    struct Missing {
      std::string id;
      std::optional<double> rate, amount, subtotal, discount;
      std::optional<std::string> base;
    };
    std::vector<Missing> missing;
    {
      auto st = c.prepare(
          "SELECT id, tax_rate, tax_amount, subtotal, discount_amount, tax_base FROM invoices WHERE "
          "COALESCE(tax_amount, 0) > 0 AND (tax_rate IS NULL OR tax_rate = 0)");
      if (!st) return fail(st.error());
      for (;;) {
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        missing.push_back({st->text(0), st->opt_real(1), st->opt_real(2), st->opt_real(3), st->opt_real(4), st->opt_text(5)});
      }
    }
    for (const auto& m : missing) {
      const double subtotal = m.subtotal.value_or(0.0);
      const double discount = std::max(std::min(m.discount.value_or(0.0), subtotal), 0.0);
      const double rate = effective_tax_rate(m.rate, m.amount, m.base, subtotal, discount);
      if (rate > 0) {
        if (auto r = c.execute("UPDATE invoices SET tax_rate = ? WHERE id = ?", rate, m.id); !r) return r;
      }
    }
    if (auto r = judge_underived_invoices(c); !r) return fail("v94 row coverage: " + r.error());
    return ok();
  });
}

}  // namespace kalvoro::db::migrations
