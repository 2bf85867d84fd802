/*
 * Opens the module in the registry, then hands over its commands and the locally owned name
 * "notifications".
 */
#include "domains/notifications/module.hpp"

#include "domains/notifications/notifications_commands.hpp"

namespace kalvoro::main {

void register_notifications_module(ModuleRegistry& registry) {
  registry.begin("notifications");
  register_notification_commands(registry.commands());
  registry.owns_local("notifications");
}

}  // namespace kalvoro::main
