/*
 * Registers the calendar push with the application: opens the "calendar" module first, then adds
 * its commands, the names it owns and the queue's installer.
 */
#include "domains/calendar/module.hpp"

#include "domains/calendar/commands.hpp"
#include "domains/calendar/queue.hpp"

namespace kalvoro::main {

void register_calendar_module(ModuleRegistry& registry) {
  registry.begin("calendar");
  calendar_sync::register_calendar_commands(registry.commands());
  registry.owns("calendar_sync_links");
  registry.owns_local("calendar_requeue_hints");
  registry.derived("calendar queue", calendar_sync::install_calendar_queue);
}

}  // namespace kalvoro::main
