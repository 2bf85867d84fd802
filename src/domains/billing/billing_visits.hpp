#pragma once
// Billing a visit: the draft invoice of an appointment (its service lines, or its own fee, then the
// materials used on it), and bringing an invoice's material lines back in step with what the visit
// records after the materials were edited.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "domains/billing/billing.hpp"
#include "store/pool.hpp"
#include "store/sqlite.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::db::billing {

inline constexpr std::string_view kAppointmentAlreadyBilled =
    "This appointment already has an invoice. Cancel the existing invoice before billing it again.";

// The live used materials of the appointment as material lines, in the order they were recorded.
Result<std::vector<CreateInvoiceItemInput>> used_material_invoice_lines(Connection& db,
                                                                        std::string_view appointment_id);

struct AppointmentInvoiceOptions {
  std::optional<std::string> tax_base;
  std::optional<double> tax_rate;
  std::optional<std::string> currency;
  std::optional<std::string> tax_rounding;
};

// A visit is billed once: while an invoice still bills it, a second one is refused (checked again
// inside the creating transaction, so two simultaneous requests cannot both bill it).
Result<Invoice> create_invoice_for_appointment(const AppContext& ctx, const PoolHandle& pool,
                                               std::string_view appointment_id,
                                               const AppointmentInvoiceOptions& options = {});

struct MaterialReconciliation {
  std::string invoice_id;
  bool diverged = false;
  bool corrected = false;
  double recorded_total = 0;
  double invoiced_total = 0;
  double previous_invoiced_total = 0;
  std::optional<std::string> blocked_reason;
  KALVORO_JSON_RECORD(MaterialReconciliation, invoice_id, diverged, corrected, recorded_total, invoiced_total,
                      previous_invoiced_total, blocked_reason)
};

MaterialReconciliation reconciliation_unchanged(std::string invoice_id, double recorded, double invoiced);
MaterialReconciliation reconciliation_blocked(std::string invoice_id, double recorded, double invoiced,
                                              std::string reason);

// Rewrites the invoice's material lines from the visit's recorded materials in one transaction,
// unless the invoice is cancelled, has money paid on it, or would be left without a line.
Result<MaterialReconciliation> reconcile_invoice_material_lines(const AppContext& ctx, const PoolHandle& pool,
                                                                std::string_view invoice_id);

}  // namespace kalvoro::db::billing
