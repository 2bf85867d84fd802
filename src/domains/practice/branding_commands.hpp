#pragma once
// get_branding, is_setup_complete, save_branding, apply_remote_org_name.
#include <optional>

#include "domains/practice/branding.hpp"
#include "gateway/gateway.hpp"

namespace kalvoro::main {

void register_branding_commands(CommandRegistry& registry);

// The practice's branding as get_branding reads it (the active organization's row), or none.
Result<std::optional<db::branding::Branding>> load_practice_branding(CommandContext& ctx);

}  // namespace kalvoro::main
