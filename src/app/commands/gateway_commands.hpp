#pragma once
// The two small commands the gateway answers itself: trace_frontend and sso_handoff_available.
#include <functional>
#include <string_view>

#include "gateway/gateway.hpp"

namespace kalvoro::main {

// Where trace_frontend writes: the trace log writer, registered on the application handle by the
// program entry. Writing never fails towards the page.
struct TraceLog {
  std::function<void(std::string_view tag, std::string_view message)> append;
};

void register_gateway_commands(CommandRegistry& registry);

}  // namespace kalvoro::main
