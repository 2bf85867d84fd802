/*
 * Binds four command names to the db functions that manage prescriptions on appointments. Each
 * handler receives an argument struct declared with KALVORO_ARGS and passes its fields straight
 * on. The handlers that change data take a Writer and forward its app context, pool and timestamp,
 * while the listing handler takes just a Connection.
 */
#include "domains/scheduling/appointment_prescriptions_commands.hpp"

#include "domains/scheduling/appointment_prescriptions.hpp"
#include "gateway/common.hpp"

namespace kalvoro::main {
namespace {

namespace rx = db::appointment_prescriptions;

struct AttachArgs {
  rx::AttachPrescriptionInput input;
  KALVORO_ARGS(AttachArgs, input)
};
struct AppointmentArgs {
  std::string appointment_id;
  KALVORO_ARGS(AppointmentArgs, appointment_id)
};
struct JunctionArgs {
  std::string junction_id;
  KALVORO_ARGS(JunctionArgs, junction_id)
};
// The junction id stands beside the input because the update function takes the row to change and
// its new values as separate arguments.
struct UpdateArgs {
  std::string junction_id;
  rx::UpdateAppointmentPrescriptionInput input;
  KALVORO_ARGS(UpdateArgs, junction_id, input)
};

}  // namespace

void register_appointment_prescription_commands(CommandRegistry& registry) {
  registry.command("attach_prescription_to_appointment", [](Writer& w, AttachArgs a) {
    return rx::attach_prescription_to_appointment(w.app(), w.pool, a.input, w.now);
  });
  registry.command("list_appointment_prescriptions", [](db::Connection& db, AppointmentArgs a) {
    return rx::list_appointment_prescriptions(db, a.appointment_id);
  });
  registry.command("detach_prescription_from_appointment", [](Writer& w, JunctionArgs a) {
    return rx::detach_prescription_from_appointment(w.app(), w.pool, a.junction_id, w.now);
  });
  registry.command("update_appointment_prescription", [](Writer& w, UpdateArgs a) {
    return rx::update_appointment_prescription_tx(w.app(), w.pool, a.junction_id, a.input, w.now);
  });
}

}  // namespace kalvoro::main
