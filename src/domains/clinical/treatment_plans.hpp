#pragma once
// Treatment plan templates: a named, standard course of treatment with its milestones (the steps of
// the course) and its planned materials (the stock one application consumes), and how many more
// times the stock on hand allows the template to be applied.
//
// Every write, with the reads and checks it depends on, is one BEGIN IMMEDIATE transaction with its
// bookkeeping (version, field stamps, change-log and audit rows). Deleting a template that a live
// appointment plan uses retires it instead; a material cannot be removed while the template is on
// an open appointment, because releasing that appointment's reservations reads the materials.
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

namespace kalvoro {
struct AppContext;
}

namespace kalvoro::db::treatment_plans {

// `expected_sessions` is never stored below 1; `is_active` is 1 (active) or 0 (retired), any
// integer an update sends is kept.
#define KALVORO_TREATMENT_PLAN_TEMPLATE_FIELDS(F)    \
  F(Key, std::string, id)                            \
  F(Required, std::string, name)                     \
  F(Clearable, std::string, description)             \
  F(Clearable, std::string, diagnosis)               \
  F(Optional, std::int32_t, expected_sessions)       \
  F(Clearable, std::int32_t, estimated_duration_days) \
  F(Clearable, std::string, color)                   \
  F(Editable, std::int32_t, is_active)               \
  F(Clearable, std::string, notes)                   \
  F(FixedOpt, std::string, created_by)               \
  F(Created, std::string, created_at)                \
  F(Stamp, std::string, updated_at)

struct TreatmentPlanTemplate {
  KALVORO_ROW(TreatmentPlanTemplate, "treatment_plan_templates", KALVORO_TREATMENT_PLAN_TEMPLATE_FIELDS)
};
struct CreateTreatmentPlanTemplateInput {
  KALVORO_CREATE_INPUT(CreateTreatmentPlanTemplateInput, KALVORO_TREATMENT_PLAN_TEMPLATE_FIELDS)
};
struct UpdateTreatmentPlanTemplateInput {
  KALVORO_UPDATE_INPUT(UpdateTreatmentPlanTemplateInput, KALVORO_TREATMENT_PLAN_TEMPLATE_FIELDS)
};

// `updated_at` is kept by the write, never answered.
#define KALVORO_TEMPLATE_MILESTONE_FIELDS(F) \
  F(Key, std::string, id)                    \
  F(Fixed, std::string, template_id)         \
  F(Required, std::string, title)            \
  F(Clearable, std::string, description)    \
  F(Clearable, std::int32_t, day_offset)     \
  F(Optional, std::int32_t, order_index)     \
  F(Created, std::string, created_at)

struct TemplateMilestone {
  KALVORO_ROW(TemplateMilestone, "treatment_template_milestones", KALVORO_TEMPLATE_MILESTONE_FIELDS)
};
struct CreateTemplateMilestoneInput {
  KALVORO_CREATE_INPUT(CreateTemplateMilestoneInput, KALVORO_TEMPLATE_MILESTONE_FIELDS)
};
struct UpdateTemplateMilestoneInput {
  KALVORO_UPDATE_INPUT(UpdateTemplateMilestoneInput, KALVORO_TEMPLATE_MILESTONE_FIELDS)
};

// A planned material as answered: with its item's name, unit and free stock (stock minus reserved,
// negative when more is reserved than held).
#define KALVORO_TEMPLATE_MATERIAL_FIELDS(F)    \
  F(Key, std::string, id)                      \
  F(Fixed, std::string, template_id)           \
  F(Fixed, std::string, inventory_item_id)     \
  F(Output, std::string, item_name)            \
  F(Output, std::string, item_unit)            \
  F(Required, double, planned_quantity)        \
  F(Output, double, available_stock)           \
  F(Clearable, std::string, notes)             \
  F(Created, std::string, created_at)

struct TemplateMaterial {
  KALVORO_ROW(TemplateMaterial, "treatment_template_materials", KALVORO_TEMPLATE_MATERIAL_FIELDS)
};
struct AddTemplateMaterialInput {
  KALVORO_CREATE_INPUT(AddTemplateMaterialInput, KALVORO_TEMPLATE_MATERIAL_FIELDS)
};
struct UpdateTemplateMaterialInput {
  KALVORO_UPDATE_INPUT(UpdateTemplateMaterialInput, KALVORO_TEMPLATE_MATERIAL_FIELDS)
};

struct TreatmentPlanTemplateDetail {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> diagnosis;
  std::int32_t expected_sessions = 1;
  std::optional<std::int32_t> estimated_duration_days;
  std::optional<std::string> color;
  std::int32_t is_active = 1;
  std::optional<std::string> notes;
  std::optional<std::string> created_by;
  std::string created_at;
  std::string updated_at;
  std::vector<TemplateMilestone> milestones;
  std::vector<TemplateMaterial> materials;
  std::int64_t capacity_applications = -1;
  KALVORO_JSON_RECORD(TreatmentPlanTemplateDetail, id, name, description, diagnosis, expected_sessions,
                      estimated_duration_days, color, is_active, notes, created_by, created_at, updated_at,
                      milestones, materials, capacity_applications)
};

// ---- Capacity --------------------------------------------------------------------------------

Result<std::int64_t> treatment_template_capacity(Connection& db, std::string_view template_id);

// ---- Templates -------------------------------------------------------------------------------

// Live templates by name (ASCII letters without regard to case), retired ones only when asked.
Result<std::vector<TreatmentPlanTemplateDetail>> list_treatment_plan_templates(Connection& db, bool include_inactive);
// A live template, retired or not; none for an unknown or deleted id.
Result<std::optional<TreatmentPlanTemplateDetail>> get_treatment_plan_template(Connection& db, std::string_view id);
Result<std::int64_t> count_active_treatment_plan_templates(Connection& db);

Result<TreatmentPlanTemplate> create_treatment_plan_template(const AppContext& ctx, const PoolHandle& pool,
                                                             const CreateTreatmentPlanTemplateInput& input,
                                                             std::string id, std::string now);
Result<TreatmentPlanTemplate> update_treatment_plan_template(const AppContext& ctx, const PoolHandle& pool,
                                                             std::string_view id,
                                                             const UpdateTreatmentPlanTemplateInput& input,
                                                             std::string now);
// Retires the template (is_active 0) while a live appointment plan uses it, else deletes it.
Status delete_treatment_plan_template(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                                      std::string now);

// ---- Milestones and materials ----------------------------------------------------------------

Result<TemplateMilestone> add_template_milestone(const AppContext& ctx, const PoolHandle& pool,
                                                 const CreateTemplateMilestoneInput& input, std::string id,
                                                 std::string now);
Result<TemplateMilestone> update_template_milestone(const AppContext& ctx, const PoolHandle& pool,
                                                    std::string_view id, const UpdateTemplateMilestoneInput& input,
                                                    std::string now);
Status delete_template_milestone(const AppContext& ctx, const PoolHandle& pool, std::string_view id);

// Nothing, or the refusal of a quantity that is not a positive, finite number.
std::optional<std::string> validate_planned_quantity(double quantity);

Result<TemplateMaterial> add_template_material(const AppContext& ctx, const PoolHandle& pool,
                                               const AddTemplateMaterialInput& input, std::string id,
                                               std::string now);
Status update_template_material(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                                const UpdateTemplateMaterialInput& input, std::string now);
// Refused while the template is on an appointment that is still open.
Status delete_template_material(const AppContext& ctx, const PoolHandle& pool, std::string_view id);

}  // namespace kalvoro::db::treatment_plans
