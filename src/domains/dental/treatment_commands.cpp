/*
 * Registers the dental treatment commands, each by name with a lambda that unpacks its arguments
 * and hands them to one function of the treatment namespace. The reads are given a database
 * connection, while the writes get a Writer and pass on its app context and pool, so that the
 * called function can run its own transaction. No rule is checked here: results and errors go back
 * to the registry as the called function returned them.
 */
#include "domains/dental/treatment_commands.hpp"

#include "core/ids.hpp"
#include "domains/dental/treatment.hpp"
#include "gateway/common.hpp"

namespace kalvoro::main {
namespace {

namespace treatment = db::treatment;

// The fields sit one level down, under "input"; the commands that take plain ids have theirs at
// the top level.
struct UpsertProcedureArgs {
  treatment::UpsertProcedureInput input;
  KALVORO_ARGS(UpsertProcedureArgs, input)
};
struct AddItemArgs {
  treatment::AddTreatmentItemInput input;
  KALVORO_ARGS(AddItemArgs, input)
};
struct PatientArgs {
  std::string patient_id;
  KALVORO_ARGS(PatientArgs, patient_id)
};
struct StatusArgs {
  std::string id;
  std::string status;
  KALVORO_ARGS(StatusArgs, id, status)
};
struct BillArgs {
  treatment::BillTreatmentItemsInput input;
  KALVORO_ARGS(BillArgs, input)
};

}  // namespace

void register_treatment_commands(CommandRegistry& registry) {
  registry.command("list_dental_procedures",
                   [](db::Connection& db) { return treatment::list_dental_procedures(db); });
  // A fresh id is made on every call and travels beside the optional id inside the input.
  registry.command("upsert_dental_procedure", [](Writer& w, UpsertProcedureArgs a) {
    return treatment::upsert_dental_procedure(w.app(), w.pool, a.input, new_uuid_v4());
  });
  registry.command("delete_dental_procedure", [](Writer& w, IdArgs a) {
    return treatment::delete_dental_procedure(w.app(), w.pool, a.id);
  });
  registry.command("get_treatment_items", [](db::Connection& db, PatientArgs a) {
    return treatment::get_treatment_items(db, a.patient_id);
  });
  // The input has no id field, so the new item's id can only come from here.
  registry.command("add_treatment_item", [](Writer& w, AddItemArgs a) {
    return treatment::add_treatment_item(w.app(), w.pool, a.input, new_uuid_v4());
  });
  registry.command("update_treatment_item_status", [](Writer& w, StatusArgs a) {
    return treatment::update_treatment_item_status(w.app(), w.pool, a.id, a.status);
  });
  registry.command("delete_treatment_item", [](Writer& w, IdArgs a) {
    return treatment::delete_treatment_item(w.app(), w.pool, a.id);
  });
  registry.command("bill_treatment_items", [](Writer& w, BillArgs a) {
    return treatment::bill_treatment_items(w.app(), w.pool, a.input);
  });
  registry.command("get_dental_report", [](db::Connection& db) { return treatment::get_dental_report(db); });
}

}  // namespace kalvoro::main
