/*
 * Connects the used-material and visit-completion commands to the functions that do the work.
 * Handlers that take a Writer pass on its app context, pool and command time, while the two that
 * take a Connection only read. Only complete_visit has a follow-up step, the calendar queue.
 */
#include "domains/scheduling/visit_completion_commands.hpp"

#include <iostream>

#include "domains/calendar/queue.hpp"
#include "domains/scheduling/complete_visit.hpp"
#include "domains/scheduling/used_materials.hpp"
#include "domains/scheduling/visit_completion.hpp"
#include "gateway/common.hpp"

namespace kalvoro::main {
namespace {

namespace used = db::used;
namespace visits = db::visits;

// The line's fields sit one level down, under input, whereas RemoveArgs takes its id directly.
struct AddArgs {
  used::AddUsedMaterialInput input;
  KALVORO_ARGS(AddArgs, input)
};
struct RemoveArgs {
  std::string id;
  KALVORO_ARGS(RemoveArgs, id)
};
struct AppointmentArgs {
  std::string appointment_id;
  KALVORO_ARGS(AppointmentArgs, appointment_id)
};
// materials is the visit's whole new list of lines, not a set of changes to it.
struct ReplaceArgs {
  std::string appointment_id;
  std::vector<used::ReplaceUsedMaterialLine> materials;
  KALVORO_ARGS(ReplaceArgs, appointment_id, materials)
};
struct CompleteArgs {
  visits::CompleteVisitInput input;
  KALVORO_ARGS(CompleteArgs, input)
};

}  // namespace

void register_visit_completion_commands(CommandRegistry& registry) {
  registry.command("add_used_material", [](Writer& w, AddArgs a) {
    return used::add_used_material(w.app(), w.pool, a.input, w.now);
  });
  registry.command("remove_used_material",
                   [](Writer& w, RemoveArgs a) { return used::remove_used_material(w.app(), w.pool, a.id, w.now); });
  registry.command("get_used_materials", [](db::Connection& db, AppointmentArgs a) {
    return used::list_used_material_views(db, a.appointment_id);
  });
  registry.command("replace_used_materials", [](Writer& w, ReplaceArgs a) {
    return used::replace_used_materials_tx(w.app(), w.pool, a.appointment_id, a.materials, w.now);
  });
  registry.command("get_visit_completion_conflict", [](db::Connection& db, AppointmentArgs a) {
    return visits::get_visit_completion_conflict(db, a.appointment_id);
  });
  // The return type is spelled out because the body returns both an error and a plain result, from
  // which a lambda cannot deduce one type.
  registry.command("complete_visit", [](Writer& w, CompleteArgs a) -> Result<visits::CompleteVisitResult> {
    ASSIGN_OR_RETURN(auto done, visits::complete_visit(w.app(), w.pool, a.input, w.now));
    // This runs only after complete_visit has succeeded. A failed enqueue goes to stderr and the
    // command still returns the result, so a calendar problem is not reported as a failed
    // completion.
    if (calendar_sync::is_calendar_sync_enabled(w.pool))
      if (auto q = calendar_sync::enqueue_calendar_upsert(w.app(), w.pool, done.appointment.id); !q)
        std::cerr << "[calendar-sync] enqueue failed for appointment: " << q.error() << "\n";
    return done;
  });
}

}  // namespace kalvoro::main
