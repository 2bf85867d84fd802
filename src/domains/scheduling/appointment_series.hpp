#pragma once
// Editing the occurrences of a recurring series together: the whole series, or the opened
// occurrence and the ones after it. Each occurrence keeps its own status; dates stay unless the
// edit moves "this and following", which lays the later occurrences out again from the new date
// by the series' pattern, as wall-clock dates, so the time of day holds across daylight-saving
// changes.
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "domains/scheduling/appointments.hpp"
#include "store/pool.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::db::appointments {

enum class SeriesScope {
  All,        // every open occurrence of the series
  Following,  // the opened occurrence and the open ones dated on or after it
};
// "all" or "following"; anything else is refused with the reason.
Result<SeriesScope> parse_series_scope(std::string_view text);

inline constexpr std::string_view kSeriesDateRefused =
    "A recurring series keeps a separate date for each occurrence, so the date cannot be changed for the whole "
    "series. Change this occurrence on its own, or delete the series and create it again.";
inline constexpr std::string_view kSeriesStatusRefused =
    "A recurring series keeps a separate status for each occurrence, so the status cannot be changed for the whole "
    "series. Change this occurrence on its own.";

// Applies `input` to the open occurrences of the series that holds `id` in one transaction: times,
// type, service and fee, notes, reminder lead time and the staff member (under the staff-change
// rule; a new assignment names `assigner` as who made it when one is given). Closed occurrences are
// left as they are. Answers the series' first occurrence and the updated occurrences in date order.
Result<AppointmentSeriesResult> update_appointment_series(const AppContext& ctx, const PoolHandle& pool,
                                                          std::string_view id, const UpdateAppointmentInput& input,
                                                          SeriesScope scope, const std::optional<std::string>& assigner,
                                                          const std::string& now);

}  // namespace kalvoro::db::appointments
