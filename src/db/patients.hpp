#pragma once
// The patient register: the `patients` row as a record, the create and update inputs, the writes
// (each one BEGIN IMMEDIATE transaction with its stamps, change-log row and audit row) and the read
// side (lookup, the three lists and the free-text search, optionally one page at a time).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "db/pool.hpp"
#include "db/sqlite.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::db::patients {

using Json = nlohmann::ordered_json;

// One row of `patients` without the replication columns and `is_sample`. `identifiers` is the JSON
// text of the typed identifier list, kept exactly as the page sent it.
struct Patient {
  std::string id;
  std::string first_name;
  std::string last_name;
  std::optional<std::string> email;
  std::optional<std::string> phone;
  std::optional<std::string> date_of_birth;
  std::optional<std::string> gender;
  std::optional<std::string> address;
  std::optional<std::string> city;
  std::optional<std::string> postal_code;
  std::optional<std::string> country;
  std::optional<std::string> id_type;
  std::optional<std::string> id_number;
  std::optional<std::string> identifiers;
  std::optional<std::string> fiscal_rfc;
  std::optional<std::string> fiscal_name;
  std::optional<std::string> fiscal_postal_code;
  std::optional<std::string> fiscal_regimen;
  std::optional<std::string> fiscal_uso_cfdi;
  std::optional<std::string> blood_type;
  std::optional<std::string> allergies;
  std::optional<std::string> emergency_contact_name;
  std::optional<std::string> emergency_contact_phone;
  std::optional<std::string> insurance_provider;
  std::optional<std::string> insurance_number;
  std::optional<std::int32_t> is_active;
  std::optional<std::string> notes;
  std::string created_at;
  std::string updated_at;
  KALVORO_JSON_RECORD(Patient, id, first_name, last_name, email, phone, date_of_birth, gender, address, city,
                      postal_code, country, id_type, id_number, identifiers, fiscal_rfc, fiscal_name,
                      fiscal_postal_code, fiscal_regimen, fiscal_uso_cfdi, blood_type, allergies,
                      emergency_contact_name, emergency_contact_phone, insurance_provider, insurance_number,
                      is_active, notes, created_at, updated_at)
};

// Absent and null are the same for every optional key.
struct CreatePatientInput {
  std::string first_name;
  std::string last_name;
  std::optional<std::string> email;
  std::optional<std::string> phone;
  std::optional<std::string> date_of_birth;
  std::optional<std::string> gender;
  std::optional<std::string> address;
  std::optional<std::string> city;
  std::optional<std::string> postal_code;
  std::optional<std::string> country;
  std::optional<std::string> id_type;
  std::optional<std::string> id_number;
  std::optional<std::string> identifiers;
  std::optional<std::string> fiscal_rfc;
  std::optional<std::string> fiscal_name;
  std::optional<std::string> fiscal_postal_code;
  std::optional<std::string> fiscal_regimen;
  std::optional<std::string> fiscal_uso_cfdi;
  std::optional<std::string> blood_type;
  std::optional<std::string> allergies;
  std::optional<std::string> emergency_contact_name;
  std::optional<std::string> emergency_contact_phone;
  std::optional<std::string> insurance_provider;
  std::optional<std::string> insurance_number;
  std::optional<std::string> notes;
  KALVORO_JSON_RECORD(CreatePatientInput, first_name, last_name, email, phone, date_of_birth, gender, address, city,
                      postal_code, country, id_type, id_number, identifiers, fiscal_rfc, fiscal_name,
                      fiscal_postal_code, fiscal_regimen, fiscal_uso_cfdi, blood_type, allergies,
                      emergency_contact_name, emergency_contact_phone, insurance_provider, insurance_number, notes)
};

// Every key optional; absent or null keeps the stored value, "" stores "".
struct UpdatePatientInput {
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  std::optional<std::string> email;
  std::optional<std::string> phone;
  std::optional<std::string> date_of_birth;
  std::optional<std::string> gender;
  std::optional<std::string> address;
  std::optional<std::string> city;
  std::optional<std::string> postal_code;
  std::optional<std::string> country;
  std::optional<std::string> id_type;
  std::optional<std::string> id_number;
  std::optional<std::string> identifiers;
  std::optional<std::string> fiscal_rfc;
  std::optional<std::string> fiscal_name;
  std::optional<std::string> fiscal_postal_code;
  std::optional<std::string> fiscal_regimen;
  std::optional<std::string> fiscal_uso_cfdi;
  std::optional<std::string> blood_type;
  std::optional<std::string> allergies;
  std::optional<std::string> emergency_contact_name;
  std::optional<std::string> emergency_contact_phone;
  std::optional<std::string> insurance_provider;
  std::optional<std::string> insurance_number;
  std::optional<std::string> notes;
  std::optional<std::int32_t> is_active;
  KALVORO_JSON_RECORD(UpdatePatientInput, first_name, last_name, email, phone, date_of_birth, gender, address, city,
                      postal_code, country, id_type, id_number, identifiers, fiscal_rfc, fiscal_name,
                      fiscal_postal_code, fiscal_regimen, fiscal_uso_cfdi, blood_type, allergies,
                      emergency_contact_name, emergency_contact_phone, insurance_provider, insurance_number, notes,
                      is_active)
};

inline constexpr std::string_view kPatientNotFound = "Patient not found";

// The select list of the record, in record order.
extern const std::string_view patient_columns;

// Reads the row of a statement that selected `patient_columns`. A column holding another storage
// class than the record allows fails the read.
Result<Patient> patient_from_row(const Statement& st);
Json patient_to_json(const Patient& p);
Json patient_to_json(Patient&& p);
Json patient_to_json(const std::vector<Patient>& list);
Json patient_to_json(std::vector<Patient>&& list);
// The same object, for the write path.
Json patient_to_json_value(const Patient& p);

// Registers a new active patient under `id`, stamped `now`. `id_type` falls back to the practice
// default when the input's is blank; `country` to "MX" when absent.
Result<Patient> create_patient(const AppContext& ctx, const PoolHandle& pool, const CreatePatientInput& input,
                               std::string id, std::string now);

// Merges the input over the live row and rewrites it, reading and writing in one transaction.
// "Patient not found" when there is no live row.
Result<Patient> update_patient(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                               const UpdatePatientInput& input, std::string now);

// Archives the live patient and, in the same transaction, the patient's open appointments, giving
// back the stock they held. Answers the archived appointments (to hand to the calendar), or none
// at all when no live patient has this id: then nothing is written.
Result<std::optional<std::vector<std::string>>> delete_patient(const AppContext& ctx, const PoolHandle& pool,
                                                               std::string_view id, const std::string& now);

// Brings an archived patient back, alone: appointments archived with it stay archived. False when
// no archived patient has this id.
Result<bool> restore_patient(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                             const std::string& now);

// The live row, or none.
Result<std::optional<Patient>> get_patient(Connection& db, std::string_view id);

// Doubles every backslash, then puts a backslash before every "%" and "_", for LIKE ... ESCAPE '\'.
std::string escape_like_pattern(std::string_view text);

enum class PatientList {
  Active,    // live and active, by last then first name
  All,       // live, by last then first name
  Archived,  // archived, most recently changed first
};

// Part of a list: `limit` rows after skipping `offset`.
struct PageRequest {
  std::int64_t offset = 0;
  std::int64_t limit = 25;
};
inline constexpr std::int64_t kMaxPageLimit = 500;

// A list, optionally narrowed by `query` (matched anywhere in a name, e-mail, phone, primary
// identifier or the value of a typed identifier) and cut to a page. The active list matches with
// SQL LIKE (ASCII letters in either case, wildcards escaped); the all and archived lists compare
// Unicode lower case, as the page filters them.
Result<std::vector<Patient>> list_patients(Connection& db, PatientList list, const std::optional<std::string>& query,
                                           const std::optional<PageRequest>& page = std::nullopt);
// How many rows the same list and query hold.
Result<std::int64_t> count_patients(Connection& db, PatientList list, const std::optional<std::string>& query);

// The SQL list_patients runs (with a LIMIT/OFFSET pair of placeholders after the query's when
// `paged`), for measuring it against other handles.
std::string list_sql(PatientList list, bool with_query, bool paged);
// The SQL count_patients runs.
std::string count_sql(PatientList list, bool with_query);

}  // namespace kalvoro::db::patients
