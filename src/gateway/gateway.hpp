#pragma once
// The command gateway: the one entry through which the shell and the headless host reach every
// command. Each call passes the permission gate first, then goes to the handler registered under
// its name; synchronous handlers answer before invoke() returns, all others run as tasks on the
// runtime's workers.
//
// Modules register their commands on a CommandRegistry, each from its own
// register_<area>_commands(CommandRegistry&) called in main/commands/register_all.cpp, as typed
// handlers (main/command_binding.hpp):
//
//   registry.command("get_role", [](db::Connection& db, IdArgs a) { return db::roles::get_role(db, a.id); });
//
// Only names of the command table are accepted; anything else shows in registry.problems(). The
// untyped add_sync / add_task / add_coroutine remain for test registries.
#include <boost/asio/awaitable.hpp>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "access_gate/access_cache.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "gateway/app_handle.hpp"
#include "gateway/bridge_types.hpp"
#include "gateway/command_sink.hpp"
#include "gateway/runtime.hpp"

namespace kalvoro::main {

using Json = nlohmann::ordered_json;

// A command's answer: a value, or the text of a list already written one element at a time, so that
// a long list is never held as a whole tree beside its text.
struct Reply {
  Reply() = default;
  Reply(Json v) : value(std::move(v)) {}  // NOLINT: every handler answers a value
  static Reply written(std::string text) {
    Reply r{Json()};
    r.text = std::move(text);
    return r;
  }
  Json value;
  std::optional<std::string> text;
};
using CommandResult = Result<Reply>;

// An answer of raw bytes (an opened attachment). The page receives it as {"bytesBase64": "..."},
// which its bridge turns back into bytes; the command's contract stays "bytes, not JSON".
struct BinaryAnswer {
  std::vector<std::uint8_t> bytes;
  static constexpr std::string_view ts_type = "Uint8Array";
};
// The most a byte answer may hold: the largest upload the program accepts.
inline constexpr std::uint64_t kMaxBinaryAnswerBytes = CommandSink::kMaxRawBodyBytes;
// The bytes written as the answer's text, base64 straight from `bytes`; longer than
// kMaxBinaryAnswerBytes is an error.
CommandResult binary_reply(std::span<const std::uint8_t> bytes);

// The arguments of one call: a JSON object keyed by camelCase parameter names, read by the shared
// strict decoder (missing, repeated and mistyped keys answer "invalid args `<key>` for command
// `<command>`: <reason>"; anything but an object answers "args must be an object").
class CommandArgs {
 public:
  CommandArgs(std::string_view command, std::string_view json_text);

  // Reads the parameters under `keys`, in order; the first failure is the answer. std::optional
  // and json::Field parameters may be missing; null reads as none.
  template <class... Ts>
  Result<std::tuple<Ts...>> decode(const std::array<std::string_view, sizeof...(Ts)>& keys) const {
    if constexpr (sizeof...(Ts) == 0) {
      return std::tuple<>{};
    } else {
      if (parse_error_) return fail(json::invalid_args(command_, keys[0], *parse_error_));
      if (refusal_) return fail(*refusal_);
      if (!doc_.value().is_object()) return fail(std::string("args must be an object"));
      return json::decode_args<Ts...>(command_, json::Node(doc_), keys);
    }
  }

  template <class T>
  Result<T> required(std::string_view key) const {
    auto v = decode<T>({key});
    if (!v) return fail(v.error());
    return std::get<0>(std::move(*v));
  }

  // Absent and null both give nullopt.
  template <class T>
  Result<std::optional<T>> optional(std::string_view key) const {
    return required<std::optional<T>>(key);
  }

  std::string_view command() const { return command_; }
  const json::Document& document() const { return doc_; }
  // Why the text was not a JSON value, if it was not.
  const std::optional<std::string>& parse_error() const { return parse_error_; }
  // Why the arguments are refused whole (a text beyond its bound, gateway/text_bounds.hpp), if they are.
  const std::optional<std::string>& refusal() const { return refusal_; }

 private:
  std::string command_;
  json::Document doc_;
  std::optional<std::string> parse_error_;
  std::optional<std::string> refusal_;
};

class CommandContext {
 public:
  CommandContext(std::string_view command, std::string_view args_json, std::shared_ptr<AppHandle> app,
                 Runtime* runtime, const CommandSink::Pieces* pieces = nullptr,
                 CommandSink::RawBody* body = nullptr)
      : args_(command, args_json), app_(std::move(app)), runtime_(runtime), pieces_(pieces), body_(body) {}

  std::string_view command() const { return args_.command(); }
  const CommandArgs& args() const { return args_; }
  AppHandle& app() const { return *app_; }
  const std::shared_ptr<AppHandle>& app_ptr() const { return app_; }
  Runtime& runtime() const { return *runtime_; }
  // Where a long list's text goes as it is written, when the caller takes it in pieces.
  const CommandSink::Pieces* pieces() const { return pieces_ && *pieces_ ? pieces_ : nullptr; }
  // The raw request body the call carried (only commands of kRawBodyCommands get one), or none.
  // The command may move its bytes out.
  CommandSink::RawBody* raw_body() const { return body_; }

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
  // Not owned: the runtime waits for every task when it shuts down, so it outlives them, and a task
  // must never be the one to destroy it (that would join a pool from its own thread).
  Runtime* runtime_;
  const CommandSink::Pieces* pieces_;
  CommandSink::RawBody* body_;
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
    CommandTypes types;          // typed handlers only
  };

  // A typed handler (main/command_binding.hpp); its kind follows the command table.
  template <class F>
  void command(std::string_view name, F fn);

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
    Pieces pieces;  // none: the answer comes whole
    std::optional<RawBody> body;
  };

  // Shares the AccessCache registered on `app`; registers a fresh AccessCache and SessionState when
  // the program has not.
  CommandGateway(std::shared_ptr<AppHandle> app, std::shared_ptr<Runtime> runtime, CommandRegistry registry);

  void invoke(std::string name, std::string args_json, Done done) override;
  void invoke_streamed(std::string name, std::string args_json, Pieces pieces, Done done) override;
  // Only commands of kRawBodyCommands take a body; the others answer "Command <name> takes no raw body".
  void invoke_with_body(std::string name, std::string args_json, RawBody body, Done done) override;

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
