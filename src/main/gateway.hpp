#pragma once
// The command gateway: the one entry through which the shell and the headless host reach every
// command. Each call passes the permission gate first, then goes to the handler registered under
// its name; synchronous handlers answer before invoke() returns, all others run as tasks on the
// runtime's workers.
//
// Modules register their commands on a CommandRegistry at start-up:
//
//   registry.add_task("get_roles", [](CommandContext& ctx) -> CommandResult {
//     auto pool = ctx.state<db::DatabasePool>("pool");
//     if (!pool) return fail(pool.error());
//     ...
//   });
//
// add_sync for the few commands the table marks synchronous, add_coroutine for handlers that await
// other work (ctx.runtime().run_blocking(...) for hashing and other blocking calls).
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "access_gate/access_cache.hpp"
#include "core/result.hpp"
#include "main/app_handle.hpp"
#include "main/command_sink.hpp"
#include "main/runtime.hpp"

namespace kalvoro::main {

using Json = nlohmann::ordered_json;
using CommandResult = Result<Json>;

// "invalid args `<key>` for command `<command>`: <reason>"
std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason);
// "command <command> missing required key <key>"
std::string missing_key_reason(std::string_view command, std::string_view key);

// Turns one argument value into T, or the reader's own message. Specialise or overload through
// nlohmann's from_json for records.
template <class T>
Result<T> decode_value(const Json& value) {
  try {
    return value.get<T>();
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // Keep the reader's sentence, not its internal error code.
    if (auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string::npos) {
      what.erase(0, close + 2);
    }
    return fail(std::move(what));
  }
}

// The arguments of one call: a JSON object keyed by camelCase parameter names.
class CommandArgs {
 public:
  CommandArgs(std::string_view command, std::string_view json_text);

  // The value under `key`, or nullptr when the key is absent (also when the arguments are no object).
  const Json* find(std::string_view key) const;

  template <class T>
  Result<T> required(std::string_view key) const {
    if (parse_error_) return fail(invalid_args(command_, key, *parse_error_));
    const Json* v = find(key);
    if (!v) return fail(invalid_args(command_, key, missing_key_reason(command_, key)));
    auto out = decode_value<T>(*v);
    if (!out) return fail(invalid_args(command_, key, out.error()));
    return out;
  }

  // Absent and null both give nullopt.
  template <class T>
  Result<std::optional<T>> optional(std::string_view key) const {
    if (parse_error_) return fail(invalid_args(command_, key, *parse_error_));
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<T>{};
    auto out = decode_value<T>(*v);
    if (!out) return fail(invalid_args(command_, key, out.error()));
    return std::optional<T>{*std::move(out)};
  }

  std::string_view command() const { return command_; }

 private:
  std::string command_;
  Json args_;
  std::optional<std::string> parse_error_;
};

class CommandContext {
 public:
  CommandContext(std::string_view command, std::string_view args_json, std::shared_ptr<AppHandle> app,
                 std::shared_ptr<Runtime> runtime)
      : args_(command, args_json), app_(std::move(app)), runtime_(std::move(runtime)) {}

  std::string_view command() const { return args_.command(); }
  const CommandArgs& args() const { return args_; }
  AppHandle& app() const { return *app_; }
  const std::shared_ptr<AppHandle>& app_ptr() const { return app_; }
  Runtime& runtime() const { return *runtime_; }

  // A managed state object the command needs; `param` names it in the error when it is not
  // registered yet (the database before the start-up task has opened it).
  template <class T>
  Result<std::shared_ptr<T>> state(std::string_view param) const {
    auto s = app_->try_state<T>();
    if (!s) return fail(state_missing(param));
    return s;
  }

 private:
  std::string state_missing(std::string_view param) const;
  CommandArgs args_;
  std::shared_ptr<AppHandle> app_;
  std::shared_ptr<Runtime> runtime_;
};

using Handler = std::function<CommandResult(CommandContext&)>;
using CoroutineHandler = std::function<boost::asio::awaitable<CommandResult>(CommandContext&)>;

class CommandRegistry {
 public:
  enum class Kind { Sync, Task, Coroutine };
  struct Entry {
    Kind kind;
    Handler handler;             // Sync and Task
    CoroutineHandler coroutine;  // Coroutine
  };

  // Names outside the command table, names registered twice and a wrong kind (a synchronous
  // command as a task or the reverse) are not registered; they are kept in problems().
  void add_sync(std::string_view name, Handler handler);
  void add_task(std::string_view name, Handler handler);
  void add_coroutine(std::string_view name, CoroutineHandler handler);

  const Entry* find(std::string_view name) const;
  std::vector<std::string_view> names() const;
  const std::vector<std::string>& problems() const { return problems_; }

 private:
  void add(std::string_view name, Entry entry);
  std::unordered_map<std::string_view, Entry> entries_;
  std::vector<std::string> problems_;
};

class CommandGateway final : public CommandSink {
 public:
  struct Invoke {
    std::string name;
    std::string args_json;
    Done reply;
  };

  // Shares the AccessCache registered on `app` (registering a fresh one when there is none).
  CommandGateway(std::shared_ptr<AppHandle> app, std::shared_ptr<Runtime> runtime, CommandRegistry registry);

  void invoke(std::string name, std::string args_json, Done done) override;

  // true when the call was dealt with (refused or handed to a handler), false for an unknown name.
  bool authorize_command(Invoke invoke);

  const std::shared_ptr<access_gate::AccessCache>& access() const { return access_; }
  const std::shared_ptr<AppHandle>& app() const { return app_; }
  Runtime& runtime() const { return *runtime_; }

 private:
  bool dispatch_command(Invoke& invoke);

  std::shared_ptr<AppHandle> app_;
  std::shared_ptr<Runtime> runtime_;
  std::shared_ptr<const CommandRegistry> registry_;
  std::shared_ptr<access_gate::AccessCache> access_;
};

}  // namespace kalvoro::main
