#pragma once
// The patient register: the `patients` row as a record, the create and update inputs, the writes
// (each one BEGIN IMMEDIATE transaction with its stamps, change-log row and audit row) and the read
// side (lookup, the three lists and the free-text search, optionally one page at a time).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/record.hpp"
#include "core/result.hpp"
#include "store/pool.hpp"
#include "store/record.hpp"
#include "store/sqlite.hpp"
#include "store/substring_search.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::db::patients {

using Json = nlohmann::ordered_json;

// One row of `patients` without the replication columns and `is_sample`. `identifiers` is the JSON
// text of the typed identifier list, kept exactly as the page sent it. The create input takes every
// field but the key, `is_active` and the stamps (absent and null alike); the update input takes
// every field, each kept as stored when absent or null ("" stores "").
#define KALVORO_PATIENT_FIELDS(F)                   \
  F(Key, std::string, id)                           \
  F(Required, std::string, first_name)              \
  F(Required, std::string, last_name)               \
  F(Optional, std::string, email)                   \
  F(Optional, std::string, phone)                   \
  F(Optional, std::string, date_of_birth)           \
  F(Optional, std::string, gender)                  \
  F(Optional, std::string, address)                 \
  F(Optional, std::string, city)                    \
  F(Optional, std::string, postal_code)             \
  F(Optional, std::string, country)                 \
  F(Optional, std::string, id_type)                 \
  F(Optional, std::string, id_number)               \
  F(Optional, std::string, identifiers)             \
  F(Optional, std::string, fiscal_rfc)              \
  F(Optional, std::string, fiscal_name)             \
  F(Optional, std::string, fiscal_postal_code)      \
  F(Optional, std::string, fiscal_regimen)          \
  F(Optional, std::string, fiscal_uso_cfdi)         \
  F(Optional, std::string, blood_type)              \
  F(Optional, std::string, allergies)               \
  F(Optional, std::string, emergency_contact_name)  \
  F(Optional, std::string, emergency_contact_phone) \
  F(Optional, std::string, insurance_provider)      \
  F(Optional, std::string, insurance_number)        \
  F(Editable, std::int32_t, is_active)              \
  F(Optional, std::string, notes)                   \
  F(Created, std::string, created_at)               \
  F(Stamp, std::string, updated_at)

struct Patient {
  KALVORO_ROW(Patient, "patients", KALVORO_PATIENT_FIELDS)
};
struct CreatePatientInput {
  KALVORO_CREATE_INPUT(CreatePatientInput, KALVORO_PATIENT_FIELDS)
};
struct UpdatePatientInput {
  KALVORO_UPDATE_INPUT(UpdatePatientInput, KALVORO_PATIENT_FIELDS)
};

inline constexpr std::string_view kPatientNotFound = "Patient not found";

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

// How many ids one read of patients by id takes: a month of a busy calendar stays well inside it.
inline constexpr std::size_t kMaxPatientIds = 5000;
// The live rows among `ids`, each once, in the order its id first appears; ids of no live patient
// are left out. More than kMaxPatientIds ids are refused. The rows are read as the caller steps them.
Result<RecordRows<Patient>> get_patients_by_ids(Connection& db, const std::vector<std::string>& ids);

// Doubles every backslash, then puts a backslash before every "%" and "_", for LIKE ... ESCAPE '\'.
std::string escape_like_pattern(std::string_view text);

enum class PatientList {
  Active,    // live and active, by last then first name
  All,       // live, by last then first name
  Archived,  // archived, most recently changed first
};

// The sort key of a listed row, in the row's own field names: a page can continue after it without
// counting off every row before it. `updated_at` leads the archived list's order and is needed there.
struct PatientCursor {
  std::string last_name;
  std::string first_name;
  std::string id;
  std::optional<std::string> updated_at;
  KALVORO_JSON_RECORD(PatientCursor, last_name, first_name, id, updated_at)
};

// Part of a list: `limit` rows after skipping `offset`, or, given `after`, the `limit` rows that
// follow that sort key in the list's order (the offset is then left aside).
struct PageRequest {
  std::int64_t offset = 0;
  std::int64_t limit = 25;
  std::optional<PatientCursor> after;
};
inline constexpr std::int64_t kMaxPageLimit = 500;

// A list, optionally narrowed by `query` and cut to a page. The query is split into words at white
// space; a row matches when every word is found somewhere in one of its names, e-mail, phone,
// primary identifier (or its type) or the value of a typed identifier, in any case and with or
// without accents ("alvarez" finds "ÁLVAREZ"). A word written as a phone number with spaces, dashes,
// dots or brackets also matches the phone's digits, and digits alone match a phone stored with
// separators. A blank query narrows nothing.
Result<std::vector<Patient>> list_patients(Connection& db, PatientList list, const std::optional<std::string>& query,
                                           const std::optional<PageRequest>& page = std::nullopt);
// The same whole list, its rows left in the statement to be read as they are written out.
Result<RecordRows<Patient>> patient_rows(Connection& db, PatientList list, const std::optional<std::string>& query);
// The list's first `limit` rows, left in the statement like the whole list's, without counting the rest.
Result<RecordRows<Patient>> first_patient_rows(Connection& db, PatientList list, const std::optional<std::string>& query,
                                               std::int64_t limit);
// How many rows the same list and query hold.
Result<std::int64_t> count_patients(Connection& db, PatientList list, const std::optional<std::string>& query);

// The statement a list or count runs, with its parameters, for measuring it on other handles.
struct PatientQuery {
  std::string sql;
  std::vector<std::string> binds;  // ?1, ?2, ... in order
  std::optional<PageRequest> page;  // LIMIT and OFFSET, after the texts
  void bind(Statement& st) const;
};
// For each two-character word of a query (folded) the search index's trigrams that begin with it, so
// that the index finds the word; words left out are matched by a scan.
using ShortWords = search::ShortWords;
ShortWords short_word_trigrams(Connection& db, const std::optional<std::string>& query);
// `derived`: read through the derived indexes below (false: the register alone, as when they are
// missing). `walk`: a search walks the list's index in order instead of reading each match by rowid
// (the lists choose it for searches matching many rows). `short_words`: the query's short words
// the index answers.
PatientQuery list_query(PatientList list, const std::optional<std::string>& query,
                        const std::optional<PageRequest>& page, bool derived = true, bool walk = false,
                        const ShortWords* short_words = nullptr);
PatientQuery count_query(PatientList list, const std::optional<std::string>& query, bool derived = true,
                         bool walk = false, const ShortWords* short_words = nullptr);
// The `walk` the lists choose for `query`: true when it matches many rows.
bool broad_search(Connection& db, const std::optional<std::string>& query, const ShortWords* short_words = nullptr);

// The list indexes and the search index the lists above read, beyond the versioned schema: created
// when missing; the search index is rebuilt from the register when it or one of its triggers is
// missing or it does not hold one row per patient. Run at every opening.
Status install_patient_indexes(const PoolHandle& pool);
Status install_patient_indexes(Connection& db);
// Drops and refills the search index in one transaction.
Status rebuild_patient_search(Connection& db);

}  // namespace kalvoro::db::patients
