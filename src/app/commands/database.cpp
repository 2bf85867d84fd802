/*
 * Opens the active database, at program start or on an organization switch, and answers the page's
 * questions about the outcome. The shared state lives on the application handle: it is registered
 * once, filled by an opening, and read from there by the start-up and information commands.
 * Openings hold one lock from start to finish, so two switches asked for together run one after
 * the other. The switch command checks the id first, does the opening on a blocking thread, and
 * refreshes the access role only once the opening has succeeded.
 */
#include "app/commands/database.hpp"

#include "app/modules.hpp"


#include <mutex>

#include "core/app_context.hpp"
#include "crypto/db_key_recovery.hpp"
#include "database/backup_run_lock.hpp"
#include "database/active_database.hpp"
#include "database/open.hpp"
#include "domains/calendar/worker.hpp"
#include "domains/chat/org_room.hpp"
#include "domains/documents/documents.hpp"
#include "domains/documents/legacy_sweep.hpp"
#include "domains/clinical/record_template.hpp"
#include "database/startup_state.hpp"
#include "gateway/common.hpp"
#include "app/commands/startup_info.hpp"

namespace kalvoro::main {

namespace {

// Looks the state up first and registers a new object only when there is none, so repeated calls
// keep returning the object other code already holds. The lookup and the registration are two
// separate steps; the caller must hold a lock around them.
template <class T>
std::shared_ptr<T> ensure_state(AppHandle& app) {
  if (auto s = app.try_state<T>()) return s;
  auto made = std::make_shared<T>();
  app.manage(made);
  return made;
}

}  // namespace

void manage_database_state(AppHandle& app) {
  // Registration only; two first callers must not each register an object of their own.
  static std::mutex registering;
  // Held only while the objects are registered, not while a database is opened; that longer wait
  // belongs to DatabaseOpeningLock, which is itself registered below.
  std::lock_guard lock(registering);
  ensure_state<db::ActiveDatabase>(app);
  ensure_state<db::DatabasePool>(app);
  ensure_state<db::StartupErrorState>(app);
  ensure_state<db::StartupWarningState>(app);
  ensure_state<DatabaseOpeningLock>(app);
  ensure_state<db::BackupRunLock>(app);
  ensure_state<calendar_sync::CalendarSyncState>(app);
}

// Built on the first call and kept for the life of the program, so callers may hold the reference.
// Initialization of a function-local static is thread-safe, which lets several threads make the
// first call.
const db::OpeningServices& program_opening_services() {
  static const db::OpeningServices defaults = [] {
    db::OpeningServices s;
    s.seed_system_record_templates = db::record_template::ensure_default_templates;
    s.install_derived_indexes = [](const db::PoolHandle& pool, const db::OpeningServices::DerivedProgress& progress) {
      return program_modules().install_derived(pool, progress);
    };
    s.ensure_org_room = db::chat::ensure_org_room;
    s.sweep_legacy_documents = [](const AppContext& ctx, const db::PoolHandle& pool,
                                  const db::AttachmentStoreService& attachments) {
      db::documents::sweep_legacy_documents(ctx, pool, attachments);
    };
    s.attachments = db::documents::attachment_store_service();
    s.escrow = crypto::key_escrow_service();
    return s;
  }();
  return defaults;
}

// Without an AppContext it fails before any state is registered, giving the recorded reason if
// there is one. The returned handle is a further reference to a pool that is also published in
// DatabasePool.
Result<db::PoolHandle> open_active_database(AppHandle& app, const std::optional<std::string>& organization_id) {
  auto ctx = app.try_state<AppContext>();
  if (!ctx) {
    auto why = app.try_state<AppContextFailure>();
    return fail("Failed to get app data dir: " + (why ? why->reason : std::string("the application context is not ready")));
  }
  // Must come before the lookups below: they are dereferenced without a null test and rely on
  // every state being registered here.
  manage_database_state(app);
  auto gate = app.try_state<DatabaseOpeningLock>();
  std::lock_guard lock(gate->mutex);
  // An OpeningServices object on the application handle replaces the defaults as a whole; the two
  // are not merged, so a replacement has to bring every service it needs.
  auto services = app.try_state<db::OpeningServices>();
  const db::OpeningServices& defaults = program_opening_services();
  return db::open_and_initialize_database(*ctx, *app.try_state<db::ActiveDatabase>(), *app.try_state<db::DatabasePool>(),
                                          organization_id, services ? *services : defaults);
}

namespace {

struct SwitchArgs {
  std::optional<std::string> organization_id;
  KALVORO_ARGS(SwitchArgs, organization_id)
};

// The start-up states exist once the program has set up its database state; before, every
// reading answers null.
template <class State, auto read>
auto state_reading() {
  using Answer = decltype(read(std::declval<State&>()));
  // The answer type is taken from the reader itself, and a missing state gives its default value,
  // which is an empty optional for a reader that returns one.
  return [](AppHandle& app) -> Answer {
    auto state = app.try_state<State>();
    if (!state) return Answer{};
    return read(*state);
  };
}

}  // namespace

void register_database_commands(CommandRegistry& registry) {
  registry.command("switch_organization_database",
                   [](CommandContext& ctx, SwitchArgs a) -> boost::asio::awaitable<Result<std::string>> {
                     std::optional<std::string> organization_id = a.organization_id;
                     // Refused before any file is touched.
                     if (organization_id) {
                       // Only a given id is checked; no id means the personal database and goes
                       // straight to the opening.
                       if (auto checked = db::check_organization_id(*organization_id); !checked)
                         co_return fail("Failed to switch database: " + checked.error());
                     }
                     // Encryption, migrations and the document sweep are file work: off the command workers.
                     auto app = ctx.app_ptr();
                     // The job captures the shared application pointer and its own copy of the id,
                     // so neither depends on the coroutine frame while it runs on another thread.
                     auto work = [app, organization_id] { return open_active_database(*app, organization_id); };
                     auto pending = run_blocking_result(ctx, std::move(work));
                     Result<db::PoolHandle> opened = co_await std::move(pending);
                     // Prefixes add up: without a context and without a recorded reason, the page
                     // reads "Failed to switch database: Failed to get app data dir: the
                     // application context is not ready".
                     if (!opened) co_return fail("Failed to switch database: " + opened.error());
                     opened->reset();  // the published copy keeps the pool alive
                     refresh_access_role(ctx.app());
                     co_return "Switched to database: " + db::database_file_name(organization_id);
                   });

  registry.command("get_startup_error", state_reading<db::StartupErrorState, &get_startup_error>());
  registry.command("get_startup_warning", state_reading<db::StartupWarningState, &get_startup_warning>());
  registry.command("dismiss_startup_warning", state_reading<db::StartupWarningState, &dismiss_startup_warning>());
  registry.command("get_current_database_info", state_reading<db::ActiveDatabase, &get_current_database_info>());
  // The throw-away folder of a try-out, for the page to say so; null for the real data folder.
  registry.command("get_tryout_folder", [](AppHandle& app) -> std::optional<std::string> {
    auto ctx = app.try_state<AppContext>();
    if (!ctx || !ctx->paths.tryout) return std::nullopt;
    return ctx->paths.data_dir.string();
  });
}

}  // namespace kalvoro::main
