#include "domains/clinical/records.hpp"

#include <fmt/format.h>

#include "core/app_context.hpp"
#include "store/record.hpp"
#include "domains/clinical/record_template.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::db::records {

namespace {

constexpr std::string_view kLive = "(is_deleted = 0 OR is_deleted IS NULL)";

// Each list walks one of these in its order, so a page never sorts the table.
constexpr std::string_view kIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_records_created_order ON records(created_at, id)",
    "CREATE INDEX IF NOT EXISTS idx_records_patient_created ON records(patient_id, created_at, id)",
    "CREATE INDEX IF NOT EXISTS idx_records_template_created ON records(template_id, created_at, id)",
    // The list's total: the live notes counted on an index, never the notes read.
    "CREATE INDEX IF NOT EXISTS idx_records_removed ON records(is_deleted)",
};

// `counting`: the statement counts the list, and an unfiltered count is answered by the index of
// removals alone. A page never seeks that index (`+`): it walks the one in its order instead, rather
// than collect every live row to sort them.
std::string where(const RecordFilter& f, bool counting = false) {
  std::string w(counting ? kLive : std::string_view("(+is_deleted = 0 OR +is_deleted IS NULL)"));
  if (f.patient_id) w += " AND patient_id = ?";
  if (f.template_id) w += " AND template_id = ?";
  return w;
}

void bind_filter(Statement& st, const RecordFilter& f, int& index) {
  if (f.patient_id) st.bind(index++, *f.patient_id);
  if (f.template_id) st.bind(index++, *f.template_id);
}

// Recorded values are checked against the fields of the template they were entered in (a retired
// template still has its fields). Values without a template are stored exactly as received, never
// parsed: there is nothing to check them against.
Status check_values(Connection& db, const std::optional<std::string>& template_id,
                    const std::optional<std::string>& field_values) {
  if (!field_values || !template_id) return ok();
  ASSIGN_OR_RETURN(auto tmpl, record_template::get_record_template(db, *template_id));
  if (!tmpl) return fail(fmt::format("The template of this note was not found ({}).", *template_id));
  auto fields = record_template::parse_template_fields(tmpl->fields);
  if (!fields) return fail(fmt::format("The template of this note cannot be read: {}", fields.error()));
  return record_template::check_field_values(*fields, *field_values);
}

}  // namespace

Result<ClinicalRecord> create_record(const AppContext& ctx, const PoolHandle& pool, const CreateRecordInput& in,
                                     std::string id, std::string now) {
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  RETURN_IF_ERROR(check_values(tx.db(), in.template_id, in.field_values));
  auto r = record::from_input<ClinicalRecord>(in);
  r.id = std::move(id);
  r.created_at = now;
  r.updated_at = std::move(now);
  RETURN_IF_ERROR(insert_record(tx.db(), r));
  RETURN_IF_ERROR(tx.created("records", r.id, json::encode(r)));
  RETURN_IF_ERROR(tx.commit());
  return r;
}

Result<ClinicalRecord> update_record(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                                     const UpdateRecordInput& in, std::string now) {
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  // Read inside the transaction, so a concurrent edit or delete cannot slip between read and write.
  ASSIGN_OR_RETURN(auto stored, get_record(tx.db(), id));
  if (!stored) return fail(std::string(kRecordNotFound));
  ClinicalRecord r = std::move(*stored);
  record::merge_update(r, in);
  // Values already stored stay as they are unless the template or the values change.
  if (!in.template_id.absent() || !in.field_values.absent())
    RETURN_IF_ERROR(check_values(tx.db(), r.template_id, r.field_values));
  r.updated_at = std::move(now);
  RETURN_IF_ERROR(update_record(tx.db(), r));
  RETURN_IF_ERROR(tx.updated("records", r.id, json::encode(r)));
  RETURN_IF_ERROR(tx.commit());
  return r;
}

Status delete_record(const AppContext& ctx, const PoolHandle& pool, std::string_view id) {
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  RETURN_IF_ERROR(tx.deleted("records", id));
  return tx.commit();
}

Result<std::optional<ClinicalRecord>> get_record(Connection& db, std::string_view id) {
  return query_record<ClinicalRecord>(
      db, fmt::format("SELECT {} FROM records WHERE id = ? AND {}", record_columns<ClinicalRecord>(), kLive), id);
}

Result<std::vector<ClinicalRecord>> list_records(Connection& db, const RecordFilter& filter,
                                                 const std::optional<PageRequest>& page) {
  std::string sql = fmt::format("SELECT {} FROM records WHERE {} ORDER BY created_at DESC, id DESC",
                                record_columns<ClinicalRecord>(), where(filter));
  if (page) sql += " LIMIT ? OFFSET ?";
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(sql));
  int index = 1;
  bind_filter(st, filter, index);
  if (page) {
    st.bind(index++, page->limit);
    st.bind(index++, page->offset);
  }
  return read_records<ClinicalRecord>(st);
}

Result<std::int64_t> count_records(Connection& db, const RecordFilter& filter) {
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(fmt::format("SELECT COUNT(*) FROM records WHERE {}", where(filter, true))));
  int index = 1;
  bind_filter(st, filter, index);
  ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return std::int64_t{0};
  std::int64_t n = 0;
  RETURN_IF_ERROR(read_column(st, 0, n));
  return n;
}

Result<std::vector<std::string>> patients_with_trendable_values(Connection& db,
                                                                const std::vector<std::string>& field_keys) {
  if (field_keys.empty()) return std::vector<std::string>{};
  if (field_keys.size() > kMaxTrendKeys)
    return fail(fmt::format("At most {} field keys can be asked for at once (got {}).", kMaxTrendKeys,
                            field_keys.size()));
  std::string marks;
  for (std::size_t i = 0; i < field_keys.size(); ++i) marks += i ? ", ?" : "?";
  // A text counts when it reads as a number other than 0 or holds a digit: the conversion alone
  // cannot tell "0" from "abc".
  const std::string sql = fmt::format(
      "SELECT DISTINCT r.patient_id FROM records r, json_each(r.field_values) je "
      "WHERE (r.is_deleted = 0 OR r.is_deleted IS NULL) AND r.field_values IS NOT NULL AND json_valid(r.field_values) "
      "AND je.key IN ({}) AND (je.type IN ('integer', 'real') OR (je.type = 'text' AND TRIM(je.value, ' ') <> '' "
      "AND (CAST(TRIM(je.value, ' ') AS REAL) <> 0.0 OR TRIM(je.value, ' ') GLOB '*[0-9]*')))",
      marks);
  ASSIGN_OR_RETURN(auto st, db.prepare(sql));
  for (std::size_t i = 0; i < field_keys.size(); ++i) st.bind(static_cast<int>(i + 1), field_keys[i]);
  std::vector<std::string> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return out;
    out.push_back(st.text(0));
  }
}

const search::IndexDef& record_search_index() {
  static const search::IndexDef index{
      "record_search", "records", "concat_ws(char(10), {0}.title, {0}.record_type)", {"title", "record_type"}, {},
      "title and type"};
  return index;
}

Result<std::vector<ClinicalRecord>> search_records(Connection& db, const RecordFilter& filter,
                                                   const RecordSearch& s, std::optional<std::int64_t> limit) {
  search::ListShape list;
  list.table = "records";
  list.alias = "r";
  list.select = record_columns<ClinicalRecord>("r");
  list.where = where(filter);
  if (filter.patient_id) list.where_binds.push_back(*filter.patient_id);
  if (filter.template_id) list.where_binds.push_back(*filter.template_id);
  list.order = "r.created_at DESC, r.id DESC";
  list.walk_index = filter.patient_id    ? "idx_records_patient_created"
                    : filter.template_id ? "idx_records_template_created"
                                         : "idx_records_created_order";
  search::TextSearch text{.query = s.query, .fields = {"r.title", "r.record_type"}, .codes = {{"r.record_type", s.types}}};
  ASSIGN_OR_RETURN(auto st, search::search_statement(db, record_search_index(), list, text, limit));
  return read_records<ClinicalRecord>(st);
}

Status install_record_indexes(const PoolHandle& pool) {
  auto conn = pool->acquire();
  if (!conn) return fail(conn.error());
  for (auto sql : kIndexes) RETURN_IF_ERROR(conn->get().execute(sql));
  RETURN_IF_ERROR(conn->get().execute("CREATE INDEX IF NOT EXISTS idx_records_type ON records(record_type)"));
  return search::install_index(conn->get(), record_search_index());
}

}  // namespace kalvoro::db::records
