/*
 * Inserts ten staff rows marked as samples, one for each entry of a fixed table of titles and
 * roles, and stops at the first insert that fails.
 */
#include "domains/practice/sample_rows.hpp"

#include <array>
#include <fmt/format.h>

namespace kalvoro::db::practice {

namespace {

// The .test ending is reserved for testing, so addresses built on it belong to no real mailbox.
constexpr std::string_view kStaffDomain = "clinica.ejemplo.test";

struct StaffRow {
  std::string_view title;
  std::string_view role;
};
constexpr std::array<StaffRow, 10> kStaffRows{{
    {"Dra.", "doctor"},
    {"Dr.", "doctor"},
    {"Dra.", "doctor"},
    {"Enf.", "nurse"},
    {"Enf.", "nurse"},
    {"Enf.", "nurse"},
    {"Recep.", "receptionist"},
    {"Recep.", "receptionist"},
    {"Aux.", "assistant"},
    {"Aux.", "assistant"},
}};

}  // namespace

Status insert_sample_rows(Connection& db, const SampleSet& set) {
  // k indexes both kStaffRows and set.ids.staff, so the two must hold at least ten entries each.
  for (int k = 0; k < 10; ++k) {
    auto name = pick_sample_name(1000 + k);
    // The title becomes part of first_name, and the phone numbers run from 555-0200 to 555-0209.
    RETURN_IF_ERROR(sample_row(
        db, "Failed to create sample staff",
        "INSERT INTO staff (id, first_name, last_name, role, email, phone, is_active, created_at, updated_at, "
        "is_sample) VALUES (?, ?, ?, ?, ?, ?, 1, datetime('now'), datetime('now'), 1)",
        set.ids.staff[k], std::string(kStaffRows[k].title) + " " + name.given,
        name.first_surname + " " + name.second_surname, kStaffRows[k].role,
        sample_email(name.given, name.first_surname, kStaffDomain), fmt::format("555-{:04}", k + 200)));
  }
  return ok();
}

}  // namespace kalvoro::db::practice
