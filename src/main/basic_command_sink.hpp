#pragma once
// The command sink the window uses until the command gateway is wired in: it answers the few
// commands that need nothing but the program itself, on a worker thread as the gateway will, and
// names every other command as not found.
#include <string>

#include "main/command_sink.hpp"

namespace kalvoro::main {

class BasicCommandSink final : public CommandSink {
 public:
  explicit BasicCommandSink(std::string version) : version_(std::move(version)) {}
  // "app_version" → the version as a JSON string; "trace_frontend" {event, detail} → null after
  // writing "fe:<event>"; anything else → "Command <name> not found".
  void invoke(std::string name, std::string args_json, Done done) override;
  // The same answer, computed on the calling thread.
  Result<std::string> answer(const std::string& name, const std::string& args_json) const;

 private:
  std::string version_;
};

}  // namespace kalvoro::main
