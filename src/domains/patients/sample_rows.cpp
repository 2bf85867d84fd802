/*
 * Fills a sample database with patients and then six follow-ups, one insert per row through
 * sample_row, each flagged is_sample. Birth dates, phones and addresses are worked out from the
 * row number, not drawn at random. The follow-ups point at patients through the shared ids of the
 * set, so the patients go in first. The first insert that fails ends the run with its error.
 */
#include "domains/patients/sample_rows.hpp"

#include <array>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "core/ids.hpp"

namespace kalvoro::db::patients {

namespace {

constexpr std::string_view kPatientDomain = "pacientes.ejemplo.test";

constexpr std::array<std::string_view, 15> kStreets{
    "Calle Principal", "Av. Central", "Calle Secundaria", "Av. Norte", "Calle Sur", "Av. Este", "Calle Oeste",
    "Av. Diagonal", "Calle Centro", "Av. Reforma", "Calle Libertad", "Av. Independencia", "Calle Hidalgo",
    "Av. Juárez", "Calle Morelos"};
// due_days counts from the moment of the insert, and a negative number is already past due;
// completed decides whether the row gets its completion columns.
struct FollowUpRow {
  std::string_view reason;
  std::string_view channel;
  int due_days;
  bool completed;
};
constexpr std::array<FollowUpRow, 6> kFollowUps{{
    {"Control post-operatorio", "phone", 2, false},
    {"Revisión de medicación", "email", 5, false},
    {"Recordatorio de cita de seguimiento", "sms", -1, false},
    {"Resultados de laboratorio pendientes", "phone", -3, false},
    {"Confirmar disponibilidad para limpieza", "in_person", 9, false},
    {"Llamada de bienvenida", "phone", -7, true},
}};

}  // namespace

Status insert_sample_rows(Connection& db, const SampleSet& set) {
  const SampleIds& id = set.ids;
  for (int n = 0; n < kSamplePatients; ++n) {
    auto name = pick_sample_name(n);
    // The remainders keep every part in range: years 1945 to 2009, months 1 to 12, days 1 to 28,
    // so no month gets a day it lacks. For n = 3 they give 1945 + 28, 1 + 9 and 1 + 5, which is
    // 1973-10-06.
    std::string dob = fmt::format("{:04}-{:02}-{:02}", 1945 + (31 * n) % 65, 1 + (7 * n) % 12, 1 + (11 * n) % 28);
    RETURN_IF_ERROR(sample_row(
        db, "Failed to create sample patient",
        "INSERT INTO patients (id, first_name, last_name, date_of_birth, gender, phone, email, address, is_active, "
        "created_at, updated_at, is_sample) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1, datetime('now'), datetime('now'), 1)",
        id.patients[n], name.given, name.first_surname + " " + name.second_surname, dob, n % 2 == 1 ? "M" : "F",
        fmt::format("555-{:04}", n + 100), sample_email(name.given, name.first_surname, kPatientDomain),
        std::string(kStreets[sample_hash(n) % 15]) + " " + std::to_string(n % 900 + 100)));
  }
  for (int j = 0; j < 6; ++j) {
    const auto& f = kFollowUps[j];
    // The offset is a fixed number of this list, written into the statement.
    std::string due = fmt::format("datetime('now', '{}{} days', '+9 hours', '+30 minutes')", f.due_days >= 0 ? "+" : "-",
                                  std::abs(f.due_days));
    // Both stay empty for an open follow-up; completed_at in the statement hangs on the same flag,
    // so the three completion columns agree.
    std::optional<std::string> by, outcome;
    if (f.completed) {
      by = id.staff[j % 10];
      outcome = "Paciente contactado; sin pendientes.";
    }
    // A bound datetime(...) would be stored as plain text, so the expression is part of the SQL:
    // -3 gives datetime('now', '-3 days', '+9 hours', '+30 minutes').
    RETURN_IF_ERROR(sample_row(
        db, "Failed to create sample follow-up",
        "INSERT INTO patient_followups (id, patient_id, appointment_id, treatment_template_id, reason, notes, channel, "
        "contact_snapshot, due_at, assigned_to_staff_id, completed_at, completed_by_staff_id, outcome, is_sample, "
        "created_at, updated_at) VALUES (?, ?, NULL, NULL, ?, NULL, ?, NULL, " + due + ", ?, " +
            (f.completed ? "datetime('now', '-2 days')" : "NULL") + ", ?, ?, 1, datetime('now'), datetime('now'))",
        new_uuid_v4(), id.patients[j % kSamplePatients], f.reason, f.channel, id.staff[j % 10], by, outcome));
  }
  return ok();
}

}  // namespace kalvoro::db::patients
