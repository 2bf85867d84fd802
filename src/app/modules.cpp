/*
 * Fills one registry with the program's domains by calling their register functions in a fixed
 * order, and keeps a single shared copy for the running program, while build_program_modules still
 * gives a separate one to whoever calls it.
 */
#include "app/modules.hpp"

#include "domains/backup/module.hpp"
#include "domains/billing/module.hpp"
#include "domains/calendar/module.hpp"
#include "domains/chat/module.hpp"
#include "domains/clinical/module.hpp"
#include "domains/dental/module.hpp"
#include "domains/documents/module.hpp"
#include "domains/inventory/module.hpp"
#include "domains/notifications/module.hpp"
#include "domains/patients/module.hpp"
#include "domains/peers/module.hpp"
#include "domains/practice/module.hpp"
#include "domains/reports/module.hpp"
#include "domains/scheduling/module.hpp"

namespace kalvoro::main {

ModuleRegistry build_program_modules() {
  ModuleRegistry registry;
  // Lowest first: a domain may use the ones registered before it (tools/layers.txt says which).
  register_inventory_module(registry);
  register_notifications_module(registry);
  register_practice_module(registry);
  register_calendar_module(registry);
  register_documents_module(registry);
  register_billing_module(registry);
  register_scheduling_module(registry);
  register_patients_module(registry);
  register_clinical_module(registry);
  register_dental_module(registry);
  register_reports_module(registry);
  register_backup_module(registry);
  register_chat_module(registry);
  register_peers_module(registry);
  return registry;
}

// The function-local static is built by the first call, and the language makes threads that arrive
// meanwhile wait for it. Later calls return the same object, so callers may keep the reference
// while the program runs.
const ModuleRegistry& program_modules() {
  static const ModuleRegistry modules = build_program_modules();
  return modules;
}

}  // namespace kalvoro::main
