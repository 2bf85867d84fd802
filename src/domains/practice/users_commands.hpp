#pragma once
// get_users, update_user, delete_user, reset_password.
#include <functional>

#include "domains/practice/auth.hpp"
#include "gateway/gateway.hpp"

namespace kalvoro::main {

// Sends a changed user row to the LAN peers; registered by LAN sync while it runs. Its failure is
// only reported on standard error.
struct UserRowBroadcaster {
  std::function<Status(AppHandle&, std::string_view user_id)> send;
};

void register_user_commands(CommandRegistry& registry);

}  // namespace kalvoro::main
