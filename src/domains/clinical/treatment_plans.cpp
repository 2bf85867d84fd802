/*
 * Stores treatment plan templates with their milestones and materials, and works out a template's
 * capacity from the stock of its materials. Full reads go through details, which fetches the child
 * rows in two queries and hands them out to their templates. Every write follows one path: begin a
 * WriteTransaction, change the row and report the change through created, updated or deleted, then
 * commit. The report has to come before the commit, and an early return on an error leaves the
 * transaction uncommitted. Ids and times come from the caller.
 */
#include "domains/clinical/treatment_plans.hpp"

#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "core/number_bounds.hpp"
#include "core/app_context.hpp"
#include "store/record.hpp"
#include "sync/write_path.hpp"
#include "domains/clinical/template_rows.hpp"
#include "domains/inventory/template_stock.hpp"

namespace kalvoro::db::treatment_plans {

namespace {

// These names are used both to build SQL and to report changes, so they must match the real table
// names.
constexpr std::string_view kTemplates = "treatment_plan_templates";
constexpr std::string_view kMilestones = "treatment_template_milestones";
constexpr std::string_view kMaterials = "treatment_template_materials";

using MaterialRow = template_stock::StockLine<TemplateMaterial>;

// Live materials with their item, for one template or for the templates `scope` selects, in list order.
Result<std::vector<MaterialRow>> read_materials(Connection& db, std::string_view scope,
                                                std::optional<std::string_view> template_id) {
  // The alias l in the order clause is the material line; a scope may use it too. When template_id
  // is given, the scope must hold one ? for it, whatever column that ? is compared with.
  return template_stock::read_lines<TemplateMaterial>(
      db, {.where = scope, .order_by = "l.template_id, l.created_at, l.id", .bound = template_id});
}

// Only lines whose item exists and is live count as stock uses, but the full number of lines is
// passed along as well. With 3 lines and one deleted item, stock_capacity gets 2 uses and the
// count 3, so it can tell that a material is lacking.
std::int64_t capacity_of(const std::vector<const MaterialRow*>& rows) {
  std::vector<template_stock::StockUse> live;
  for (const auto* r : rows)
    if (r->item_exists && r->item_live) live.push_back({r->line.planned_quantity, r->in_stock, r->reserved});
  return template_stock::stock_capacity(live, static_cast<std::int64_t>(rows.size()));
}

// The scope is SQL text placed in the WHERE clause, so it must be built from code and never from
// input.
Result<std::vector<TemplateMilestone>> read_milestones(Connection& db, std::string_view scope,
                                                       std::optional<std::string_view> template_id) {
  ASSIGN_OR_RETURN(auto st, db.prepare(fmt::format(
                                "SELECT {} FROM treatment_template_milestones WHERE (is_deleted = 0 OR is_deleted IS "
                                "NULL) AND {} ORDER BY template_id, order_index, created_at, id",
                                record_columns<TemplateMilestone>(), scope)));
  // The scope's ? is the only placeholder in the statement, hence index 1. Without an id the scope
  // must contain none.
  if (template_id) st.bind(1, *template_id);
  return read_records<TemplateMilestone>(st);
}

// Takes the template by value and moves its strings out. Milestones, materials and capacity stay
// unset here; details fills them in.
TreatmentPlanTemplateDetail detail_of(TreatmentPlanTemplate t) {
  TreatmentPlanTemplateDetail d;
  d.id = std::move(t.id);
  d.name = std::move(t.name);
  d.description = std::move(t.description);
  d.diagnosis = std::move(t.diagnosis);
  // A missing session count reads as 1, the same floor that create and update apply.
  d.expected_sessions = t.expected_sessions.value_or(1);
  d.estimated_duration_days = t.estimated_duration_days;
  d.color = std::move(t.color);
  // A missing flag reads as inactive, which agrees with the SQL filter: NULL does not satisfy
  // is_active = 1.
  d.is_active = t.is_active.value_or(0);
  d.notes = std::move(t.notes);
  d.created_by = std::move(t.created_by);
  d.created_at = std::move(t.created_at);
  d.updated_at = std::move(t.updated_at);
  return d;
}

// The templates with their lists, reading every list once for all of them.
Result<std::vector<TreatmentPlanTemplateDetail>> details(Connection& db, std::vector<TreatmentPlanTemplate> templates,
                                                         std::string_view scope,
                                                         std::optional<std::string_view> template_id) {
  ASSIGN_OR_RETURN(auto milestones, read_milestones(db, scope, template_id));
  ASSIGN_OR_RETURN(auto materials, read_materials(db, scope, template_id));
  std::map<std::string, std::vector<TemplateMilestone>, std::less<>> milestones_of;
  // Rows arrive in list order and are appended one by one, so each template's group keeps that
  // order.
  for (auto& m : milestones) milestones_of[m.template_id].push_back(std::move(m));
  std::map<std::string, std::vector<const MaterialRow*>, std::less<>> materials_of;
  // These pointers refer to elements of materials, which must not grow or go away before the loop
  // below has finished.
  for (const auto& m : materials) materials_of[m.line.template_id].push_back(&m);

  std::vector<TreatmentPlanTemplateDetail> out;
  out.reserve(templates.size());
  for (auto& t : templates) {
    auto d = detail_of(std::move(t));
    // Moving the group out is fine because each template id comes up once in the loop.
    if (auto it = milestones_of.find(d.id); it != milestones_of.end()) d.milestones = std::move(it->second);
    std::vector<const MaterialRow*> rows;
    if (auto it = materials_of.find(d.id); it != materials_of.end()) rows = it->second;
    // A line whose item row is gone is left out of the list shown, yet it stays in rows and so
    // still counts in the capacity below. A line whose item is only marked deleted is shown but
    // adds no stock.
    for (const auto* r : rows)
      if (r->item_exists) d.materials.push_back(r->line);
    d.capacity_applications = capacity_of(rows);
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

// ---- Capacity --------------------------------------------------------------------------------


Result<std::int64_t> treatment_template_capacity(Connection& db, std::string_view template_id) {
  // Does not check that the template exists; an unknown id simply gives an empty list of lines.
  ASSIGN_OR_RETURN(auto rows, read_materials(db, "l.template_id = ?", template_id));
  std::vector<const MaterialRow*> ptrs;
  for (const auto& r : rows) ptrs.push_back(&r);
  return capacity_of(ptrs);
}

// ---- Templates -------------------------------------------------------------------------------

Result<std::vector<TreatmentPlanTemplateDetail>> list_treatment_plan_templates(Connection& db, bool include_inactive) {
  const std::string filter = template_rows::live_filter(include_inactive);
  ASSIGN_OR_RETURN(auto templates, template_rows::read_live<TreatmentPlanTemplate>(db, kTemplates, filter));
  // The same filter picks the templates and the children, so no lists are read for templates left
  // out. Inside the subquery is_deleted and is_active belong to the templates table, not to the
  // child table around it.
  const std::string scope = fmt::format("template_id IN (SELECT id FROM treatment_plan_templates WHERE {})", filter);
  return details(db, std::move(templates), scope, std::nullopt);
}

// A missing or deleted template gives an empty optional, not an error; an inactive one is still
// returned.
Result<std::optional<TreatmentPlanTemplateDetail>> get_treatment_plan_template(Connection& db, std::string_view id) {
  ASSIGN_OR_RETURN(auto row, template_rows::read_live_by_id<TreatmentPlanTemplate>(db, kTemplates, id));
  if (!row) return std::optional<TreatmentPlanTemplateDetail>{};
  std::vector<TreatmentPlanTemplate> one{std::move(*row)};
  ASSIGN_OR_RETURN(auto out, details(db, std::move(one), "template_id = ?", id));
  // details returns one entry per template passed in, so front() exists.
  return std::optional<TreatmentPlanTemplateDetail>{std::move(out.front())};
}

// Spells out the same condition as live_filter(false); a change to what counts as active has to be
// made in both.
Result<std::int64_t> count_active_treatment_plan_templates(Connection& db) {
  return query_scalar<std::int64_t>(
      db, "SELECT COUNT(*) FROM treatment_plan_templates WHERE (is_deleted = 0 OR is_deleted IS NULL) AND is_active = 1",
      0);
}

Result<TreatmentPlanTemplate> create_treatment_plan_template(const AppContext& ctx, const PoolHandle& pool,
                                                             const CreateTreatmentPlanTemplateInput& input,
                                                             std::string id, std::string now) {
  auto t = record::from_input<TreatmentPlanTemplate>(input);
  t.id = std::move(id);
  // Missing, zero and negative counts all become 1, while 12 stays 12.
  t.expected_sessions = std::max<std::int32_t>(t.expected_sessions.value_or(1), 1);
  t.is_active = 1;
  t.created_at = now;
  t.updated_at = std::move(now);
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  RETURN_IF_ERROR(insert_record(tx.db(), t));
  // The reported change leaves out both timestamps but keeps the id, unlike the milestone report
  // below, which drops the id.
  auto change = json::encode(t);
  change.erase("created_at");
  change.erase("updated_at");
  RETURN_IF_ERROR(tx.created(kTemplates, t.id, change));
  RETURN_IF_ERROR(tx.commit());
  return t;
}

Result<TreatmentPlanTemplate> update_treatment_plan_template(const AppContext& ctx, const PoolHandle& pool,
                                                             std::string_view id,
                                                             const UpdateTreatmentPlanTemplateInput& input,
                                                             std::string now) {
  // Works on a copy so that the corrected count is both stored and reported: an input of 0 is
  // saved as 1 and reported as 1. An omitted count stays omitted.
  auto written = input;
  if (written.expected_sessions) written.expected_sessions = std::max<std::int32_t>(*written.expected_sessions, 1);
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  // Reading inside the transaction keeps the merge and the write on the same row state. An unknown
  // id ends here with NotFound, before anything is written.
  ASSIGN_OR_RETURN(auto t, template_rows::read_by_id<TreatmentPlanTemplate>(tx.db(), kTemplates, id));
  record::merge_update(t, written);
  t.updated_at = std::move(now);
  RETURN_IF_ERROR(update_record(tx.db(), t));
  RETURN_IF_ERROR(tx.updated(kTemplates, t.id, record::supplied_fields(written)));
  RETURN_IF_ERROR(tx.commit());
  return t;
}

Status delete_treatment_plan_template(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                                      std::string now) {
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  // Removes the template if no live appointment plan uses it, else marks it inactive. Which of the
  // two happened is not passed on; the caller gets only success or failure.
  RETURN_IF_ERROR(template_rows::delete_or_retire(tx, kTemplates, "appointment_treatment_plans", id, now));
  return tx.commit();
}

// ---- Milestones and materials ----------------------------------------------------------------

Result<TemplateMilestone> add_template_milestone(const AppContext& ctx, const PoolHandle& pool,
                                                 const CreateTemplateMilestoneInput& input, std::string id,
                                                 std::string now) {
  auto m = record::from_input<TemplateMilestone>(input);
  m.id = std::move(id);
  // Without an index the milestone gets 0 and sorts among the first, with created_at and then id
  // settling ties.
  if (!m.order_index) m.order_index = 0;
  m.created_at = now;
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  RETURN_IF_ERROR(insert_record(tx.db(), m));
  // Must follow the insert: it is an UPDATE by id and would match no row before it.
  RETURN_IF_ERROR(template_rows::set_updated_at(tx.db(), kMilestones, m.id, now));
  auto change = json::encode(m);
  change.erase("id");
  change.erase("created_at");
  RETURN_IF_ERROR(tx.created(kMilestones, m.id, change));
  RETURN_IF_ERROR(tx.commit());
  return m;
}

Result<TemplateMilestone> update_template_milestone(const AppContext& ctx, const PoolHandle& pool,
                                                    std::string_view id, const UpdateTemplateMilestoneInput& input,
                                                    std::string now) {
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  ASSIGN_OR_RETURN(auto m, template_rows::read_by_id<TemplateMilestone>(tx.db(), kMilestones, id));
  // Only the fields supplied in the input go into the report further down, not the whole merged
  // row.
  record::merge_update(m, input);
  RETURN_IF_ERROR(update_record(tx.db(), m));
  RETURN_IF_ERROR(template_rows::set_updated_at(tx.db(), kMilestones, m.id, now));
  RETURN_IF_ERROR(tx.updated(kMilestones, m.id, record::supplied_fields(input)));
  RETURN_IF_ERROR(tx.commit());
  return m;
}

// Has no check for plans in use, in contrast to the delete of a material.
Status delete_template_milestone(const AppContext& ctx, const PoolHandle& pool, std::string_view id) {
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  RETURN_IF_ERROR(tx.deleted(kMilestones, id));
  return tx.commit();
}

std::optional<std::string> validate_planned_quantity(double quantity) {
  // The isfinite test is needed for NaN, since NaN <= 0 is false and would pass the second test.
  // Fractions such as 0.5 are accepted.
  if (!std::isfinite(quantity) || quantity <= 0) return std::string("planned_quantity must be greater than 0");
  // An empty result means the quantity is valid; callers turn a returned text into their error.
  return above_bound(quantity, kMaxCount, "planned_quantity");
}

Result<TemplateMaterial> add_template_material(const AppContext& ctx, const PoolHandle& pool,
                                               const AddTemplateMaterialInput& input, std::string id,
                                               std::string now) {
  // Checked before the transaction begins, so a bad quantity costs no write.
  if (auto bad = validate_planned_quantity(input.planned_quantity)) return fail(*bad);
  auto m = record::from_input<TemplateMaterial>(input);
  m.id = std::move(id);
  m.created_at = now;
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  RETURN_IF_ERROR(insert_record(tx.db(), m));
  RETURN_IF_ERROR(template_rows::set_updated_at(tx.db(), kMaterials, m.id, now));
  RETURN_IF_ERROR(tx.created(kMaterials, m.id,
                             json::Json{{"template_id", m.template_id},
                                        {"inventory_item_id", m.inventory_item_id},
                                        {"planned_quantity", m.planned_quantity},
                                        {"notes", json::encode(m.notes)}}));
  // Reads the line back joined with its item, on the transaction's own connection, which sees the
  // new row before the commit.
  ASSIGN_OR_RETURN(auto rows, read_materials(tx.db(), "l.id = ?", std::string_view(m.id)));
  RETURN_IF_ERROR(tx.commit());
  if (rows.empty() || !rows.front().item_exists) return fail(std::string(kNoRowsError), ErrorKind::NotFound);
  return std::move(rows.front().line);
}

Status update_template_material(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                                const UpdateTemplateMaterialInput& input, std::string now) {
  // An omitted quantity is not checked, so an update of other fields passes without it.
  if (input.planned_quantity)
    if (auto bad = validate_planned_quantity(*input.planned_quantity)) return fail(*bad);
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  ASSIGN_OR_RETURN(auto stored, template_rows::read_by_id<TemplateMaterial>(tx.db(), kMaterials, id));
  record::merge_update(stored, input);
  RETURN_IF_ERROR(update_record(tx.db(), stored));
  RETURN_IF_ERROR(template_rows::set_updated_at(tx.db(), kMaterials, id, now));
  RETURN_IF_ERROR(tx.updated(kMaterials, id, record::supplied_fields(input)));
  return tx.commit();
}

Status delete_template_material(const AppContext& ctx, const PoolHandle& pool, std::string_view id) {
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  // Goes from the material to its template's plans and on to their appointments. Any status
  // outside the three listed counts as open, so a new closing status must be added here. With one
  // completed and one open appointment the count is 1 and the delete is refused.
  ASSIGN_OR_RETURN(auto open_plans,
                   query_scalar<std::int64_t>(
                       tx.db(),
                       "SELECT COUNT(*) FROM treatment_template_materials m "
                       "JOIN appointment_treatment_plans p ON p.template_id = m.template_id "
                       "JOIN appointments a ON a.id = p.appointment_id "
                       "WHERE m.id = ? AND (m.is_deleted = 0 OR m.is_deleted IS NULL) "
                       "AND (p.is_deleted = 0 OR p.is_deleted IS NULL) AND (a.is_deleted = 0 OR a.is_deleted IS NULL) "
                       "AND a.status NOT IN ('completed', 'cancelled', 'no-show')",
                       0, id));
  if (open_plans > 0)
    return fail(fmt::format("Cannot remove this material: its template is attached to {} active appointment(s). "
                            "Detach those treatment plans first so reservations release cleanly.",
                            open_plans));
  RETURN_IF_ERROR(tx.deleted(kMaterials, id));
  return tx.commit();
}

}  // namespace kalvoro::db::treatment_plans
