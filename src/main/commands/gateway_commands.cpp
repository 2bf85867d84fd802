#include "main/commands/gateway_commands.hpp"

#include "main/sso_handoff.hpp"
#include "main/trace_log.hpp"

namespace kalvoro::main {

void register_gateway_commands(CommandRegistry& registry) {
  registry.add_sync("trace_frontend", [](CommandContext& ctx) -> CommandResult {
    auto event = ctx.args().required<std::string>("event");
    if (!event) return fail(event.error());
    auto detail = ctx.args().required<std::string>("detail");
    if (!detail) return fail(detail.error());
    if (auto s = check_trace_sizes(*event, *detail); !s) return fail(s.error());
    if (auto log = ctx.app().try_state<TraceLog>(); log && log->append) {
      log->append("fe:" + *event, *detail);
    }
    return Json(nullptr);
  });

  registry.add_sync("sso_handoff_available", [](CommandContext& ctx) -> CommandResult {
    auto probe = ctx.app().try_state<SsoHandoffProbe>();
    return Json(sso_handoff_available(probe ? *probe : SsoHandoffProbe{}));
  });
}

}  // namespace kalvoro::main
