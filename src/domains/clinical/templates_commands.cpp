/*
 * Connects command names to the functions for treatment plan and prescription templates. Each
 * handler unpacks a small argument struct, calls one function and returns its result unchanged, so
 * checks on values and transactions belong in the functions called. Handlers that read take a
 * db::Connection; those that write take a Writer, which supplies the app context, the pool and the
 * time. Ids for new rows are made here, so the functions receive both id and time as plain inputs.
 */
#include "domains/clinical/templates_commands.hpp"

#include "core/ids.hpp"
#include "domains/clinical/prescriptions.hpp"
#include "domains/clinical/treatment_plans.hpp"
#include "gateway/common.hpp"

namespace kalvoro::main {
namespace {

namespace plans = db::treatment_plans;
namespace rx = db::prescriptions;

// The flag is optional so that a caller may leave it out; both list commands then take it as
// false.
struct ListArgs {
  std::optional<bool> include_inactive;
  KALVORO_ARGS(ListArgs, include_inactive)
};
// Shared by the plan and the prescription commands. The id is looked up among the templates the
// command works on, so an id of one kind is of no use to the other.
struct TemplateIdArgs {
  std::string template_id;
  KALVORO_ARGS(TemplateIdArgs, template_id)
};
struct CreatePlanArgs {
  plans::CreateTreatmentPlanTemplateInput input;
  KALVORO_ARGS(CreatePlanArgs, input)
};
// The id stands beside the input, which keeps the choice of row apart from the fields to write.
struct UpdatePlanArgs {
  std::string template_id;
  plans::UpdateTreatmentPlanTemplateInput input;
  KALVORO_ARGS(UpdatePlanArgs, template_id, input)
};
struct MilestoneIdArgs {
  std::string milestone_id;
  KALVORO_ARGS(MilestoneIdArgs, milestone_id)
};
// Carries no template id of its own: the parent has to be named inside the input, since the add
// function gets nothing else that could name it.
struct AddMilestoneArgs {
  plans::CreateTemplateMilestoneInput input;
  KALVORO_ARGS(AddMilestoneArgs, input)
};
struct UpdateMilestoneArgs {
  std::string milestone_id;
  plans::UpdateTemplateMilestoneInput input;
  KALVORO_ARGS(UpdateMilestoneArgs, milestone_id, input)
};
struct MaterialIdArgs {
  std::string material_id;
  KALVORO_ARGS(MaterialIdArgs, material_id)
};
struct AddMaterialArgs {
  plans::AddTemplateMaterialInput input;
  KALVORO_ARGS(AddMaterialArgs, input)
};
struct UpdateMaterialArgs {
  std::string material_id;
  plans::UpdateTemplateMaterialInput input;
  KALVORO_ARGS(UpdateMaterialArgs, material_id, input)
};

// From here on the structs serve the prescription commands, and their inputs come from rx instead
// of plans.
struct CreatePrescriptionArgs {
  rx::CreatePrescriptionTemplateInput input;
  KALVORO_ARGS(CreatePrescriptionArgs, input)
};
struct UpdatePrescriptionArgs {
  std::string template_id;
  rx::UpdatePrescriptionTemplateInput input;
  KALVORO_ARGS(UpdatePrescriptionArgs, template_id, input)
};
struct ItemIdArgs {
  std::string item_id;
  KALVORO_ARGS(ItemIdArgs, item_id)
};
struct AddItemArgs {
  rx::CreatePrescriptionTemplateItemInput input;
  KALVORO_ARGS(AddItemArgs, input)
};
struct UpdateItemArgs {
  std::string item_id;
  rx::UpdatePrescriptionTemplateItemInput input;
  KALVORO_ARGS(UpdateItemArgs, item_id, input)
};

}  // namespace

// The handlers capture nothing, so they hold no reference to this call's locals and may outlive
// it.
void register_treatment_plan_commands(CommandRegistry& registry) {
  registry.command("list_treatment_plan_templates", [](db::Connection& db, ListArgs a) {
    return plans::list_treatment_plan_templates(db, a.include_inactive.value_or(false));
  });
  registry.command("get_treatment_plan_template", [](db::Connection& db, TemplateIdArgs a) {
    return plans::get_treatment_plan_template(db, a.template_id);
  });
  registry.command("get_active_treatment_plan_templates_count",
                   [](db::Connection& db) { return plans::count_active_treatment_plan_templates(db); });
  // The id is new on each call, so a repeated request is not recognised as the same template.
  registry.command("create_treatment_plan_template", [](Writer& w, CreatePlanArgs a) {
    return plans::create_treatment_plan_template(w.app(), w.pool, a.input, new_uuid_v4(), w.now);
  });
  registry.command("update_treatment_plan_template", [](Writer& w, UpdatePlanArgs a) {
    return plans::update_treatment_plan_template(w.app(), w.pool, a.template_id, a.input, w.now);
  });
  // Needs the time although it deletes: a template still in use is kept and marked inactive, and
  // that change stamps updated_at.
  registry.command("delete_treatment_plan_template", [](Writer& w, TemplateIdArgs a) {
    return plans::delete_treatment_plan_template(w.app(), w.pool, a.template_id, w.now);
  });

  registry.command("add_template_milestone", [](Writer& w, AddMilestoneArgs a) {
    return plans::add_template_milestone(w.app(), w.pool, a.input, new_uuid_v4(), w.now);
  });
  registry.command("update_template_milestone", [](Writer& w, UpdateMilestoneArgs a) {
    return plans::update_template_milestone(w.app(), w.pool, a.milestone_id, a.input, w.now);
  });
  // Takes no time, as this delete has no retire path that would stamp a row.
  registry.command("delete_template_milestone", [](Writer& w, MilestoneIdArgs a) {
    return plans::delete_template_milestone(w.app(), w.pool, a.milestone_id);
  });
  registry.command("add_template_material", [](Writer& w, AddMaterialArgs a) {
    return plans::add_template_material(w.app(), w.pool, a.input, new_uuid_v4(), w.now);
  });
  // Gives back only a status, where the milestone update returns the changed row.
  registry.command("update_template_material", [](Writer& w, UpdateMaterialArgs a) {
    return plans::update_template_material(w.app(), w.pool, a.material_id, a.input, w.now);
  });
  registry.command("delete_template_material", [](Writer& w, MaterialIdArgs a) {
    return plans::delete_template_material(w.app(), w.pool, a.material_id);
  });
  registry.command("get_template_capacity", [](db::Connection& db, TemplateIdArgs a) {
    return plans::treatment_template_capacity(db, a.template_id);
  });
}

// Follows the plan commands in shape, with medication items in place of milestones and materials.
void register_prescription_template_commands(CommandRegistry& registry) {
  registry.command("list_prescription_templates", [](db::Connection& db, ListArgs a) {
    return rx::list_prescription_templates(db, a.include_inactive.value_or(false));
  });
  registry.command("get_prescription_template", [](db::Connection& db, TemplateIdArgs a) {
    return rx::get_prescription_template(db, a.template_id);
  });
  registry.command("create_prescription_template", [](Writer& w, CreatePrescriptionArgs a) {
    return rx::create_prescription_template(w.app(), w.pool, a.input, new_uuid_v4(), w.now);
  });
  registry.command("update_prescription_template", [](Writer& w, UpdatePrescriptionArgs a) {
    return rx::update_prescription_template(w.app(), w.pool, a.template_id, a.input, w.now);
  });
  registry.command("delete_prescription_template", [](Writer& w, TemplateIdArgs a) {
    return rx::delete_prescription_template(w.app(), w.pool, a.template_id, w.now);
  });

  registry.command("add_prescription_template_item", [](Writer& w, AddItemArgs a) {
    return rx::add_prescription_template_item(w.app(), w.pool, a.input, new_uuid_v4(), w.now);
  });
  registry.command("update_prescription_template_item", [](Writer& w, UpdateItemArgs a) {
    return rx::update_prescription_template_item(w.app(), w.pool, a.item_id, a.input, w.now);
  });
  registry.command("delete_prescription_template_item", [](Writer& w, ItemIdArgs a) {
    return rx::delete_prescription_template_item(w.app(), w.pool, a.item_id);
  });
  registry.command("get_prescription_template_capacity", [](db::Connection& db, TemplateIdArgs a) {
    return rx::prescription_template_capacity(db, a.template_id);
  });
}

}  // namespace kalvoro::main
