/*
 * Binds the dental operations' command names to the functions in db::dental_ops. A handler only
 * unpacks its argument struct and returns the function's result as it stands, so no business rule
 * lives here. Handlers that change data take a Writer and pass on its app context and pool,
 * because the called function opens its own transaction. Reading handlers take a Connection, and
 * the two that depend on the current time take the AppContext as well.
 */
#include "domains/dental/dental_ops_commands.hpp"

#include "core/ids.hpp"
#include "domains/dental/dental_ops.hpp"
#include "gateway/common.hpp"

namespace kalvoro::main {
namespace {

namespace ops = db::dental_ops;

struct OperatoryArgs {
  ops::UpsertOperatoryInput input;
  KALVORO_ARGS(OperatoryArgs, input)
};
struct AssignArgs {
  std::string appointment_id;
  // Empty takes the appointment out of its operatory.
  std::optional<std::string> operatory_id;
  KALVORO_ARGS(AssignArgs, appointment_id, operatory_id)
};
struct AppointmentArgs {
  std::string appointment_id;
  KALVORO_ARGS(AppointmentArgs, appointment_id)
};
struct PatientArgs {
  std::string patient_id;
  KALVORO_ARGS(PatientArgs, patient_id)
};
struct RecareArgs {
  ops::UpsertRecareInput input;
  KALVORO_ARGS(RecareArgs, input)
};
struct LabCaseArgs {
  ops::UpsertLabCaseInput input;
  KALVORO_ARGS(LabCaseArgs, input)
};
struct WorklistArgs {
  // Counted in days ahead of today, 0 to 60; with 0 the appointment window ends today, while due
  // recare schedules are listed whatever the value.
  std::int64_t window_days = 0;
  KALVORO_ARGS(WorklistArgs, window_days)
};
struct MarkArgs {
  std::string kind;
  std::string id;
  KALVORO_ARGS(MarkArgs, kind, id)
};

}  // namespace

void register_dental_ops_commands(CommandRegistry& registry) {
  registry.command("list_operatories", [](db::Connection& db) { return ops::list_operatories(db); });
  // A fresh id is made on every call but is used only when the input carries none; the recare and
  // lab case upserts below work the same way.
  registry.command("upsert_operatory", [](Writer& w, OperatoryArgs a) {
    return ops::upsert_operatory(w.app(), w.pool, a.input, new_uuid_v4());
  });
  registry.command("delete_operatory", [](Writer& w, IdArgs a) { return ops::delete_operatory(w.app(), w.pool, a.id); });
  registry.command("set_appointment_operatory", [](Writer& w, AssignArgs a) {
    return ops::set_appointment_operatory(w.app(), w.pool, a.appointment_id, a.operatory_id);
  });
  // An unknown appointment gives the same empty answer as one without an operatory, so a caller
  // cannot tell the two apart.
  registry.command("get_appointment_operatory", [](db::Connection& db, AppointmentArgs a) {
    return ops::get_appointment_operatory(db, a.appointment_id);
  });

  registry.command("get_patient_recare",
                   [](db::Connection& db, PatientArgs a) { return ops::get_patient_recare(db, a.patient_id); });
  registry.command("get_due_recare",
                   [](const AppContext& app, db::Connection& db) { return ops::get_due_recare(app, db); });
  registry.command("upsert_recare", [](Writer& w, RecareArgs a) {
    return ops::upsert_recare(w.app(), w.pool, a.input, new_uuid_v4());
  });
  registry.command("delete_recare", [](Writer& w, IdArgs a) { return ops::delete_recare(w.app(), w.pool, a.id); });

  registry.command("get_lab_cases",
                   [](db::Connection& db, PatientArgs a) { return ops::get_lab_cases(db, a.patient_id); });
  registry.command("upsert_lab_case", [](Writer& w, LabCaseArgs a) {
    return ops::upsert_lab_case(w.app(), w.pool, a.input, new_uuid_v4());
  });
  registry.command("delete_lab_case", [](Writer& w, IdArgs a) { return ops::delete_lab_case(w.app(), w.pool, a.id); });

  registry.command("get_reminder_worklist", [](const AppContext& app, db::Connection& db, WorklistArgs a) {
    return ops::get_reminder_worklist(app, db, a.window_days);
  });
  registry.command("mark_reminded",
                   [](Writer& w, MarkArgs a) { return ops::mark_reminded(w.app(), w.pool, a.kind, a.id); });
}

}  // namespace kalvoro::main
