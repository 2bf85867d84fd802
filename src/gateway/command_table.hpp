#pragma once
// Every command the interface can invoke, with the one permission a restricted member must hold to
// run it (or none), and the few that answer on the calling thread. This is the only list of
// command names; the dispatcher refuses handlers for any other name.
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace kalvoro::main {

struct CommandPermission {
  std::string_view command;
  std::optional<std::string_view> permission;  // nullopt: every member may run it
};

inline constexpr std::size_t kCommandCount = 406;
extern const std::array<CommandPermission, kCommandCount> COMMAND_PERMISSIONS;

// Commands that run to their end on the thread that delivers the call; all others are tasks.
inline constexpr std::array<std::string_view, 8> kSynchronousCommands{
    "trace_frontend",          "sso_handoff_available",   "get_log_dir",           "open_log_dir",
    "set_active_actor",        "save_remembered_session", "local_sync_get_local_ip", "local_sync_get_org_hash",
};

bool is_synchronous_command(std::string_view name);

// Commands that take a raw request body beside their arguments; every other refuses one.
inline constexpr std::array<std::string_view, 1> kRawBodyCommands{"chat_attach_upload"};

bool takes_raw_body(std::string_view name);

using CommandPermissionMap = std::unordered_map<std::string_view, std::optional<std::string_view>>;

// Name → required permission, built once on first use and read without a lock afterwards.
const CommandPermissionMap& load_command_permissions();

// nullopt when the name is not a command at all; otherwise the row's permission (itself optional).
std::optional<std::optional<std::string_view>> find_command(std::string_view name);

}  // namespace kalvoro::main
