#pragma once
// What the shell and the headless host hand every page call to. The command gateway implements it;
// callers pass the command name, its arguments as JSON text, and get back either the result as JSON
// text or the error text the user sees. `done` may run on any thread.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace kalvoro::main {

class CommandSink {
 public:
  using Done = std::function<void(Result<std::string>)>;
  virtual ~CommandSink() = default;
  virtual void invoke(std::string name, std::string args_json, Done done) = 0;

  // A call that carries raw bytes beside its arguments (chat uploads): the page sends them as
  // base64 and the shell hands them over decoded. Commands that take no body refuse it.
  struct RawBody {
    std::vector<std::uint8_t> bytes;
    std::map<std::string, std::string> headers;
  };
  virtual void invoke_with_body(std::string name, std::string args_json, RawBody body, Done done) {
    (void)args_json;
    (void)body;
    done(fail("Command " + name + " takes no raw body"));
  }
};

}  // namespace kalvoro::main
