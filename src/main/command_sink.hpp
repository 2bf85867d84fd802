#pragma once
// What the shell and the headless host hand every page call to. The command gateway implements it;
// callers pass the command name, its arguments as JSON text, and get back either the result as JSON
// text or the error text the user sees. `done` may run on any thread.
#include <functional>
#include <string>

#include "core/result.hpp"

namespace kalvoro::main {

class CommandSink {
 public:
  using Done = std::function<void(Result<std::string>)>;
  virtual ~CommandSink() = default;
  virtual void invoke(std::string name, std::string args_json, Done done) = 0;
};

}  // namespace kalvoro::main
