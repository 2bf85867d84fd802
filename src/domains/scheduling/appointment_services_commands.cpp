/*
 * Ties command names to functions on service lines and planned materials, in one registration
 * call. A handler that takes a Writer passes on its context, pool and, where needed, its time
 * stamp; one that takes a Connection passes just that and answers a read. The argument structs
 * name the fields a call must bring. Handlers add no checks of their own, so a refusal comes from
 * the function called.
 */
#include "domains/scheduling/appointment_services_commands.hpp"

#include "domains/scheduling/appointment_materials.hpp"
#include "domains/scheduling/appointment_services.hpp"
#include "gateway/common.hpp"

namespace kalvoro::main {
namespace {

namespace lines = db::appointment_services;
namespace materials = db::appointment_materials;

struct AddArgs {
  lines::AddServiceToAppointmentInput input;
  KALVORO_ARGS(AddArgs, input)
};
// The id is that of the line on the appointment, not of the service it charges for.
struct LineArgs {
  std::string appointment_service_id;
  KALVORO_ARGS(LineArgs, appointment_service_id)
};
struct PlannedArgs {
  materials::AddPlannedMaterialInput input;
  KALVORO_ARGS(PlannedArgs, input)
};
struct AppointmentArgs {
  std::string appointment_id;
  KALVORO_ARGS(AppointmentArgs, appointment_id)
};

}  // namespace

// A command name is part of the contract with its callers, so renaming one here breaks the calls
// that still use the old name.
void register_appointment_service_commands(CommandRegistry& registry) {
  // Who added the line is the member signed in here, never a name the page supplies.
  registry.command("add_service_to_appointment",
                   [](Writer& w, std::shared_ptr<session_state::SessionState> session,
                      AddArgs a) -> Result<lines::AppointmentService> {
                     // Overwrites an added_by that came with the input, so it has to run before
                     // the input is passed on.
                     a.input.added_by = session->read_session_value();
                     return lines::add_service_to_appointment(w.app(), w.pool, a.input, w.now);
                   });
  registry.command("remove_service_from_appointment", [](Writer& w, LineArgs a) {
    return lines::remove_service_line(w.app(), w.pool, a.appointment_service_id);
  });
  registry.command("get_appointment_services", [](db::Connection& db, AppointmentArgs a) {
    return lines::list_service_lines(db, a.appointment_id);
  });
  registry.command("get_service_line_conflicts", [](db::Connection& db, AppointmentArgs a) {
    return lines::service_line_conflicts(db, a.appointment_id);
  });

  registry.command("add_planned_material", [](Writer& w, PlannedArgs a) {
    return materials::add_planned_material(w.app(), w.pool, a.input, w.now);
  });
  registry.command("get_planned_materials", [](db::Connection& db, AppointmentArgs a) {
    return materials::list_planned_material_views(db, a.appointment_id);
  });
  registry.command("remove_planned_material", [](Writer& w, IdArgs a) -> Status {
    return materials::remove_planned_material(w.app(), w.pool, a.id);
  });
  registry.command("clear_planned_materials", [](Writer& w, AppointmentArgs a) -> Status {
    return materials::clear_planned_materials(w.app(), w.pool, a.appointment_id);
  });
}

}  // namespace kalvoro::main
