#include "domains/scheduling/sample_rows.hpp"

#include <array>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "core/ids.hpp"
#include "database/sample_data_content.hpp"

namespace kalvoro::db::scheduling {

namespace {

using sample_content::kServices;

constexpr std::array<std::string_view, 9> kPastStatuses{
    "completed", "completed", "completed", "completed", "completed", "completed", "completed", "cancelled",
    "no_show"};
constexpr std::array<std::string_view, 5> kAppointmentTypes{"consultation", "follow_up", "procedure", "therapy",
                                                                   "check_up"};
constexpr std::array<int, 4> kStartMinutes{0, 15, 30, 45};
// Days from today of appointment n: 60 and 50 in the past, 5 today, 50 in the coming 30 days.
std::int64_t day_of(int n) { return n < 60 ? -(n + 1) : n < 110 ? -(n - 59) : n < 115 ? 0 : (n - 115) % 30 + 1; }

std::uint64_t hash_of(int n) { return sample_hash(static_cast<std::uint64_t>(n) + 5000); }

std::string status_of(int n) { return day_of(n) >= 0 ? "scheduled" : std::string(kPastStatuses[hash_of(n) % 9]); }

std::string signed_days(std::int64_t d) { return d >= 0 ? fmt::format("+{}", d) : fmt::format("{}", d); }

std::string hm(int minutes) { return fmt::format("{:02}:{:02}", minutes / 60, minutes % 60); }

}  // namespace

Status insert_sample_rows(Connection& db, const SampleSet& set) {
  const SampleIds& id = set.ids;
  for (int n = 0; n < 165; ++n) {
    const int s = (3 * n) % 28;
    const auto& svc = kServices[s];
    const std::string status = status_of(n);
    const int start = (8 + n % 9) * 60 + kStartMinutes[n % 4];
    double fee = svc.base_price + std::fmod(1.7 * n, 50.0);
    std::optional<std::string> notes;
    if (n % 5 == 0) notes = fmt::format("Cita {}: seguimiento de rutina", n);
    RETURN_IF_ERROR(sample_row(
        db, "Failed to create sample appointment",
        "INSERT INTO appointments (id, patient_id, service_id, status, date, start_time, end_time, appointment_type, "
        "service_fee, notes, staff_id, created_at, updated_at, is_sample) VALUES (?, ?, ?, ?, date('now', ? || ' "
        "days'), ?, ?, ?, ?, ?, ?, datetime('now'), datetime('now'), 1)",
        id.appointments[n], id.patients[n % kSamplePatients], id.services[s], status, signed_days(day_of(n)), hm(start),
        hm(start + svc.minutes), kAppointmentTypes[hash_of(n) % 5], fee, notes, id.staff[n % 10]));
    if (status != "completed") continue;
    for (int c = 0; c <= n % 3; ++c) {
      const int item = (5 * n + 11 * c) % 100;
      RETURN_IF_ERROR(sample_row(
          db, "Failed to record material usage",
          "INSERT INTO appointment_materials_used (id, appointment_id, item_id, quantity_used, unit_cost, created_at, "
          "is_sample) VALUES (?, ?, ?, ?, ?, datetime('now'), 1)",
          new_uuid_v4(), id.appointments[n], id.items[item], static_cast<double>(c + 1), sample_item_cost(item)));
    }
  }
  for (int n = 0; n < 165; ++n) {
    if (n % 4 == 0) {
      const int session = n % 3 + 1;
      RETURN_IF_ERROR(sample_row(
          db, "Failed to attach sample treatment plan",
          "INSERT INTO appointment_treatment_plans (id, appointment_id, template_id, session_number, "
          "is_final_session, clinician_notes, is_deleted, is_sample, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, "
          "0, 1, datetime('now'), datetime('now'))",
          new_uuid_v4(), id.appointments[n], id.plan_templates[n % kSamplePlanTemplates], static_cast<std::int64_t>(session),
          static_cast<std::int64_t>(status_of(n) == "completed" ? 1 : 0), fmt::format("Sesión {} del plan", session)));
    }
    if (n % 5 == 0) {
      RETURN_IF_ERROR(sample_row(
          db, "Failed to attach sample prescription",
          "INSERT INTO appointment_prescriptions (id, appointment_id, template_id, dispensed_quantity, "
          "clinician_notes, issued_at, is_deleted, is_sample, created_at, updated_at) VALUES (?, ?, ?, ?, ?, "
          "datetime('now'), 0, 1, datetime('now'), datetime('now'))",
          new_uuid_v4(), id.appointments[n], id.rx_templates[n % 8], static_cast<double>(n % 3 + 1),
          "Receta emitida en la consulta"));
    }
    if (n % 6 == 0) {
      const int s = (7 * n + 1) % 28;
      RETURN_IF_ERROR(sample_row(
          db, "Failed to create sample appointment service",
          "INSERT INTO appointment_services (id, appointment_id, service_id, service_fee, order_index, added_at, "
          "updated_at, is_deleted, is_sample) VALUES (?, ?, ?, ?, 1, datetime('now'), datetime('now'), 0, 1)",
          new_uuid_v4(), id.appointments[n], id.services[s], kServices[s].base_price));
    }
  }
  return ok();
}

}  // namespace kalvoro::db::scheduling
