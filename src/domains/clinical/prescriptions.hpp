#pragma once
// Prescription templates: reusable prescriptions with their medication lines, and how many times
// the whole template can still be dispensed from the free stock of the lines linked to stock items.
// Lines without a link stand for medicines bought at an outside pharmacy.
//
// Every write, with the reads and checks it depends on, is one BEGIN IMMEDIATE transaction with its
// bookkeeping. Deleting a template that live issued prescriptions use retires it instead; a line
// cannot be removed while its template has live issued prescriptions.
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

namespace kalvoro::db::prescriptions {

#define KALVORO_PRESCRIPTION_TEMPLATE_FIELDS(F) \
  F(Key, std::string, id)                       \
  F(Required, std::string, name)                \
  F(Clearable, std::string, description)        \
  F(Clearable, std::string, diagnosis)          \
  F(Editable, std::int32_t, is_active)          \
  F(Clearable, std::string, notes)              \
  F(FixedOpt, std::string, created_by)          \
  F(Created, std::string, created_at)           \
  F(Stamp, std::string, updated_at)

struct PrescriptionTemplate {
  KALVORO_ROW(PrescriptionTemplate, "prescription_templates", KALVORO_PRESCRIPTION_TEMPLATE_FIELDS)
};
struct CreatePrescriptionTemplateInput {
  KALVORO_CREATE_INPUT(CreatePrescriptionTemplateInput, KALVORO_PRESCRIPTION_TEMPLATE_FIELDS)
};
struct UpdatePrescriptionTemplateInput {
  KALVORO_UPDATE_INPUT(UpdatePrescriptionTemplateInput, KALVORO_PRESCRIPTION_TEMPLATE_FIELDS)
};

// A medication line as answered, with its stock item's name, unit and free stock (null when the line
// is not linked); `quantity_per_dispense` is what one fill takes of that item.
#define KALVORO_PRESCRIPTION_TEMPLATE_ITEM_FIELDS(F) \
  F(Key, std::string, id)                            \
  F(Fixed, std::string, template_id)                 \
  F(Clearable, std::string, inventory_item_id)       \
  F(Output, std::string, item_name)                  \
  F(Output, std::string, item_unit)                  \
  F(Output, double, available_stock)                 \
  F(Required, std::string, medication_name)          \
  F(Required, std::string, dosage)                   \
  F(Required, std::string, frequency)                \
  F(Clearable, std::string, duration)                \
  F(Optional, double, quantity_per_dispense)         \
  F(Clearable, std::string, instructions)            \
  F(Optional, std::int32_t, refills_allowed)         \
  F(Optional, std::int32_t, order_index)             \
  F(Created, std::string, created_at)

struct PrescriptionTemplateItem {
  KALVORO_ROW(PrescriptionTemplateItem, "prescription_template_items", KALVORO_PRESCRIPTION_TEMPLATE_ITEM_FIELDS)
};
struct CreatePrescriptionTemplateItemInput {
  KALVORO_CREATE_INPUT(CreatePrescriptionTemplateItemInput, KALVORO_PRESCRIPTION_TEMPLATE_ITEM_FIELDS)
};
struct UpdatePrescriptionTemplateItemInput {
  KALVORO_UPDATE_INPUT(UpdatePrescriptionTemplateItemInput, KALVORO_PRESCRIPTION_TEMPLATE_ITEM_FIELDS)
};

struct PrescriptionTemplateDetail {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> diagnosis;
  std::int32_t is_active = 1;
  std::optional<std::string> notes;
  std::optional<std::string> created_by;
  std::string created_at;
  std::string updated_at;
  std::vector<PrescriptionTemplateItem> items;
  std::int64_t capacity_fills = -1;
  KALVORO_JSON_RECORD(PrescriptionTemplateDetail, id, name, description, diagnosis, is_active, notes, created_by,
                      created_at, updated_at, items, capacity_fills)
};

struct DeleteOutcome {
  bool deactivated = false;
  KALVORO_JSON_RECORD(DeleteOutcome, deactivated)
};

// ---- Templates -------------------------------------------------------------------------------

// Live templates by name (ASCII letters without regard to case), retired ones only when asked.
Result<std::vector<PrescriptionTemplateDetail>> list_prescription_templates(Connection& db, bool include_inactive);
// A live template, retired or not; none for an unknown or deleted id.
Result<std::optional<PrescriptionTemplateDetail>> get_prescription_template(Connection& db, std::string_view id);
Result<PrescriptionTemplate> create_prescription_template(const AppContext& ctx, const PoolHandle& pool,
                                                          const CreatePrescriptionTemplateInput& input, std::string id,
                                                          std::string now);
Result<PrescriptionTemplate> update_prescription_template(const AppContext& ctx, const PoolHandle& pool,
                                                          std::string_view id,
                                                          const UpdatePrescriptionTemplateInput& input,
                                                          std::string now);
// Retires the template while live issued prescriptions use it ({deactivated: true}), else deletes it.
Result<DeleteOutcome> delete_prescription_template(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                                                   std::string now);

// ---- Medication lines and fill capacity ------------------------------------------------------

// Nothing, or "<field> cannot be empty" for the first given text that is blank.
std::optional<std::string> validate_medication_fields(const std::optional<std::string>& medication_name,
                                                      const std::optional<std::string>& dosage,
                                                      const std::optional<std::string>& frequency);

// -1 when no live line is linked to stock, else the complete fills the free stock allows.
Result<std::int64_t> prescription_template_capacity(Connection& db, std::string_view template_id);

Result<PrescriptionTemplateItem> add_prescription_template_item(const AppContext& ctx, const PoolHandle& pool,
                                                                const CreatePrescriptionTemplateItemInput& input,
                                                                std::string id, std::string now);
Status update_prescription_template_item(const AppContext& ctx, const PoolHandle& pool, std::string_view id,
                                         const UpdatePrescriptionTemplateItemInput& input, std::string now);
Status delete_prescription_template_item(const AppContext& ctx, const PoolHandle& pool, std::string_view id);

}  // namespace kalvoro::db::prescriptions
