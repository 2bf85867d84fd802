#pragma once
// Record templates: the forms of structured clinical notes. The `record_templates` row, the upsert
// input, the built-in catalogue every database holds, the field model a template's descriptor list
// must follow, and the check of a note's recorded values against its template's fields.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "store/pool.hpp"
#include "store/sqlite.hpp"

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::db::record_template {

// One row as the commands answer it. `fields` is the stored JSON text of the descriptor list, passed
// through as text.
struct RecordTemplate {
  std::string id;
  std::optional<std::string> specialty;
  std::string name;
  std::optional<std::string> description;
  std::string fields;
  std::int64_t is_system = 0;
  std::int64_t is_active = 1;
  std::int64_t sort_order = 0;
  static constexpr std::string_view table_name = "record_templates";
  KALVORO_JSON_RECORD(RecordTemplate, id, specialty, name, description, fields, is_system, is_active, sort_order)
};

struct UpsertRecordTemplateInput {
  std::optional<std::string> id;
  std::optional<std::string> specialty;
  std::string name;
  std::optional<std::string> description;
  std::string fields;
  std::optional<bool> is_active;
  std::optional<std::int64_t> sort_order;
  KALVORO_JSON_RECORD(UpsertRecordTemplateInput, id, specialty, name, description, fields, is_active, sort_order)
};

inline constexpr std::string_view kSystemNotEditable = "System templates cannot be edited. Clone it to customize instead.";
inline constexpr std::string_view kSystemNotDeletable =
    "System templates cannot be deleted. Clone it to customize instead.";

// The field types a descriptor may have, in the order the template form offers them.
inline constexpr std::string_view kFieldTypes[] = {"text", "textarea", "number", "boolean", "select", "date", "scale"};

// One descriptor, as far as the checks need it; the stored text keeps every other property.
struct TemplateField {
  std::string key;
  std::string type;
  std::vector<std::string> options;  // "select"
  double min = 0;                    // "scale"
  double max = 10;
};

// Reads a descriptor list and checks it against the field model: a JSON list of at most
// kMaxFields objects, each with a unique key of letters, digits, "-" or "_", a label, one of the
// seven types, and, where present, a text unit and placeholder, a list of text options and numeric
// min below max. The error names the field by its position (from 1).
Result<std::vector<TemplateField>> parse_template_fields(std::string_view fields_text);
inline constexpr std::size_t kMaxFields = 200;
inline constexpr std::size_t kMaxFieldsText = 256 * 1024;

// Checks a note's recorded values (the JSON text of an object from field key to value) against its
// template's fields: every key a field of the template, every value null or of the field's type
// (number; text; true/false; a "YYYY-MM-DD" date or ""; one of the choices or ""; a number within
// the scale).
Status check_field_values(const std::vector<TemplateField>& fields, std::string_view values_text);
inline constexpr std::size_t kMaxValuesText = 256 * 1024;

// The built-in templates, in catalogue order: id, name, specialty, sort order and the stored fields
// text (compact JSON, each descriptor's members in byte order of their names).
struct BuiltInTemplate {
  std::string id;
  std::string name;
  std::optional<std::string> specialty;
  std::int64_t sort_order = 0;
  std::string fields;
};
const std::vector<BuiltInTemplate>& built_in_templates();

// Inserts the built-in templates that no row holds yet, in one transaction; rows that exist are left
// exactly as they are. These rows are the same on every device: no version bump, no field stamps,
// change-log or audit row.
Status ensure_default_templates(const PoolHandle& pool);

// Active, live templates of `specialty` and of none (null: only those of none); built-ins first,
// then by sort order and name.
Result<std::vector<RecordTemplate>> list_record_templates(Connection& db, const std::optional<std::string>& specialty);

// The row (deleted ones too), or none.
Result<std::optional<RecordTemplate>> get_record_template(Connection& db, std::string_view id);

// Creates (no id, or an id no row has) or rewrites a template of the practice, after checking its
// name and fields; live built-ins are refused. One transaction with its bookkeeping.
Result<RecordTemplate> upsert_record_template(const AppContext& ctx, const PoolHandle& pool,
                                              const UpsertRecordTemplateInput& input, std::string new_id,
                                              const std::string& now);

// Retires a template of the practice (soft delete); live built-ins are refused.
Status delete_record_template(const AppContext& ctx, const PoolHandle& pool, std::string_view id);

}  // namespace kalvoro::db::record_template
