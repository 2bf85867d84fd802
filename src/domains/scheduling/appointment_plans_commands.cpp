/*
 * Binds five gateway commands to the treatment plan link and materials summary functions. Each
 * handler unpacks its argument struct and passes the values on, so no rule about appointments or
 * plans is decided here. Attach, update and detach take a Writer and hand over its app context,
 * pool and timestamp. The list and the summary take only a database connection and an appointment
 * id.
 */
#include "domains/scheduling/appointment_plans_commands.hpp"

#include "domains/scheduling/appointment_treatment_plans.hpp"
#include "domains/scheduling/materials_summary.hpp"
#include "gateway/common.hpp"

namespace kalvoro::main {
namespace {

namespace links = db::treatment_links;

struct AttachArgs {
  links::AttachTreatmentPlanInput input;
  KALVORO_ARGS(AttachArgs, input)
};
struct UpdateArgs {
  std::string junction_id;
  links::UpdateAppointmentTreatmentPlanInput input;
  KALVORO_ARGS(UpdateArgs, junction_id, input)
};
// Detach needs nothing but the junction id, since one id names one link between an appointment and
// a plan.
struct JunctionArgs {
  std::string junction_id;
  KALVORO_ARGS(JunctionArgs, junction_id)
};
struct AppointmentArgs {
  std::string appointment_id;
  KALVORO_ARGS(AppointmentArgs, appointment_id)
};

}  // namespace

void register_appointment_plan_commands(CommandRegistry& registry) {
  registry.command("attach_treatment_plan_to_appointment", [](Writer& w, AttachArgs a) {
    return links::attach_treatment_plan(w.app(), w.pool, a.input, w.now);
  });
  registry.command("update_appointment_treatment_plan", [](Writer& w, UpdateArgs a) -> Status {
    return links::update_treatment_plan_link(w.app(), w.pool, a.junction_id, a.input, w.now);
  });
  registry.command("detach_treatment_plan_from_appointment", [](Writer& w, JunctionArgs a) -> Status {
    return links::detach_treatment_plan(w.app(), w.pool, a.junction_id, w.now);
  });
  registry.command("list_appointment_treatment_plans", [](db::Connection& db, AppointmentArgs a) {
    return links::list_treatment_plan_links(db, a.appointment_id);
  });
  registry.command("get_appointment_materials_summary", [](db::Connection& db, AppointmentArgs a) {
    return db::materials_summary::get_appointment_materials_summary(db, a.appointment_id);
  });
}

}  // namespace kalvoro::main
