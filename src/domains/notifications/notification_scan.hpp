#pragma once
// The reminder and alert scan: turns the practice's state into notices for one member (stock below
// its alert level, lots expiring or expired, invoices past due, appointments whose reminder time has
// come, follow-ups and recalls falling due, planned materials the stock cannot cover) and dismisses
// the notices of these kinds whose cause has gone. A second run over unchanged data writes nothing.
// Runs for the same member are serialised; every statement commits by itself.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "store/sqlite.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::db::notification_scan {

struct NotificationScanResult {
  std::int64_t low_stock_created = 0;
  std::int64_t overdue_invoices_created = 0;
  std::int64_t appointment_reminders_created = 0;
  std::int64_t followup_reminders_created = 0;
  std::int64_t inventory_shortfalls_created = 0;
  std::int64_t recare_reminders_created = 0;
  std::int64_t expiring_lots_created = 0;
  std::int64_t resolved_dismissed = 0;
  KALVORO_JSON_RECORD(NotificationScanResult, low_stock_created, overdue_invoices_created,
                      appointment_reminders_created, followup_reminders_created, inventory_shortfalls_created,
                      recare_reminders_created, expiring_lots_created, resolved_dismissed)
};

// Whether the member may see a permission's data; kinds whose data they may not see are skipped
// (neither created nor resolved). Empty: everything is visible.
using Permits = std::function<bool(std::string_view permission)>;

// Texts are Spanish when `language` is exactly "es", English otherwise. Times come from the
// context's clock; local dates from the process's time zone.
Result<NotificationScanResult> run_notification_scan(const AppContext& ctx, Connection& db, std::string_view user_id,
                                                     std::string_view language, const Permits& permits = {});

// The lead before an appointment at which its reminder falls due, in seconds: none for 0 (no
// reminder), a day when absent or negative, else the minutes given.
std::optional<std::int64_t> reminder_lead_seconds(std::optional<std::int64_t> minutes_before);

// A quantity in a message: nearest whole number, an exact half to the even neighbour.
std::string whole_quantity(double v);

}  // namespace kalvoro::db::notification_scan
