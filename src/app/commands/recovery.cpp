/*
 * Registers the commands that find and restore a database backup and recover the database key.
 * Each one first obtains the application context and stops with an error if there is none. The two
 * lookups answer directly; restoring and the key recoveries pack what they need into a closure,
 * run it on a blocking worker and await it. The closures own their inputs and share the context,
 * so they do not use the command context from the worker.
 */
#include "app/commands/recovery.hpp"

// g++ 12 pairs the coroutine frame's sized delete with the wrong allocation function when it
// inlines Asio's awaitable frames at -O2; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <filesystem>

#include "core/app_context.hpp"
#include "crypto/db_key_recovery.hpp"
#include "crypto/secret.hpp"
#include "database/key_escrow.hpp"
#include "database/active_database.hpp"
#include "gateway/common.hpp"
#include "net/cloud_endpoint.hpp"

namespace kalvoro::main {
namespace {

// Puts one common message in front of the cause, so every command here reports a missing context
// in the same words.
Result<std::shared_ptr<AppContext>> app_context(CommandContext& ctx) {
  auto app = ctx.state<AppContext>("context");
  if (!app) return fail("Failed to resolve app data dir: " + app.error());
  return app;
}

struct RestoreArgs {
  std::string backup_path;
  KALVORO_ARGS(RestoreArgs, backup_path)
};

struct RecoveryKeyArgs {
  std::string recovery_key;
  KALVORO_ARGS(RecoveryKeyArgs, recovery_key)
};

struct AccountArgs {
  std::string email;
  std::string password;
  KALVORO_ARGS(AccountArgs, email, password)
};

// A registered endpoint replaces the default one. When none is registered, a null pointer is
// passed and effective_cloud_endpoint makes the choice.
crypto::RecoveryCloud recovery_cloud(CommandContext& ctx) {
  auto replacement = ctx.app().try_state<net::CloudEndpoint>();
  return crypto::RecoveryCloud{net::effective_cloud_endpoint(replacement.get())};
}

}  // namespace

void register_recovery_commands(CommandRegistry& registry) {
  registry.command("has_database_recovery", [](CommandContext& ctx) -> Result<bool> {
    ASSIGN_OR_RETURN(auto app, app_context(ctx));
    return db::has_database_recovery(*app);
  });

  registry.command("find_database_backup", [](CommandContext& ctx) -> Result<std::optional<db::PreEncryptionBackup>> {
    ASSIGN_OR_RETURN(auto app, app_context(ctx));
    return db::find_database_backup(*app);
  });

  registry.command("restore_database_backup",
                   [](CommandContext& ctx, RestoreArgs a) -> boost::asio::awaitable<Result<std::string>> {
                     CO_ASSIGN_OR_RETURN(auto app, app_context(ctx));
                     // The database this run opened, if it opened at all, is never swapped under its connections.
                     std::optional<std::filesystem::path> open_database;
                     // Two steps can leave this empty: no active database state is registered, or
                     // it holds no database yet. An empty value tells the restore that this run
                     // has no database open.
                     if (auto active = ctx.app().try_state<db::ActiveDatabase>()) {
                       if (auto info = active->get()) open_database = info->db_path;
                     }
                     // Copying a whole database is file work: off the command workers.
                     auto work = [app, backup = std::move(a.backup_path), open_database] {
                       return db::restore_database_backup(*app, backup, open_database);
                     };
                     auto pending = run_blocking_result(ctx, std::move(work));
                     co_return co_await std::move(pending);
                   });

  // Each recovery derives a 64 MiB key per attempt and may wait on the cloud: off the command workers.
  registry.command("recover_database_key",
                   [](CommandContext& ctx, RecoveryKeyArgs a) -> boost::asio::awaitable<Status> {
                     CO_ASSIGN_OR_RETURN(auto app, app_context(ctx));
                     // `mutable` is needed because the captured key is overwritten in place; in a
                     // const closure the wipe could not be given the string.
                     auto work = [app, key = std::move(a.recovery_key)]() mutable -> Status {
                       // Declared before the call so that its destructor runs on every way out,
                       // whether recovery succeeds, returns an error or throws.
                       crypto::WipeOnExit wipe_key(key);
                       return crypto::recover_database_key(*app, key);
                     };
                     auto pending = run_blocking_result(ctx, std::move(work));
                     co_return co_await std::move(pending);
                   });

  registry.command("refresh_database_recovery",
                   [](CommandContext& ctx, RecoveryKeyArgs a) -> boost::asio::awaitable<Status> {
                     CO_ASSIGN_OR_RETURN(auto app, app_context(ctx));
                     // Takes ownership of the key exactly as recovery does: moved out of the
                     // arguments, then wiped when the worker's call ends.
                     auto work = [app, key = std::move(a.recovery_key)]() mutable -> Status {
                       crypto::WipeOnExit wipe_key(key);
                       return crypto::refresh_database_recovery(*app, key);
                     };
                     auto pending = run_blocking_result(ctx, std::move(work));
                     co_return co_await std::move(pending);
                   });

  registry.command("recover_database_key_with_account",
                   [](CommandContext& ctx, AccountArgs a) -> boost::asio::awaitable<Result<std::string>> {
                     CO_ASSIGN_OR_RETURN(auto app, app_context(ctx));
                     // The endpoint is resolved while the closure is being built, still in the
                     // command, because it needs the command context. The worker then receives a
                     // finished value.
                     auto work = [app, cloud = recovery_cloud(ctx), email = std::move(a.email),
                                  password = std::move(a.password)]() mutable -> Result<std::string> {
                       // Bound to the closure's own password, so it must stay ahead of the cloud
                       // call that uses it.
                       crypto::WipeOnExit wipe_password(password);
                       return crypto::recover_database_key_with_account(*app, cloud, email, password);
                     };
                     auto pending = run_blocking_result(ctx, std::move(work));
                     co_return co_await std::move(pending);
                   });

  registry.command("recover_database_key_with_session",
                   [](CommandContext& ctx) -> boost::asio::awaitable<Result<std::optional<std::string>>> {
                     CO_ASSIGN_OR_RETURN(auto app, app_context(ctx));
                     // Nothing comes from the page, so there is no secret to wipe and the closure
                     // need not be mutable. The result has three forms that callers must tell
                     // apart: an error, success without a value, and success with a string.
                     auto work = [app, cloud = recovery_cloud(ctx)]() -> Result<std::optional<std::string>> {
                       return crypto::recover_database_key_with_session(*app, cloud);
                     };
                     auto pending = run_blocking_result(ctx, std::move(work));
                     co_return co_await std::move(pending);
                   });
}

}  // namespace kalvoro::main
