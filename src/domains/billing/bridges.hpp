#pragma once
// How replication reaches billing's tables: the invoice a line or payment hangs on must be readable
// before the row lands, a line or payment that landed or left derives its invoice again (which then
// travels on as a change of its own), and a peer's delete of an invoice withdraws it.
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "sync/entity_bridge.hpp"

namespace kalvoro::db::billing {

EntityBridge invoice_bridge();
// `table` is "payments" or "invoice_items".
EntityBridge invoice_row_bridge(std::string_view table);
// Payments: a line of the invoice as above, one per idempotency key on every device.
EntityBridge payment_bridge();

// What a higher domain derives from a service's materials (the plans of its booked visits).
struct ServiceMaterialHooks {
  std::vector<std::function<Status(BridgeScope&, std::string_view service_material_id)>> changed;
};
EntityBridge service_material_bridge(std::shared_ptr<const ServiceMaterialHooks> hooks);

// After a snapshot import: the old invoices judged once, then every invoice held before derived again.
ImportHooks import_hooks();

}  // namespace kalvoro::db::billing
