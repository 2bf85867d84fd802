#pragma once
// create_notification, get_notifications, get_unread_notifications, get_notification_history,
// get_notification_count, mark_notification_read, mark_all_notifications_read, dismiss_notification,
// dismiss_all_notifications, cleanup_old_notifications, run_notification_scans: the signed-in
// member's notices and the reminder scan that produces them.
#include <functional>
#include <memory>

#include "gateway/gateway.hpp"

namespace kalvoro::main {

class AppHandle;

void register_notification_commands(CommandRegistry& registry);

// One pass of the background scan: the signed-in member's scan in the language their page last
// asked for. Nothing happens while nobody is signed in or no database is open.
std::function<void()> notification_scan_pass(std::weak_ptr<AppHandle> app);

}  // namespace kalvoro::main
