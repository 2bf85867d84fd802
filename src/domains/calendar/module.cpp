#include "domains/calendar/module.hpp"


namespace kalvoro::main {

void register_calendar_module(ModuleRegistry& registry) {
  registry.begin("calendar");
  registry.owns("calendar_sync_links");
}

}  // namespace kalvoro::main
