#pragma once
// Invoices and payments: get_invoice, get_invoices, get_deleted_patient_invoices,
// get_invoices_by_status, get_invoices_by_patient, get_pending_billing_for_patient, create_invoice, update_invoice, finalize_invoice,
// delete_invoice, add_invoice_item, remove_invoice_item, add_payment, void_payment,
// get_payments_by_invoice.
#include <memory>

#include "domains/billing/billing.hpp"
#include "gateway/gateway.hpp"

namespace kalvoro::main {

// `hooks` is what other domains do inside billing's transactions; complete once every module has
// registered.
void register_billing_commands(CommandRegistry& registry, std::shared_ptr<const db::billing::BillingHooks> hooks);

}  // namespace kalvoro::main
