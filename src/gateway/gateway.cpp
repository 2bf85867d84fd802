/*
 * Takes a call as a name and JSON text, checks it against the current access, runs the handler
 * registered under that name and sends the result through the caller's callback. The three invoke
 * functions pack the call for authorize_command, which refuses it or passes it to
 * dispatch_command; false from there means no handler was found, and the invoke function then
 * answers itself. A synchronous handler runs on the caller's thread, a task or coroutine on the
 * runtime's executor. Registration must be finished before the gateway is built, since queued work
 * points into the registry, which is const from then on.
 */
#include "gateway/gateway.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <sodium.h>

#include <exception>
#include <fmt/format.h>

#include "core/app_context.hpp"
#include "gateway/command_table.hpp"
#include "gateway/text_bounds.hpp"
#include "session_state.hpp"

namespace kalvoro::main {

// Gives two object members without the surrounding braces, so the caller can set them inside a
// larger object. The message is escaped by json::dump; the kind's name goes in as it stands and so
// must never need escaping.
std::string failure_fields(const Error& error) {
  return "\"error\":" + json::dump(json::Json(static_cast<const std::string&>(error))) + ",\"kind\":\"" +
         std::string(kind_name(error.kind())) + "\"";
}

// A parse error or a refusal is only stored here; the call fails when the handler decodes its
// parameters.
CommandArgs::CommandArgs(std::string_view command, std::string_view json_text) : command_(command) {
  // Empty text counts as an object without keys, so optional parameters read as none and required
  // ones are reported by name.
  if (json_text.empty()) json_text = "{}";
  auto parsed = json::parse(json_text);
  if (parsed) {
    doc_ = std::move(*parsed);
    // The bounds see the texts as they arrived. Trimming then changes the document in place, and a
    // refused document is left untouched.
    refusal_ = refuse_unbounded_text(doc_.value());
    if (!refusal_) trim_name_texts(command_, doc_.value_in_place());
  } else {
    parse_error_ = parsed.error();
  }
}

std::string CommandContext::state_missing(std::string_view param) const {
  return fmt::format("state `{}` of command `{}` is not available yet", param, command());
}

CommandResult binary_reply(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxBinaryAnswerBytes) {
    return fail(fmt::format("The answer holds {} bytes, more than the {} the page can take.", bytes.size(),
                            kMaxBinaryAnswerBytes));
  }
  static constexpr std::string_view kHead = "{\"bytesBase64\":\"";
  const std::size_t b64 = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);  // with its NUL
  std::string text;
  // The encoded length counts the NUL, so one more byte is enough for both closing characters.
  // Three bytes encode to 4 characters, b64 is 5 and the head is 16 long: the text gets 22 bytes,
  // with the quote at index 20 and the brace at 21.
  text.resize(kHead.size() + b64 + 1);
  std::copy(kHead.begin(), kHead.end(), text.begin());
  sodium_bin2base64(text.data() + kHead.size(), b64, bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // The encoder's NUL becomes the closing quote.
  text[kHead.size() + b64 - 1] = '"';
  text[kHead.size() + b64] = '}';
  return Reply::written(std::move(text));
}

void CommandRegistry::add(std::string_view name, Entry entry) {
  auto row = find_command(name);
  if (!row) {
    problems_.push_back(fmt::format("{}: not a command of the table", name));
    return;
  }
  // Key on the table's own storage, which outlives every registry.
  const auto& map = load_command_permissions();
  std::string_view key = map.find(name)->first;
  if (entries_.contains(key)) {
    problems_.push_back(fmt::format("{}: registered twice", name));
    return;
  }
  bool sync = is_synchronous_command(key);
  // Tasks and coroutines both count as not synchronous. A synchronous command passed to add_task
  // gives true against false and is refused; the table does not decide between task and coroutine.
  if (sync != (entry.kind == Kind::Sync)) {
    problems_.push_back(fmt::format("{}: must be registered as {}", name, sync ? "synchronous" : "a task"));
    return;
  }
  entries_.emplace(key, std::move(entry));
}

void CommandRegistry::add_sync(std::string_view name, Handler handler) {
  add(name, Entry{Kind::Sync, std::move(handler), {}});
}
void CommandRegistry::add_task(std::string_view name, Handler handler) {
  add(name, Entry{Kind::Task, std::move(handler), {}});
}
void CommandRegistry::add_coroutine(std::string_view name, CoroutineHandler handler) {
  add(name, Entry{Kind::Coroutine, {}, std::move(handler)});
}

// The pointer stays good as long as the registry lives: unordered_map does not move its elements
// when it grows, and no method removes one.
const CommandRegistry::Entry* CommandRegistry::find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string_view> CommandRegistry::names() const {
  std::vector<std::string_view> out;
  out.reserve(entries_.size());
  for (const auto& [name, _] : entries_) out.push_back(name);
  return out;
}

namespace {

// Every call is answered exactly once, also when a handler throws. The result's tree is freed as
// its text is written: a whole list never stands in memory twice.
void answer(const CommandSink::Done& reply, CommandResult result) {
  if (result) {
    // Text a handler has already written goes out unchanged and `value` is ignored; otherwise the
    // tree is turned into text here.
    reply(result->text ? std::move(*result->text) : json::dump_releasing(result->value));
  } else {
    reply(fail(clip_error_text(std::move(result.error())), result.error().kind()));
  }
}

// Turns an exception from the handler into an ordinary error result, so the caller's callback
// still gets an answer that names the command.
CommandResult run_guarded(const Handler& handler, CommandContext& ctx) {
  try {
    return handler(ctx);
  } catch (const std::exception& e) {
    return fail(fmt::format("command {} failed: {}", ctx.command(), e.what()));
  }
}

}  // namespace

CommandGateway::CommandGateway(std::shared_ptr<AppHandle> app, std::shared_ptr<Runtime> runtime,
                               CommandRegistry registry)
    : app_(std::move(app)),
      runtime_(std::move(runtime)),
      registry_(std::make_shared<const CommandRegistry>(std::move(registry))) {
  // The signed-in member and the access derived from it exist before any command can run.
  access_ = app_->try_state<access_gate::AccessCache>();
  if (!access_) {
    access_ = std::make_shared<access_gate::AccessCache>();
    app_->manage(access_);
  }
  auto session = app_->try_state<session_state::SessionState>();
  if (!session) {
    session = std::make_shared<session_state::SessionState>();
    app_->manage(session);
  }
  // The session follows the actor only if AppContext is already managed on `app` when the gateway
  // is built.
  if (auto context = app_->try_state<AppContext>()) session->follow_actor(context->active_actor);
}

void CommandGateway::invoke(std::string name, std::string args_json, Done done) {
  invoke_streamed(std::move(name), std::move(args_json), {}, std::move(done));
}

void CommandGateway::invoke_streamed(std::string name, std::string args_json, Pieces pieces, Done done) {
  Invoke call{std::move(name), std::move(args_json), std::move(done), std::move(pieces)};
  // Name and callback are copied first because the call is moved away below, and both are needed
  // again for the answer when no handler is found.
  std::string name_copy = call.name;
  Done reply = call.reply;
  if (!authorize_command(std::move(call))) reply(fail(fmt::format("Command {} not found", quoted_command_name(name_copy)), ErrorKind::NotFound));
}

void CommandGateway::invoke_with_body(std::string name, std::string args_json, RawBody body, Done done) {
  // A name outside the table passes this check, so that it gets the usual answer for unknown
  // commands instead of one about bodies.
  if (find_command(name) && !takes_raw_body(name)) {
    done(fail(fmt::format("Command {} takes no raw body", quoted_command_name(name))));
    return;
  }
  Invoke call{std::move(name), std::move(args_json), std::move(done), {}, std::move(body)};
  std::string name_copy = call.name;
  Done reply = call.reply;
  if (!authorize_command(std::move(call))) reply(fail(fmt::format("Command {} not found", quoted_command_name(name_copy)), ErrorKind::NotFound));
}

// A refusal is answered here and still returns true; with false the invoke function would send a
// second answer.
bool CommandGateway::authorize_command(Invoke invoke) {
  // The table is consulted only while access is restricted; refused calls are never decoded.
  auto refused = access_->refusal([&]() -> std::optional<std::string_view> {
    auto row = find_command(invoke.name);
    return row ? *row : std::nullopt;
  });
  if (refused) {
    invoke.reply(fail(fmt::format("PERMISSION_DENIED: {}", *refused), ErrorKind::Denied));
    return true;
  }
  return dispatch_command(invoke);
}

bool CommandGateway::dispatch_command(Invoke& invoke) {
  const CommandRegistry::Entry* entry = registry_->find(invoke.name);
  // The call has not been moved or answered at this point, so the caller can still reply.
  if (!entry) return false;
  switch (entry->kind) {
    case CommandRegistry::Kind::Sync: {
      CommandContext ctx(invoke.name, invoke.args_json, app_, runtime_.get(), &invoke.pieces,
                         invoke.body ? &*invoke.body : nullptr);
      answer(invoke.reply, run_guarded(entry->handler, ctx));
      return true;
    }
    case CommandRegistry::Kind::Task: {
      // The closure owns the call, since the invoke function returns before the task runs. It also
      // holds the registry, because `entry` is a bare pointer into it and the gateway may be gone
      // by then.
      boost::asio::post(runtime_->executor(), [registry = registry_, entry, app = app_, runtime = runtime_.get(),
                                               call = std::move(invoke)]() mutable {
        CommandContext ctx(call.name, call.args_json, std::move(app), runtime, &call.pieces,
                           call.body ? &*call.body : nullptr);
        answer(call.reply, run_guarded(entry->handler, ctx));
      });
      return true;
    }
    case CommandRegistry::Kind::Coroutine: {
      boost::asio::co_spawn(
          runtime_->executor(),
          [registry = registry_, entry, app = app_, runtime = runtime_.get(),
           call = std::move(invoke)]() mutable -> boost::asio::awaitable<void> {
            // No pieces are passed on: a coroutine command answers whole even when it was called
            // through invoke_streamed.
            CommandContext ctx(call.name, call.args_json, std::move(app), runtime, nullptr,
                               call.body ? &*call.body : nullptr);
            CommandResult result;
            try {
              auto pending = entry->coroutine(ctx);  // named: see Runtime::run_blocking
              result = co_await std::move(pending);
            } catch (const std::exception& e) {
              result = fail(fmt::format("command {} failed: {}", ctx.command(), e.what()));
            }
            // Stands after the catch, so an exception thrown by the reply itself cannot lead to a
            // second answer.
            answer(call.reply, std::move(result));
          },
          boost::asio::detached);
      return true;
    }
  }
  return false;
}

}  // namespace kalvoro::main
