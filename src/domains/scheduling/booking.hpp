#pragma once
// Booking visits: one appointment or a weekly series, each optionally the patient's next session of
// a treatment plan, and completing a visit that used nothing.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "domains/scheduling/appointments.hpp"
#include "store/pool.hpp"
#include "sync/write_path.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::db::appointments {

// Books one appointment in one transaction: the patient must be live, the date a calendar date,
// the times "HH:MM" with the start before the end ("Invalid date format: <reason>", "Invalid start
// time: ...", "Invalid end time: ...", "End time must be after start time"). `now` stamps the row.
Result<Appointment> create_appointment(const AppContext& ctx, const PoolHandle& pool,
                                       const CreateAppointmentInput& input, std::string id, const std::string& now);
// Books a whole series in one transaction, or nothing. `new_id` gives each appointment's id.
Result<AppointmentSeriesResult> create_recurring_appointments(const AppContext& ctx, const PoolHandle& pool,
                                                              const CreateAppointmentInput& input,
                                                              const std::function<std::string()>& new_id,
                                                              const std::string& now);

// On the booking's transaction: links the appointment to the template as the patient's next session
// of it and plans the template's materials (reserving them), all stamped for replication. Answers
// the session number.
Result<std::int32_t> book_treatment_session(WriteTransaction& tx, std::string_view appointment_id,
                                            std::string_view template_id, const std::string& now);

// Marks a "scheduled" or "confirmed" appointment "completed", gives back what its plan still holds
// and records the visit completion.
Result<Appointment> complete_appointment(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                                         const std::string& now);
}  // namespace kalvoro::db::appointments
