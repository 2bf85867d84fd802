/*
 * Connects the chart's note and note template commands to the functions that read and write them.
 * Reading handlers get a Connection; writing handlers get a Writer and pass on its app context and
 * pool, so the called function opens the transaction and the handler must not. Plain note lists go
 * through one helper that picks the answer's shape, while a search returns its matches directly.
 */
#include "domains/clinical/records_commands.hpp"

#include <variant>


#include "core/ids.hpp"
#include "domains/clinical/record_template.hpp"
#include "domains/clinical/records.hpp"
#include "gateway/common.hpp"

namespace kalvoro::main {
namespace {

namespace records = db::records;
namespace templates = db::record_template;
using records::ClinicalRecord;

// Without `page` a list answers the whole array; with it, {"records": [...], "total": n}.
struct RecordPage {
  std::vector<ClinicalRecord> records;
  std::int64_t total = 0;
  KALVORO_JSON_RECORD(RecordPage, records, total)
};
using RecordList = std::variant<std::vector<ClinicalRecord>, RecordPage>;

// `query` (with `types`, the record types whose labels hold it) narrows the list to its matches, at
// most `limit`.
struct ListArgs {
  std::optional<std::string> template_id;
  std::optional<PageArg> page;
  std::optional<std::string> query;
  std::optional<std::int64_t> limit;
  std::optional<std::vector<std::string>> types;
  KALVORO_ARGS(ListArgs, template_id, page, query, limit, types)
};
struct PatientListArgs {
  std::string patient_id;
  std::optional<PageArg> page;
  KALVORO_ARGS(PatientListArgs, patient_id, page)
};
struct TrendArgs {
  std::vector<std::string> field_keys;
  KALVORO_ARGS(TrendArgs, field_keys)
};
struct CreateArgs {
  records::CreateRecordInput input;
  KALVORO_ARGS(CreateArgs, input)
};
struct UpdateArgs {
  std::string id;
  // An absent `template_id` or `field_values` keeps the stored one and null clears it. If either
  // is sent, the merged values are checked against the merged template, so changing only the
  // template can be refused because of values stored earlier.
  records::UpdateRecordInput input;
  KALVORO_ARGS(UpdateArgs, id, input)
};
struct SpecialtyArgs {
  std::optional<std::string> specialty;
  KALVORO_ARGS(SpecialtyArgs, specialty)
};
struct UpsertTemplateArgs {
  templates::UpsertRecordTemplateInput input;
  KALVORO_ARGS(UpsertTemplateArgs, input)
};

Result<RecordList> list(db::Connection& db, const records::RecordFilter& filter, const std::optional<PageArg>& page) {
  if (!page) {
    ASSIGN_OR_RETURN(auto rows, records::list_records(db, filter));
    return RecordList{std::move(rows)};
  }
  RETURN_IF_ERROR(check_page(*page, records::kMaxPageLimit));
  ASSIGN_OR_RETURN(auto rows, records::list_records(db, filter, records::PageRequest{page->offset, page->limit}));
  // The count uses the same filter but no page: with 60 notes, offset 50 and limit 25, `records`
  // holds 10 and `total` is 60.
  ASSIGN_OR_RETURN(auto total, records::count_records(db, filter));
  return RecordList{RecordPage{std::move(rows), total}};
}

}  // namespace

void register_record_commands(CommandRegistry& registry) {
  registry.command("get_records", [](db::Connection& db, ListArgs a) -> Result<RecordList> {
    // The filter's members are patient, then template, both optional strings, so swapping them
    // would still compile.
    const records::RecordFilter filter{std::nullopt, a.template_id};
    // Runs before the branch because each path ignores some arguments: a search never reads
    // `page`, and a plain list never reads `limit` or `types`.
    RETURN_IF_ERROR(check_search(a.query, a.limit, a.page.has_value(), a.types.has_value()));
    if (!a.query) return list(db, filter, a.page);
    ASSIGN_OR_RETURN(auto found, records::search_records(
                                     db, filter, {*a.query, a.types.value_or(std::vector<std::string>{})}, a.limit));
    return RecordList{std::move(found)};
  });
  registry.command("get_records_by_patient", [](db::Connection& db, PatientListArgs a) {
    return list(db, records::RecordFilter{a.patient_id, std::nullopt}, a.page);
  });
  registry.command("get_record", [](db::Connection& db, IdArgs a) { return records::get_record(db, a.id); });
  registry.command("get_patients_with_trendable_values", [](db::Connection& db, TrendArgs a) {
    return records::patients_with_trendable_values(db, a.field_keys);
  });
  registry.command("create_record", [](Writer& w, CreateArgs a) {
    // The id is made here for each call, so sending the same input twice stores two notes.
    return records::create_record(w.app(), w.pool, a.input, new_uuid_v4(), w.now);
  });
  registry.command("update_record", [](Writer& w, UpdateArgs a) {
    return records::update_record(w.app(), w.pool, a.id, a.input, w.now);
  });
  registry.command("delete_record", [](Writer& w, IdArgs a) { return records::delete_record(w.app(), w.pool, a.id); });

  registry.command("list_record_templates", [](db::Connection& db, SpecialtyArgs a) {
    return templates::list_record_templates(db, a.specialty);
  });
  registry.command("upsert_record_template", [](Writer& w, UpsertTemplateArgs a) {
    // The new id is passed even when the input names an existing template, which is then rewritten
    // under its own id.
    return templates::upsert_record_template(w.app(), w.pool, a.input, new_uuid_v4(), w.now);
  });
  registry.command("delete_record_template", [](Writer& w, IdArgs a) {
    return templates::delete_record_template(w.app(), w.pool, a.id);
  });
}

}  // namespace kalvoro::main
