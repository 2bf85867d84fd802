#include "main/basic_command_sink.hpp"

#include <thread>

#include <nlohmann/json.hpp>

#include "main/trace_log.hpp"

namespace kalvoro::main {

Result<std::string> BasicCommandSink::answer(const std::string& name, const std::string& args_json) const {
  if (name == "app_version") return nlohmann::json(version_).dump();
  if (name == "trace_frontend") {
    auto args = nlohmann::json::parse(args_json.empty() ? "{}" : args_json, nullptr, false);
    if (args.is_discarded() || !args.is_object()) return fail("invalid args for command trace_frontend: expected an object");
    for (const char* key : {"event", "detail"}) {
      if (!args.contains(key)) return fail(std::string("invalid args `") + key + "` for command `trace_frontend`: missing field");
      if (!args[key].is_string()) return fail(std::string("invalid args `") + key + "` for command `trace_frontend`: expected a string");
    }
    append_trace_log("fe:" + args["event"].get<std::string>(), args["detail"].get<std::string>());
    return std::string("null");
  }
  return fail("Command " + name + " not found");
}

void BasicCommandSink::invoke(std::string name, std::string args_json, Done done) {
  std::thread([this, name = std::move(name), args = std::move(args_json), done = std::move(done)] {
    done(answer(name, args));
  }).detach();
}

}  // namespace kalvoro::main
