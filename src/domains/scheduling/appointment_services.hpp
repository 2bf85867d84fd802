#pragma once
// The services performed at an appointment, each with the fee charged for it at that visit. Adding a
// line plans and reserves the service's materials; removing it gives back that line's share and
// nothing another cause planned. Devices working apart can add the same service to one visit: per
// appointment and service one line shows and counts (natural-key rules), the others stay on file set
// aside, and a set-aside line whose fee differs is reported with the invoices it puts in doubt.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "domains/scheduling/appointments.hpp"
#include "store/pool.hpp"
#include "store/sqlite.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::db::appointment_services {

inline constexpr std::string_view kUnknownService = "Unknown Service";
using appointments::kAppointmentRemoved;
inline constexpr std::string_view kServiceUnavailable = "This service is no longer available. Refresh and pick another.";
inline constexpr std::string_view kAlreadyOnAppointment = "This service is already on this appointment.";
inline constexpr std::string_view kAlreadyRemoved =
    "This service was already removed from this appointment on another device. Refresh to see the current list.";
// Fees and amounts closer than half a cent are the same money.
inline constexpr double kMoneyTolerance = 0.005;

struct AppointmentService {
  std::string id;
  std::string appointment_id;
  std::string service_id;
  std::string service_name;
  double service_fee = 0;
  std::int32_t order_index = 0;
  std::string added_at;
  std::optional<std::string> added_by;
  KALVORO_JSON_RECORD(AppointmentService, id, appointment_id, service_id, service_name, service_fee, order_index,
                      added_at, added_by)
};

struct AddServiceToAppointmentInput {
  std::string appointment_id;
  std::string service_id;
  double service_fee = 0;
  std::optional<std::string> added_by;
  KALVORO_JSON_RECORD(AddServiceToAppointmentInput, appointment_id, service_id, service_fee, added_by)
};

struct ServiceLineRemoval {
  std::int64_t sources_consumed = 0;
  double quantity_released = 0;
  std::int64_t provenance_rows = 0;
  KALVORO_JSON_RECORD(ServiceLineRemoval, sources_consumed, quantity_released, provenance_rows)
};

struct ServiceLineConflictItem {
  std::string service_id;
  std::string service_name;
  std::vector<double> kept_fees;
  bool kept_is_legacy = false;
  std::string set_aside_line_id;
  double set_aside_fee = 0;
  KALVORO_JSON_RECORD(ServiceLineConflictItem, service_id, service_name, kept_fees, kept_is_legacy, set_aside_line_id,
                      set_aside_fee)
};

struct ServiceLineConflicts {
  std::vector<std::string> invoices_to_review;
  std::vector<ServiceLineConflictItem> items;
  KALVORO_JSON_RECORD(ServiceLineConflicts, invoices_to_review, items)
};

// The new line as stored (service_name left empty), or none when a live line of the same service is
// on the appointment already (shown or set aside).
Result<std::optional<AppointmentService>> add_service_line(const AppContext& ctx, const PoolHandle& pool,
                                                           AppointmentService line);
// Adds the line under a new "sk-" id stamped now and answers it with its service's name.
Result<AppointmentService> add_service_to_appointment(const AppContext& ctx, const PoolHandle& pool,
                                                      const AddServiceToAppointmentInput& input,
                                                      const std::string& now);
// Removes the line (with its natural key's duplicates where the rules say so) and gives back its share.
Result<ServiceLineRemoval> remove_service_line(const AppContext& ctx, const PoolHandle& pool, std::string_view line_id);
// The visible lines, in display order.
Result<std::vector<AppointmentService>> list_service_lines(Connection& db, std::string_view appointment_id);
Result<ServiceLineConflicts> service_line_conflicts(Connection& db, std::string_view appointment_id);

}  // namespace kalvoro::db::appointment_services
