/*
 * Connects the page's key commands and the background reconcile pass to the crypto and
 * device-identity code. Handlers take the shared CryptoState from crypto_state(), pack it with the
 * other parts into a closure and run the slow ones through run_blocking_result(). A successful
 * bootstrap, restore or provisioning is followed by republish_device_key(). The reconcile pass
 * does its work from weak references to the application, so it doesn't keep the program alive.
 */
#include "app/commands/crypto.hpp"

// g++ 12 pairs the coroutine frame's sized delete with the wrong allocation function when it
// inlines Asio's awaitable frames at -O2; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <iostream>

#include "app/commands/local_sync.hpp"
#include "auth/cloud_auth.hpp"
#include "crypto/crypto_state.hpp"
#include "crypto/enroll.hpp"
#include "crypto/reconcile.hpp"
#include "crypto/sync_keys.hpp"
#include "crypto/transport.hpp"
#include "crypto/device_key_trust.hpp"
#include "domains/peers/device_identity.hpp"
#include "database/active_database.hpp"
#include "gateway/common.hpp"
#include "net/cloud_endpoint.hpp"

namespace kalvoro::main {
namespace {

struct ProvisionArgs {
  std::string access_token;
  std::string device_id;
  std::string organization_id;
  KALVORO_ARGS(ProvisionArgs, access_token, device_id, organization_id)
};

struct PhraseArgs {
  std::string phrase;
  KALVORO_ARGS(PhraseArgs, phrase)
};

struct BootstrapStatus {
  bool bootstrapped = false;
  KALVORO_JSON_RECORD(BootstrapStatus, bootstrapped)
};

// A new master key: the phrase is shown once, for the user to write down.
struct BootstrapResult {
  std::string recovery_phrase;
  std::string device_public_key;
  KALVORO_JSON_RECORD_CAMEL(BootstrapResult, recovery_phrase, device_public_key)
};

struct RestoredKey {
  std::string device_public_key;
  KALVORO_JSON_RECORD_CAMEL(RestoredKey, device_public_key)
};

// The keys read at start; registered on first use where the program has not done so yet.
std::shared_ptr<crypto::Keyring> keyring_of(CommandContext& ctx) {
  auto app = ctx.app().try_state<AppContext>();
  // The keyring of AppContext wins; process_keyring() serves when that state is absent or has none
  // set.
  return app && app->keyring ? app->keyring : crypto::process_keyring();
}

// Finds the key state or loads and registers it, as one step under the lock. Without the lock, two
// first commands could each load a state and go on working with different key objects. Loading
// happens inside it too, so a second caller waits and then gets the finished state.
std::shared_ptr<crypto::CryptoState> crypto_state(CommandContext& ctx) {
  static std::mutex registering;
  std::lock_guard lock(registering);
  if (auto state = ctx.app().try_state<crypto::CryptoState>()) return state;
  auto state = std::make_shared<crypto::CryptoState>(crypto::load_crypto_state(*keyring_of(ctx), std::cerr));
  ctx.app().manage(state);
  return state;
}

// Never null: without a clock in AppContext, callers share one SystemClock created on first use.
std::shared_ptr<const Clock> clock_of(const AppHandle& app) {
  auto ctx = app.try_state<AppContext>();
  if (ctx && ctx->clock) return ctx->clock;
  static auto system = std::make_shared<SystemClock>();
  return system;
}

// Looks the database up when the function is called, not when it is made, so one opened in between
// is found. The closure shares ownership of the application handle.
std::function<Result<db::PoolHandle>()> active_pool_of(std::shared_ptr<AppHandle> app) {
  return [app]() -> Result<db::PoolHandle> {
    auto holder = app->try_state<db::DatabasePool>();
    if (!holder) return fail(std::string(db::kDatabaseNotOpenError));
    return holder->take();
  };
}

}  // namespace

// The endpoint and the token store are settled when the client is made, while the token is asked
// for on each service_token() call. A client made before the store was registered therefore keeps
// answering kAuthRequired; make a new one instead of keeping it for long.
crypto::KeyServiceClient key_service_client(const AppHandle& app) {
  crypto::KeyServiceClient client;
  client.endpoint = net::effective_cloud_endpoint(app.try_state<net::CloudEndpoint>().get());
  client.service_token = [tokens = app.try_state<auth::AccessTokenStore>()]() -> Result<std::string> {
    if (!tokens) return fail(std::string(session_state::kAuthRequired));
    return tokens->service_token();
  };
  return client;
}

std::function<void()> key_envelope_reconcile_pass(std::weak_ptr<AppHandle> weak, std::ostream& out, std::ostream& err) {
  crypto::ReconcileParts parts;
  parts.state = [weak]() -> std::shared_ptr<crypto::CryptoState> {
    auto app = weak.lock();
    // Uses try_state and not crypto_state(), so a pass never loads or registers the key state;
    // until something else has done so, this answers null.
    return app ? app->try_state<crypto::CryptoState>() : nullptr;
  };
  parts.publish_identity = [weak](const crypto::CryptoState& state) -> Status {
    // Each step locks the weak pointer for its own duration. Once the application is gone, the
    // step fails with a message instead of reaching into destroyed state.
    auto app = weak.lock();
    if (!app) return fail(std::string("the program is closing"));
    return crypto::ensure_identity_key_published(state, key_service_client(*app));
  };
  parts.enroll = [weak](const crypto::CryptoState& state) -> Result<crypto::EnrollResult> {
    auto app = weak.lock();
    if (!app) return fail(std::string("the program is closing"));
    // Builds the client anew for each call, so a token store registered after start-up is picked
    // up by the next pass.
    return crypto::enroll_peer_devices(state, key_service_client(*app), active_pool_of(app), *clock_of(*app));
  };
  // One ReconcileLoop is shared by all calls of the returned function, so whatever it keeps
  // carries over from pass to pass.
  auto loop = std::make_shared<crypto::ReconcileLoop>(std::move(parts), out, err);
  return [loop] { loop->pass(); };
}

void register_crypto_commands(CommandRegistry& registry) {
  registry.command("crypto_bootstrap_status", [](CommandContext& ctx) {
    return BootstrapStatus{crypto::crypto_bootstrap_status(*crypto_state(ctx))};
  });

  registry.command("crypto_get_device_public_key", [](CommandContext& ctx) -> Result<std::string> {
    return crypto::device_public_key(*crypto_state(ctx));
  });

  registry.command("crypto_bootstrap",
                   [](CommandContext& ctx) -> boost::asio::awaitable<Result<BootstrapResult>> {
                     auto state = crypto_state(ctx);
                     // The derivation takes 64 MiB and a noticeable moment: off the command workers.
                     auto work = [state, keyring = keyring_of(ctx)]() -> Result<BootstrapResult> {
                       ASSIGN_OR_RETURN(auto done, crypto::crypto_bootstrap(*state, *keyring));
                       return BootstrapResult{done.recovery_phrase, done.device_public_key};
                     };
                     auto pending = run_blocking_result(ctx, std::move(work));
                     auto made = co_await std::move(pending);
                     // Republished only after a new key was made. What republish_device_key()
                     // yields isn't looked at, so the page gets the recovery phrase whatever that
                     // result says.
                     if (made) {
                       auto publishing = republish_device_key(ctx);
                       co_await std::move(publishing);
                     }
                     co_return made;
                   });

  registry.command("crypto_restore_from_phrase",
                   [](CommandContext& ctx, PhraseArgs a) -> boost::asio::awaitable<Result<RestoredKey>> {
                     auto state = crypto_state(ctx);
                     auto work = [state, keyring = keyring_of(ctx), phrase = std::move(a.phrase)]() mutable -> Result<RestoredKey> {
                       // Declared before the restore call, so it takes effect on the early return
                       // after a failure as well as on success. The lambda is mutable because a
                       // captured string is otherwise const and couldn't be overwritten.
                       crypto::WipeOnExit wipe_phrase(phrase);
                       ASSIGN_OR_RETURN(auto key, crypto::crypto_restore_from_phrase(*state, *keyring, phrase));
                       return RestoredKey{std::move(key)};
                     };
                     auto pending = run_blocking_result(ctx, std::move(work));
                     auto restored = co_await std::move(pending);
                     // A failed restore skips publishing and goes back to the page unchanged.
                     if (restored) {
                       auto publishing = republish_device_key(ctx);
                       co_await std::move(publishing);
                     }
                     co_return restored;
                   });

  // Key hand-over through the cloud key service. Each call talks to the network, so it runs off
  // the command workers; none holds the key state's lock across a request.
  registry.command("crypto_consume_pending_envelopes",
                   [](CommandContext& ctx) -> boost::asio::awaitable<Result<crypto::ConsumeEnvelopesResult>> {
    auto state = crypto_state(ctx);
    // The client is built here, before the work is handed over, because it needs ctx. Its token is
    // requested only when the work asks for it.
    auto work = [state, keyring = keyring_of(ctx), client = key_service_client(ctx.app())] {
      return crypto::consume_key_envelopes(*state, *keyring, client);
    };
    auto pending = run_blocking_result(ctx, std::move(work));
    co_return co_await std::move(pending);
  });

  registry.command("crypto_publish_identity_key", [](CommandContext& ctx) -> boost::asio::awaitable<Status> {
    auto state = crypto_state(ctx);
    auto work = [state, client = key_service_client(ctx.app())] {
      return crypto::ensure_identity_key_published(*state, client);
    };
    auto pending = run_blocking_result(ctx, std::move(work));
    co_return co_await std::move(pending);
  });

  registry.command("crypto_enroll_peers", [](CommandContext& ctx) -> boost::asio::awaitable<Result<crypto::EnrollResult>> {
    auto state = crypto_state(ctx);
    auto app = ctx.app_ptr();
    auto work = [state, app, client = key_service_client(ctx.app())] {
      // Passes the pool getter on unopened, so a closed database shows up as an error only when
      // the enrolment asks for a pool. The captured app keeps the state behind the getter and the
      // clock alive.
      return crypto::enroll_peer_devices(*state, client, active_pool_of(app), *clock_of(*app));
    };
    auto pending = run_blocking_result(ctx, std::move(work));
    co_return co_await std::move(pending);
  });

  registry.command("chat_provision_device_identity",
                   [](CommandContext& ctx, ProvisionArgs a) -> boost::asio::awaitable<Status> {
                     auto state = crypto_state(ctx);
                     auto app = ctx.app_ptr();
                     auto work = [state, app, a = std::move(a), client = key_service_client(ctx.app())]() mutable -> Status {
                       crypto::WipeOnExit wipe_token(a.access_token);
                       device_identity::ProvisionParts parts;
                       // parts.context is a raw pointer, so this local must last until
                       // provisioning returns. It is null when no AppContext is registered.
                       auto context = app->try_state<AppContext>();
                       parts.context = context.get();
                       // The second pair of parentheses calls the getter at once, unlike in
                       // crypto_enroll_peers. With no database pool registered, the work ends here
                       // with kDatabaseNotOpenError, before provisioning begins.
                       ASSIGN_OR_RETURN(parts.pool, active_pool_of(app)());
                       parts.endpoint = client.endpoint;
                       // The same client supplies both the endpoint and the key service, so both
                       // use one cloud address.
                       parts.key_service = client;
                       return device_identity::provision_device_identity(
                           *state, {a.access_token, a.device_id, a.organization_id}, parts);
                     };
                     auto pending = run_blocking_result(ctx, std::move(work));
                     auto provisioned = co_await std::move(pending);
                     // A row not published yet (the key was made after sync started) is published
                     // now, with the assertion just kept.
                     if (provisioned) {
                       auto publishing = republish_device_key(ctx);
                       co_await std::move(publishing);
                     }
                     co_return provisioned;
                   });

  registry.command("device_key_holds", [](CommandContext& ctx) -> CommandResult {
    ASSIGN_OR_RETURN(auto pool, database_pool(ctx));
    // The helper delivers JSON as text; parsing it gives the page structured data instead of one
    // quoted string.
    return Json::parse(db::device_key_trust::device_key_holds_json(pool));
  });
}

}  // namespace kalvoro::main
