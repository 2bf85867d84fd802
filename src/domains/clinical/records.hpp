#pragma once
// Clinical records: the notes of a patient's chart. The `records` row as a record, the create and
// update inputs, the writes (each one transaction with its bookkeeping, recorded values checked
// against the note's template first) and the reads: one note, a patient's notes or every note
// newest first (optionally a page at a time), and the patients with numeric values under given
// template field keys.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/record.hpp"
#include "core/result.hpp"
#include "store/pool.hpp"
#include "store/sqlite.hpp"
#include "store/substring_search.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::db::records {

// `field_values` is the JSON text of an object from template field key to value, kept as text. The
// patient and the visit of a note never change; an update keeps the type, title and content when
// they are absent or null, and clears the template and the values when they are null.
#define KALVORO_CLINICAL_RECORD_FIELDS(F)  \
  F(Key, std::string, id)                  \
  F(Fixed, std::string, patient_id)        \
  F(FixedOpt, std::string, appointment_id) \
  F(Required, std::string, record_type)    \
  F(Required, std::string, title)          \
  F(Required, std::string, content)        \
  F(Clearable, std::string, template_id)   \
  F(Clearable, std::string, field_values)  \
  F(Created, std::string, created_at)      \
  F(Stamp, std::string, updated_at)

struct ClinicalRecord {
  KALVORO_ROW(ClinicalRecord, "records", KALVORO_CLINICAL_RECORD_FIELDS)
};
struct CreateRecordInput {
  KALVORO_CREATE_INPUT(CreateRecordInput, KALVORO_CLINICAL_RECORD_FIELDS)
};
struct UpdateRecordInput {
  KALVORO_UPDATE_INPUT(UpdateRecordInput, KALVORO_CLINICAL_RECORD_FIELDS)
};

inline constexpr std::string_view kRecordNotFound = "Record not found";

Result<ClinicalRecord> create_record(const AppContext& ctx, const PoolHandle& pool, const CreateRecordInput& input,
                                     std::string id, std::string now);

// Reads the live note, merges the input over it and rewrites it, in one transaction. "Record not
// found" when there is no live note.
Result<ClinicalRecord> update_record(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                                     const UpdateRecordInput& input, std::string now);

// Soft-deletes the note; a deleted note's id is accepted again.
Status delete_record(const AppContext& ctx, const PoolHandle& pool, std::string_view id);

// The live note, or none.
Result<std::optional<ClinicalRecord>> get_record(Connection& db, std::string_view id);

// Which live notes a list holds: all, or those of one patient and/or one template.
struct RecordFilter {
  std::optional<std::string> patient_id;
  std::optional<std::string> template_id;
};
struct PageRequest {
  std::int64_t offset = 0;
  std::int64_t limit = 25;
};
inline constexpr std::int64_t kMaxPageLimit = 500;

// Newest `created_at` first (ties by id), optionally one page.
Result<std::vector<ClinicalRecord>> list_records(Connection& db, const RecordFilter& filter,
                                                 const std::optional<PageRequest>& page = std::nullopt);
Result<std::int64_t> count_records(Connection& db, const RecordFilter& filter);

// Distinct ids of the patients whose live notes hold, at the top level of their values, a number or
// a text that reads as one (a leading number or any digit) under one of `field_keys`.
Result<std::vector<std::string>> patients_with_trendable_values(Connection& db,
                                                                const std::vector<std::string>& field_keys);
inline constexpr std::size_t kMaxTrendKeys = 500;

// A search of a list: `query` as a lower-case substring of the title or the record type, or a
// record type among `types` (those whose label in the interface's language holds the query). The
// list's matches in its order, at most `limit` when given.
struct RecordSearch {
  std::string query;
  std::vector<std::string> types;
};
Result<std::vector<ClinicalRecord>> search_records(Connection& db, const RecordFilter& filter,
                                                   const RecordSearch& search, std::optional<std::int64_t> limit);
const search::IndexDef& record_search_index();

// The indexes the lists above are served by, beyond the versioned schema; created when missing.
Status install_record_indexes(const PoolHandle& pool);

}  // namespace kalvoro::db::records
