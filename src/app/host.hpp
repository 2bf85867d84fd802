#pragma once
// What the window and the headless host build alike before they take calls: the managed state
// objects, the application context with its event bus, the start-up task's parts, and the setup.
#include <cstddef>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_context.hpp"
#include "core/json.hpp"
#include "gateway/app_handle.hpp"
#include "gateway/event_bus.hpp"
#include "gateway/gateway.hpp"
#include "gateway/runtime.hpp"
#include "app/setup.hpp"

namespace kalvoro::main {

struct Host {
  std::shared_ptr<AppHandle> app;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<EventBus> bus;
  std::shared_ptr<AppContext> context;  // null when the folders could not be prepared
  std::unique_ptr<CommandGateway> gateway;
  std::unique_ptr<AppSetup> setup;
};

// The state objects every command relies on, the same in the window and the headless host: the
// access cache, the session and the member's access token, the sync keys, the trace log, the paths the
// file dialogs returned, the database and start-up states. Each is registered only when missing.
void manage_host_state(AppHandle& app, std::ostream& err);

// manage_host_state, then the application context with events going out through `outward`, the
// gateway and the setup. A context that cannot be prepared (no usable data folder) is reported on
// `err`; the start-up task then stores the failure for the page.
Host make_host(std::shared_ptr<AppHandle> app, std::shared_ptr<EventSink> outward, std::ostream& err);

// The start-up task as the program runs it: the crash log of the previous run, the staged restore
// (when the backup module has installed one) and the opening of the active database.
StartupTask startup_task_for(const Host& host);

// Registers the folders whose files the page may read without a dialog: the backups folder and
// the acquisition folder of personal.db's branding (the active database at start).
void register_program_folders(AppHandle& app);

// The loops' passes the modules installed on the application handle (none yet: empty timers).
BackgroundWork background_work_for(const Host& host);
// What leaving does after the loops have stopped: old opened attachment copies are swept.
void sweep_at_exit(const Host& host);

// One call as both hosts receive it: {"cmd": "<name>", "args": {...}, ...}. Read without building
// the arguments, whose text goes on as written to the command's own strict reader, so that a value
// nested too deep or a repeated key gets that reader's error instead of being reshaped here.
struct CallEnvelope {
  std::string cmd;
  std::string_view args;                 // the text as written; "{}" when absent or null
  std::vector<json::RawMember> members;  // every member, as written

  const json::RawMember* member(std::string_view key) const;
};

inline constexpr std::string_view kArgsNotObject = "args must be an object";

// Errors: the envelope's syntax, a repeated member, a missing or non-text "cmd".
Result<CallEnvelope> read_call_envelope(std::string_view text);

// The raw body of a call that has one: {"bodyBase64": "<standard base64>", "headers": {"name":
// "value"}}, decoded straight from the envelope's text. A body longer than
// CommandSink::kMaxRawBodyBytes keeps only its length. none: the call carries no body.
Result<std::optional<CommandSink::RawBody>> read_call_body(const CallEnvelope& call);

// kArgsNotObject unless `args` (as read by read_call_envelope) is an object.
Status check_args_object(std::string_view args);

// After a large reply has gone out, hands the memory it took back to the system.
void release_memory_after_reply(std::size_t reply_bytes);

}  // namespace kalvoro::main
