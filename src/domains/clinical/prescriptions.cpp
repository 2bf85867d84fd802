/*
 * Reads and writes prescription templates with their medication lines, and works out how many
 * fills the linked stock allows. Listing and fetching go through details, which reads the lines of
 * the requested templates in one query, groups them by template id and adds the capacity. Adding
 * or changing a line checks the input before a transaction is opened. Each write then changes the
 * row, notes the change through the same WriteTransaction and commits last, so an error on the way
 * returns before the commit.
 */
#include "domains/clinical/prescriptions.hpp"

#include <cmath>
#include <map>

#include <fmt/format.h>

#include "core/number_bounds.hpp"
#include "core/app_context.hpp"
#include "store/record.hpp"
#include "sync/write_path.hpp"
#include "domains/clinical/template_rows.hpp"
#include "domains/inventory/template_stock.hpp"

namespace kalvoro::db::prescriptions {

namespace {

constexpr std::string_view kTemplates = "prescription_templates";
constexpr std::string_view kItems = "prescription_template_items";

using ItemRow = template_stock::StockLine<PrescriptionTemplateItem>;

// Live lines with their stock item, for the lines `scope` selects, in list order.
Result<std::vector<ItemRow>> read_items(Connection& db, std::string_view scope, std::optional<std::string_view> bound,
                                        bool live_only = true) {
  // Lines that share an order_index, such as the default 0, fall back to created_at and then id,
  // so their order stays the same between reads.
  return template_stock::read_lines<PrescriptionTemplateItem>(
      db, {.where = scope, .order_by = "l.template_id, l.order_index, l.created_at, l.id", .bound = bound, .live_only = live_only});
}

// linked counts the lines that name a stock item, while live holds just those whose item exists
// and is live. With one unlinked line, one on a live item and one on a deleted item, linked is 2
// and live has one entry, so the two counts show that an item is gone. A missing quantity is
// passed on as 0.
std::int64_t capacity_of(const std::vector<const ItemRow*>& rows) {
  std::vector<template_stock::StockUse> live;
  std::int64_t linked = 0;
  for (const auto* r : rows) {
    if (!r->line.inventory_item_id) continue;
    ++linked;
    if (r->item_exists && r->item_live)
      live.push_back({r->line.quantity_per_dispense.value_or(0), r->in_stock, r->reserved});
  }
  return template_stock::stock_capacity(live, linked);
}

PrescriptionTemplateDetail detail_of(PrescriptionTemplate t) {
  PrescriptionTemplateDetail d;
  d.id = std::move(t.id);
  d.name = std::move(t.name);
  d.description = std::move(t.description);
  d.diagnosis = std::move(t.diagnosis);
  d.is_active = t.is_active.value_or(0);
  d.notes = std::move(t.notes);
  d.created_by = std::move(t.created_by);
  d.created_at = std::move(t.created_at);
  d.updated_at = std::move(t.updated_at);
  return d;
}

// Yields one entry for each template, in the order given. scope must select the lines of those
// same templates: one whose lines it misses gets an empty list and the capacity of a template
// without links.
Result<std::vector<PrescriptionTemplateDetail>> details(Connection& db, std::vector<PrescriptionTemplate> templates,
                                                        std::string_view scope,
                                                        std::optional<std::string_view> template_id) {
  ASSIGN_OR_RETURN(auto rows, read_items(db, scope, template_id));
  std::map<std::string, std::vector<const ItemRow*>, std::less<>> rows_of;
  // The map holds pointers into rows, so rows must not grow or go away before the last template is
  // built.
  for (const auto& r : rows) rows_of[r.line.template_id].push_back(&r);
  std::vector<PrescriptionTemplateDetail> out;
  out.reserve(templates.size());
  for (auto& t : templates) {
    auto d = detail_of(std::move(t));
    std::vector<const ItemRow*> lines;
    if (auto it = rows_of.find(d.id); it != rows_of.end()) lines = it->second;
    for (const auto* r : lines) d.items.push_back(r->line);
    d.capacity_fills = capacity_of(lines);
    out.push_back(std::move(d));
  }
  return out;
}

// One code point of UTF-8 text at `i` (advancing it); an ill-formed byte reads as itself.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
  // A sequence cut off by the end of the text would be read past its end, so its first byte is
  // taken alone.
  if (i + extra >= s.size()) extra = 0;
  // The mask strips the length bits and each further byte adds six bits. For E2 80 83 the mask is
  // 0x0F, so cp goes from 0x2 to 0x80 and then to 0x2003, the em space.
  char32_t cp = extra == 0 ? b : b & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += 1 + extra;
  return cp;
}

// U+200B, the zero-width space, lies just past the 0x2000 to 0x200A range, so a text made of it
// does not count as blank.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Empty text is blank too, as the loop does not run.
bool blank(std::string_view s) {
  for (std::size_t i = 0; i < s.size();)
    if (!is_unicode_space(next_code_point(s, i))) return false;
  return true;
}

std::optional<std::string> validate_quantity(double quantity) {
  // NaN compares false with every number, so the test against 0 alone would let it through.
  if (!std::isfinite(quantity) || quantity <= 0) return std::string("quantity_per_dispense must be greater than 0");
  return above_bound(quantity, kMaxCount, "quantity_per_dispense");
}

}  // namespace

// ---- Templates -------------------------------------------------------------------------------

Result<std::vector<PrescriptionTemplateDetail>> list_prescription_templates(Connection& db, bool include_inactive) {
  // One filter serves both queries, so lines are read for the same templates that the list holds.
  const std::string filter = template_rows::live_filter(include_inactive);
  ASSIGN_OR_RETURN(auto templates, template_rows::read_live<PrescriptionTemplate>(db, kTemplates, filter));
  const std::string scope =
      fmt::format("l.template_id IN (SELECT id FROM prescription_templates WHERE {})", filter);
  return details(db, std::move(templates), scope, std::nullopt);
}

Result<std::optional<PrescriptionTemplateDetail>> get_prescription_template(Connection& db, std::string_view id) {
  ASSIGN_OR_RETURN(auto row, template_rows::read_live_by_id<PrescriptionTemplate>(db, kTemplates, id));
  if (!row) return std::optional<PrescriptionTemplateDetail>{};
  std::vector<PrescriptionTemplate> one{std::move(*row)};
  ASSIGN_OR_RETURN(auto out, details(db, std::move(one), "l.template_id = ?", id));
  return std::optional<PrescriptionTemplateDetail>{std::move(out.front())};
}

Result<PrescriptionTemplate> create_prescription_template(const AppContext& ctx, const PoolHandle& pool,
                                                          const CreatePrescriptionTemplateInput& input, std::string id,
                                                          std::string now) {
  auto t = record::from_input<PrescriptionTemplate>(input);
  t.id = std::move(id);
  t.is_active = 1;
  t.created_at = now;
  t.updated_at = std::move(now);
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  RETURN_IF_ERROR(insert_record(tx.db(), t));
  RETURN_IF_ERROR(tx.created(kTemplates, t.id,
                             json::Json{{"name", t.name},
                                        {"description", json::encode(t.description)},
                                        {"diagnosis", json::encode(t.diagnosis)},
                                        {"notes", json::encode(t.notes)},
                                        {"created_by", json::encode(t.created_by)}}));
  RETURN_IF_ERROR(tx.commit());
  return t;
}

Result<PrescriptionTemplate> update_prescription_template(const AppContext& ctx, const PoolHandle& pool,
                                                          std::string_view id,
                                                          const UpdatePrescriptionTemplateInput& input,
                                                          std::string now) {
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  // Read inside the transaction, because the whole merged row is written back and a change made in
  // between would be lost.
  ASSIGN_OR_RETURN(auto t, template_rows::read_by_id<PrescriptionTemplate>(tx.db(), kTemplates, id));
  record::merge_update(t, input);
  t.updated_at = std::move(now);
  RETURN_IF_ERROR(update_record(tx.db(), t));
  RETURN_IF_ERROR(tx.updated(kTemplates, t.id, record::supplied_fields(input)));
  RETURN_IF_ERROR(tx.commit());
  return t;
}

Result<DeleteOutcome> delete_prescription_template(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                                                   std::string now) {
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  ASSIGN_OR_RETURN(auto retired, template_rows::delete_or_retire(tx, kTemplates, "appointment_prescriptions", id, now));
  RETURN_IF_ERROR(tx.commit());
  return DeleteOutcome{retired};
}

// ---- Medication lines and fill capacity ------------------------------------------------------

std::optional<std::string> validate_medication_fields(const std::optional<std::string>& medication_name,
                                                      const std::optional<std::string>& dosage,
                                                      const std::optional<std::string>& frequency) {
  // Absent values pass, so an update may leave a field out. The order here decides which message
  // comes first: with dosage and frequency both blank, the answer is "dosage cannot be empty".
  const std::pair<std::string_view, const std::optional<std::string>*> fields[] = {
      {"medication_name", &medication_name}, {"dosage", &dosage}, {"frequency", &frequency}};
  for (const auto& [name, value] : fields)
    if (*value && blank(**value)) return fmt::format("{} cannot be empty", name);
  return std::nullopt;
}

Result<std::int64_t> prescription_template_capacity(Connection& db, std::string_view template_id) {
  // The template itself is not looked up, so an unknown id gives the same answer as a template
  // with no linked line.
  ASSIGN_OR_RETURN(auto rows, read_items(db, "l.template_id = ?", template_id));
  std::vector<const ItemRow*> ptrs;
  for (const auto& r : rows) ptrs.push_back(&r);
  return capacity_of(ptrs);
}

Result<PrescriptionTemplateItem> add_prescription_template_item(const AppContext& ctx, const PoolHandle& pool,
                                                                const CreatePrescriptionTemplateItemInput& input,
                                                                std::string id, std::string now) {
  auto item = record::from_input<PrescriptionTemplateItem>(input);
  if (!item.quantity_per_dispense) item.quantity_per_dispense = 1.0;
  if (auto bad = validate_quantity(*item.quantity_per_dispense)) return fail(*bad);
  if (auto bad = validate_medication_fields(item.medication_name, item.dosage, item.frequency)) return fail(*bad);
  item.id = std::move(id);
  // A missing or negative count becomes 0.
  item.refills_allowed = std::max<std::int32_t>(item.refills_allowed.value_or(0), 0);
  if (!item.order_index) item.order_index = 0;
  item.created_at = now;
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  RETURN_IF_ERROR(insert_record(tx.db(), item));
  // The item record has no updated_at field, so the column is set separately and the value is
  // added to the noted change below.
  RETURN_IF_ERROR(template_rows::set_updated_at(tx.db(), kItems, item.id, now));
  auto change = json::encode(item);
  // These three belong to the stock item, not to the line, so they are taken out of the line's
  // change.
  change.erase("item_name");
  change.erase("item_unit");
  change.erase("available_stock");
  change["updated_at"] = now;
  RETURN_IF_ERROR(tx.created(kItems, item.id, change));
  ASSIGN_OR_RETURN(auto rows, read_items(tx.db(), "l.id = ?", std::string_view(item.id), false));
  RETURN_IF_ERROR(tx.commit());
  if (rows.empty()) return fail(std::string(kNoRowsError), ErrorKind::NotFound);
  return std::move(rows.front().line);
}

Status update_prescription_template_item(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                                         const UpdatePrescriptionTemplateItemInput& input, std::string now) {
  // No defaults are filled in on an update, since they would replace stored values in the merge.
  if (input.quantity_per_dispense)
    if (auto bad = validate_quantity(*input.quantity_per_dispense)) return fail(*bad);
  if (auto bad = validate_medication_fields(input.medication_name, input.dosage, input.frequency)) return fail(*bad);
  // The limit is applied to a copy that feeds both the row and the bookkeeping, so a count of -3
  // is stored and noted as 0.
  auto written = input;
  if (written.refills_allowed) written.refills_allowed = std::max<std::int32_t>(*written.refills_allowed, 0);
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  ASSIGN_OR_RETURN(auto stored, template_rows::read_by_id<PrescriptionTemplateItem>(tx.db(), kItems, id));
  record::merge_update(stored, written);
  RETURN_IF_ERROR(update_record(tx.db(), stored));
  RETURN_IF_ERROR(template_rows::set_updated_at(tx.db(), kItems, id, now));
  RETURN_IF_ERROR(tx.updated(kItems, id, record::supplied_fields(written)));
  return tx.commit();
}

Status delete_prescription_template_item(const AppContext& ctx, const PoolHandle& pool, std::string_view id) {
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  // The count covers the whole template: one live issued prescription blocks the removal of each
  // of its lines. Rows whose is_deleted is null count as live. A line already deleted joins
  // nothing, so the count is 0 and the call goes on. Counting inside the transaction keeps a
  // prescription from being issued between the check and the removal.
  ASSIGN_OR_RETURN(auto issued,
                   query_scalar<std::int64_t>(
                       tx.db(),
                       "SELECT COUNT(*) FROM appointment_prescriptions ap "
                       "JOIN prescription_template_items pti ON pti.template_id = ap.template_id "
                       "WHERE pti.id = ? AND (ap.is_deleted = 0 OR ap.is_deleted IS NULL) "
                       "AND (pti.is_deleted = 0 OR pti.is_deleted IS NULL)",
                       0, id));
  if (issued > 0)
    return fail(fmt::format("Cannot remove this medication: its template is attached to {} active appointment(s). "
                            "Detach those prescriptions first.",
                            issued));
  RETURN_IF_ERROR(tx.deleted(kItems, id));
  return tx.commit();
}

}  // namespace kalvoro::db::prescriptions
