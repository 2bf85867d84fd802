/*
 * Fills the patients table from one seeded generator, with a single prepared insert run once per
 * patient inside one transaction. Each pass draws a name, a birth date, identifiers that carry
 * that date, and a time stamp, then binds them all. Every draw advances the same generator, so
 * adding or removing one changes the values that follow it.
 */
#include "support/patient_data.hpp"

#include <array>
#include <random>
#include <string>

#include <fmt/format.h>

namespace kalvoro::bench {
namespace {

constexpr std::array kFirst = {"María", "José", "Juan", "Guadalupe", "Ana", "Luis", "Carlos", "Fernanda", "Sofía",
                               "Miguel", "Valentina", "Diego", "Ximena", "Alejandro", "Camila", "Jorge", "Regina",
                               "Ricardo", "Daniela", "Fernando", "Lucía", "Héctor", "Paola", "Andrés", "Mariana"};
constexpr std::array kLast = {"Hernández", "García", "Martínez", "López", "González", "Pérez", "Rodríguez", "Sánchez",
                              "Ramírez", "Cruz", "Flores", "Gómez", "Morales", "Vázquez", "Reyes", "Jiménez",
                              "Torres", "Díaz", "Gutiérrez", "Ruiz", "Mendoza", "Aguilar", "Ortiz", "Moreno",
                              "Castillo", "Romero", "Álvarez", "Chávez", "Rivera", "Juárez", "de la Cruz", "Ibarra"};
constexpr std::array kCities = {"Ciudad de México", "Guadalajara", "Monterrey", "Puebla", "Querétaro", "Mérida",
                                "León", "Toluca", "Oaxaca", "Morelia"};

std::string ascii_upper_letters(std::mt19937_64& rng, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>('A' + rng() % 26);
  return s;
}

}  // namespace

Status generate_patients(db::Connection& db, const PatientDataOptions& o) {
  std::mt19937_64 rng(o.seed);
  if (auto r = db.exec("BEGIN"); !r) return r;
  auto st = db.prepare(
      "INSERT INTO patients (id, first_name, last_name, email, phone, date_of_birth, gender, city, country, id_type, "
      "id_number, identifiers, is_active, is_deleted, created_at, updated_at, sync_version) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'MX', ?, ?, ?, ?, ?, ?, ?, 2)");
  if (!st) return fail(st.error());
  for (int i = 0; i < o.count; ++i) {
    const std::string first = kFirst[rng() % kFirst.size()];
    const std::string last = std::string(kLast[rng() % kLast.size()]) + " " + kLast[rng() % kLast.size()];
    // Years run from 1940 to 2019, and days stop at 28 so that the date exists in every month.
    const int year = 1940 + static_cast<int>(rng() % 80), month = 1 + static_cast<int>(rng() % 12),
              day = 1 + static_cast<int>(rng() % 28);
    const std::string dob = fmt::format("{:04}-{:02}-{:02}", year, month, day);
    // Gives the 18 characters of a CURP: 4 letters, 6 birth digits, H or M, 5 letters and 2
    // digits. The RFC below has 13, from 4 letters, the same 6 digits and 3 letters.
    const std::string curp = fmt::format("{}{:02}{:02}{:02}{}{}{:02}", ascii_upper_letters(rng, 4), year % 100, month,
                                         day, rng() % 2 ? 'H' : 'M', ascii_upper_letters(rng, 5), rng() % 100);
    const std::string rfc = fmt::format("{}{:02}{:02}{:02}{}", ascii_upper_letters(rng, 4), year % 100, month, day,
                                        ascii_upper_letters(rng, 3));
    // The CURP always opens the array, so each later entry can start with its comma. The values
    // hold only letters and digits and need no JSON escaping.
    std::string identifiers = fmt::format(R"([{{"type":"CURP","value":"{}"}})", curp);
    const bool has_rfc = rng() % 3 == 0;
    if (has_rfc) identifiers += fmt::format(R"(,{{"type":"RFC","value":"{}"}})", rfc);
    if (rng() % 4 == 0) identifiers += fmt::format(R"(,{{"type":"NSS","value":"{:011}"}})", rng() % 100'000'000'000ULL);
    identifiers += "]";
    const std::string stamp = fmt::format("2025-{:02}-{:02}T{:02}:{:02}:00+00:00", 1 + rng() % 12, 1 + rng() % 28,
                                          rng() % 24, rng() % 60);
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    st->reset();
    // The row number inside the id keeps ids distinct whatever the random part is. The two flags
    // use separate draws from 0 to 999: with the defaults, a draw below 40 makes a patient
    // inactive and one below 30 archives it, so a row can be both.
    st->bind_all(fmt::format("gen-{:08}-{:016x}", i, rng()), first, last,
                 fmt::format("paciente{}@correo.mx", i), fmt::format("55 {:04} {:04}", rng() % 10000, rng() % 10000),
                 dob, rng() % 2 ? "Female" : "Male", kCities[rng() % kCities.size()],
                 has_rfc ? std::optional<std::string>("RFC") : std::nullopt,
                 has_rfc ? std::optional<std::string>(rfc) : std::nullopt, identifiers,
                 static_cast<std::int64_t>(static_cast<int>(rng() % 1000) >= o.inactive_per_mille),
                 static_cast<std::int64_t>(static_cast<int>(rng() % 1000) < o.archived_per_mille), stamp, stamp);
    // The rollback's own result is ignored so that the caller gets the insert's error.
    if (auto r = st->run(); !r) {
      (void)db.exec("ROLLBACK");
      return r;
    }
  }
  *st = db::Statement{};
  return db.exec("COMMIT");
}

}  // namespace kalvoro::bench
