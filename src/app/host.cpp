/*
 * Builds the state, application context, gateway and setup that a host needs before it takes
 * calls, supplies the start-up and background work, and parses incoming calls. make_host runs
 * first; startup_task_for and background_work_for then read what was placed on the application
 * handle and capture that handle for later. A failed context does not stop construction:
 * host.context stays null and the work that depends on it is left out. For calls,
 * read_call_envelope splits the text once, and check_args_object and read_call_body work on its
 * result.
 */
#include "app/host.hpp"

#include <malloc.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>

#include "access_gate/access_cache.hpp"
#include "crypto/crypto_state.hpp"
#include "core/keyring.hpp"
#include "domains/backup/backup.hpp"
#include "database/backup_run_lock.hpp"
#include "domains/backup/backup_scheduler.hpp"
#include "domains/backup/backup_settings.hpp"
#include "domains/calendar/worker.hpp"
#include "domains/chat/typing.hpp"
#include "domains/practice/branding.hpp"
#include "database/active_database.hpp"
#include "database/opening_progress.hpp"
#include "database/startup_state.hpp"
#include "gateway/common.hpp"
#include "app/commands/cloud.hpp"
#include "app/commands/crypto.hpp"
#include "app/commands/gateway_commands.hpp"
#include "app/commands/database.hpp"
#include "app/commands/local_sync.hpp"
#include "gateway/file_access.hpp"
#include "gateway/picked_paths.hpp"
#include "domains/notifications/notifications_commands.hpp"
#include "app/commands/register_all.hpp"
#include "app/startup.hpp"
#include "database/migrations/stop.hpp"
#include "app/trace_log.hpp"

namespace kalvoro::main {

// The sync keys, trace log and picked paths are added only when missing, so one installed on the
// handle before this call stays in use.
void manage_host_state(AppHandle& app, std::ostream& err) {
  manage_local_sync_coordinator(app);
  // The access cache first: the gateway keeps its own reference and checks every command through it.
  manage_access_state(app);
  manage_cloud_state(app);
  // The sync keys, read once; a failure never stops the start (the commands see the flag).
  if (!app.try_state<crypto::CryptoState>())
    app.manage(std::make_shared<crypto::CryptoState>(crypto::load_crypto_state(*crypto::process_keyring(), err)));
  if (!app.try_state<TraceLog>())
    app.manage(std::make_shared<TraceLog>(
        TraceLog{[](std::string_view tag, std::string_view message) { append_trace_log(tag, message); }}));
  if (!app.try_state<PickedPaths>()) app.manage(std::make_shared<PickedPaths>());
  manage_database_state(app);
}

Host make_host(std::shared_ptr<AppHandle> app, std::shared_ptr<EventSink> outward, std::ostream& err) {
  Host h;
  h.app = std::move(app);
  h.runtime = std::make_shared<Runtime>();
  h.bus = std::make_shared<EventBus>(std::move(outward));
  manage_host_state(*h.app, err);
  if (auto ctx = AppContext::from_environment(&err)) {
    h.context = *ctx;
    // Set before the context is published on the handle, so code that finds the context there also
    // finds its event bus.
    h.context->events = h.bus;
    h.app->manage(h.context);
    manage_local_sync_host(*h.app, h.runtime);
  } else {
    err << "[startup] " << ctx.error() << std::endl;
    h.app->manage(std::make_shared<AppContextFailure>(AppContextFailure{ctx.error()}));
  }
  // A restore staged by the previous run is applied before the database is opened.
  if (h.context && !h.app->try_state<ApplyPendingRestore>()) {
    auto ctx = h.context;
    // Only stored here; startup_task_for copies it into the task. Success has three forms: no
    // value means nothing was staged, an empty warning code means a plain restore, and any other
    // code means a restore that carries a warning.
    h.app->manage(std::make_shared<ApplyPendingRestore>([ctx]() -> RestoreOutcome {
      auto applied = db::apply_pending_restore_files(*ctx);
      if (!applied) return RestoreOutcome::failed(applied.error());
      if (!*applied) return RestoreOutcome::nothing_staged();
      if ((*applied)->warning_code.empty()) return RestoreOutcome::restored();
      db::StartupWarning warning{(*applied)->warning_code, std::nullopt};
      if (!(*applied)->warning_detail.empty()) warning.detail = (*applied)->warning_detail;
      return RestoreOutcome::restored(std::move(warning));
    }));
  }
  // The setup is given *h.gateway, so the gateway comes first. Both live on the heap: returning
  // the Host moves the pointers, and the gateway itself stays at the same address.
  h.gateway = std::make_unique<CommandGateway>(h.app, h.runtime, make_command_registry());
  h.setup = std::make_unique<AppSetup>(h.app, h.runtime, *h.gateway, h.bus);
  return h;
}

// Needs an open database for the acquisition folder, so the start-up task calls it after opening
// one. Without a context it does nothing; without a pool it registers the backups folder alone.
void register_program_folders(AppHandle& app) {
  auto ctx = app.try_state<AppContext>();
  if (!ctx) return;
  register_backups_folder(app, ctx->paths.data_dir / "backups");
  // The acquisition folder is the workstation's: personal.db's branding, the active one at start.
  auto holder = app.try_state<db::DatabasePool>();
  auto pool = holder ? holder->take() : Result<db::PoolHandle>(fail(std::string()));
  if (!pool) return;
  if (auto branding = db::branding::read_branding(*pool); branding && *branding) {
    register_acquisition_folder(app, (*branding)->acquisition_folder);
  }
}

StartupTask startup_task_for(const Host& host) {
  StartupTask task;
  task.clock = host.context ? host.context->clock : std::make_shared<SystemClock>();
  task.read_crash_note = read_crash_note;
  task.remove_crash_log = remove_crash_log;
  if (auto restore = host.app->try_state<ApplyPendingRestore>()) task.restore = *restore;
  task.error = host.app->try_state<db::StartupErrorState>();
  task.warning = host.app->try_state<db::StartupWarningState>();
  auto app = host.app;
  if (host.context) {
    task.last_progress = [ctx = host.context]() { return db::last_opening_progress(*ctx); };
  }
#ifdef KALVORO_TEST_OVERRIDES
  // atol gives 0 for text that is no number and max raises the result, so "abc" and "-5" both mean
  // 1 ms.
  if (const char* ms = std::getenv("KALVORO_TEST_STARTUP_LIMIT_MS"); ms && *ms)
    task.limit = std::chrono::milliseconds(std::max(1L, std::atol(ms)));
#endif
  // Every launch begins on the personal database; the page switches to an organization later.
  task.initialise = [app]() -> Status {
    auto ctx = app->try_state<AppContext>();
    // What killed backups left behind goes at every start, not only at the next backup.
    if (ctx) {
      if (auto dir = db::backups_dir(*ctx)) db::sweep_backup_leftovers(*dir);
    }
    auto opened = open_active_database(*app, std::nullopt);
    if (!opened) return fail(opened.error());
    register_program_folders(*app);
    // The chosen backup destination is stored in the database, so this second sweep can only
    // follow the opening. Unreadable settings or an empty path skip it, and the start still
    // succeeds.
    if (ctx) {
      if (auto s = db::read_backup_settings(*opened, *ctx->clock); s && !s->destination_path.empty())
        db::sweep_backup_leftovers(s->destination_path);
    }
    return ok();
  };
  return task;
}

// Starts from a copy of what was installed on the handle and fills only the empty passes, so an
// installed pass wins over the default.
BackgroundWork background_work_for(const Host& host) {
  auto installed = host.app->try_state<BackgroundWork>();
  BackgroundWork work = installed ? *installed : BackgroundWork{};
  if (!work.backup_scheduler_tick && host.context) {
    // Weak: the loops run until the application handle goes away, never keeping it alive.
    std::weak_ptr<AppHandle> weak = host.app;
    auto ctx = host.context;
    work.backup_scheduler_tick = [weak, ctx] {
      auto app = weak.lock();
      if (!app) return;
      db::SchedulerParts parts;
      // Looked up when the scheduler asks, so a pass gets the pool held at that moment, not one
      // remembered from start-up.
      parts.pool = [app]() -> std::optional<db::PoolHandle> {
        auto pools = app->try_state<db::DatabasePool>();
        if (!pools) return std::nullopt;
        auto pool = pools->take();
        if (!pool) return std::nullopt;
        return *pool;
      };
      auto lock = app->try_state<db::BackupRunLock>();
      // parts holds a bare pointer, so the local lock must stay in scope until the pass returns. A
      // missing lock is handed on as null.
      parts.lock = lock.get();
      parts.database_path = [app, ctx]() -> Result<std::filesystem::path> {
        auto active = app->try_state<db::ActiveDatabase>();
        if (!active) return fail(std::string(db::kDatabaseNotOpenError));
        return db::active_database_path(*ctx, *active);
      };
      db::run_backup_scheduler_pass(*ctx, parts, std::cerr);
    };
  }
  if (!work.key_envelope_reconcile_pass) {
    work.key_envelope_reconcile_pass = key_envelope_reconcile_pass(host.app, std::cout, std::cerr);
  }
  if (!work.notification_scan_pass && host.context) work.notification_scan_pass = notification_scan_pass(host.app);
  if (!work.calendar_drain_pass && host.context) work.calendar_drain_pass = calendar_sync::calendar_drain_pass(host.app);
  if (!work.attachment_temp_sweep && host.context)
    work.attachment_temp_sweep = [ctx = host.context] { chat::sweep_attachment_temp_dir(*ctx); };
  return work;
}

void sweep_at_exit(const Host& host) {
  // Opened copies are readable text of sealed rows: a long run's old ones go at exit, not at the next start.
  if (host.context) chat::sweep_attachment_temp_dir(*host.context);
}

const json::RawMember* CallEnvelope::member(std::string_view key) const {
  for (const auto& m : members) {
    if (m.key == key) return &m;
  }
  return nullptr;
}

// cmd is parsed as JSON so that its escapes are resolved, while args stays a view. A caller that
// drops the line or the envelope must copy args first.
Result<CallEnvelope> read_call_envelope(std::string_view text) {
  auto members = json::split_members(text);
  if (!members) return fail(members.error());
  CallEnvelope call;
  call.members = std::move(*members);
  const json::RawMember* cmd = call.member("cmd");
  auto name = cmd ? json::parse(cmd->text) : Result<json::Document>(fail(std::string()));
  if (!name || !name->value().is_string()) return fail(std::string("cmd must be text"));
  call.cmd = name->value().get<std::string>();
  const json::RawMember* args = call.member("args");
  call.args = args && args->text != "null" ? args->text : std::string_view("{}");
  return call;
}

Result<std::optional<CommandSink::RawBody>> read_call_body(const CallEnvelope& call) {
  const json::RawMember* b64 = call.member("bodyBase64");
  if (!b64) return std::optional<CommandSink::RawBody>();
  // Base64 needs no escapes, so the text between the quotes is decoded where it lies; only a text
  // written with escapes is read as JSON first.
  std::string_view text = b64->text;
  std::string unescaped;
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return fail("invalid call: bodyBase64 must be text");
  text = text.substr(1, text.size() - 2);
  if (text.find('\\') != std::string_view::npos) {
    // JSON lets the slash, which base64 uses, be written as \/. Parsing turns it back before the
    // length is measured.
    auto doc = json::parse(b64->text);
    if (!doc || !doc->value().is_string()) return fail("invalid call: bodyBase64 must be text");
    unescaped = doc->value().get<std::string>();
    text = unescaped;
  }
  constexpr std::string_view kInvalid = "invalid call: bodyBase64 is not valid base64";
  if (text.size() % 4 != 0) return fail(std::string(kInvalid));
  const std::size_t pad = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  CommandSink::RawBody body;
  // Four characters carry three bytes, less one for each padding sign: "QUI=" gives 4 / 4 * 3 - 1
  // = 2 and "QQ==" gives 1.
  body.size = text.size() / 4 * 3 - pad;
  // An over-long text is not decoded, so its characters go unchecked here, and size then differs
  // from bytes.size().
  if (!text.empty() && body.size <= CommandSink::kMaxRawBodyBytes) {
    body.bytes.resize(body.size);
    std::size_t len = 0;
    // With no end pointer sodium fails unless it consumes the whole text, and with no ignore list
    // it accepts no blanks or line breaks. The length written must also match the size worked out
    // above.
    if (sodium_base642bin(body.bytes.data(), body.bytes.size(), text.data(), text.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        len != body.size) {
      return fail(std::string(kInvalid));
    }
  }
  if (const auto* member = call.member("headers")) {
    auto h = json::parse(member->text);
    if (!h) return fail("invalid call: headers: " + h.error());
    if (!h->value().is_object() || h->has_duplicates()) return fail("invalid call: headers must be an object");
    for (const auto& [name, value] : h->value().items()) {
      if (!value.is_string()) return fail("invalid call: header " + name + " must be text");
      // Header names are case-blind, as on the web.
      std::string key = name;
      for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      body.headers[key] = value.get<std::string>();
    }
  }
  return std::optional<CommandSink::RawBody>(std::move(body));
}

// Looks at the first character only; whether the rest is well formed is left to the command's own
// reader.
Status check_args_object(std::string_view args) {
  if (args.empty() || args.front() != '{') return fail(std::string(kArgsNotObject));
  return ok();
}

// The threshold is 4 * 2^20 = 4194304 bytes, inclusive. The caller must free the reply's text
// before this call, or its pages are still in use and cannot be returned.
void release_memory_after_reply(std::size_t reply_bytes) {
  // Smaller replies reuse what the allocator keeps; a reply of many megabytes (a whole list) leaves
  // free pages in every worker's arena that would otherwise stay with the process.
  if (reply_bytes >= (std::size_t{4} << 20)) ::malloc_trim(0);
}

}  // namespace kalvoro::main
