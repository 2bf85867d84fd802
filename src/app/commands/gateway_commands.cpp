/*
 * Registers two small commands that look up an optional object on the application handle and still
 * answer when it is absent.
 */
#include "app/commands/gateway_commands.hpp"

#include "gateway/common.hpp"
#include "app/sso_handoff.hpp"
#include "app/trace_log.hpp"

namespace kalvoro::main {
namespace {

struct TraceArgs {
  std::string event;
  std::string detail;
  KALVORO_ARGS(TraceArgs, event, detail)
};

}  // namespace

void register_gateway_commands(CommandRegistry& registry) {
  registry.command("trace_frontend", [](AppHandle& app, TraceArgs a) -> Status {
    // Sizes are checked before the log is looked up, so oversized input is refused even when
    // nothing would be written.
    if (auto s = check_trace_sizes(a.event, a.detail); !s) return s;
    if (auto log = app.try_state<TraceLog>(); log && log->append) log->append("fe:" + a.event, a.detail);
    return ok();
  });

  registry.command("sso_handoff_available", [](AppHandle& app) {
    auto probe = app.try_state<SsoHandoffProbe>();
    return sso_handoff_available(probe ? *probe : SsoHandoffProbe{});
  });
}

}  // namespace kalvoro::main
