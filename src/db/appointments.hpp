#pragma once
// Appointment operations other subsystems call: giving back the stock an appointment's planned
// materials hold once the appointment no longer needs them.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "db/sqlite.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::db::appointments {

// An appointment is open while its status is none of these.
inline constexpr std::string_view kClosedStatuses = "('completed', 'cancelled', 'no-show')";
bool is_closed_status(std::string_view status);

// (item, quantity) of the rows that name an item, in row order.
std::vector<std::pair<std::string, double>> collect_item_quantities(
    const std::vector<std::pair<std::optional<std::string>, double>>& rows);

// Per used item: what its planned total holds beyond the used sum, when that is more than nothing.
// Items never used are not listed; the callers release those in full.
std::vector<std::pair<std::string, double>> compute_reservation_release(
    const std::vector<std::pair<std::string, double>>& used, const std::map<std::string, double>& planned);

// On the caller's transaction: lowers the reservations of the appointment's items by what recorded
// use has not covered and returns the items it lowered, each once. The caller stamps them.
Result<std::vector<std::string>> release_appointment_reservations(Connection& db, const AppContext& ctx,
                                                                  std::string_view appointment_id);

}  // namespace kalvoro::db::appointments
